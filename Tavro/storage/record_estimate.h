// How the store counts records it has not read: 1,100 bytes make one, for
// the metrics files ("pendingRecords") and the upload queue alike.
#pragma once

#include <cstdint>

namespace tavro::storage {

inline constexpr std::int64_t kBytesPerRecord = 1100;

inline std::int64_t estimatedRecords(std::int64_t bytes) { return bytes / kBytesPerRecord; }

}  // namespace tavro::storage
