/*
 * Turns metrics files into a sample store, along two paths. Stored days are decoded in byte ranges
 * on helper threads, whose results PartSink gathers per range and hands to the builder in range
 * order; picked files are read line by line on the calling thread. On both paths a line that is no
 * sample goes through readOtherLine, which sorts it into event, partly readable sample, blank or
 * unreadable. File sizes are summed up front so that progress can be given as a share of all
 * input. Failures to list or read are logged, and the remaining files are still read.
 */
#include "data_sources.h"

#include "Tavro/model/line_codec.h"
#include "Tavro/model/logger.h"
#include "platform/fs_util.h"

#include <algorithm>
#include <mutex>
#include <dirent.h>
#include <sys/stat.h>

namespace tavro::dashboard {

namespace {

using model::Logger;

void warn(const std::string& message) { Logger::warning(message, Logger::Category::ui); }

// Gives 0 for a missing path and for anything but a regular file, so such entries add nothing to
// the progress total.
std::uint64_t sizeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Reports progress at most every 1% of the input.
class ProgressReporter {
public:
    // Keeps a reference to the control, which must therefore outlive the reporter.
    ProgressReporter(const ReadControl& control, std::uint64_t total) : control_(control), total_(total) {}
    void bytesDone(std::uint64_t done) {
        // A total of 0 gives no reports at all, which also keeps the division below from dividing
        // by zero.
        if (!control_.progress || total_ == 0) return;
        // Capped because a file may grow after its size was taken, making the bytes read exceed
        // the total.
        const double fraction = std::min(1.0, static_cast<double>(done) / static_cast<double>(total_));
        // After a report at 0.50, 0.505 is dropped and 0.51 or thereabouts is the next to pass. A
        // full 1.0 passes regardless of the step, so it can be reported more than once.
        if (fraction - last_ < 0.01 && fraction < 1.0) return;
        last_ = fraction;
        control_.progress(fraction);
    }

private:
    const ReadControl& control_;
    std::uint64_t total_;
    // Starts below zero so that the first call is reported even at a fraction of 0.
    double last_ = -1;
};

// No value means the folder could not be listed, which callers must keep apart from an empty list:
// a day without files. Without a day, the whole listing is returned.
std::optional<std::vector<std::string>> dayFiles(const storage::MetricsStorage& storage,
                                                 const std::optional<std::string>& day) {
    auto files = storage.reader().metricsFiles();
    if (!files) {
        warn("Dashboard cannot list the metrics folder " + storage.metricsDirectory());
        return std::nullopt;
    }
    if (!day) return files;
    return storage::DayFileReader::filterFilesForDay(*files, *day);
}

}  // namespace

namespace {

// Each byte range of a day is kept as a part on the helper thread that
// decodes it; the parts are appended to the store in range order. Parts are
// reused once appended, so their memory is faulted in only once. The lines
// that are no samples are the day's event lines: decoded on the same helpers,
// collected in range order.
class PartSink : public storage::SampleRangeSink {
public:
    explicit PartSink(SampleStoreBuilder& builder) : builder_(builder) {}

