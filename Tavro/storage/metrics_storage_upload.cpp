// The upload queue: "pending.jsonl" receives a copy of every stored line while
// upload is on; a swap turns it into a closed batch "uploading-<seconds>.jsonl".
#include "metrics_storage.h"

#include "metrics_storage_internal.h"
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
    errno = 0;
    auto err = platform::ensureDirectory(uploadDirectory_, 0700);
    if (err.empty()) return;
    int code = errno ? errno : EIO;
    if (struct stat st {}; ::stat(uploadDirectory_.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) code = ENOTDIR;
    throw std::system_error(code, std::generic_category(), err);
}

void MetricsStorage::copyToUploadQueue(std::string_view line) {
    if (!platform::isValidUtf8(line)) throw StorageException(StorageError::encodingFailed);
    appendToUploadQueue(line);
}

void MetricsStorage::appendToUploadQueue(std::string_view line) {
    ensureUploadDirectoryExists();
    const auto path = pendingFilePath();
    std::lock_guard lock(fileHandleLock_);
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throwErrno("open " + path, errno);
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
    if (err != 0) throwErrno("write " + path, err);
}

std::vector<std::string> MetricsStorage::swapPendingFileForUpload() {
    std::vector<std::string> batches;
    if (auto names = listFolder(uploadDirectory_)) {
        for (const auto& n : *names)
            if (isBatchName(n)) batches.push_back(uploadDirectory_ + "/" + n);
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
    if (auto names = listFolder(uploadDirectory_)) {
        for (const auto& n : *names)
            if (isBatchName(n)) bytes += fileSize(uploadDirectory_ + "/" + n).value_or(0);
    }
    return bytes;
}

std::int64_t MetricsStorage::pendingUploadCount() const { return pendingUploadBytes() / bytesPerRecord; }

void MetricsStorage::deleteUploadQueueFile(const std::string& path) {
    ::unlink(path.c_str());  // a failure leaves the file for the next run
    logDebug("Deleted upload queue file: " + platform::fileNameOf(path));
}

void MetricsStorage::clearUploadQueue() {
    auto names = listFolder(uploadDirectory_);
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
