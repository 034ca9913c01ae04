/*
 * Lists the metrics folder, orders its regular files by the date they cover and decodes their
 * lines into samples, watched-process events or alert events. The event loaders start from
 * metricsFiles(), narrow the list with filterFilesForDay() when a day is given, and join what each
 * file yields. A file that cannot be read adds nothing to a joined result, while the single-file
 * readers report it as nullopt or false. The only state that changes after construction is the
 * list of skipped entries, which has its own lock.
 */
#include "day_reader.h"

#include "Tavro/storage/day_periods.h"
#include "Tavro/storage/file_facts.h"
#include "Tavro/storage/folder_guard.h"
#include "Tavro/storage/store_log.h"

#include "platform/dispatch.h"
#include "platform/fs_util.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <set>
#include <type_traits>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

namespace tavro::storage {

using namespace detail;

namespace {

// Calls `fn` with every non-empty line of the file (without its line feed or
// a trailing carriage return), reading in chunks so a day file is never held
// whole. The last line counts even without a line feed. False when the file
// cannot be opened or read.
bool forEachLine(const std::string& path, const std::function<void(std::string_view)>& fn) {
    platform::LineReadOptions options;
    options.chunkBytes = 1 << 20;
    return platform::forEachLine(path, options, fn).ok();
}

std::string stem(const std::string& path) {
    auto name = platform::fileNameOf(path);
    auto dot = name.find_last_of('.');
    // A leading dot starts no extension: ".jsonl" stays whole, while "metrics-2024-01-05.jsonl"
    // gives "metrics-2024-01-05".
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

constexpr std::string_view filePrefix = "metrics-";

// Decodes every line of the file that carries `quotedKey` as an event with
// `decode`; other lines cannot be one and are skipped without a parse.
template <class T, class Decode>
std::optional<std::vector<T>> decodeEventLines(const std::string& path, std::string_view quotedKey, Decode decode) {
    std::vector<T> out;
    bool readable = forEachLine(path, [&](std::string_view line) {
        // The key is sought anywhere in the raw text, so a hit is no proof of an event; `decode`
        // has the last word.
        if (line.find(quotedKey) == std::string_view::npos) return;
        if (auto event = decode(line)) out.push_back(std::move(*event));  // else another kind, or damaged
    });
    // Events collected before a read error are dropped too, so part of a file is not taken for the
    // whole.
    if (!readable) return std::nullopt;
    return out;
}

}  // namespace

DayFileReader::DayFileReader(std::string metricsDirectory, std::shared_ptr<const FolderGuard> folders)
    : metricsDirectory_(std::move(metricsDirectory)), folders_(std::move(folders)) {}

namespace {

// The date a metrics file covers: from its name "metrics-yyyy-MM-dd[-HH].jsonl",
// else the local date of its last write.
std::string coveredDay(const std::string& name, SystemTime lastWrite) {
    constexpr std::string_view prefix = "metrics-";
    // Ten characters are the length of the date, so "metrics-2024-01-05-13.jsonl" yields
    // "2024-01-05" and hour files sort under their day.
    if (name.rfind(prefix, 0) == 0 && name.size() >= prefix.size() + 10) {
        auto day = name.substr(prefix.size(), 10);
        // A test of characters, not of the calendar: "metrics-summary-old.jsonl" fails it and
        // falls back to the last write.
        if (std::all_of(day.begin(), day.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-'; }))
            return day;
    }
    return localPeriod(lastWrite, false);
}

}  // namespace

std::optional<std::vector<std::string>> DayFileReader::metricsFiles() const {
    auto names = folders_->list(metricsDirectory_);
    if (!names) return std::nullopt;
    struct Entry {
        std::string day;
        SystemTime lastWrite;
        std::string path;
    };
    std::vector<Entry> entries;
    std::vector<std::string> skipped;
    for (const auto& n : *names) {
        if (!hasExtension(n, "jsonl")) continue;
        auto path = metricsDirectory_ + "/" + n;
        struct stat st {};
        // lstat does not follow links, so a symbolic link counts as not regular and is skipped
        // rather than listed.
        if (::lstat(path.c_str(), &st) != 0) continue;  // gone meanwhile
        if (!S_ISREG(st.st_mode)) {
            skipped.push_back(n);
            continue;
        }
        const auto lastWrite = SystemTime(std::chrono::duration_cast<SystemTime::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        entries.push_back({coveredDay(n, lastWrite), lastWrite, std::move(path)});
    }
    {
        std::lock_guard lock(skippedLock_);
        for (const auto& n : skipped) {
            if (std::find(skippedEntries_.begin(), skippedEntries_.end(), n) != skippedEntries_.end()) continue;
            logWarning("Skipping " + n + " in the metrics folder: not a regular file");
        }
        // Replacing the list, not adding to it, means an entry that went away and came back is
        // logged again.
        skippedEntries_ = std::move(skipped);
    }
    // Dates written year first sort as text in calendar order. The path settles ties, so the
    // result does not depend on the order in which the folder was listed.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return std::tie(a.day, a.lastWrite, a.path) < std::tie(b.day, b.lastWrite, b.path);
    });
    std::vector<std::string> files;
    files.reserve(entries.size());
    for (auto& e : entries) files.push_back(std::move(e.path));
    return files;
}


std::vector<std::string> DayFileReader::availableDays() const {
    auto files = metricsFiles();
    if (!files) return {};
    // Newest day first; the set folds a day's hour files and day file into one entry.
    std::set<std::string, std::greater<>> days;
    for (const auto& f : *files) {
        auto s = stem(f);
        // Files with other names are listed by metricsFiles() but belong to no day here.
        if (s.rfind(filePrefix, 0) != 0) continue;
        auto rest = s.substr(filePrefix.size());
        days.insert(rest.size() >= 10 ? rest.substr(0, 10) : rest);
    }
    return {days.begin(), days.end()};
}

std::vector<std::string> DayFileReader::filterFilesForDay(const std::vector<std::string>& files,
                                                           const std::string& day) {
    std::vector<std::string> out;
    for (const auto& f : files) {
        auto s = stem(f);
        if (s.rfind(filePrefix, 0) != 0) continue;
        auto rest = s.substr(filePrefix.size());
        // The dash keeps the match to whole parts: day "2024-01-05" takes "2024-01-05" and
        // "2024-01-05-13" but not "2024-01-051". The files keep their given order.
        if (rest == day || rest.rfind(day + "-", 0) == 0) out.push_back(f);
    }
    return out;
}

std::optional<SystemMetrics> DayFileReader::decodeSampleLine(std::string_view line) {
    return model::lines::decodeStoredSample(line);
}

std::optional<std::vector<SystemMetrics>> DayFileReader::loadMetricsFromFile(const std::string& path) const {
    std::vector<SystemMetrics> out;
    // Serves only the reservation below, so an unknown size can count as 0; the read itself
    // decides whether the file is readable.
    const auto size = fileSize(path).value_or(0);
    bool reserved = false;
    bool readable = forEachLine(path, [&](std::string_view line) {
        // With 10,000,000 bytes and a first line of 999, this reserves 10,000,000 / 1,000 + 16 =
        // 10,016 records. The cap of 200,000 limits what a short first line in a big file can ask
        // for; past it the vector grows as usual.
        if (!reserved) {
            // Room for the whole file at the first line's length: no regrowth of big records.
            out.reserve(std::min<size_t>(static_cast<size_t>(size) / (line.size() + 1) + 16, 200000));
            reserved = true;
        }
        if (auto sample = decodeSampleLine(line)) out.push_back(std::move(*sample));
    });
    if (!readable) return std::nullopt;
    return out;
}

bool DayFileReader::forEachSampleInFile(const std::string& path, const std::function<void(SystemMetrics&&)>& fn,
                                         const std::atomic<bool>* cancel,
                                         const std::function<void(std::uint64_t)>& bytesRead) const {
    platform::LineReadOptions options;
    options.chunkBytes = 1 << 20;
    options.cancel = cancel;
    // Left unset when `bytesRead` is empty, since calling an empty std::function throws.
    if (bytesRead) options.progress = [&](std::uint64_t done, std::uint64_t) { bytesRead(done); };
    // Samples are handed over as they are decoded, so `fn` may have received some of them before
    // the result turns out false.
    return platform::forEachLine(path, options, [&](std::string_view line) {
               if (auto sample = decodeSampleLine(line)) fn(std::move(*sample));
           }).ok();
}

std::vector<SystemMetrics> DayFileReader::loadFilesInParallel(const std::vector<std::string>& files) const {
    std::vector<SystemMetrics> all;
    // Takes over the first part as a whole and moves the records of later ones behind it; a file
    // that could not be read is passed over.
    auto append = [&all](std::optional<std::vector<SystemMetrics>>& part) {
        if (!part) return;
        if (all.empty()) all = std::move(*part);
        else all.insert(all.end(), std::make_move_iterator(part->begin()), std::make_move_iterator(part->end()));
    };
    if (files.size() <= 2) {
        for (const auto& f : files) {
            auto part = loadMetricsFromFile(f);
            append(part);
        }
        return all;
    }
    // One slot per file. Pool workers and the calling thread take files from a
    // shared counter, so the call finishes even when every pool thread is busy.
    struct Work {
        const DayFileReader* store;
        std::vector<std::string> files;
        std::vector<std::optional<std::vector<SystemMetrics>>> slots;
        std::atomic<size_t> next{0};
        std::mutex mutex;
        std::condition_variable cv;
        size_t done = 0;
        void run() {
            // fetch_add gives each index to one thread, so slots are filled without the lock. Each
            // thread ends on its first index past the last file.
            for (size_t i; (i = next.fetch_add(1)) < files.size();) {
                slots[i] = store->loadMetricsFromFile(files[i]);
                // Counting under the mutex makes the filled slot visible to the waiting thread and
                // keeps the last notification from falling between its check and its wait.
                std::lock_guard lock(mutex);
                if (++done == files.size()) cv.notify_all();
            }
        }
    };
    // Shared, because a pool task may start only after this call has returned. Such a task finds
    // no file left and ends without touching `store`, which is used only for a file the call still
    // waits for.
    auto work = std::make_shared<Work>();
    work->store = this;
    work->files = files;
    work->slots.resize(files.size());
    // One task fewer than files, as the calling thread takes part: five files queue four tasks.
    for (size_t i = 1; i < files.size(); ++i) platform::WorkerPool::shared().async([work] { work->run(); });
    work->run();
    {
        std::unique_lock lock(work->mutex);
        // run() returns once no file is left to take, while other threads may still be decoding
        // theirs.
        work->cv.wait(lock, [&] { return work->done == work->files.size(); });
    }
    // Slots follow the order of `files`, whichever thread finished first.
    for (auto& slot : work->slots) append(slot);
    return all;
}


std::optional<std::vector<WatchedProcessEvent>> DayFileReader::loadWatchedProcessEventsFromFile(
    const std::string& path) const {
    return decodeEventLines<WatchedProcessEvent>(path, R"("event_type")", model::lines::decodeWatchedEvent);
}

namespace {

// The listed files, or those of `day` when one is given.
std::vector<std::string> filesOf(std::optional<std::vector<std::string>> listed, const std::string* day) {
    // From here on, a folder that cannot be listed looks the same as one without files.
    if (!listed) return {};
    return day ? DayFileReader::filterFilesForDay(*listed, *day) : std::move(*listed);
}

// The events of every file in order; a file that cannot be read adds none.
template <class Load>
auto gather(const std::vector<std::string>& files, Load load) {
    // The vector type comes from what `load` returns; decltype does not evaluate the call, so no
    // file is read for it.
    std::remove_cvref_t<decltype(*load(std::string()))> all;
    for (const auto& f : files)
        if (auto events = load(f))
            all.insert(all.end(), std::make_move_iterator(events->begin()), std::make_move_iterator(events->end()));
    return all;
}

}  // namespace

std::vector<WatchedProcessEvent> DayFileReader::loadAllWatchedProcessEvents() const {
    return gather(filesOf(metricsFiles(), nullptr),
                  [this](const std::string& f) { return loadWatchedProcessEventsFromFile(f); });
}

std::vector<WatchedProcessEvent> DayFileReader::loadWatchedProcessEvents(const std::string& day) const {
    return gather(filesOf(metricsFiles(), &day),
                  [this](const std::string& f) { return loadWatchedProcessEventsFromFile(f); });
}

std::optional<std::vector<AlertEvent>> DayFileReader::loadAlertEventsFromFile(const std::string& path) const {
    // Alert lines are sought by "eventType" and watched-process lines by "event_type", which keeps
    // the two kinds apart within the same files.
    return decodeEventLines<AlertEvent>(path, R"("eventType")", decodeAlertEvent);
}

namespace {
std::vector<AlertEvent> newestFirst(std::vector<AlertEvent> events) {
    // Stable, so events with equal timestamps stay in the file and line order gather() gave them.
    std::stable_sort(events.begin(), events.end(),
                     [](const AlertEvent& a, const AlertEvent& b) { return a.timestamp > b.timestamp; });
    return events;
}
}  // namespace

std::vector<AlertEvent> DayFileReader::loadAllAlertEvents() const {
    return newestFirst(
        gather(filesOf(metricsFiles(), nullptr), [this](const std::string& f) { return loadAlertEventsFromFile(f); }));
}

std::vector<AlertEvent> DayFileReader::loadAlertEvents(const std::string& day) const {
    return newestFirst(
        gather(filesOf(metricsFiles(), &day), [this](const std::string& f) { return loadAlertEventsFromFile(f); }));
}

}  // namespace tavro::storage