    // Sizes the slots before any range is filled; the other methods index them unchecked.
    void start(std::size_t rangeCount) override { ranges_.resize(rangeCount); }
    void keep(std::size_t range, model::SystemMetrics& sample) override {
        auto& part = ranges_[range].part;  // this helper's alone until the range is taken
        if (!part) part = spare();
        part->add(std::move(sample));
    }
    // A line may fill both the watched and the alert slot, since the two are tested independently.
    // A salvaged sample joins the same part as the intact ones, so it keeps its place in line
    // order.
    void other(std::size_t range, std::string_view line) override {
        auto& r = ranges_[range];
        auto o = readOtherLine(line);
        if (o.watched) r.watched.push_back(std::move(*o.watched));
        if (o.alert) r.alerts.push_back(std::move(*o.alert));
        if (o.salvaged) {
            auto& part = ranges_[range].part;
            if (!part) part = spare();
            part->add(std::move(*o.salvaged), o.figuresLeftOut);
        }
        if (o.unreadable()) ++r.unreadable;
    }
    void tooLong(std::size_t range) override { ++ranges_[range].unreadable; }
    // Call it in range order and from one thread at a time: the merged events, the count and the
    // builder are changed here without a lock. The range must be fully decoded by then, as its
    // slot is emptied.
    void take(std::size_t range) override {
        auto& r = ranges_[range];
        unreadable += r.unreadable;
        r.unreadable = 0;
        watched.insert(watched.end(), std::make_move_iterator(r.watched.begin()), std::make_move_iterator(r.watched.end()));
        alerts.insert(alerts.end(), std::make_move_iterator(r.alerts.begin()), std::make_move_iterator(r.alerts.end()));
        r.watched = {};
        r.alerts = {};
        auto part = std::move(r.part);
        // A range without samples never got a part; its events and count have already been merged
        // above.
        if (!part) return;
        builder_.append(*part);
        // The part is offered for reuse only after it has been appended, because a helper may pick
        // it up at once. The lock covers just the spare list, so helpers do not wait for the
        // append.
        std::lock_guard lock(mutex_);
        spare_.push_back(std::move(part));
    }

    std::vector<model::WatchedProcessEvent> watched;
    std::vector<storage::AlertEvent> alerts;
    std::int64_t unreadable = 0;

private:
    // Called by helpers while take() may be returning parts, hence the lock. A new part is made
    // only when none is free.
    std::unique_ptr<SampleStorePart> spare() {
        std::lock_guard lock(mutex_);
        if (spare_.empty()) return std::make_unique<SampleStorePart>();
        auto part = std::move(spare_.back());
        spare_.pop_back();
        return part;
    }

