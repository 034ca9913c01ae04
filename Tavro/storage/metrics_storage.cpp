#include "metrics_storage.h"

#include "metrics_storage_internal.h"
#include "Tavro/model/formatters.h"
#include "platform/fs_util.h"
#include "platform/text.h"

#include <algorithm>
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
      uploadDirectory_(baseDirectory_ + "/upload"),
      logsDirectory_(std::move(location.logsDirectory)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })),
      config_(config) {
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
    std::lock_guard lock(fileHandleLock_);
    config_ = config;
}

MonitorConfig MetricsStorage::config() const {
    std::lock_guard lock(fileHandleLock_);
    return config_;
}

std::string MetricsStorage::pendingFilePath() const { return uploadDirectory_ + "/" + pendingFilename; }

void MetricsStorage::ensureDirectoriesExist() {
    for (const auto* folder : {&metricsDirectory_, &logsDirectory_}) {
        errno = 0;
        auto err = platform::ensureDirectory(*folder, 0700);
        if (err.empty()) continue;
        int code = errno ? errno : EIO;
        if (struct stat st {}; ::stat(folder->c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) code = ENOTDIR;
        throw std::system_error(code, std::generic_category(), err);
    }
}

std::optional<std::string> MetricsStorage::currentMetricsFile() const {
    std::lock_guard lock(fileHandleLock_);
    return currentFile_;
}

std::string MetricsStorage::currentMetricsFileLocked() {
    const auto period = localPeriod(now(), config_.rotationPolicy == "hourly");
    if (!currentPeriod_ || *currentPeriod_ != period || !currentFile_) {
        currentPeriod_ = period;
        currentFile_ = metricsDirectory_ + "/metrics-" + period + ".jsonl";
    }
    return *currentFile_;
}

void MetricsStorage::closeHandleLocked() {
    if (fd_ >= 0) ::close(fd_);  // a failure to close changes nothing
    fd_ = -1;
    fdNeedsNewline_ = false;
}

void MetricsStorage::close() {
    std::lock_guard lock(fileHandleLock_);
    closeHandleLocked();
}

namespace {

// Writes one line at the end of an append handle. A line that fails half way
// is cut off again so the file keeps ending with a whole line.
int appendLine(int fd, bool leadingNewline, std::string_view bytes) {
    std::string buf;
    std::string_view out = bytes;
    if (leadingNewline) {
        buf.reserve(bytes.size() + 1);
        buf += '\n';
        buf += bytes;
        out = buf;
    }
    struct stat before {};
    const bool sized = ::fstat(fd, &before) == 0;
    const int err = writeAll(fd, out);
    if (err != 0 && sized) {
        if (::ftruncate(fd, before.st_size) != 0) {
            // Left as it is: the next handle starts its first line on a new line.
        }
    }
    return err;
}

}  // namespace

void MetricsStorage::writeToCurrentFileLocked(std::string_view bytes) {
    const auto previous = currentFile_;
    const auto path = currentMetricsFileLocked();
    if (fd_ >= 0 && previous != path) closeHandleLocked();

    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) throwErrno("stat " + path, errno);
        // A new file (also one deleted behind the cached handle).
        closeHandleLocked();
        int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) throwErrno("create " + path, errno);
        if (int err = appendLine(fd, false, bytes); err != 0) {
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
    // Another file now stands at the path: write to it, not to the old one.
    if (fd_ >= 0 && (st.st_dev != fdDevice_ || st.st_ino != fdInode_)) closeHandleLocked();

    auto openExisting = [&]() -> int {
        int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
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
    if (fd_ < 0) {
        if (int r = openExisting(); r < 0) throwErrno("open " + path, -r);
    }
    if (appendLine(fd_, fdNeedsNewline_, bytes) == 0) {
        fdNeedsNewline_ = false;
        return;
    }
    // One retry through a fresh handle.
    closeHandleLocked();
    if (int r = openExisting(); r < 0) throwErrno("open " + path, -r);
    if (int err = appendLine(fd_, fdNeedsNewline_, bytes); err != 0) {
        closeHandleLocked();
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
void MetricsStorage::saveLine(std::string_view line, LineKind kind) {
    Switches s = switches();
    if (!s.storageEnabled) return;
    ensureDirectoriesExist();
    {
        std::lock_guard lock(fileHandleLock_);
        writeToCurrentFileLocked(line);
    }

    const char* what = kind == LineKind::sample ? "metrics" : kind == LineKind::alert ? "alert" : "watched";
    if (kind != LineKind::sample) s = switches();  // event saves read the switch again after the append
    if (s.uploadEnabled) {
        try {
            appendToUploadQueue(line);
        } catch (const std::exception& e) {
            logWarning(std::string("copyToUploadQueue (") + what + ") failed: " + e.what());
        }
    }
    if (kind != LineKind::sample) return;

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
}

void MetricsStorage::save(const SystemMetrics& metrics) {
    if (!switches().storageEnabled) return;
    std::string& line = lineBuffer();
    model::lines::append(line, metrics);
    line += '\n';
    saveLine(line, LineKind::sample);
}

void MetricsStorage::saveWatchedProcessEvent(const core::WatchedProcessMetrics& watched, const std::string& hostname) {
    if (!switches().storageEnabled) return;
    WatchedProcessEvent event;
    event.timestamp = model::Formatters::iso8601WithFractionalSeconds().string(now());
    event.hostname = hostname;
    event.watched = watched;
    std::string& line = lineBuffer();
    model::lines::append(line, event);
    line += '\n';
    saveLine(line, LineKind::watched);
}

void MetricsStorage::saveAlertEvent(const AlertEvent& event) {
    if (!switches().storageEnabled) return;
    std::string& line = lineBuffer();
    appendAlertEvent(line, event);
    line += '\n';
    saveLine(line, LineKind::alert);
}

void MetricsStorage::logAudit(const std::string& action, const AuditDetails& details) {
    std::string text = "[" + action + "]";
    for (size_t i = 0; i < details.size(); ++i) {
        text += i == 0 ? " " : ", ";
        text += details[i].first + "=" + details[i].second;
    }
    logInfo(text);
}

std::optional<std::vector<std::string>> MetricsStorage::metricsFiles() const {
    auto names = listFolder(metricsDirectory_);
    if (!names) return std::nullopt;
    std::vector<std::string> files;
    for (const auto& n : *names)
        if (hasExtension(n, "jsonl")) files.push_back(metricsDirectory_ + "/" + n);
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace tavro::storage
