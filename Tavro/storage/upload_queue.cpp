/*
 * Keeps the records waiting for upload as lines in one folder. A line is appended to the pending
 * file; one that cannot be written waits in memory and goes ahead of later lines. When the pending
 * file grows large, or an upload run begins, it is renamed to a batch "uploading-<seconds>.jsonl",
 * which is later removed, emptied or set aside. A byte budget covers the folder, and the oldest
 * files are dropped first when it is exceeded. Methods ending in Locked expect lock_ to be held,
 * because the memory lines, the byte total and the set of sent files are shared.
 */
#include "Tavro/storage/upload_queue.h"

#include "Tavro/storage/audit_log.h"
#include "Tavro/storage/file_facts.h"
#include "Tavro/storage/folder_guard.h"
#include "Tavro/storage/record_estimate.h"
#include "Tavro/storage/storage_error.h"
#include "Tavro/storage/store_files.h"
#include "Tavro/storage/store_log.h"
#include "platform/fs_util.h"
#include "platform/text.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavro::storage {

using namespace detail;

namespace {

// A prefix test: "uploading-17.jsonl" matches, while "rejected-uploading-17.jsonl" does not, so a
// batch set aside under that prefix is not picked up again.
bool isBatchName(const std::string& name) { return name.rfind("uploading-", 0) == 0; }

// A folder this user may not change: renames and unlinks in it fail for good.
bool isRefusal(int err) { return err == EACCES || err == EPERM || err == EROFS; }

struct QueueEntry {
    std::string path;
    std::int64_t bytes = 0;
    struct timespec lastWrite {};
};

// The regular files of the upload folder, "pending.jsonl" apart.
std::vector<QueueEntry> queueEntries(StoreFiles& files, const std::string& folder, const std::vector<std::string>& names,
                                     const std::string& pendingName, std::int64_t& pendingBytes) {
    std::vector<QueueEntry> out;
    pendingBytes = 0;
    for (const auto& n : names) {
        const std::string path = folder + "/" + n;
        struct stat st {};
        // A file that vanished since the folder was listed is passed over like one that is not
        // regular.
        if (files.statAt(AT_FDCWD, path, st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (n == pendingName) {
            pendingBytes = st.st_size;
            continue;
        }
        // Names are not filtered here, so set-aside files and their reason notes count towards the
        // budget as batches do.
        out.push_back({path, static_cast<std::int64_t>(st.st_size), st.st_mtim});
    }
    // Oldest first: by last write, then by name (batch names carry their time).
    std::sort(out.begin(), out.end(), [](const QueueEntry& a, const QueueEntry& b) {
        // A rename leaves the last write time alone, so a batch sorts by when its last line was
        // appended, not by when it was closed.
        return std::tie(a.lastWrite.tv_sec, a.lastWrite.tv_nsec, a.path) <
               std::tie(b.lastWrite.tv_sec, b.lastWrite.tv_nsec, b.path);
    });
    return out;
}

// Lines in a queue file: the records it would have sent.
std::int64_t recordsIn(const std::string& path) {
    platform::LineReadOptions options;
    options.chunkBytes = 1 << 20;
    auto r = platform::forEachLine(path, options, [](std::string_view) {});
    // Lines too long to be delivered are still records, so they are added to the count. The
    // callback is empty because the text itself is not needed.
    return static_cast<std::int64_t>(r.linesDelivered + r.longLinesSkipped);
}

std::string megabytes(std::int64_t bytes) {
    char text[32];
    // 52428800 bytes give "50.0".
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return text;
}

std::string withLineFeed(std::string_view line) {
    std::string owned(line);
    // An empty line becomes a single line feed, and a line that already ends in one is left
    // unchanged.
    if (owned.empty() || owned.back() != '\n') owned += '\n';
    return owned;
}

}  // namespace

UploadQueue::UploadQueue(std::string baseDirectory, std::string directory, Clock clock,
                         std::shared_ptr<const FolderGuard> folders, std::shared_ptr<StoreFiles> files)
    : baseDirectory_(std::move(baseDirectory)),
      directory_(std::move(directory)),
      clock_(std::move(clock)),
      folders_(std::move(folders)),
      files_(files ? std::move(files) : StoreFiles::standard()),
      figureNames_(std::make_unique<KeptFolderNames>()) {}

UploadQueue::~UploadQueue() = default;

std::string UploadQueue::pendingFilePath() const { return directory_ + "/" + pendingFilename; }

void UploadQueue::setMaxStorageMB(std::int64_t maxStorageMB) {
    std::lock_guard lock(lock_);
    // Kept as given; budgetBytesLocked() limits the range, and the new value applies from the next
    // budget check.
    maxStorageMB_ = maxStorageMB;
}

void UploadQueue::ensureDirectoryExists() {
    // The base folder goes first because each call checks just the last part of its path for a
    // link. writeLocked() calls this before each append, so a folder deleted at run time is made
    // again.
    ensureDataFolder(*files_, baseDirectory_);
    ensureDataFolder(*files_, directory_);
}

void UploadQueue::copy(std::string_view line) {
    // Checked before anything is stored, so text that is not UTF-8 is neither queued nor held in
    // memory. When a later write error is thrown, the line is already held in memory, and a caller
    // that passes it again would queue it twice.
    if (!platform::isValidUtf8(line)) throw StorageException(StorageError::encodingFailed);
    std::lock_guard lock(lock_);
    appendLocked(withLineFeed(line));
}

// Unlike copy(), this logs a write failure and does not throw it; appendLocked() has by then put
// the line in memory, to be written with a later append.
void UploadQueue::queueStoredLine(std::string_view line, const char* kind) {
    std::string failure;
    std::lock_guard lock(lock_);
    try {
        appendLocked(withLineFeed(line));
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure.empty()) {
        // failure_ decides whether a failure is logged, so a disk that stays full need not give a
        // warning for each line. The first success afterwards reports how many lines had to wait.
        if (failure_.fail(failure)) logWarning(std::string("copyToUploadQueue (") + kind + ") failed: " + failure);
    } else if (auto missed = failure_.succeed(); missed > 0) {
        logWarning("Upload queue writable again; " + std::to_string(missed) +
                   " lines could not be queued while it failed and waited in memory");
    }
}

// Lines held in memory go first, so the queue keeps their order; a line
// that cannot be written joins them.
void UploadQueue::appendLocked(std::string_view line) {
    try {
        flushMemoryLocked();
        writeLocked(line);
    } catch (...) {
        // If the flush fails, this line joins behind those still held, and the order is kept. The
        // exception goes on so that the caller can report it.
        holdInMemoryLocked(line);
        throw;
    }
}

void UploadQueue::flushMemoryLocked() {
    // The first memoryTaken_ lines are in the hands of an upload run. Writing them to the file as
    // well would send them twice, so the flush starts behind them.
    while (memory_.size() > memoryTaken_) {
        const auto at = memory_.begin() + static_cast<std::ptrdiff_t>(memoryTaken_);
        // A normal return means the line was written or was dropped and counted, and in both cases
        // it leaves memory. An exception leaves it and the lines after it in place.
        writeLocked(*at);
        // Subtracted before the erase, which makes the iterator invalid.
        memoryBytes_ -= static_cast<std::int64_t>(at->size());
        memory_.erase(at);
    }
}

void UploadQueue::holdInMemoryLocked(std::string_view line) {
    memory_.emplace_back(line);
    memoryBytes_ += static_cast<std::int64_t>(line.size());
    std::int64_t dropped = 0;
    // Lines taken by an upload run are not dropped, and the newest line stays even when it alone
    // exceeds the bound. With 3 lines taken and 5 held, the line at index 3 may go; then 4 > 4 is
    // false and the loop ends.
    while (memoryBytes_ > memoryBound && memory_.size() > memoryTaken_ + 1) {
        const auto at = memory_.begin() + static_cast<std::ptrdiff_t>(memoryTaken_);
        memoryBytes_ -= static_cast<std::int64_t>(at->size());
        memory_.erase(at);
        ++dropped;
    }
    if (dropped > 0) dropRecordsLocked(dropped, "the oldest lines held in memory", memoryBound);
}

void UploadQueue::dropRecordsLocked(std::int64_t records, const std::string& what, std::int64_t bound) {
    // The total runs for the lifetime of this object and covers lines dropped from memory as well
    // as from the folder.
    droppedRecords_ += records;
    logWarning("Upload queue over its budget of " + megabytes(bound) + " MB: dropped " + std::to_string(records) + " records (" + what + "), " +
               std::to_string(droppedRecords_) + " dropped since start");
}

void UploadQueue::writeLocked(std::string_view bytes) {
    ensureDirectoryExists();
    const auto path = pendingFilePath();
    // Room is made before the file is opened, because making room may rename the pending file
    // away; a descriptor opened earlier would then append to a batch.
    if (!makeRoomLocked(static_cast<std::int64_t>(bytes.size()))) return;  // dropped and counted
    std::string problem;
    const int fd = files_->openAppend(AT_FDCWD, path, {0600, false, true}, &problem);
    if (fd < 0) {
        const int err = -fd;
        // These two get a message that names what stands at the path, which the bare errno text
        // would not tell.
        if (err == EINVAL || err == ELOOP)
            throw std::runtime_error(path + " is " + (err == ELOOP ? std::string("a symbolic link") : problem) +
                                     "; nothing is queued in it");
        throwErrno("open " + path, err);
    }
    struct stat before {};
    files_->fstat(fd, before);
    std::string out;
    // The added line feed is part of `out`, so the byte totals below include it.
    if (!endsWithLineFeedOrEmpty(*files_, fd)) out += '\n';  // never glue onto a torn line
    out.append(bytes);
    const int err = -appendWhole(*files_, fd, out, before.st_size);
    files_->close(fd);
    if (err != 0) {
        // The failed write may have left part of its bytes behind, so the running total can no
        // longer be relied on.
        queueBytes_.reset();  // measure again
        throwErrno("write " + path, err);
    }
    if (queueBytes_) *queueBytes_ += static_cast<std::int64_t>(out.size());
    const std::int64_t pendingBytes = static_cast<std::int64_t>(before.st_size) + static_cast<std::int64_t>(out.size());
    // Closing the file in slices of the budget lets makeRoomLocked() drop one old slice and not
    // the whole backlog. The rename moves no bytes, so queueBytes_ stays valid. If it fails, the
    // line is written all the same.
    if (pendingBytes >= budgetBytesLocked() / chunksPerBudget) closePendingIntoBatchLocked();
}

// --- the budget ---------------------------------------------------------------

std::int64_t UploadQueue::budgetBytesLocked() const {
    // An override of 0 or less acts as 1 byte, so the budget is always positive.
    if (budgetOverride_) return std::max<std::int64_t>(*budgetOverride_, 1);
    // Half of maxStorageMB; the setting is at least 1 and has no upper bound.
    constexpr std::int64_t maxMB = std::int64_t{1} << 40;
    // The upper limit keeps the product in range: 2^40 MB times 2^20 is 2^60, which fits in 64
    // bits. A setting of 100 gives 52428800 bytes.
    const std::int64_t mb = std::clamp<std::int64_t>(maxStorageMB_, 1, maxMB);
    return mb * 1024 * 1024 / 2;
}

std::int64_t UploadQueue::budgetBytes() const {
    std::lock_guard lock(lock_);
    return budgetBytesLocked();
}

void UploadQueue::setBudgetBytes(std::optional<std::int64_t> bytes) {
    std::lock_guard lock(lock_);
    budgetOverride_ = bytes;
}

std::int64_t UploadQueue::droppedRecords() const {
    std::lock_guard lock(lock_);
    return droppedRecords_;
}

std::int64_t UploadQueue::queueBytesLocked() {
    // The folder is measured when no total is kept; appends then add to it, and operations that
    // change files in other ways reset it. A folder that cannot be listed counts as 0.
    if (!queueBytes_) {
        std::int64_t total = 0;
        if (auto names = files_->list(directory_)) {
            std::int64_t pending = 0;
            for (const auto& e : queueEntries(*files_, directory_, *names, pendingFilename, pending)) total += e.bytes;
            total += pending;
        }
        queueBytes_ = total;
    }
    return *queueBytes_;
}

// Drops the oldest queue files, whole, until `incoming` more bytes fit the
// budget. False when even an empty queue has no room: the line itself is
// then the record dropped.
bool UploadQueue::makeRoomLocked(std::int64_t incoming) {
    const std::int64_t budget = budgetBytesLocked();
    // The usual case, answered from the kept total without listing the folder.
    if (queueBytesLocked() + incoming <= budget) return true;

    std::int64_t records = 0;
    std::vector<std::string> dropped;
    bool fits = false;
    // With a budget of 100, a pending file of 90, no batches and 20 incoming, round one finds
    // nothing to drop and closes the pending file. Round two lists it as a batch, drops it, and 0
    // + 20 fits.
    for (int round = 0; round < 2 && !fits; ++round) {
        auto names = files_->list(directory_);
        if (!names) break;
        std::int64_t pending = 0;
        auto entries = queueEntries(*files_, directory_, *names, pendingFilename, pending);
        std::int64_t total = pending;
        for (const auto& e : entries) total += e.bytes;
        for (const auto& e : entries) {
            if (total + incoming <= budget) break;
            // Counted before the unlink, since the lines cannot be read afterwards.
            records += recordsIn(e.path);
            // A file that is already gone has freed its bytes, so it is treated like one removed
            // here.
            if (const int r = files_->unlink(e.path); r != 0 && r != -ENOENT) continue;
            total -= e.bytes;
            dropped.push_back(platform::fileNameOf(e.path));
        }
        queueBytes_ = total;
        fits = total + incoming <= budget;
        // What is left over the budget is the open file: close it into a
        // batch and drop that in the second round.
        if (!fits && (pending == 0 || !closePendingIntoBatchLocked())) break;
    }
    if (!fits) ++records;  // the new line
    dropRecordsLocked(records,
                      dropped.empty() ? std::string("the new line") : std::to_string(dropped.size()) + " oldest files",
                      budget);
    return fits;
}

// Turns "pending.jsonl" into a batch file now; false when the batch name of
// this second is taken (the next line tries again).
bool UploadQueue::closePendingIntoBatchLocked() {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch()).count();
    const std::string target = directory_ + "/uploading-" + std::to_string(secs) + ".jsonl";
    // The rename refuses an existing target, so a batch closed in the same second is not
    // overwritten and the pending file stays open for appends.
    if (files_->rename(pendingFilePath(), target) != 0) return false;
    logDebug("Closed the open queue file into " + platform::fileNameOf(target));
    return true;
}

// --- one run's batches ----------------------------------------------------------

std::vector<std::string> UploadQueue::swapPendingForUpload() {
    // Collects the batches left by earlier runs, then closes the pending file into a new one at
    // the end of the list. Failures are logged and the batches found so far are returned, so older
    // records can still be sent.
    std::vector<std::string> batches;
    if (auto names = folders_->list(directory_)) {
        std::lock_guard lock(lock_);
        for (const auto& n : *names) {
            if (!isBatchName(n)) continue;
            const std::string path = directory_ + "/" + n;
            struct stat st {};
            if (files_->statAt(AT_FDCWD, path, st) != 0) continue;
            if (!S_ISREG(st.st_mode)) {
                logWarning("Skipping " + n + " in the upload queue: not a regular file");
                continue;
            }
            // Files are recognised by device and inode, not by name.
            if (sent_.count({st.st_dev, st.st_ino})) continue;  // sent, could not be removed
            // An emptied batch that could not be removed has nothing to send.
            if (const int r = st.st_size == 0 ? files_->unlink(path) : 1; r == 0 || (r < 0 && isRefusal(-r))) continue;
            batches.push_back(path);
        }
        // The names differ in their seconds, which have the same number of digits for present-day
        // times, so text order is time order.
        std::sort(batches.begin(), batches.end());
    }
    const auto pending = pendingFilePath();
    std::string target;
    int err = 0;
    {
        // Under the lock no copy can be half way into "pending.jsonl" while it
        // becomes a batch that the uploader may already be reading.
        std::lock_guard lock(lock_);
        struct stat st {};
        if (files_->statAt(AT_FDCWD, pending, st) != 0 || st.st_size <= 0) return batches;
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch()).count();
        target = directory_ + "/uploading-" + std::to_string(secs) + ".jsonl";
        // At clock second 1700000000 the target is "uploading-1700000000.jsonl". If that name
        // exists, the error is logged and the lines wait in the pending file for the next run.
        err = -files_->rename(pending, target);
        // True means the lines are now in memory, so there is no new batch to return; the run gets
        // them from takeMemoryLines().
        if (err != 0 && isRefusal(err) && moveUnrenamablePendingIntoMemoryLocked(err)) return batches;
        if (err == 0) pendingRenameRefused_ = false;
    }
    if (err != 0) {
        logError(std::string("Failed to swap pending file: ") + std::strerror(err));
        return batches;
    }
    batches.push_back(target);
    logDebug("Swapped pending file for upload: " + platform::fileNameOf(target));
    return batches;
}

