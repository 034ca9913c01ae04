/*
 * Lists a folder only after the base and the folder itself pass the linked-folder check, and keeps
 * the names so that an unchanged folder needn't be listed again. KeptFolderNames compares a fresh
 * stat with the one it kept and goes through FolderGuard when they differ.
 */
#include "Tavro/storage/folder_guard.h"

#include "Tavro/storage/store_files.h"
#include "Tavro/storage/store_log.h"
#include "platform/fs_util.h"

#include <cerrno>
#include <fcntl.h>
#include <ctime>

namespace tavro::storage::detail {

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
    return files_->list(folder);
}

namespace {

bool before(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

}  // namespace

std::optional<std::vector<std::string>> KeptFolderNames::names(const FolderGuard& guard, StoreFiles& files,
                                                              const std::string& folder) {
    // File times come from the coarse clock (or later): anything changed after
    // this reading carries a time at or past it.
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    struct stat st {};
    const int r = files.statAt(AT_FDCWD, folder, st);
    // A missing folder counts as empty, not as a failure.
    if (r == -ENOENT) {
        kept_ = false;
        return std::vector<std::string>{};
    }
    const bool folderSeen = r == 0 && S_ISDIR(st.st_mode);
    if (folderSeen && kept_ && platform::sameFileState(seen_, st)) return names_;
    kept_ = false;
    auto listed = guard.list(folder);
    // A folder changed in the same clock tick as the reading could change again without its time
    // moving, so its names aren't kept and the next call lists it anew.
    if (listed && folderSeen && before(st.st_mtim, now) && before(st.st_ctim, now)) {
        kept_ = true;
        // This stat predates the listing, so a change made meanwhile shows up at the next
        // comparison.
        seen_ = st;
        names_ = *listed;
    }
    return listed;
}

}  // namespace tavro::storage::detail
