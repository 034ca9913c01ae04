// DayFileUpkeep: keeps the metrics folder within its limits (the oldest files
// go first past the size limit, files older than the retention go by age; the
// file being written always stays) and summarises it for the settings window
// and the status report, a summary kept for healthCacheValidity.
#pragma once

#include "Tavro/storage/day_files.h"
#include "Tavro/storage/day_reader.h"
#include "Tavro/storage/metrics_storage_health.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace tavro::storage {

class DayFileUpkeep {
public:
    using Clock = std::function<SystemTime()>;

    // Lists the files through `reader` and spares `writer`'s current file.
    DayFileUpkeep(const DayFileReader& reader, const DayFiles& writer, Clock clock);

    void setLimits(std::int64_t maxStorageMB, std::int64_t retentionDays);

    // Prunes to 80 % of the size limit once past it, then by age.
    void pruneIfNeeded();
    void pruneOldestFiles(double targetMB);
    // Files created before the same local time `retentionDays` calendar days ago.
    void pruneByAge();

    StorageHealth health();
    // The next health() reads the folder again.
    void forgetHealth();

    static constexpr std::chrono::seconds healthCacheValidity{30};

private:
    struct Limits {
        std::int64_t maxStorageMB, retentionDays;
    };
    Limits limits() const;

    const DayFileReader& reader_;
    const DayFiles& writer_;
    Clock clock_;

    mutable std::mutex limitsLock_;
    Limits limits_{500, 7};

    std::mutex cacheLock_;
    std::optional<StorageHealth> cachedHealth_;
    std::optional<SystemTime> healthCacheTimestamp_;
};

}  // namespace tavro::storage