// "pending.jsonl" in a folder this user may no longer change (its mode or
// owner changed under the running application): its lines move into memory,
// from where the run sends them, and the file is cut to 0 bytes. A file that
// cannot be cut stays as it is (nothing would tell its lines as sent).
bool UploadQueue::moveUnrenamablePendingIntoMemoryLocked(int renameError) {
    const auto path = pendingFilePath();
    const int fd = files_->openExisting(path);
    if (fd < 0) return false;
    struct stat st {};
    // A file above the memory bound is refused, because holding its lines would push the oldest of
    // them out again.
    if (files_->fstat(fd, st) != 0 || !S_ISREG(st.st_mode) || st.st_size > memoryBound) {
        files_->close(fd);
        return false;
    }
    std::string text(static_cast<size_t>(st.st_size), '\0');
    const ssize_t n = files_->pread(fd, text.data(), text.size(), 0);
    // The file is cut before its lines are held. If the read is short or the cut fails, nothing
    // has entered memory and the lines exist just once, in the file.
    if (n != static_cast<ssize_t>(text.size()) || files_->truncate(fd, 0) != 0) {
        files_->close(fd);
        return false;
    }
    files_->close(fd);
    queueBytes_.reset();
    std::int64_t lines = 0;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (end > at) {
            // Each line keeps its line feed, and empty lines are skipped. "ab\n\nc" gives "ab\n"
            // and then "c"; should "c" go back to the file, writeLocked() puts a line feed before
            // whatever follows it.
            holdInMemoryLocked(std::string_view(text).substr(at, end - at + (end < text.size() ? 1 : 0)));
            ++lines;
        }
        at = end + 1;
    }
    // The warning is given once for a run of refusals; a rename that works clears the flag in
    // swapPendingForUpload().
    if (!pendingRenameRefused_)
        logWarning("Cannot close " + std::string(pendingFilename) + " into a batch (" + std::strerror(renameError) +
                   "): its lines are sent from memory");
    pendingRenameRefused_ = true;
    logDebug("Moved " + std::to_string(lines) + " lines of " + pendingFilename + " into memory for upload");
    return true;
}

