// The day (or hour) files as the store writes them. See day_files.h.
#include "Tavro/storage/day_files.h"

#include "Tavro/storage/metrics_storage.h"
#include "metrics_storage_internal.h"
#include "platform/fs_util.h"
#include "platform/text.h"

#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tavro::storage {

using namespace detail;

DayFiles::DayFiles(std::string baseDirectory, std::string metricsDirectory, Clock clock, std::function<void()> makeFolders)
    : baseDirectory_(std::move(baseDirectory)),
      metricsDirectory_(std::move(metricsDirectory)),
      clock_(std::move(clock)),
      makeFolders_(std::move(makeFolders)) {}

DayFiles::~DayFiles() {
    std::lock_guard lock(lock_);
    closeHandleLocked();
}

SystemTime DayFiles::now() const { return clock_(); }

void DayFiles::setHourly(bool hourly) {
    std::lock_guard lock(lock_);
    closeHandleLocked();  // the next write looks at everything afresh
    hourly_ = hourly;
}

std::optional<std::string> DayFiles::currentFile() const {
    std::lock_guard lock(lock_);
    return currentFile_;
}

void DayFiles::append(std::string_view line) {
    std::lock_guard lock(lock_);
    const Period period = periodNowLocked();
    try {
        // Lines held while the file failed go first, so it keeps their order,
        // each into the file of the day (or hour) it was saved in; one whose
        // own file still fails after its day has passed goes into today's.
        for (; !held_.empty(); held_.pop_front()) {
            const auto& held = held_.front();
            try {
                writeLocked(held.line, held.period);
            } catch (...) {
                if (held.period == period) throw;
                writeLocked(held.line, period);
            }
            heldBytes_ -= static_cast<std::int64_t>(held.line.size());
        }
        writeLocked(line, period);
    } catch (...) {
        holdLocked(line, period);
        throw;
    }
}

void DayFiles::forgetCurrentFile() {
    std::lock_guard lock(lock_);
    closeHandleLocked();
    currentFile_.reset();
    currentPeriod_.reset();
    held_.clear();
    heldBytes_ = 0;
}

DayFiles::Period DayFiles::periodNowLocked() {
    // The zone is read again now and then, not per write: reading it looks at
    // /etc/localtime each time.
    const auto steadyNow = std::chrono::steady_clock::now();
    if (!zoneReadAt_ || steadyNow - *zoneReadAt_ >= zoneRecheckInterval) {
        rereadTimeZone();
        zoneReadAt_ = steadyNow;
    }
    return {localPeriodIndex(now(), hourly_), hourly_};
}

const std::string& DayFiles::fileOfLocked(Period period) {
    if (!currentFile_ || !currentPeriod_ || period.index != currentPeriodIndex_ || period.hourly != currentPeriodHourly_) {
        currentPeriodIndex_ = period.index;
        currentPeriodHourly_ = period.hourly;
        currentPeriod_ = periodText(period.index, period.hourly);
        currentName_ = "metrics-" + *currentPeriod_ + ".jsonl";
        currentFile_ = metricsDirectory_ + "/" + currentName_;
    }
    return *currentFile_;
}

void DayFiles::closeFileHandleLocked() {
    if (fd_ >= 0) ::close(fd_);  // a failure to close changes nothing
    fd_ = -1;
    fdNeedsNewline_ = false;
}

void DayFiles::closeHandleLocked() {
    closeFileHandleLocked();
    zoneReadAt_.reset();  // the next write reads the time zone again
    if (metricsFd_ >= 0) ::close(metricsFd_);
    if (baseFd_ >= 0) ::close(baseFd_);
    metricsFd_ = baseFd_ = -1;
}

// Two cheap looks per write instead of walking and making the folders again:
// the base folder at its path is still the one held (and no link), and so is
// its "metrics" entry.
bool DayFiles::foldersStillHeldLocked() const {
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
void DayFiles::holdFoldersLocked() {
    closeHandleLocked();
    makeFolders_();
    const int base = openDataFolder(AT_FDCWD, baseDirectory_, baseDirectory_, baseDevice_, baseInode_);
    try {
        metricsFd_ = openDataFolder(base, "metrics", metricsDirectory_, metricsDevice_, metricsInode_);
    } catch (...) {
        ::close(base);
        throw;
    }
    baseFd_ = base;
}

void DayFiles::close() {
    std::lock_guard lock(lock_);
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

void DayFiles::writeLocked(std::string_view bytes, Period period) {
    const bool hadFile = currentFile_.has_value();
    const auto previous = std::pair(currentPeriodIndex_, currentPeriodHourly_);
    const std::string& path = fileOfLocked(period);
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

void DayFiles::appendChecked(std::string_view line) {
    if (!platform::isValidUtf8(line)) throw StorageException(StorageError::encodingFailed);
    std::string owned;
    if (line.empty() || line.back() != '\n') {
        owned.reserve(line.size() + 1);
        owned.append(line);
        owned += '\n';
        line = owned;
    }
    std::lock_guard lock(lock_);
    writeLocked(line, periodNowLocked());
}

// A line the day file could not take waits in memory, within dayHeldBound:
// past it the oldest held lines are dropped, counted and logged.
void DayFiles::holdLocked(std::string_view line, Period period) {
    held_.push_back({std::string(line), period});
    heldBytes_ += static_cast<std::int64_t>(line.size());
    std::int64_t dropped = 0;
    while (heldBytes_ > heldBound && held_.size() > 1) {
        heldBytes_ -= static_cast<std::int64_t>(held_.front().line.size());
        held_.pop_front();
        ++dropped;
    }
    if (dropped > 0) {
        droppedLines_ += dropped;
        logWarning("Day file failing for longer than its lines can wait in memory: dropped " + std::to_string(dropped) +
                   " lines, " + std::to_string(droppedLines_) + " since start");
    }
}

std::int64_t DayFiles::heldLineCount() const {
    std::lock_guard lock(lock_);
    return static_cast<std::int64_t>(held_.size());
}

}  // namespace tavro::storage