    struct Range {
        std::unique_ptr<SampleStorePart> part;
        std::vector<model::WatchedProcessEvent> watched;
        std::vector<storage::AlertEvent> alerts;
        std::int64_t unreadable = 0;
    };
    SampleStoreBuilder& builder_;
    std::vector<Range> ranges_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<SampleStorePart>> spare_;
};

void warnUnreadable(std::int64_t count, const std::vector<std::string>& files) {
    if (count <= 0) return;
    std::string names;
    for (const auto& f : files) names += (names.empty() ? "" : ", ") + f;
    warn("Dashboard: " + unreadableLinesText(count) + " in " + names);
}

// Alerts with equal timestamps keep their file and line order.
void newestFirst(std::vector<storage::AlertEvent>& alerts) {
    std::stable_sort(alerts.begin(), alerts.end(),
                     [](const storage::AlertEvent& a, const storage::AlertEvent& b) { return a.timestamp > b.timestamp; });
}

}  // namespace

// A folder that cannot be listed gives an empty store rather than a null one, and does not count
// as cancelled.
SampleRead readStoredDay(const storage::MetricsStorage& storage, const std::string& day, const ReadControl& control) {
    auto files = dayFiles(storage, day);
    if (!files) return {SampleStoreBuilder().finish(), false};
    return readDayFiles(storage, *files, control);
}

SampleRead readDayFiles(const storage::MetricsStorage& storage, const std::vector<std::string>& files,
                        const ReadControl& control, std::uint64_t rangeBytes, unsigned threads) {
    SampleStoreBuilder builder;
    std::uint64_t total = 0;
    for (const auto& f : files) total += sizeOf(f);
    ProgressReporter progress(control, total);
    // Helper threads decode the files a few byte ranges ahead of this thread
    // and keep each range's samples compactly; this thread appends them in
    // file and line order.
    storage::DayReadOptions options;
    options.cancel = control.cancel;
    options.rangeBytes = rangeBytes;
    options.threads = threads;
    options.progress = [&](double fraction) {
        // The store's reader reports a share, while the builder and the reporter work in bytes:
        // 0.25 of 2000 bytes becomes 500.
        const auto done = static_cast<std::uint64_t>(fraction * static_cast<double>(total));
        builder.noteBytesRead(done, total);
        progress.bytesDone(done);
    };
    PartSink sink(builder);
    const auto read = storage.reader().forEachSampleInFiles(files, options, sink);
    for (const auto& f : read.unreadable) warn("Dashboard cannot read the metrics file " + f);
    // The flag is checked again after the read, so a cancel that arrives just as the last range
    // finishes still marks the result as cancelled. The samples gathered so far are returned
    // either way.
    SampleRead result{builder.finish(), read.cancelled || control.cancelled()};
    // A cancelled read leaves the event lists unset, so a partial list cannot pass for the day's
    // events. After a full read they are set even when empty, which tells the caller that the day
    // has none.
    if (!result.cancelled) {
        newestFirst(sink.alerts);
        result.watched = std::move(sink.watched);
        result.alerts = std::move(sink.alerts);
        result.unreadableLines = sink.unreadable;
        warnUnreadable(sink.unreadable, files);
    }
    return result;
}

std::vector<std::string> readAvailableDays(const storage::MetricsStorage& storage) {
    // The listing is made here only to detect and log a failure; the days themselves come from the
    // reader.
    if (!dayFiles(storage, std::nullopt)) return {};
    return storage.reader().availableDays();
}

// A file that fails is logged and skipped, so the result may cover only part of the day.
std::vector<model::WatchedProcessEvent> readWatchedEvents(const storage::MetricsStorage& storage,
                                                          const std::optional<std::string>& day) {
    std::vector<model::WatchedProcessEvent> all;
    auto files = dayFiles(storage, day);
    if (!files) return all;
    for (const auto& f : *files) {
        auto events = storage.reader().loadWatchedProcessEventsFromFile(f);
        if (!events) {
            warn("Dashboard cannot read the metrics file " + f);
            continue;
        }
        all.insert(all.end(), std::make_move_iterator(events->begin()), std::make_move_iterator(events->end()));
    }
    return all;
}

std::vector<storage::AlertEvent> readAlertEvents(const storage::MetricsStorage& storage,
                                                 const std::optional<std::string>& day) {
    std::vector<storage::AlertEvent> all;
    auto files = dayFiles(storage, day);
    if (!files) return all;
    for (const auto& f : *files) {
        auto events = storage.reader().loadAlertEventsFromFile(f);
        if (!events) {
            warn("Dashboard cannot read the metrics file " + f);
            continue;
        }
        all.insert(all.end(), std::make_move_iterator(events->begin()), std::make_move_iterator(events->end()));
    }
    // Sorted once after all files are joined, since sorting within each file would not order
    // alerts across them.
    newestFirst(all);
    return all;
}

bool hasJsonlExtension(std::string_view name) {
    constexpr std::string_view ext = ".jsonl";
    return name.size() > ext.size() && name.substr(name.size() - ext.size()) == ext;
}

namespace {
// "/data/logs/" loses its trailing slash and gives "logs". The root "/" is kept whole, as removing
// its only character would leave an empty label.
std::string lastComponent(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    auto slash = path.find_last_of('/');
    return slash == std::string::npos || path.size() == 1 ? path : path.substr(slash + 1);
}
}  // namespace

std::string externalSourceLabel(const std::vector<std::string>& paths) {
    if (paths.size() == 1) return lastComponent(paths.front());
    return std::to_string(paths.size()) + " files";
}

// Paths picked twice are listed twice. A single file with another extension is dropped without a
// warning.
std::vector<std::string> expandPickedPaths(const std::vector<std::string>& paths) {
    std::vector<std::string> files;
    for (const auto& path : paths) {
        struct stat st {};
        // Follows symbolic links, so a link to a folder is expanded like the folder itself.
        if (::stat(path.c_str(), &st) != 0) {
            warn("Dashboard cannot read " + path + ": it does not exist");
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            if (hasJsonlExtension(lastComponent(path))) files.push_back(path);
            continue;
        }
        DIR* dir = ::opendir(path.c_str());
        if (!dir) {
            warn("Dashboard cannot list the folder " + path);
            continue;
        }
        std::vector<std::string> names;
        while (auto* entry = ::readdir(dir)) {
            std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            if (hasJsonlExtension(name)) names.emplace_back(name);
        }
        ::closedir(dir);
        // readdir returns entries in no particular order; sorting makes the reading order
        // repeatable.
        std::sort(names.begin(), names.end());
        const std::string prefix = path.back() == '/' ? path : path + "/";
        for (const auto& name : names) files.push_back(prefix + name);
    }
    return files;
}

SampleRead readPickedFiles(const std::vector<std::string>& files, const ReadControl& control) {
    SampleStoreBuilder builder;
    std::uint64_t total = 0;
    for (const auto& f : files) total += sizeOf(f);
    ProgressReporter progress(control, total);
    // Bytes of the files already finished. With 100 bytes done and 50 read of the current file,
    // progress stands at 150 of the total.
    std::uint64_t before = 0;
    std::int64_t unreadable = 0;
    for (const auto& f : files) {
        platform::LineReadOptions options;  // 256 KiB chunks, lines up to 16 MiB
        options.cancel = control.cancel;
        options.progress = [&](std::uint64_t bytes, std::uint64_t) {
            builder.noteBytesRead(before + bytes, total);
            progress.bytesDone(before + bytes);
        };
        // Counted per file so that each warning names only the file concerned.
        std::int64_t unreadableHere = 0;
        auto result = platform::forEachLine(f, options, [&](std::string_view line) {
            // Decoding as a sample comes first; only lines that fail it pay for the further
            // checks.
            if (auto sample = storage::DayFileReader::decodeSampleLine(line)) {
                builder.add(std::move(*sample));
                return;
            }
            auto o = readOtherLine(line);
            if (o.salvaged) builder.add(std::move(*o.salvaged), o.figuresLeftOut);
            if (o.unreadable()) ++unreadableHere;
        });
        // Returns the samples read so far, marked as cancelled; the count of unreadable lines
        // stays at 0.
        if (result.status == platform::LineReadResult::Status::cancelled) return {builder.finish(), true};
        // Lines delivered before the problem stay in the store, and reading goes on with the next
        // file.
        if (!result.ok()) warn("Dashboard cannot read " + f + ": " + result.problem);
        // Overlong lines never reach the callback, so they are added to the count here.
        unreadableHere += static_cast<std::int64_t>(result.longLinesSkipped);
        warnUnreadable(unreadableHere, {f});
        unreadable += unreadableHere;
        // Advances by the bytes really read, not by the size taken earlier.
        before += result.bytesRead;
    }
    SampleRead read{builder.finish(), false};
    read.unreadableLines = unreadable;
    return read;
}

// Expects a line that has already failed to decode as a sample; it does not test for an intact
// one.
OtherLine readOtherLine(std::string_view line) {
    OtherLine o;
    // White space alone is an empty line, not a damaged one.
    o.blank = line.find_first_not_of(" \t\r") == std::string_view::npos;
    if (o.blank) return o;
    // Events as the store's event readers tell them: by their key, then decoded.
    if (line.find(R"("event_type")") != std::string_view::npos) o.watched = model::lines::decodeWatchedEvent(line);
    // The plain text search for the key spares other lines the cost of a full decode.
    if (line.find(R"("eventType")") != std::string_view::npos) o.alert = storage::decodeAlertEvent(line);
    // Salvage is tried only when neither event decoded, so an event is not also stored as a
    // sample. A line that has an event key but fails to decode still gets this last attempt.
    if (!o.watched && !o.alert) o.salvaged = model::lines::salvageStoredSample(line, &o.figuresLeftOut);
    return o;
}

std::string unreadableLinesText(std::int64_t count) {
    if (count <= 0) return {};
    return std::to_string(count) + (count == 1 ? " line" : " lines") + " could not be read";
}

}  // namespace tavro::dashboard