// Tries three ways, from strongest to weakest, to keep a sent batch from being sent again: delete
// the file, empty it, or remember it in sent_. The result tells the caller which one held.
QueueFileRemoval UploadQueue::remove(const std::string& path) {
    std::lock_guard lock(lock_);
    queueBytes_.reset();
    const int removed = files_->unlink(path);
    if (removed == 0) {
        // Once the unlink is on disk, a power cut cannot bring the batch back.
        (void)files_->syncFolderOf(path);
        logDebug("Deleted upload queue file: " + platform::fileNameOf(path));
        return QueueFileRemoval::deleted;
    }
    const int unlinkError = -removed;
    if (unlinkError == ENOENT) return QueueFileRemoval::missing;
    int emptyError = 0;
    // Emptying needs write permission on the file and not on its folder, so it can work where the
    // unlink was refused.
    if (const int fd = files_->openExisting(path); fd >= 0) {
        struct stat st {};
        int r = files_->fstat(fd, st);
        if (r == 0 && !S_ISREG(st.st_mode)) r = -EINVAL;
        if (r == 0) r = files_->truncate(fd, 0);
        // Without the sync, a power cut could bring the old contents back and the batch would be
        // sent again.
        if (r == 0) r = files_->sync(fd);
        files_->close(fd);
        if (r == 0) {
            logWarning("Cannot remove upload queue file " + platform::fileNameOf(path) + " (" +
                       std::strerror(unlinkError) + "): emptied instead, so it is not sent again");
            return QueueFileRemoval::emptied;
        }
        emptyError = -r;
    } else {
        emptyError = -fd;
    }
    struct stat st {};
    // This set lives in memory, so it does not outlast the process.
    if (files_->statAt(AT_FDCWD, path, st) == 0) sent_.insert({st.st_dev, st.st_ino});
    logWarning("Cannot remove upload queue file " + platform::fileNameOf(path) + " (" + std::strerror(unlinkError) +
               ") nor empty it (" + std::strerror(emptyError) + "): it is not sent again while the application runs");
    return QueueFileRemoval::rememberedAsSent;
}

