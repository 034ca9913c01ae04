// MetricsStorage: the JSON-lines store. Every sample, watched-process line and
// alert line is appended to the file of the current day (or hour) under
// $XDG_DATA_HOME/"Tavro Endpoint"/metrics (DayFiles) and copied to the upload
// queue in .../upload while upload is on (UploadQueue). The files are read back
// by reader(), pruned by size and age and summarised by upkeep(). The store
// holds the settings that steer the three and writes the audit lines. All
// operations are synchronous and safe to call from any thread.
#pragma once

#include "Tavro/model/metrics.h"
#include "Tavro/model/metrics_watched.h"
#include "Tavro/model/monitor_config.h"
#include "Tavro/storage/alert_event.h"
#include "Tavro/storage/audit_log.h"
#include "Tavro/storage/day_files.h"
#include "Tavro/storage/day_reader.h"
#include "Tavro/storage/day_upkeep.h"
#include "Tavro/storage/metrics_storage_health.h"
#include "Tavro/storage/storage_error.h"
#include "Tavro/storage/upload_queue.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace tavro::storage {

class StoreFiles;

namespace detail {
class FolderGuard;
}

// Where the store keeps its folders.
struct StorageLocation {
    std::string baseDirectory;  // holds "metrics" and "upload"
    std::string logsDirectory;  // created with the metrics folder, written by the file log

    // $XDG_DATA_HOME/"Tavro Endpoint" and $XDG_STATE_HOME/"Tavro Endpoint"
    // (defaults ~/.local/share and ~/.local/state).
    static StorageLocation standard();
};

using model::MonitorConfig;

class MetricsStorage {
public:
    using Clock = std::function<SystemTime()>;

    // Reads storageEnabled, uploadEnabled, rotationPolicy, maxStorageMB and
    // retentionDays from its copy of the settings.
    explicit MetricsStorage(const MonitorConfig& config);
    // Tests and tools: their own folders and clock (the clock drives file
    // periods, batch names, the age cut-off and the health cache), and the
    // file system under the day files and the upload queue (StoreFiles).
    MetricsStorage(const MonitorConfig& config, StorageLocation location, Clock clock = {},
                   std::shared_ptr<StoreFiles> files = {});
    ~MetricsStorage();
    MetricsStorage(const MetricsStorage&) = delete;
    MetricsStorage& operator=(const MetricsStorage&) = delete;

    void updateConfig(const MonitorConfig& config);
    MonitorConfig config() const;

    // --- writing -------------------------------------------------------
    // Each save writes nothing while storageEnabled is off and then returns
    // false. The day file and, with uploadEnabled on, the upload queue are two
    // destinations: a failure of one never keeps the line from the other. A
    // failed day-file write is thrown after the line was queued; a failed
    // queue copy is only logged, once per change of state. A line either
    // destination could not take waits in memory (within a bound) and goes
    // there first once it takes lines again. Every 10th sample save runs the
    // prune check.
    bool save(const SystemMetrics& metrics);
    bool saveAlertEvent(const AlertEvent& event);
    bool saveWatchedProcessEvent(const core::WatchedProcessMetrics& watched, const std::string& hostname);
    // Appends one line (its line feed is added when missing) to the current
    // file. Throws StorageException(encodingFailed) for text that is not UTF-8,
    // std::system_error for file-system failures.
    void appendToCurrentFile(std::string_view line);
    void close();
    // The base and metrics folders (never symbolic links), then the logs
    // folder, whose failure is left to the file log to report.
    void ensureDirectoriesExist();

    // Lines waiting in memory for the day file.
    std::int64_t heldForDayFile() const;

    // The file the append path writes, once it has computed one.
    std::optional<std::string> currentMetricsFile() const;

    void logAudit(const std::string& action, const AuditDetails& details = {});

    // --- upload queue --------------------------------------------------
    // The copies of stored lines, their batches and their budget.
    UploadQueue& uploadQueue() { return queue_; }
    const UploadQueue& uploadQueue() const { return queue_; }

    // --- reading, pruning, health, clearing -----------------------------
    const DayFileReader& reader() const { return reader_; }
    DayFileUpkeep& upkeep() { return upkeep_; }
    // Deletes every metrics file and empties the upload queue.
    void clearAll();

    const std::string& baseDirectory() const { return baseDirectory_; }
    const std::string& metricsDirectory() const { return metricsDirectory_; }
    const std::string& uploadDirectory() const { return queue_.directory(); }
    const std::string& logsDirectory() const { return logsDirectory_; }

    static constexpr std::int64_t pruneCheckInterval = 10;

private:
    enum class LineKind { sample, watched, alert };

    SystemTime now() const;
    struct Switches {
        bool storageEnabled, uploadEnabled;
    };
    Switches switches() const;
    bool saveLine(std::string_view line, LineKind kind);

    std::string baseDirectory_;
    std::string metricsDirectory_;
    std::string logsDirectory_;
    Clock clock_;
    std::shared_ptr<StoreFiles> files_;
    std::shared_ptr<const detail::FolderGuard> folders_;
    DayFiles day_;
    DayFileReader reader_;
    DayFileUpkeep upkeep_;
    UploadQueue queue_;

    // configLock: the settings and the save counter. The day files and the
    // upload queue have their own locks.
    mutable std::mutex configLock_;
    MonitorConfig config_;
    std::int64_t saveCount_ = 0;
};

}  // namespace tavro::storage
