// Lists the store's folders, refusing a folder (or the base folder above it)
// that is a symbolic link; each refusal is logged once per change of state.
// Shared by the readers and the upload queue.
#pragma once

#include "platform/failure_state.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace tavro::storage {

class StoreFiles;

namespace detail {

class FolderGuard {
public:
    FolderGuard(std::string baseDirectory, std::shared_ptr<StoreFiles> files)
        : base_(std::move(baseDirectory)), files_(std::move(files)) {}
    // Names in `folder`; nullopt when refused or when it cannot be listed.
    std::optional<std::vector<std::string>> list(const std::string& folder) const;

private:
    std::string base_;
    std::shared_ptr<StoreFiles> files_;
    mutable std::mutex lock_;
    mutable std::map<std::string, platform::FailureState> refusals_;  // per folder
};

// The names in one folder, listed again only when the folder may have changed
// since: stat shows another folder or other times than at the listing
// (platform::sameFileState), or the listing was made in the clock tick of the
// folder's last change (a change later in that tick leaves the times as they
// were). Holds for changes made by any process. Not thread-safe.
class KeptFolderNames {
public:
    // The names, through `guard` when listed again; an empty list for a
    // folder that does not exist, nothing when it cannot be listed.
    std::optional<std::vector<std::string>> names(const FolderGuard& guard, StoreFiles& files,
                                                  const std::string& folder);

private:
    bool kept_ = false;
    struct stat seen_ {};
    std::vector<std::string> names_;
};

}  // namespace detail
}  // namespace tavro::storage