std::optional<std::string> UploadQueue::setAside(const std::string& path, const std::string& prefix,
                                                 const std::string& reason) {
    // The file stays in the same folder: prefix "rejected-" turns "uploading-17.jsonl" into
    // "rejected-uploading-17.jsonl", the form setAsideSummary() looks for.
    const std::string target = platform::folderOf(path) + "/" + prefix + platform::fileNameOf(path);
    int err;
    {
        std::lock_guard lock(lock_);
        err = -files_->rename(path, target);
    }
    if (err != 0) {
        logError("Failed to set aside upload queue file " + platform::fileNameOf(path) + ": " + std::strerror(err));
        return std::nullopt;
    }
    // Runs after the lock is released. Failing to write the note is just logged, and the batch
    // still counts as set aside.
    appendSetAsideReason(*files_, target, reason);
    return target;
}

void appendSetAsideReason(const std::string& setAsidePath, const std::string& reason) {
    appendSetAsideReason(*StoreFiles::standard(), setAsidePath, reason);
}

void appendSetAsideReason(StoreFiles& files, const std::string& setAsidePath, const std::string& reason) {
    const std::string path = setAsidePath + UploadQueue::reasonSuffix;
    std::string problem;
    const int fd = files.openAppend(AT_FDCWD, path, {0600, false, false}, &problem);
    // The write is tried only with an open file, so err holds the error of whichever step failed
    // first.
    int err = fd < 0 ? -fd : -files.write(fd, withLineFeed(reason));
    if (fd >= 0) files.close(fd);
    if (err != 0)
        logWarning("Cannot write why " + platform::fileNameOf(setAsidePath) + " was set aside: " +
                   (fd < 0 && !problem.empty() ? problem : platform::errnoText(fd < 0 ? "open " + path : "write " + path, err)));
}

