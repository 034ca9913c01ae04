// MetricsStorage: the JSON-lines store. Every sample, watched-process line and
// alert line is appended to the file of the current day (or hour) under
// $XDG_DATA_HOME/"Tavro Endpoint"/metrics, copied to the upload queue in
// .../upload while upload is on, pruned by size and age, summarised by
// getHealth() and read back by the readers. All operations are synchronous and
// safe to call from any thread.
#pragma once

#include "Tavro/model/metrics.h"
#include "Tavro/model/metrics_watched.h"
#include "Tavro/model/monitor_config.h"
#include "Tavro/storage/alert_event.h"
#include "Tavro/storage/audit_log.h"
#include "Tavro/storage/day_files.h"
#include "Tavro/storage/metrics_storage_health.h"
#include "Tavro/storage/upload_queue.h"
#include "platform/failure_state.h"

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

namespace detail {
class FolderGuard;
}

enum class StorageError { encodingFailed, writeFailed, fileNotFound };

const char* describe(StorageError error);

// The store's own error. File-system failures are thrown as std::system_error
// carrying the errno of the failing call.
class StorageException : public std::runtime_error {
public:
    explicit StorageException(StorageError error) : std::runtime_error(describe(error)), error_(error) {}
    StorageError error() const { return error_; }

private:
    StorageError error_;
};

// Where the store keeps its folders.
struct StorageLocation {
    std::string baseDirectory;  // holds "metrics" and "upload"
    std::string logsDirectory;  // created with the metrics folder, written by the file log

    // $XDG_DATA_HOME/"Tavro Endpoint" and $XDG_STATE_HOME/"Tavro Endpoint"
    // (defaults ~/.local/share and ~/.local/state).
    static StorageLocation standard();
};

using model::MonitorConfig;
using model::SystemMetrics;
using model::WatchedProcessEvent;

// How a read of a stored day is steered: a flag that ends it early, and the
// share of the day's bytes read so far (0 to 1), reported on the calling thread.
struct DayReadOptions {
    const std::atomic<bool>* cancel = nullptr;
    std::function<void(double fraction)> progress;
    unsigned threads = 0;          // 0: one per processor
    std::uint64_t rangeBytes = 0;  // bytes per work item; 0: from the day's size
};

// What a streamed read of stored files ended with.
struct SampleStream {
    bool cancelled = false;
    std::vector<std::string> unreadable;  // files that could not be opened as regular files
};

// Where a streamed read hands its byte ranges' samples when the reader keeps
// them in a form of its own built on the reading threads.
class SampleRangeSink {
public:
    virtual ~SampleRangeSink() = default;
    // On the calling thread before any range is read.
    virtual void start(std::size_t rangeCount) { (void)rangeCount; }
    // On a helper thread: a sample of range `range`, in line order; one helper
    // reads a range whole. The sample may be taken apart.
    virtual void keep(std::size_t range, SystemMetrics& sample) = 0;
    // On the same helper, in line order with the samples: a line that is no
    // sample (an event line, or a damaged one).
    virtual void other(std::size_t range, std::string_view line) { (void)range, (void)line; }
    // On the same helper: a line over 16 MiB was skipped unread.
    virtual void tooLong(std::size_t range) { (void)range; }
    // On the calling thread, once per range and in range order, after the
    // range's last sample was kept (also for a range without samples).
    virtual void take(std::size_t range) = 0;
};

struct DayRead {
    std::vector<SystemMetrics> samples;  // in time order; empty when cancelled
    bool cancelled = false;
};

class MetricsStorage {
public:
    using Clock = std::function<SystemTime()>;

    // Reads storageEnabled, uploadEnabled, rotationPolicy, maxStorageMB and
    // retentionDays from its copy of the settings.
    explicit MetricsStorage(const MonitorConfig& config);
    // Tests and tools: their own folders and clock (the clock drives file
    // periods, batch names, the age cut-off and the health cache).
    MetricsStorage(const MonitorConfig& config, StorageLocation location, Clock clock = {});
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

    // --- pruning, health, clearing ------------------------------------
    void pruneIfNeeded();
    void pruneOldestFiles(double targetMB);
    void pruneByAge();
    StorageHealth getHealth();
    void clearAll();
    void invalidateCache();
    void invalidateAllCaches();

