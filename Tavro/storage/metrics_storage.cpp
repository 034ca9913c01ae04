#include "metrics_storage.h"

#include "metrics_storage_internal.h"
#include "Tavro/model/formatters.h"
#include "platform/fs_util.h"
#include "platform/text.h"

#include <algorithm>
#include <exception>
#include <tuple>
#include <system_error>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavro::storage {

using namespace detail;

const char* describe(StorageError error) {
    switch (error) {
    case StorageError::encodingFailed: return "Failed to encode the record as UTF-8 text";
    case StorageError::writeFailed: return "Failed to write the metrics file";
    case StorageError::fileNotFound: return "Metrics file not found";
    }
    return "Storage error";
}

namespace {

std::string homeDirectory() {
    if (const char* h = std::getenv("HOME"); h && h[0] == '/') return h;
    struct passwd pw {};
    struct passwd* result = nullptr;
    char buf[4096];
    if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &result) == 0 && result && result->pw_dir &&
        result->pw_dir[0] == '/')
        return result->pw_dir;
    return {};
}

// An XDG folder variable counts only when it holds an absolute path.
std::string xdgFolder(const char* variable, const char* fallbackBelowHome) {
    if (const char* v = std::getenv(variable); v && v[0] == '/') return v;
    const auto home = homeDirectory();
    if (home.empty()) return {};
    return home + "/" + fallbackBelowHome;
}

}  // namespace

StorageLocation StorageLocation::standard() {
    const auto data = xdgFolder("XDG_DATA_HOME", ".local/share");
    if (data.empty()) {
        std::fputs("Application Support directory unavailable\n", stderr);
        std::abort();
    }
    const auto state = xdgFolder("XDG_STATE_HOME", ".local/state");
    if (state.empty()) {
        std::fputs("Library directory unavailable\n", stderr);
        std::abort();
    }
    return {data + "/Tavro Endpoint", state + "/Tavro Endpoint"};
}

MetricsStorage::MetricsStorage(const MonitorConfig& config) : MetricsStorage(config, StorageLocation::standard()) {}

MetricsStorage::MetricsStorage(const MonitorConfig& config, StorageLocation location, Clock clock)
    : baseDirectory_(std::move(location.baseDirectory)),
      metricsDirectory_(baseDirectory_ + "/metrics"),
      logsDirectory_(std::move(location.logsDirectory)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })),
      folders_(std::make_shared<FolderGuard>(baseDirectory_)),
      queue_(baseDirectory_, baseDirectory_ + "/upload", clock_, folders_),
      config_(config) {
    queue_.setMaxStorageMB(config.maxStorageMB);
    try {
        ensureDirectoriesExist();
    } catch (const std::exception&) {
        // The save operations try again and report the failure.
    }
}

MetricsStorage::~MetricsStorage() {
    std::lock_guard lock(fileHandleLock_);
    closeHandleLocked();
}

SystemTime MetricsStorage::now() const { return clock_(); }

void MetricsStorage::updateConfig(const MonitorConfig& config) {
    {
        std::lock_guard lock(fileHandleLock_);
        closeHandleLocked();  // the next write looks at everything afresh
        config_ = config;
    }
    queue_.setMaxStorageMB(config.maxStorageMB);
}

MonitorConfig MetricsStorage::config() const {
    std::lock_guard lock(fileHandleLock_);
    return config_;
}

void MetricsStorage::ensureDirectoriesExist() {
    ensureDataFolder(baseDirectory_);
    ensureDataFolder(metricsDirectory_);
    // The file log reports its own failures; a logs folder that cannot be
    // made never stops the metrics from being stored.
    (void)platform::ensureDirectory(logsDirectory_, 0700);
}

std::optional<std::string> MetricsStorage::currentMetricsFile() const {
    std::lock_guard lock(fileHandleLock_);
    return currentFile_;
}

const std::string& MetricsStorage::currentMetricsFileLocked() {
    // The zone is read again now and then, not per write: reading it looks at
    // /etc/localtime each time.
    const auto steadyNow = std::chrono::steady_clock::now();
    if (!zoneReadAt_ || steadyNow - *zoneReadAt_ >= zoneRecheckInterval) {
        rereadTimeZone();
        zoneReadAt_ = steadyNow;
    }
    const bool hourly = config_.rotationPolicy == "hourly";
    const auto index = localPeriodIndex(now(), hourly);
    if (!currentFile_ || !currentPeriod_ || index != currentPeriodIndex_ || hourly != currentPeriodHourly_) {
        currentPeriodIndex_ = index;
        currentPeriodHourly_ = hourly;
        currentPeriod_ = periodText(index, hourly);
        currentName_ = "metrics-" + *currentPeriod_ + ".jsonl";
        currentFile_ = metricsDirectory_ + "/" + currentName_;
    }
    return *currentFile_;
}