void UploadQueue::rememberAsSent(const std::string& path) {
    std::lock_guard lock(lock_);
    struct stat st {};
    // The file must still stand at `path`, because its device and inode are read from there; if
    // that fails, nothing is remembered.
    if (files_->statAt(AT_FDCWD, path, st) == 0) sent_.insert({st.st_dev, st.st_ino});
    queueBytes_.reset();
}

void UploadQueue::clear() {
    std::int64_t count = 0;
    {
        std::lock_guard lock(lock_);
        queueBytes_.reset();
        // Lines taken by an upload run stay, since memoryLinesSent() later removes its count from
        // the front and would otherwise hit newer lines.
        memory_.erase(memory_.begin() + static_cast<std::ptrdiff_t>(memoryTaken_), memory_.end());
        memoryBytes_ = 0;
        for (const auto& line : memory_) memoryBytes_ += static_cast<std::int64_t>(line.size());
        sent_.clear();
    }
    auto names = folders_->list(directory_);
    if (!names) return;
    for (const auto& n : *names) {
        const bool reason = n.size() > std::strlen(reasonSuffix) &&
                            n.compare(n.size() - std::strlen(reasonSuffix), std::string::npos, reasonSuffix) == 0;
        // Files that are neither .jsonl nor reason notes are left alone. Notes are deleted too but
        // are not part of the count in the audit line.
        if (!hasExtension(n, "jsonl") && !reason) continue;
        files_->unlink(directory_ + "/" + n);
        if (!reason) ++count;
    }
    if (count >= 1) writeAuditLine("clear_upload_queue", {{"files_deleted", std::to_string(count)}});
}

