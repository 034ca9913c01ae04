// The upload queue: "pending.jsonl" receives a copy of every stored line while
// upload is on; a swap turns it into a closed batch "uploading-<seconds>.jsonl".
#include "metrics_storage.h"

#include "metrics_storage_internal.h"
#include "platform/fs_util.h"
#include "platform/text.h"

#include <algorithm>
#include <tuple>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavro::storage {

using namespace detail;

namespace {

constexpr std::int64_t bytesPerRecord = 1100;

bool isBatchName(const std::string& name) { return name.rfind("uploading-", 0) == 0; }

// Moves `from` to `to` only when nothing exists at `to`: a batch is never replaced.
int renameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // File systems without RENAME_NOREPLACE: link refuses an existing name.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    if (::unlink(from.c_str()) != 0) {
        int err = errno;
        ::unlink(to.c_str());
        return err;
    }
    return 0;
}

}  // namespace

void MetricsStorage::ensureUploadDirectoryExists() {
    ensureDataFolder(baseDirectory_);
    ensureDataFolder(uploadDirectory_);
}

void MetricsStorage::copyToUploadQueue(std::string_view line) {
    if (!platform::isValidUtf8(line)) throw StorageException(StorageError::encodingFailed);
    appendToUploadQueue(line);
}

// The save operations' copy: a failure is logged when it starts or changes,
// and its end is logged with the number of lines that missed the queue.
void MetricsStorage::queueLine(std::string_view line, const char* kind) {
    std::string failure;
    try {
        appendToUploadQueue(line);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    std::lock_guard lock(fileHandleLock_);
    if (!failure.empty()) {
        if (queueFailure_.fail(failure)) logWarning(std::string("copyToUploadQueue (") + kind + ") failed: " + failure);
    } else if (auto missed = queueFailure_.succeed(); missed > 0) {
        logWarning("Upload queue writable again; " + std::to_string(missed) +
                   " lines could not be queued while it failed");
    }
}

void MetricsStorage::appendToUploadQueue(std::string_view line) {
    ensureUploadDirectoryExists();
    const auto path = pendingFilePath();
    std::lock_guard lock(fileHandleLock_);
    if (!makeRoomInQueueLocked(static_cast<std::int64_t>(line.size()) + 1)) return;  // dropped and counted
    std::string problem;
    int fd = platform::openRegularFileForAppend(path, {0600, false, true}, &problem);
    if (fd < 0) {
        const int err = errno;
        if (err == EINVAL || err == ELOOP)
            throw std::runtime_error(path + " is " + (err == ELOOP ? std::string("a symbolic link") : problem) +
                                     "; nothing is queued in it");
        throwErrno("open " + path, err);
    }
    struct stat before {};
    ::fstat(fd, &before);
    std::string bytes;
    if (!endsWithLineFeedOrEmpty(fd)) bytes += '\n';  // never glue onto a torn line
    bytes.append(line);
    int err = writeAll(fd, bytes);
    if (err != 0 && ::ftruncate(fd, before.st_size) != 0) {
        // The next copy starts on a new line.
    }
    ::close(fd);
    if (err != 0) {
        queueBytes_.reset();  // measure again
        throwErrno("write " + path, err);
    }
    if (queueBytes_) *queueBytes_ += static_cast<std::int64_t>(bytes.size());
    const std::int64_t pendingBytes = static_cast<std::int64_t>(before.st_size) + static_cast<std::int64_t>(bytes.size());
    if (pendingBytes >= uploadQueueBudgetBytesLocked() / queueChunksPerBudget) closePendingIntoBatchLocked();
}

// --- the queue's budget ----------------------------------------------------

std::int64_t MetricsStorage::uploadQueueBudgetBytesLocked() const {
    if (queueBudgetOverride_) return std::max<std::int64_t>(*queueBudgetOverride_, 1);
    // Half of maxStorageMB; the setting is at least 1 and has no upper bound.
    constexpr std::int64_t maxMB = std::int64_t{1} << 40;
    const std::int64_t mb = std::clamp<std::int64_t>(config_.maxStorageMB, 1, maxMB);
    return mb * 1024 * 1024 / 2;
}

std::int64_t MetricsStorage::uploadQueueBudgetBytes() const {
    std::lock_guard lock(fileHandleLock_);
    return uploadQueueBudgetBytesLocked();
}

void MetricsStorage::setUploadQueueBudgetBytes(std::optional<std::int64_t> bytes) {
    std::lock_guard lock(fileHandleLock_);
    queueBudgetOverride_ = bytes;
}

std::int64_t MetricsStorage::droppedUploadRecords() const {
    std::lock_guard lock(fileHandleLock_);
    return droppedRecords_;
}

namespace {

struct QueueEntry {
    std::string path;
    std::int64_t bytes = 0;
    struct timespec lastWrite {};
};

// The regular files of the upload folder, "pending.jsonl" apart.
std::vector<QueueEntry> queueEntries(const std::string& folder, const std::vector<std::string>& names,
                                     const std::string& pendingName, std::int64_t& pendingBytes) {
    std::vector<QueueEntry> out;
    pendingBytes = 0;
    for (const auto& n : names) {
        const std::string path = folder + "/" + n;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (n == pendingName) {
            pendingBytes = st.st_size;
            continue;
        }
        out.push_back({path, static_cast<std::int64_t>(st.st_size), st.st_mtim});
    }
    // Oldest first: by last write, then by name (batch names carry their time).
    std::sort(out.begin(), out.end(), [](const QueueEntry& a, const QueueEntry& b) {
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
    return static_cast<std::int64_t>(r.linesDelivered + r.longLinesSkipped);
}

std::string megabytes(std::int64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return text;
}

}  // namespace

std::int64_t MetricsStorage::queueBytesLocked() {
    if (!queueBytes_) {
        std::int64_t total = 0;
        if (auto names = listFolder(uploadDirectory_)) {
            std::int64_t pending = 0;
            for (const auto& e : queueEntries(uploadDirectory_, *names, pendingFilename, pending)) total += e.bytes;
            total += pending;
        }
        queueBytes_ = total;
    }
    return *queueBytes_;
}

// Drops the oldest queue files, whole, until `incoming` more bytes fit the
// budget. False when even an empty queue has no room: the line itself is
// then the record dropped.
bool MetricsStorage::makeRoomInQueueLocked(std::int64_t incoming) {
    const std::int64_t budget = uploadQueueBudgetBytesLocked();
    if (queueBytesLocked() + incoming <= budget) return true;

    std::int64_t records = 0;
    std::vector<std::string> dropped;
    bool fits = false;
    for (int round = 0; round < 2 && !fits; ++round) {
        auto names = listFolder(uploadDirectory_);
        if (!names) break;
        std::int64_t pending = 0;
        auto entries = queueEntries(uploadDirectory_, *names, pendingFilename, pending);
        std::int64_t total = pending;
        for (const auto& e : entries) total += e.bytes;
        for (const auto& e : entries) {
            if (total + incoming <= budget) break;
            records += recordsIn(e.path);
            if (::unlink(e.path.c_str()) != 0 && errno != ENOENT) continue;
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
    droppedRecords_ += records;
    logWarning("Upload queue over its budget of " + megabytes(budget) + " MB: dropped " + std::to_string(records) +
               " records (" + (dropped.empty() ? std::string("the new line") : std::to_string(dropped.size()) +
               " oldest files") + "), " + std::to_string(droppedRecords_) + " dropped since start");
    return fits;
}

// Turns "pending.jsonl" into a batch file now; false when the batch name of
// this second is taken (the next line tries again).
bool MetricsStorage::closePendingIntoBatchLocked() {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
    const std::string target = uploadDirectory_ + "/uploading-" + std::to_string(secs) + ".jsonl";
    if (renameNoReplace(pendingFilePath(), target) != 0) return false;
    logDebug("Closed the open queue file into " + platform::fileNameOf(target));
    return true;
}

std::vector<std::string> MetricsStorage::swapPendingFileForUpload() {
    std::vector<std::string> batches;
    if (auto names = listStoreFolder(uploadDirectory_)) {
        for (const auto& n : *names) {
            if (!isBatchName(n)) continue;
            const std::string path = uploadDirectory_ + "/" + n;
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0) continue;
            if (!S_ISREG(st.st_mode)) {
                logWarning("Skipping " + n + " in the upload queue: not a regular file");
                continue;
            }
            batches.push_back(path);
        }
        std::sort(batches.begin(), batches.end());
    }
    const auto pending = pendingFilePath();
    std::string target;
    int err = 0;
    {
        // Under the lock no copy can be half way into "pending.jsonl" while it
        // becomes a batch that the uploader may already be reading.
        std::lock_guard lock(fileHandleLock_);
        auto size = fileSize(pending);
        if (!size || *size <= 0) return batches;
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
        target = uploadDirectory_ + "/uploading-" + std::to_string(secs) + ".jsonl";
        err = renameNoReplace(pending, target);
    }
    if (err != 0) {
        logError(std::string("Failed to swap pending file: ") + std::strerror(err));
        return batches;
    }
    batches.push_back(target);
    logDebug("Swapped pending file for upload: " + platform::fileNameOf(target));
    return batches;
}

std::int64_t MetricsStorage::pendingUploadBytes() const {
    std::int64_t bytes = fileSize(pendingFilePath()).value_or(0);
    if (auto names = listStoreFolder(uploadDirectory_)) {
        for (const auto& n : *names)
            if (isBatchName(n)) bytes += fileSize(uploadDirectory_ + "/" + n).value_or(0);
    }
    return bytes;
}

std::int64_t MetricsStorage::pendingUploadCount() const { return pendingUploadBytes() / bytesPerRecord; }

void MetricsStorage::deleteUploadQueueFile(const std::string& path) {
    {
        std::lock_guard lock(fileHandleLock_);
        ::unlink(path.c_str());  // a failure leaves the file for the next run
        queueBytes_.reset();
    }
    logDebug("Deleted upload queue file: " + platform::fileNameOf(path));
}

std::optional<std::string> MetricsStorage::setAsideUploadQueueFile(const std::string& path, const std::string& prefix) {
    const std::string target = platform::folderOf(path) + "/" + prefix + platform::fileNameOf(path);
    int err;
    {
        std::lock_guard lock(fileHandleLock_);
        err = renameNoReplace(path, target);
    }
    if (err != 0) {
        logError("Failed to set aside upload queue file " + platform::fileNameOf(path) + ": " + std::strerror(err));
        return std::nullopt;
    }
    return target;
}

void MetricsStorage::clearUploadQueue() {
    {
        std::lock_guard lock(fileHandleLock_);
        queueBytes_.reset();
    }
    auto names = listStoreFolder(uploadDirectory_);
    if (!names) return;
    int count = 0;
    for (const auto& n : *names) {
        if (!hasExtension(n, "jsonl")) continue;
        ::unlink((uploadDirectory_ + "/" + n).c_str());
        ++count;
    }
    if (count >= 1) logAudit("clear_upload_queue", {{"files_deleted", std::to_string(count)}});
}

}  // namespace tavro::storage