void MetricsStorage::closeFileHandleLocked() {
    if (fd_ >= 0) ::close(fd_);  // a failure to close changes nothing
    fd_ = -1;
    fdNeedsNewline_ = false;
}

void MetricsStorage::closeHandleLocked() {
    closeFileHandleLocked();
    zoneReadAt_.reset();  // the next write reads the time zone again
    if (metricsFd_ >= 0) ::close(metricsFd_);
    if (baseFd_ >= 0) ::close(baseFd_);
    metricsFd_ = baseFd_ = -1;
}

// Two cheap looks per write instead of walking and making the folders again:
// the base folder at its path is still the one held (and no link), and so is
// its "metrics" entry.
bool MetricsStorage::foldersStillHeldLocked() const {
    if (metricsFd_ < 0 || baseFd_ < 0) return false;
    struct stat st {};
    if (::lstat(baseDirectory_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_dev != baseDevice_ ||
        st.st_ino != baseInode_)
        return false;
    if (::fstatat(baseFd_, "metrics", &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_dev != metricsDevice_ || st.st_ino != metricsInode_)
        return false;
    return true;
}

namespace {

// A data folder opened without following a link at its last component.
int openDataFolder(int at, const std::string& name, const std::string& path, dev_t& device, ino_t& inode) {
    int fd;
    do {
        fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int err = errno;
        struct stat st {};
        if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            throw std::system_error(ELOOP, std::generic_category(), path + " is a symbolic link, refused as a data folder");
        throwErrno("open " + path, err);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        throwErrno("stat " + path, err);
    }
    device = st.st_dev;
    inode = st.st_ino;
    return fd;
}

}  // namespace

// Makes the folders when missing (refusing links) and holds them open; any
// file handle is dropped, as it may belong to a folder no longer at its path.
void MetricsStorage::holdFoldersLocked() {
    closeHandleLocked();
    ensureDirectoriesExist();
    const int base = openDataFolder(AT_FDCWD, baseDirectory_, baseDirectory_, baseDevice_, baseInode_);
    try {
        metricsFd_ = openDataFolder(base, "metrics", metricsDirectory_, metricsDevice_, metricsInode_);
    } catch (...) {
        ::close(base);
        throw;
    }
    baseFd_ = base;
}

void MetricsStorage::close() {
    std::lock_guard lock(fileHandleLock_);
    closeHandleLocked();
}

namespace {

// Writes one line at the end of an append handle. A line that fails half way
// is cut off again so the file keeps ending with a whole line.
// `sizeBefore` is the file's size when the caller knows it (else -1).
int appendLine(int fd, bool leadingNewline, std::string_view bytes, off_t sizeBefore = -1) {
    std::string buf;
    std::string_view out = bytes;
    if (leadingNewline) {
        buf.reserve(bytes.size() + 1);
        buf += '\n';
        buf += bytes;
        out = buf;
    }
    if (struct stat st {}; sizeBefore < 0 && ::fstat(fd, &st) == 0) sizeBefore = st.st_size;
    const int err = writeAll(fd, out);
    if (err != 0 && sizeBefore >= 0) {
        if (::ftruncate(fd, sizeBefore) != 0) {
            // Left as it is: the next handle starts its first line on a new line.
        }
    }
    return err;
}

}  // namespace

namespace {

[[noreturn]] void throwOpenFailure(const std::string& path, int err, const std::string& problem) {
    if (err == EINVAL || err == ELOOP)
        throw std::runtime_error(path + " is " + (err == ELOOP ? "a symbolic link" : problem) +
                                 "; nothing is written to it");
    throwErrno("open " + path, err);
}

}  // namespace

void MetricsStorage::writeToCurrentFileLocked(std::string_view bytes) {
    const bool hadFile = currentFile_.has_value();
    const auto previous = std::pair(currentPeriodIndex_, currentPeriodHourly_);
    const std::string& path = currentMetricsFileLocked();
    if (fd_ >= 0 && (!hadFile || previous != std::pair(currentPeriodIndex_, currentPeriodHourly_)))
        closeFileHandleLocked();
    if (!foldersStillHeldLocked()) holdFoldersLocked();
    const char* name = currentName_.c_str();

    struct stat st {};
    if (::fstatat(metricsFd_, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) throwErrno("stat " + path, errno);
        // A new file (also one deleted behind the cached handle).
        closeFileHandleLocked();
        std::string problem;
        int fd = platform::openRegularFileForAppendAt(metricsFd_, name, {0600, true, true}, &problem);
        if (fd < 0) throwOpenFailure(path, errno, problem);
        if (int err = appendLine(fd, false, bytes, 0); err != 0) {
            ::close(fd);
            throwErrno("write " + path, err);
        }
        struct stat created {};
        ::fstat(fd, &created);
        fd_ = fd;
        fdDevice_ = created.st_dev;
        fdInode_ = created.st_ino;
        fdNeedsNewline_ = false;
        return;
    }
    // Another file now stands at the name: write to it, not to the old one.
    if (fd_ >= 0 && (st.st_dev != fdDevice_ || st.st_ino != fdInode_)) closeFileHandleLocked();

    std::string problem;
    auto openExisting = [&]() -> int {
        int fd = platform::openRegularFileForAppendAt(metricsFd_, name, {std::nullopt, false, true}, &problem);
        if (fd < 0) return -errno;
        struct stat opened {};
        ::fstat(fd, &opened);
        fd_ = fd;
        fdDevice_ = opened.st_dev;
        fdInode_ = opened.st_ino;
        // A file left with a torn last line (a crash mid-write): start on a new line.
        fdNeedsNewline_ = !endsWithLineFeedOrEmpty(fd);
        return fd;
    };
    const bool fdFresh = fd_ < 0;
    if (fd_ < 0) {
        if (int r = openExisting(); r < 0) throwOpenFailure(path, -r, problem);
    }
    // The size fstatat() gave is the handle's file's (same device and inode).
    const off_t size = fdFresh ? -1 : st.st_size;
    if (appendLine(fd_, fdNeedsNewline_, bytes, size) == 0) {
        fdNeedsNewline_ = false;
        return;
    }
    // One retry through a fresh handle.
    closeFileHandleLocked();
    if (int r = openExisting(); r < 0) throwOpenFailure(path, -r, problem);
    if (int err = appendLine(fd_, fdNeedsNewline_, bytes); err != 0) {
        closeFileHandleLocked();
        throwErrno("write " + path, err);
    }
    fdNeedsNewline_ = false;
}

void MetricsStorage::appendToCurrentFile(std::string_view line) {
    if (!platform::isValidUtf8(line)) throw StorageException(StorageError::encodingFailed);
    std::string owned;
    if (line.empty() || line.back() != '\n') {
        owned.reserve(line.size() + 1);
        owned.append(line);
        owned += '\n';
        line = owned;
    }
    std::lock_guard lock(fileHandleLock_);
    writeToCurrentFileLocked(line);
}

// A line the day file could not take waits in memory, within dayHeldBound:
// past it the oldest held lines are dropped, counted and logged.
void MetricsStorage::holdForDayFileLocked(std::string_view line) {
    dayHeld_.emplace_back(line);
    dayHeldBytes_ += static_cast<std::int64_t>(line.size());
    std::int64_t dropped = 0;
    while (dayHeldBytes_ > dayHeldBound && dayHeld_.size() > 1) {
        dayHeldBytes_ -= static_cast<std::int64_t>(dayHeld_.front().size());
        dayHeld_.pop_front();
        ++dropped;
    }
    if (dropped > 0) {
        droppedDayLines_ += dropped;
        logWarning("Day file failing for longer than its lines can wait in memory: dropped " + std::to_string(dropped) +
                   " lines, " + std::to_string(droppedDayLines_) + " since start");
    }
}

std::int64_t MetricsStorage::heldForDayFile() const {
    std::lock_guard lock(fileHandleLock_);
    return static_cast<std::int64_t>(dayHeld_.size());
}

MetricsStorage::Switches MetricsStorage::switches() const {
    std::lock_guard lock(fileHandleLock_);
    return {config_.storageEnabled, config_.uploadEnabled};
}

namespace {

// Each thread encodes its lines into a buffer of its own, kept between saves.
std::string& lineBuffer() {
    thread_local std::string buffer;
    buffer.clear();
    return buffer;
}

}  // namespace

// `line` ends with its line feed; the codecs only write well-formed UTF-8.
bool MetricsStorage::saveLine(std::string_view line, LineKind kind) {
    Switches s = switches();
    if (!s.storageEnabled) return false;
    // Two destinations: whatever happens to the day file, the queue still gets
    // the line, and the other way round.
    std::exception_ptr dayFileFailure;
    {
        // The write path makes and checks the folders. Lines held while the
        // day file failed go first, so the file keeps its order.
        std::lock_guard lock(fileHandleLock_);
        try {
            for (; !dayHeld_.empty(); dayHeld_.pop_front()) {
                writeToCurrentFileLocked(dayHeld_.front());
                dayHeldBytes_ -= static_cast<std::int64_t>(dayHeld_.front().size());
            }
            writeToCurrentFileLocked(line);
        } catch (...) {
            dayFileFailure = std::current_exception();
            holdForDayFileLocked(line);
        }
    }

    const char* what = kind == LineKind::sample ? "metrics" : kind == LineKind::alert ? "alert" : "watched";
    if (kind != LineKind::sample) s = switches();  // event saves read the switch again after the append
    if (s.uploadEnabled) queue_.queueStoredLine(line, what);
    if (dayFileFailure) std::rethrow_exception(dayFileFailure);
    if (kind != LineKind::sample) return true;

    invalidateCache();
    bool pruneDue = false;
    {
        std::lock_guard lock(fileHandleLock_);
        if (++saveCount_ >= pruneCheckInterval) {
            saveCount_ = 0;
            pruneDue = true;
        }
    }
    if (pruneDue) pruneIfNeeded();
    return true;
}

bool MetricsStorage::save(const SystemMetrics& metrics) {
    if (!switches().storageEnabled) return false;
    std::string& line = lineBuffer();
    model::lines::append(line, metrics);
    line += '\n';
    return saveLine(line, LineKind::sample);
}

bool MetricsStorage::saveWatchedProcessEvent(const core::WatchedProcessMetrics& watched, const std::string& hostname) {
    if (!switches().storageEnabled) return false;
    WatchedProcessEvent event;
    event.timestamp = model::Formatters::iso8601WithFractionalSeconds().string(now());
    event.hostname = hostname;
    event.watched = watched;
    std::string& line = lineBuffer();
    model::lines::append(line, event);
    line += '\n';
    return saveLine(line, LineKind::watched);
}

bool MetricsStorage::saveAlertEvent(const AlertEvent& event) {
    if (!switches().storageEnabled) return false;
    std::string& line = lineBuffer();
    appendAlertEvent(line, event);
    line += '\n';
    return saveLine(line, LineKind::alert);
}

void MetricsStorage::logAudit(const std::string& action, const AuditDetails& details) {
    writeAuditLine(action, details);
}

std::optional<std::vector<std::string>> FolderGuard::list(const std::string& folder) const {
    std::string problem = platform::linkedFolderProblem(base_);
    if (problem.empty()) problem = platform::linkedFolderProblem(folder);
    {
        std::lock_guard lock(lock_);
        auto& refusal = refusals_[folder];
        if (!problem.empty()) {
            if (refusal.fail(problem)) logError("Refusing to use the data folder: " + problem);
            return std::nullopt;
        }
        if (refusal.succeed() > 0) logInfo("Data folder usable again: " + folder);
    }
    return listFolder(folder);
}

namespace {

// The date a metrics file covers: from its name "metrics-yyyy-MM-dd[-HH].jsonl",
// else the local date of its last write.
std::string coveredDay(const std::string& name, SystemTime lastWrite) {
    constexpr std::string_view prefix = "metrics-";
    if (name.rfind(prefix, 0) == 0 && name.size() >= prefix.size() + 10) {
        auto day = name.substr(prefix.size(), 10);
        if (std::all_of(day.begin(), day.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-'; }))
            return day;
    }
    return localPeriod(lastWrite, false);
}

}  // namespace

std::optional<std::vector<std::string>> MetricsStorage::metricsFiles() const {
    auto names = folders_->list(metricsDirectory_);
    if (!names) return std::nullopt;
    struct Entry {
        std::string day;
        SystemTime lastWrite;
        std::string path;
    };
    std::vector<Entry> entries;
    std::vector<std::string> skipped;
    for (const auto& n : *names) {
        if (!hasExtension(n, "jsonl")) continue;
        auto path = metricsDirectory_ + "/" + n;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;  // gone meanwhile
        if (!S_ISREG(st.st_mode)) {
            skipped.push_back(n);
            continue;
        }
        const auto lastWrite = SystemTime(std::chrono::duration_cast<SystemTime::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        entries.push_back({coveredDay(n, lastWrite), lastWrite, std::move(path)});
    }
    {
        std::lock_guard lock(skippedLock_);
        for (const auto& n : skipped) {
            if (std::find(skippedEntries_.begin(), skippedEntries_.end(), n) != skippedEntries_.end()) continue;
            logWarning("Skipping " + n + " in the metrics folder: not a regular file");
        }
        skippedEntries_ = std::move(skipped);
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return std::tie(a.day, a.lastWrite, a.path) < std::tie(b.day, b.lastWrite, b.path);
    });
    std::vector<std::string> files;
    files.reserve(entries.size());
    for (auto& e : entries) files.push_back(std::move(e.path));
    return files;
}

}  // namespace tavro::storage
