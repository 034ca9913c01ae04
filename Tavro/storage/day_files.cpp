// The day (or hour) files as the store writes them. See day_files.h.
#include "Tavro/storage/day_files.h"

#include "Tavro/storage/day_periods.h"
#include "Tavro/storage/storage_error.h"
#include "Tavro/storage/store_files.h"
#include "Tavro/storage/store_log.h"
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

DayFiles::DayFiles(std::string baseDirectory, std::string metricsDirectory, Clock clock,
                   std::function<void()> makeFolders, std::shared_ptr<StoreFiles> files)
    : baseDirectory_(std::move(baseDirectory)),
      metricsDirectory_(std::move(metricsDirectory)),
      clock_(std::move(clock)),
      makeFolders_(std::move(makeFolders)),
      files_(files ? std::move(files) : StoreFiles::standard()) {}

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
    if (fd_ >= 0) files_->close(fd_);  // a failure to close changes nothing
    fd_ = -1;
    fdNeedsNewline_ = false;
}

void DayFiles::closeHandleLocked() {
    closeFileHandleLocked();
    zoneReadAt_.reset();  // the next write reads the time zone again
    if (metricsFd_ >= 0) files_->close(metricsFd_);
    if (baseFd_ >= 0) files_->close(baseFd_);
    metricsFd_ = baseFd_ = -1;
}

// Two cheap looks per write instead of walking and making the folders again:
// the base folder at its path is still the one held (and no link), and so is
// its "metrics" entry.
bool DayFiles::foldersStillHeldLocked() const {
    if (metricsFd_ < 0 || baseFd_ < 0) return false;
    struct stat st {};
    if (files_->statAt(AT_FDCWD, baseDirectory_, st) != 0 || !S_ISDIR(st.st_mode) || st.st_dev != baseDevice_ ||
        st.st_ino != baseInode_)
        return false;
    if (files_->statAt(baseFd_, "metrics", st) != 0 || !S_ISDIR(st.st_mode) || st.st_dev != metricsDevice_ ||
        st.st_ino != metricsInode_)
        return false;
    return true;
}

// A data folder opened without following a link at its last component.
int DayFiles::openDataFolderLocked(int at, const std::string& name, const std::string& path, dev_t& device,
                                   ino_t& inode) {
    const int fd = files_->openFolder(at, name);
    if (fd < 0) {
        struct stat st {};
        if (files_->statAt(at, name, st) == 0 && S_ISLNK(st.st_mode))
            throw std::system_error(ELOOP, std::generic_category(), path + " is a symbolic link, refused as a data folder");
        throwErrno("open " + path, -fd);
    }
    struct stat st {};
    if (const int r = files_->fstat(fd, st); r != 0) {
        files_->close(fd);
        throwErrno("stat " + path, -r);
    }
    device = st.st_dev;
    inode = st.st_ino;
    return fd;
}

// Makes the folders when missing (refusing links) and holds them open; any
// file handle is dropped, as it may belong to a folder no longer at its path.
void DayFiles::holdFoldersLocked() {
    closeHandleLocked();
    makeFolders_();
    const int base = openDataFolderLocked(AT_FDCWD, baseDirectory_, baseDirectory_, baseDevice_, baseInode_);
    try {
        metricsFd_ = openDataFolderLocked(base, "metrics", metricsDirectory_, metricsDevice_, metricsInode_);
    } catch (...) {
        files_->close(base);
        throw;
    }
    baseFd_ = base;
}

void DayFiles::close() {
    std::lock_guard lock(lock_);
    closeHandleLocked();
}

// Writes one line at the end of an append handle (after a line feed when
// the file ends in a torn line). 0, or the errno of the failing write.
int DayFiles::appendLineLocked(int fd, bool leadingNewline, std::string_view bytes, off_t sizeBefore) {
    std::string buf;
    std::string_view out = bytes;
    if (leadingNewline) {
        buf.reserve(bytes.size() + 1);
        buf += '\n';
        buf += bytes;
        out = buf;
    }
    return -appendWhole(*files_, fd, out, sizeBefore);
}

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
    if (const int r = files_->statAt(metricsFd_, name, st); r != 0) {
        if (r != -ENOENT) throwErrno("stat " + path, -r);
        // A new file (also one deleted behind the cached handle).
        closeFileHandleLocked();
        std::string problem;
        const int fd = files_->openAppend(metricsFd_, name, {0600, true, true}, &problem);
        if (fd < 0) throwOpenFailure(path, -fd, problem);
        if (int err = appendLineLocked(fd, false, bytes, 0); err != 0) {
            files_->close(fd);
            throwErrno("write " + path, err);
        }
        struct stat created {};
        files_->fstat(fd, created);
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
        const int fd = files_->openAppend(metricsFd_, name, {std::nullopt, false, true}, &problem);
        if (fd < 0) return fd;
        struct stat opened {};
        files_->fstat(fd, opened);
        fd_ = fd;
        fdDevice_ = opened.st_dev;
        fdInode_ = opened.st_ino;
        // A file left with a torn last line (a crash mid-write): start on a new line.
        fdNeedsNewline_ = !endsWithLineFeedOrEmpty(*files_, fd);
        return fd;
    };
    const bool fdFresh = fd_ < 0;
    if (fd_ < 0) {
        if (int r = openExisting(); r < 0) throwOpenFailure(path, -r, problem);
    }
    // The size fstatat() gave is the handle's file's (same device and inode).
    const off_t size = fdFresh ? -1 : st.st_size;
    if (appendLineLocked(fd_, fdNeedsNewline_, bytes, size) == 0) {
        fdNeedsNewline_ = false;
        return;
    }
    // One retry through a fresh handle.
    closeFileHandleLocked();
    if (int r = openExisting(); r < 0) throwOpenFailure(path, -r, problem);
    if (int err = appendLineLocked(fd_, fdNeedsNewline_, bytes, -1); err != 0) {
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