    // --- readers -------------------------------------------------------
    // The regular files with the extension "jsonl" in the metrics folder,
    // oldest first by the time they cover: by the date in their name (the
    // date of their last write for other names), then by their last write,
    // so a day's hour files and day file fall in the order they were written.
    // nullopt when the folder cannot be listed or is a symbolic link.
    std::optional<std::vector<std::string>> metricsFiles() const;
    std::vector<std::string> availableDays() const;
    static std::vector<std::string> filterFilesForDay(const std::vector<std::string>& files, const std::string& day);
    // Samples of the day's files (its hour files and its day file) in time
    // order: a stable sort by the instant each timestamp names, so hour files
    // and the day file of one date interleave; samples whose timestamp is no
    // ISO 8601 date-time come last, in file order. Each file is read in byte
    // ranges split at line boundaries, on several threads; a damaged line
    // skips only itself, as do lines over 16 MiB.
    DayRead loadMetrics(const std::string& day, const DayReadOptions& options) const;
    std::vector<SystemMetrics> loadMetrics(const std::string& day) const;
    // The samples of the files (a day's: filterFilesForDay), decoded by helper
    // threads in byte ranges and handed to `take` on the calling thread in file
    // and line order (not time order). Only a few ranges are decoded ahead of
    // `take`, so little is held at once. Progress is the share of the bytes
    // handed over, on the calling thread; a damaged line skips only itself.
    SampleStream forEachSampleInFiles(const std::vector<std::string>& paths, const DayReadOptions& options,
                                      const std::function<void(SystemMetrics&&)>& take) const;
    // The same read, each sample kept by `sink` on the helper thread that
    // decoded it and each range taken on the calling thread in order.
    SampleStream forEachSampleInFiles(const std::vector<std::string>& paths, const DayReadOptions& options,
                                      SampleRangeSink& sink) const;
    // More than two files are read concurrently; the order stays the files'.
    std::vector<SystemMetrics> loadFilesInParallel(const std::vector<std::string>& files) const;
    // Lines whose top-level object has "event_type" or "eventType" are events,
    // not samples; damaged lines are skipped. nullopt when the file cannot be read.
    std::optional<std::vector<SystemMetrics>> loadMetricsFromFile(const std::string& path) const;
    // One line as a sample; nothing for event lines (a top-level "event_type"
    // or "eventType"), lines that are not JSON or not UTF-8, and lines that do
    // not decode. Shared by every reader of sample lines.
    static std::optional<SystemMetrics> decodeSampleLine(std::string_view line);
    // The same samples handed over one at a time, so a reader can keep them in
    // a form of its own. Checks `cancel` before every chunk and reports the
    // bytes read so far after it. False when the file cannot be read or the
    // read was cancelled.
    bool forEachSampleInFile(const std::string& path, const std::function<void(SystemMetrics&&)>& fn,
                             const std::atomic<bool>* cancel = nullptr,
                             const std::function<void(std::uint64_t bytesRead)>& bytesRead = {}) const;
    std::vector<WatchedProcessEvent> loadAllWatchedProcessEvents() const;
    std::vector<WatchedProcessEvent> loadWatchedProcessEvents(const std::string& day) const;
    std::optional<std::vector<WatchedProcessEvent>> loadWatchedProcessEventsFromFile(const std::string& path) const;
    // Alert events newest first.
    std::vector<AlertEvent> loadAllAlertEvents() const;
    std::vector<AlertEvent> loadAlertEvents(const std::string& day) const;
    std::optional<std::vector<AlertEvent>> loadAlertEventsFromFile(const std::string& path) const;

    const std::string& baseDirectory() const { return baseDirectory_; }
    const std::string& metricsDirectory() const { return metricsDirectory_; }
    const std::string& uploadDirectory() const { return queue_.directory(); }
    const std::string& logsDirectory() const { return logsDirectory_; }

    static constexpr std::int64_t pruneCheckInterval = 10;
    static constexpr std::chrono::seconds healthCacheValidity{30};

private:
    enum class LineKind { sample, watched, alert };

    SystemTime now() const;
    struct Switches {
        bool storageEnabled, uploadEnabled;
    };
    Switches switches() const;
    bool saveLine(std::string_view line, LineKind kind);
    std::optional<std::string> getFirstTimestamp(const std::string& path) const;
    std::optional<std::string> getLastTimestamp(const std::string& path) const;

    std::string baseDirectory_;
    std::string metricsDirectory_;
    std::string logsDirectory_;
    Clock clock_;
    std::shared_ptr<const detail::FolderGuard> folders_;
    DayFiles day_;
    UploadQueue queue_;

    // configLock: the settings and the save counter. The day files and the
    // upload queue have their own locks.
    mutable std::mutex configLock_;
    MonitorConfig config_;
    std::int64_t saveCount_ = 0;

    // Skipped entries of the metrics folder are reported once per change.
    mutable std::mutex skippedLock_;
    mutable std::vector<std::string> skippedEntries_;

    // Health cache; never held together with configLock.
    mutable std::mutex cacheLock_;
    std::optional<StorageHealth> cachedHealth_;
    std::optional<SystemTime> healthCacheTimestamp_;
};

}  // namespace tavro::storage