// --- lines held in memory ---------------------------------------------------------

std::vector<std::string> UploadQueue::takeMemoryLines() {
    std::lock_guard lock(lock_);
    // The lines are copied out and stay in memory_ until the run reports back through
    // memoryLinesSent() or memoryLinesReturned(). Until then the mark keeps the flush and the
    // memory bound away from them.
    memoryTaken_ = memory_.size();
    return {memory_.begin(), memory_.end()};
}

void UploadQueue::memoryLinesSent(std::size_t count) {
    std::lock_guard lock(lock_);
    // A count above the number taken is cut down, so 5 reported for 3 taken removes 3 and leaves
    // lines added meanwhile.
    count = std::min(count, memoryTaken_);
    for (size_t i = 0; i < count; ++i) {
        memoryBytes_ -= static_cast<std::int64_t>(memory_.front().size());
        memory_.pop_front();
    }
    // Taken lines that were not sent become ordinary held lines again, and the next append writes
    // them to the pending file.
    memoryTaken_ = 0;
}

void UploadQueue::memoryLinesReturned() {
    std::lock_guard lock(lock_);
    memoryTaken_ = 0;
}

std::int64_t UploadQueue::memoryLineCount() const {
    std::lock_guard lock(lock_);
    return static_cast<std::int64_t>(memory_.size());
}

