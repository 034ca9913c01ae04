#include "Tavro/storage/folder_guard.h"

#include "Tavro/storage/store_files.h"
#include "Tavro/storage/store_log.h"
#include "platform/fs_util.h"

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

}  // namespace tavro::storage::detail
