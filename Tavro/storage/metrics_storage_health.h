// The store's summary as the settings window and the status report show it.
#pragma once

#include "platform/json_codec.h"

#include <cstdint>
#include <optional>
#include <string>

namespace tavro::storage {

struct StorageHealth {
    std::int64_t pendingRecords = 0;  // bytes of all metrics files / 1,100
    double pendingSizeMB = 0;         // bytes of all metrics files / 1,048,576
    std::optional<std::string> oldestRecordTimestamp;
    std::optional<std::string> newestRecordTimestamp;
    std::int64_t totalFilesCount = 0;
    std::optional<std::string> lastWriteTimestamp;
    std::string storageDirectory;

    static StorageHealth fromJson(const json::Json& j);
    json::Json toJson() const;
    bool operator==(const StorageHealth&) const = default;
};

}  // namespace tavro::storage
