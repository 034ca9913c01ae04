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

}  // namespace detail
}  // namespace tavro::storage