// --- figures ------------------------------------------------------------------------

std::int64_t UploadQueue::pendingBytes() const {
    std::int64_t bytes = 0;
    std::lock_guard lock(lock_);
    if (auto names = figureNames_->names(*folders_, *files_, directory_)) {
        for (const auto& n : *names) {
            const bool pending = n == pendingFilename;
            if (!pending && !isBatchName(n)) continue;
            struct stat st {};
            if (files_->statAt(AT_FDCWD, directory_ + "/" + n, st) != 0) continue;
            // Batches already sent but still on disk are left out, so the figure does not show
            // them as waiting.
            if (pending || (S_ISREG(st.st_mode) && !sent_.count({st.st_dev, st.st_ino}))) bytes += st.st_size;
        }
    } else if (struct stat st {}; files_->statAt(AT_FDCWD, pendingFilePath(), st) == 0) {
        bytes = st.st_size;  // a folder that cannot be listed may still hold the pending file
    }
    return bytes + memoryBytes_;
}

// An estimate from the byte total, which avoids reading the files; setAsideSummary() counts real
// lines.
std::int64_t UploadQueue::pendingCount() const { return estimatedRecords(pendingBytes()); }

SetAsideSummary UploadQueue::setAsideSummary() const {
    SetAsideSummary summary;
    summary.folder = directory_;
    std::lock_guard lock(lock_);
    auto names = figureNames_->names(*folders_, *files_, directory_);
    if (!names) return summary;
    std::map<std::string, LineCount> seen;
    for (const auto& n : *names) {
        if (n.rfind("rejected-", 0) != 0 || !hasExtension(n, "jsonl")) continue;
        const std::string path = directory_ + "/" + n;
        struct stat st {};
        if (files_->statAt(AT_FDCWD, path, st) != 0 || !S_ISREG(st.st_mode)) continue;
        LineCount count{st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, 0};
        auto it = lineCounts_.find(n);
        // The lines are counted again only when size or last write time differs from the kept
        // entry, so repeated calls need not read unchanged files.
        if (it != lineCounts_.end() && it->second.bytes == count.bytes && it->second.sec == count.sec &&
            it->second.nsec == count.nsec)
            count.lines = it->second.lines;
        else
            count.lines = recordsIn(path);
        summary.events += count.lines;
        ++summary.files;
        seen.emplace(n, count);
    }
    // Replacing the whole map also forgets files that are gone from the folder.
    lineCounts_ = std::move(seen);
    return summary;
}

}  // namespace tavro::storage
