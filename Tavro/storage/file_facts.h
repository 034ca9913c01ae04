// What the readers and the housekeeping look up about a file by its path.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::storage::detail {

using SystemTime = std::chrono::system_clock::time_point;

std::optional<std::int64_t> fileSize(const std::string& path);
// Birth time when the file system records one, else the modification time.
std::optional<SystemTime> creationTime(const std::string& path);
std::optional<SystemTime> modificationTime(const std::string& path);

bool hasExtension(const std::string& name, std::string_view ext);  // ext without the dot

}  // namespace tavro::storage::detail
