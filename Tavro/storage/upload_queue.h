// The upload queue: "pending.jsonl" receives a copy of every stored line while
// upload is on; a swap closes it into a batch "uploading-<seconds>.jsonl" that
// an upload run sends and then removes. The folder is held to a budget (half
// of maxStorageMB): before a line would take it over, the oldest batch files
// are dropped, whole, and the records dropped are counted and logged.
//
// Lines the folder cannot take (a full disk, a read-only or foreign folder)
// wait in memory, within a bound, and reach the collector from there
// (takeMemoryLines) or the folder once it takes lines again. A batch that
// cannot be removed once sent is emptied, or else remembered as sent, so it
// is never sent twice. Thread-safe.
#pragma once

#include "platform/failure_state.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <set>
#include <vector>

namespace tavro::storage {

using SystemTime = std::chrono::system_clock::time_point;

class StoreFiles;

namespace detail {
class FolderGuard;
class KeptFolderNames;
}

// What became of a queue file the upload is done with.
enum class QueueFileRemoval {
    deleted,           // unlinked
    emptied,           // could not be unlinked; cut to 0 bytes
    rememberedAsSent,  // could be neither: skipped by every later swap of this process
    missing,           // already gone
};

// Events set aside (files "rejected-*" beside the queue, each with its reason
// in "<name>.reason"), as the status reports them.
struct SetAsideSummary {
    std::int64_t events = 0;  // lines of the rejected-* files
    std::int64_t files = 0;
    std::string folder;
};

// Adds a line to "<path>.reason", the file that says why `path` was set aside
// (through the machine's file system, or `files`).
void appendSetAsideReason(const std::string& setAsidePath, const std::string& reason);
void appendSetAsideReason(StoreFiles& files, const std::string& setAsidePath, const std::string& reason);

class UploadQueue {
public:
    using Clock = std::function<SystemTime()>;

    // Every file-system call goes through `files` (the machine's when none).
    UploadQueue(std::string baseDirectory, std::string directory, Clock clock,
                std::shared_ptr<const detail::FolderGuard> folders, std::shared_ptr<StoreFiles> files = {});
    ~UploadQueue();
    UploadQueue(const UploadQueue&) = delete;
    UploadQueue& operator=(const UploadQueue&) = delete;

    // The budget follows maxStorageMB (half of it) unless setBudgetBytes() set one.
    void setMaxStorageMB(std::int64_t maxStorageMB);

    // Appends one line (a line feed is added when missing). Throws
    // StorageException(encodingFailed) for text that is not UTF-8, and the
    // folder's failure when the line could not be queued (it then waits in
    // memory, see above).
    void copy(std::string_view line);
    // copy() of a stored line whose failure is only logged, once per change of
    // state ("copyToUploadQueue (<kind>) failed: ..."), and its end with the
    // number of lines that waited in memory.
    void queueStoredLine(std::string_view line, const char* kind);
    void ensureDirectoryExists();

    // The batches of one upload run: the older "uploading-" files in name
    // order, then "pending.jsonl" closed into a new one when it holds
    // anything. A pending file that cannot be renamed (a folder this user may
    // not change) has its lines moved into memory instead.
    std::vector<std::string> swapPendingForUpload();
    // A batch the upload is done with.
    QueueFileRemoval remove(const std::string& path);
    // Moves a batch out of the queue, beside it as prefix + its name, with
    // `reason` in "<new name>.reason". The new path, or nothing after
    // logging why it could not be moved.
    std::optional<std::string> setAside(const std::string& path, const std::string& prefix, const std::string& reason);
    // A batch whose records were all sent but that stays in the folder (it
    // could not be set aside): no later swap of this process offers it.
    void rememberAsSent(const std::string& path);
    // Deletes every .jsonl and .reason file of the folder and the lines held in memory.
    void clear();

    // Lines held in memory and not yet on their way, for one run: they stay
    // held (and are not written to the folder) until memoryLinesSent() or
    // memoryLinesReturned() says how the run went.
    std::vector<std::string> takeMemoryLines();
    void memoryLinesSent(std::size_t count);  // the first `count` taken lines are gone
    void memoryLinesReturned();               // the taken lines wait again
    std::int64_t memoryLineCount() const;

    std::int64_t pendingBytes() const;  // bytes of the queue files and of the lines in memory
    std::int64_t pendingCount() const;  // pendingBytes() / 1,100
    SetAsideSummary setAsideSummary() const;

    std::int64_t budgetBytes() const;
    void setBudgetBytes(std::optional<std::int64_t> bytes);
    // Records dropped by the budget (or by the memory bound) since the queue was made.
    std::int64_t droppedRecords() const;

    const std::string& directory() const { return directory_; }
    std::string pendingFilePath() const;

    static constexpr const char* pendingFilename = "pending.jsonl";
    static constexpr const char* reasonSuffix = ".reason";
    // "pending.jsonl" is closed into a batch once it holds this share of the
    // budget, so the budget can drop old lines in pieces.
    static constexpr std::int64_t chunksPerBudget = 8;
    // Bytes of lines held in memory at most; past it the oldest are dropped.
    static constexpr std::int64_t memoryBound = 8 * 1024 * 1024;

private:
    struct FileId {
        dev_t device;
        ino_t inode;
        auto operator<=>(const FileId&) const = default;
    };

    void appendLocked(std::string_view line);  // throws; the line ends with its line feed
    void writeLocked(std::string_view bytes);  // throws
    void holdInMemoryLocked(std::string_view line);
    void flushMemoryLocked();  // throws when the folder fails again
    std::int64_t queueBytesLocked();
    std::int64_t budgetBytesLocked() const;
    bool makeRoomLocked(std::int64_t incoming);
    bool closePendingIntoBatchLocked();
    bool moveUnrenamablePendingIntoMemoryLocked(int renameError);
    void dropRecordsLocked(std::int64_t records, const std::string& what, std::int64_t bound);

    std::string baseDirectory_;
    std::string directory_;
    Clock clock_;
    std::shared_ptr<const detail::FolderGuard> folders_;
    std::shared_ptr<StoreFiles> files_;

    mutable std::mutex lock_;  // every write to the folder (the swap included) and the state below
    std::int64_t maxStorageMB_ = 500;
    std::optional<std::int64_t> budgetOverride_;
    std::optional<std::int64_t> queueBytes_;  // size of the folder, once measured
    std::int64_t droppedRecords_ = 0;
    platform::FailureState failure_;  // copies of stored lines
    std::deque<std::string> memory_;  // lines the folder could not take, oldest first
    std::int64_t memoryBytes_ = 0;
    std::size_t memoryTaken_ = 0;     // leading lines of memory_ on their way
    std::set<FileId> sent_;           // batches sent that could not be removed
    bool pendingRenameRefused_ = false;
    struct LineCount {
        std::int64_t bytes, sec, nsec, lines;
    };
    mutable std::map<std::string, LineCount> lineCounts_;  // of the rejected-* files, by name
    // The folder's names for the figures (read every sample).
    std::unique_ptr<detail::KeptFolderNames> figureNames_;
};

}  // namespace tavro::storage
