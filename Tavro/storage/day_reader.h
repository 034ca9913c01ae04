// DayFileReader: reads the day (and hour) files of the metrics folder back:
// which files there are and which days they cover, the samples of a day in
// time order or streamed in file order, and the watched-process and alert
// lines. It takes no lock of the writer's and never writes.
#pragma once

#include "Tavro/model/metrics.h"
#include "Tavro/model/metrics_watched.h"
#include "Tavro/storage/alert_event.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::storage {

namespace detail {
class FolderGuard;
}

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

class DayFileReader {
public:
    // The files of `metricsDirectory`, listed through `folders`, which refuses
    // a folder that is a symbolic link.
    DayFileReader(std::string metricsDirectory, std::shared_ptr<const detail::FolderGuard> folders);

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


    const std::string& directory() const { return metricsDirectory_; }

private:
    std::string metricsDirectory_;
    std::shared_ptr<const detail::FolderGuard> folders_;

    // Skipped entries of the metrics folder are reported once per change.
    mutable std::mutex skippedLock_;
    mutable std::vector<std::string> skippedEntries_;
};

}  // namespace tavro::storage
