// Where the dashboard's samples and events come from: the stored days of
// this machine (through the store's readers) and JSON-lines files or folders
// the user picks. Everything here reads files: call it off the main thread.
// A file that cannot be read is skipped with a warning in the log naming it.
#pragma once

#include "Tavro/dashboard/data/sample_store.h"
#include "Tavro/model/metrics_watched.h"
#include "Tavro/storage/alert_event.h"
#include "Tavro/storage/metrics_storage.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavro::dashboard {

// How a read is steered from outside: a flag that stops it early, and the
// share of its input read so far (0 to 1), called on the reading thread.
struct ReadControl {
    const std::atomic<bool>* cancel = nullptr;
    std::function<void(double fraction)> progress;

    bool cancelled() const { return cancel && cancel->load(std::memory_order_relaxed); }
};

struct SampleRead {
    SampleRead(std::shared_ptr<const SampleStore> samples = nullptr, bool cancelled = false)
        : samples(std::move(samples)), cancelled(cancelled) {}
    std::shared_ptr<const SampleStore> samples;  // never null; may hold no sample
    bool cancelled = false;
    // The event lines of the same files, when the reader took them in the
    // same pass: watched-process lines in file and line order, alert lines
    // newest first.
    std::optional<std::vector<model::WatchedProcessEvent>> watched;
    std::optional<std::vector<storage::AlertEvent>> alerts;
    // Lines that are neither samples nor events, and of which not even part
    // of a sample could be kept (lines over 16 MiB included).
    std::int64_t unreadableLines = 0;
};

// The one reading step of a stored day: the samples of the day's hour files
// and day file. Any function of this shape can stand in for it (a faster or
// parallel reader); the view model takes it from its environment.
using DayReader =
    std::function<SampleRead(const storage::MetricsStorage& storage, const std::string& day, const ReadControl& control)>;

// The day's hour files and day file read in byte ranges across threads,
// samples kept compactly as they arrive (in file and line order), with the
// day's watched-process and alert lines.
SampleRead readStoredDay(const storage::MetricsStorage& storage, const std::string& day, const ReadControl& control);
// The same for the given files in the given order. Byte ranges of
// `rangeBytes` on `threads` helper threads (0: the store's defaults).
SampleRead readDayFiles(const storage::MetricsStorage& storage, const std::vector<std::string>& files,
                        const ReadControl& control, std::uint64_t rangeBytes = 0, unsigned threads = 0);

// The stored days, newest first; empty with a warning when the metrics folder
// cannot be listed.
std::vector<std::string> readAvailableDays(const storage::MetricsStorage& storage);

// The watched-process lines of a day (every file without a day), in file and
// line order, and its alert lines, newest first.
std::vector<model::WatchedProcessEvent> readWatchedEvents(const storage::MetricsStorage& storage,
                                                          const std::optional<std::string>& day);
std::vector<storage::AlertEvent> readAlertEvents(const storage::MetricsStorage& storage,
                                                 const std::optional<std::string>& day);

// --- picked files and folders ------------------------------------------------

// True for a name with the extension "jsonl", exactly (case-sensitive). A
// hidden file named ".jsonl" has a name and no extension, so it does not
// count; ".today.jsonl" does.
bool hasJsonlExtension(std::string_view fileName);

// The label of a pick: the name of the one item, or "<count> files".
std::string externalSourceLabel(const std::vector<std::string>& paths);

// The files a pick stands for, in the given order: a file with the extension
// "jsonl" as it is, a folder's own entries with that extension (not its
// subfolders, hidden entries included) sorted by name. Paths that do not
// exist and folders that cannot be listed are skipped with a warning.
std::vector<std::string> expandPickedPaths(const std::vector<std::string>& paths);

// Reads the samples of picked files: opened without blocking, regular files
// only, in chunks of 256 KiB with the cancel flag checked before each. Event
// lines are skipped; a damaged sample line gives what can be read of it; a
// line over 16 MiB, or one of which nothing can be read, is skipped and
// counted.
SampleRead readPickedFiles(const std::vector<std::string>& files, const ReadControl& control);

// What a line that does not decode as a sample is: an event line (watched
// process or alert), a damaged sample of which part could be read, or
// neither (unreadable).
struct OtherLine {
    std::optional<model::WatchedProcessEvent> watched;
    std::optional<storage::AlertEvent> alert;
    std::optional<model::SystemMetrics> salvaged;
    bool figuresLeftOut = false;  // the salvaged sample lost values it could not read
    bool blank = false;  // white space alone: no line at all
    bool unreadable() const { return !blank && !watched && !alert && !salvaged; }
};
OtherLine readOtherLine(std::string_view line);

// "N lines could not be read" ("1 line ..."); empty for none.
std::string unreadableLinesText(std::int64_t count);

}  // namespace tavro::dashboard
