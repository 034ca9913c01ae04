// Reading a stored day at the speed of the disk: the day's files are cut into
// byte ranges, each range begins at the first line that starts in it, and
// worker threads decode the ranges' samples straight into records; the
// results come back in time order.
#include "day_reader.h"

#include "Tavro/model/formatters.h"
#include "Tavro/model/line_codec.h"
#include "helper-core/record_list.h"
#include "platform/fs_util.h"
#include "platform/memory_pages.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tavro::storage {

namespace {

constexpr size_t kChunkBytes = 256 << 10;       // one pread (a buffer that is quick to touch)
constexpr size_t kMaxLineBytes = 16 << 20;       // a longer line is skipped whole
constexpr std::uint64_t kMinRangeBytes = 1 << 20;
constexpr std::uint64_t kMaxRangeBytes = 16 << 20;
constexpr std::int64_t kNoInstant = std::numeric_limits<std::int64_t>::max();

struct OpenFile {
    int fd = -1;
    std::uint64_t size = 0;
};

// Read-only, without blocking on a FIFO or device, and only a regular file.
OpenFile openRegular(const std::string& path) {
    OpenFile f;
    f.fd = platform::openRegularFileForReading(path);
    if (f.fd < 0) return f;
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) {
        ::close(f.fd);
        f.fd = -1;
        return f;
    }
    f.size = static_cast<std::uint64_t>(st.st_size);
    return f;
}

// Nanoseconds since 1970 of a sample's timestamp, or kNoInstant.
std::int64_t instantOf(const std::string& timestamp) {
    auto t = model::Formatters::iso8601ParserWithOffset().date(timestamp);
    if (!t) t = model::Formatters::iso8601().date(timestamp);
    if (!t) return kNoInstant;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count();
}

struct Range {
    size_t file;
    std::uint64_t begin, end;  // lines that start in [begin, end)
    std::vector<SystemMetrics> samples;
    std::vector<std::int64_t> instants;
    size_t worker = 0;  // the helper that read it
    // Room made for the range's lines in the day's result: its samples go
    // there first, any beyond it (a file rewritten meanwhile) into `samples`.
    SystemMetrics* slots = nullptr;
    std::int64_t* slotInstants = nullptr;
    size_t slotCount = 0, used = 0;
};

struct DayJob {
    std::vector<OpenFile> files;
    std::vector<Range> ranges;
    const std::atomic<bool>* cancel = nullptr;
    SampleRangeSink* sink = nullptr;  // keeps the samples instead of the ranges
    std::atomic<size_t> next{0};
    std::atomic<std::uint64_t> bytesDone{0};
    std::atomic<bool> stopped{false};

    std::mutex mutex;
    std::condition_variable cv;
    size_t rangesDone = 0;
    // Handing over in order: helpers stay at most `ahead` ranges in front of
    // the ranges handed over, so only those are held at once.
    size_t ahead = std::numeric_limits<size_t>::max();
    size_t handedOver = 0;
    std::vector<char> rangeDone;
    // Samples handed over, freed by the helper that made them: its memory is
    // reused at once, with no locking against the other helpers.
    std::vector<std::vector<std::vector<SystemMetrics>>> spent;

    bool cancelled() const { return stopped.load(std::memory_order_relaxed) || (cancel && cancel->load()); }

    // Takes ranges until none is left; returns after the last one it took.
    void work(size_t worker) {
        std::unique_ptr<char[]> buf(new char[kChunkBytes]);
        for (size_t i; (i = next.fetch_add(1)) < ranges.size();) {
            if (ahead != std::numeric_limits<size_t>::max()) {
                std::vector<std::vector<SystemMetrics>> mine;
                {
                    std::unique_lock lock(mutex);
                    while (i >= handedOver + ahead && !cancelled()) cv.wait_for(lock, std::chrono::milliseconds(50));
                    if (worker < spent.size()) mine.swap(spent[worker]);
                }
            }
            ranges[i].worker = worker;
            if (!cancelled()) read(ranges[i], buf.get());
            std::lock_guard lock(mutex);
            ++rangesDone;
            rangeDone[i] = 1;
            cv.notify_all();
        }
    }

    // Opens the files and cuts them into ranges of about `rangeBytes` (0:
    // from the total and the threads); the bytes of all files.
    std::uint64_t prepare(const std::vector<std::string>& paths, unsigned threads, std::uint64_t rangeBytes,
                          std::vector<std::string>* unreadable) {
        std::uint64_t total = 0;
        for (const auto& p : paths) {
            OpenFile f = openRegular(p);
            if (f.fd < 0) {
                if (unreadable) unreadable->push_back(p);
                continue;  // unreadable files contribute nothing
            }
            total += f.size;
            files.push_back(f);
        }
        if (!rangeBytes)
            rangeBytes = std::clamp<std::uint64_t>(total / (std::uint64_t{threads} * 4) + 1, kMinRangeBytes, kMaxRangeBytes);
        for (size_t i = 0; i < files.size(); ++i) {
            const std::uint64_t size = files[i].size;
            for (std::uint64_t b = 0; b < size; b += rangeBytes)
                ranges.push_back({i, b, std::min(size, b + rangeBytes), {}, {}});
        }
        rangeDone.assign(ranges.size(), 0);
        return total;
    }

    // How many of the lines that start in the range may be samples: all but
    // the watched-process lines, which our writer starts with their event
    // type (an upper bound: damaged lines and other events count too).
    // False when cancelled. `buf` holds kChunkBytes.
    bool countLines(Range& r, char* buf) {
        static constexpr std::string_view kWatched = "{\"event_type\":";
        const int fd = files[r.file].fd;
        auto maySample = [&](const char* at, size_t have, std::uint64_t lineStart) {
            if (have >= kWatched.size()) return std::string_view(at, kWatched.size()) != kWatched;
            char head[kWatched.size()];
            const ssize_t n = ::pread(fd, head, sizeof head, static_cast<off_t>(lineStart));
            return n != static_cast<ssize_t>(sizeof head) || std::string_view(head, sizeof head) != kWatched;
        };
        size_t count = 0;
        // Line starts are the file's first byte and the bytes after line feeds.
        std::uint64_t pos = r.begin;
        if (r.begin == 0) {
            const ssize_t n = ::pread(fd, buf, kWatched.size(), 0);
            count += maySample(buf, n > 0 ? static_cast<size_t>(n) : 0, 0) ? 1 : 0;
        } else {
            pos = r.begin - 1;
        }
        const std::uint64_t stop = r.end - 1;  // a line feed here starts a line at `end`
        while (pos < stop) {
            if (cancelled()) return false;
            const size_t want = static_cast<size_t>(std::min<std::uint64_t>(kChunkBytes, stop - pos + kWatched.size()));
            const ssize_t n = ::pread(fd, buf, want, static_cast<off_t>(pos));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // the file shrank: fewer lines than counted is fine
            const size_t got = static_cast<size_t>(n);
            const size_t scan = static_cast<size_t>(std::min<std::uint64_t>(got, stop - pos));
            for (const char* at = buf; (at = static_cast<const char*>(std::memchr(at, '\n', scan - (at - buf))));) {
                ++at;
                const size_t k = static_cast<size_t>(at - buf);
                if (maySample(at, got - k, pos + k)) ++count;
                if (k >= scan) break;
            }
            pos += scan;
        }
        r.slotCount = count;
        return true;
    }

    ~DayJob() {
        for (auto& f : files) ::close(f.fd);
    }

    // `buf` holds kChunkBytes.
    void read(Range& r, char* buf) {
        const int fd = files[r.file].fd;
        // Small ranges read little more than themselves.
        const size_t chunk = static_cast<size_t>(std::min<std::uint64_t>(kChunkBytes, r.end - r.begin + (64 << 10)));
        std::uint64_t pos = r.begin;
        // The first line that starts in the range: after the line feed before it.
        if (r.begin > 0) pos = r.begin - 1;
        bool seekingStart = r.begin > 0;
        std::string line;          // a line cut by the chunk's end
        bool skippingLong = false;  // inside a line over kMaxLineBytes
        std::uint64_t lineStart = r.begin;
        std::uint64_t reported = r.begin;
        auto deliver = [&](std::string_view text) {
            if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
            if (text.empty()) return;
            if (auto sample = model::lines::decodeStoredSample(text)) {
                if (sink) {
                    sink->keep(static_cast<size_t>(&r - ranges.data()), *sample);
                    return;
                }
                if (r.samples.empty() && !r.slots) {
                    // Room for the range's lines at this one's length: unused room is never touched.
                    const size_t guess = static_cast<size_t>((r.end - r.begin) / std::max<size_t>(text.size(), 1024) * 5 / 4 + 8);
                    r.samples.reserve(guess);
                    r.instants.reserve(guess);
                }
                if (r.used < r.slotCount) {
                    r.slotInstants[r.used] = instantOf(sample->timestamp);
                    r.slots[r.used++] = std::move(*sample);
                    return;
                }
                r.instants.push_back(instantOf(sample->timestamp));
                r.samples.push_back(std::move(*sample));
            } else if (sink) {
                sink->other(static_cast<size_t>(&r - ranges.data()), text);
            }
        };
        auto tooLong = [&] {
            if (sink) sink->tooLong(static_cast<size_t>(&r - ranges.data()));
        };
        for (;;) {
            if (cancelled()) {
                stopped = true;
                return;
            }
            ssize_t n = ::pread(fd, buf, chunk, static_cast<off_t>(pos));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // end of file (or a read error: the rest of the range is lost)
            const char* base = buf;
            size_t at = 0;
            const size_t got = static_cast<size_t>(n);
            bool done = false;
            while (at < got) {
                const void* hit = std::memchr(base + at, '\n', got - at);
                const size_t nl = hit ? static_cast<size_t>(static_cast<const char*>(hit) - base) : got;
                if (seekingStart) {
                    if (!hit) {
                        at = got;
                        break;
                    }
                    seekingStart = false;
                    lineStart = pos + nl + 1;
                    at = nl + 1;
                    if (lineStart >= r.end) done = true;
                    if (done) break;
                    continue;
                }
                std::string_view piece(base + at, nl - at);
                if (!hit) {
                    // The line goes on in the next chunk.
                    if (!skippingLong) {
                        if (line.size() + piece.size() > kMaxLineBytes) {
                            skippingLong = true;
                            line.clear();
                            tooLong();
                        } else {
                            line.append(piece);
                        }
                    }
                    at = got;
                    break;
                }
                if (skippingLong) {
                    skippingLong = false;
                } else if (!line.empty()) {
                    if (line.size() + piece.size() <= kMaxLineBytes) {
                        line.append(piece);
                        deliver(line);
                    } else {
                        tooLong();
                    }
                    line.clear();
                } else {
                    deliver(piece);
                }
                lineStart = pos + nl + 1;
                at = nl + 1;
                if (lineStart >= r.end) {
                    done = true;
                    break;
                }
            }
            pos += at;
            bytesDone.fetch_add(std::min(pos, r.end) - std::min(reported, r.end), std::memory_order_relaxed);
            reported = pos;
            if (done) return;
        }
        // End of file: a last line without a line feed counts.
        if (!seekingStart && !skippingLong && !line.empty() && lineStart < r.end) deliver(line);
        if (reported < r.end) bytesDone.fetch_add(r.end - std::max(reported, r.begin), std::memory_order_relaxed);
    }
};

}  // namespace

namespace {

// Runs `fn(index, buffer)` for every index below `count` on `threads` threads
// (the calling one among them), each with a read buffer of its own.
template <class Fn>
void onThreads(unsigned threads, size_t count, Fn&& fn) {
    std::atomic<size_t> next{0};
    auto run = [&] {
        std::unique_ptr<char[]> buf(new char[kChunkBytes]);
        for (size_t i; (i = next.fetch_add(1)) < count;) fn(i, buf.get());
    };
    std::vector<std::thread> helpers;
    for (unsigned t = 1; t < std::min<size_t>(threads, count); ++t) helpers.emplace_back(run);
    run();
    for (auto& h : helpers) h.join();
}

// Fresh memory is costly to touch page by page: the page tables of the
// result's storage are filled by several threads at once, and a storage large
// enough to be a mapping of its own (malloc maps anything from 32 MiB apart)
// is asked for as large pages where the system allows. Only hints: the memory
// and its contents are the same without them.
void prefault(void* data, size_t bytes, unsigned threads) {
    constexpr size_t kSlice = 8 << 20;
    constexpr size_t kOwnMapping = 32 << 20;
    if (bytes < (1 << 20)) return;
    if (bytes >= kOwnMapping) platform::adviseHugePages(data, bytes);
    auto* const begin = static_cast<char*>(data);
    const size_t slices = (bytes + kSlice - 1) / kSlice;
    onThreads(threads, slices, [&](size_t i, char*) {
        const size_t at = i * kSlice;
        (void)platform::prefaultPages(begin + at, std::min(kSlice, bytes - at));
    });
}

}  // namespace

DayRead DayFileReader::loadMetrics(const std::string& day, const DayReadOptions& options) const {
    DayRead result;
    auto listed = metricsFiles();
    if (!listed) return result;
    const auto paths = filterFilesForDay(*listed, day);

    DayJob job;
    job.cancel = options.cancel;
    unsigned threads = options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
    const std::uint64_t total = job.prepare(paths, threads, options.rangeBytes, nullptr);
    threads = static_cast<unsigned>(std::max<size_t>(1, std::min<size_t>(threads, job.ranges.size())));

    // A first pass counts the lines of every range, so the samples can be
    // decoded straight into their place in the result, which is made once.
    onThreads(threads, job.ranges.size(), [&](size_t i, char* buf) { job.countLines(job.ranges[i], buf); });
    if (job.cancelled()) {
        result.cancelled = true;
        return result;
    }
    size_t lines = 0;
    for (const auto& r : job.ranges) lines += r.slotCount;
    std::vector<SystemMetrics>& samples = result.samples;
    samples.reserve(lines);
    prefault(samples.data(), lines * sizeof(SystemMetrics), threads);
    samples.resize(lines);
    std::vector<std::int64_t> instants(lines, kNoInstant);
    for (size_t i = 0, at = 0; i < job.ranges.size(); at += job.ranges[i].slotCount, ++i) {
        job.ranges[i].slots = samples.data() + at;
        job.ranges[i].slotInstants = instants.data() + at;
    }

    // The records' lists are many, small and freed together: each thread
    // cuts them from blocks of its own instead of the heap.
    std::vector<std::thread> helpers;
    for (unsigned t = 1; t < threads; ++t)
        helpers.emplace_back([&job, t] {
            core::RecordArena arena;
            job.work(t);
        });
    // The calling thread reads too, and between its ranges (and while it waits
    // for the others) it reports progress.
    auto report = [&] {
        if (options.progress && total > 0)
            options.progress(std::min(1.0, static_cast<double>(job.bytesDone.load()) / static_cast<double>(total)));
    };
    std::unique_ptr<char[]> buf(new char[kChunkBytes]);
    {
        core::RecordArena arena;
        for (size_t i; (i = job.next.fetch_add(1)) < job.ranges.size();) {
            if (!job.cancelled()) job.read(job.ranges[i], buf.get());
            {
                std::lock_guard lock(job.mutex);
                ++job.rangesDone;
            }
            report();
        }
    }
    {
        std::unique_lock lock(job.mutex);
        while (job.rangesDone < job.ranges.size()) {
            job.cv.wait_for(lock, std::chrono::milliseconds(50));
            lock.unlock();
            report();
            lock.lock();
        }
    }
    for (auto& h : helpers) h.join();

    if (job.cancelled()) {
        result = {};
        result.cancelled = true;
        return result;
    }

    // File and line order: each range's samples close up behind the previous
    // range's (a range's unused room held lines that were no samples).
    bool overflow = false;
    for (const auto& r : job.ranges) overflow = overflow || !r.samples.empty();
    size_t count = 0;
    if (!overflow) {
        for (auto& r : job.ranges) {
            const size_t from = static_cast<size_t>(r.slots - samples.data());
            if (from != count) {
                std::move(r.slots, r.slots + r.used, samples.begin() + static_cast<std::ptrdiff_t>(count));
                std::copy(r.slotInstants, r.slotInstants + r.used, instants.begin() + static_cast<std::ptrdiff_t>(count));
            }
            count += r.used;
        }
        samples.resize(count);
        instants.resize(count);
    } else {
        // A file changed between the passes and held more lines than were
        // counted: gather them in order anew.
        std::vector<SystemMetrics> ordered;
        std::vector<std::int64_t> orderedInstants;
        for (auto& r : job.ranges) {
            for (size_t k = 0; k < r.used; ++k) {
                ordered.push_back(std::move(r.slots[k]));
                orderedInstants.push_back(r.slotInstants[k]);
            }
            for (size_t k = 0; k < r.samples.size(); ++k) {
                ordered.push_back(std::move(r.samples[k]));
                orderedInstants.push_back(r.instants[k]);
            }
        }
        samples = std::move(ordered);
        instants = std::move(orderedInstants);
        count = samples.size();
    }

    // Then a stable sort by instant, put into effect by moving each sample
    // along its cycle of the permutation; nothing moves when already in order.
    if (!std::is_sorted(instants.begin(), instants.end())) {
        std::vector<size_t> order(count);
        for (size_t i = 0; i < count; ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return instants[a] < instants[b]; });
        // Position i takes the sample now at order[i].
        for (size_t i = 0; i < count; ++i) {
            if (order[i] == i) continue;
            SystemMetrics held = std::move(samples[i]);
            size_t at = i;
            while (order[at] != i) {
                const size_t from = order[at];
                samples[at] = std::move(samples[from]);
                order[at] = at;
                at = from;
            }
            samples[at] = std::move(held);
            order[at] = at;
        }
    }
    if (options.progress) options.progress(1.0);
    return result;
}

namespace {

// The ranges handed over in order: to `sink`, or their samples to `take`.
SampleStream streamFiles(const std::vector<std::string>& paths, const DayReadOptions& options, SampleRangeSink* sink,
                         const std::function<void(SystemMetrics&&)>& take) {
    SampleStream result;
    DayJob job;
    job.cancel = options.cancel;
    job.sink = sink;
    const unsigned threads = options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
    // Small ranges, so the few decoded ahead hold little.
    const std::uint64_t total = job.prepare(paths, threads, options.rangeBytes ? options.rangeBytes : kMinRangeBytes,
                                            &result.unreadable);
    // Kept parts are compact: a sink can run further ahead, so one slow helper holds up the others less.
    job.ahead = (sink ? 6 : 2) * static_cast<size_t>(threads);
    const unsigned helperCount = static_cast<unsigned>(std::min<size_t>(threads, job.ranges.size()));
    job.spent.resize(helperCount);
    if (sink) sink->start(job.ranges.size());
    std::vector<std::thread> helpers;
    for (unsigned t = 0; t < helperCount; ++t) helpers.emplace_back([&job, t] { job.work(t); });

    auto stopHelpers = [&] {
        job.stopped = true;
        job.cv.notify_all();
        for (auto& h : helpers) h.join();
    };
    std::uint64_t handed = 0;
    try {
        for (size_t i = 0; i < job.ranges.size() && !job.cancelled(); ++i) {
            {
                std::unique_lock lock(job.mutex);
                while (!job.rangeDone[i] && !job.cancelled()) job.cv.wait_for(lock, std::chrono::milliseconds(50));
            }
            if (job.cancelled()) break;
            Range& r = job.ranges[i];
            if (sink) sink->take(i);
            for (auto& sample : r.samples) take(std::move(sample));
            std::vector<std::int64_t>().swap(r.instants);
            handed += r.end - r.begin;
            {
                std::lock_guard lock(job.mutex);
                job.spent[r.worker].push_back(std::move(r.samples));
                r.samples = {};
                ++job.handedOver;
            }
            job.cv.notify_all();
            if (options.progress && total > 0) options.progress(std::min(1.0, static_cast<double>(handed) / static_cast<double>(total)));
        }
    } catch (...) {
        stopHelpers();
        throw;
    }
    result.cancelled = job.cancelled();
    stopHelpers();
    if (!result.cancelled && options.progress) options.progress(1.0);
    return result;
}

}  // namespace

SampleStream DayFileReader::forEachSampleInFiles(const std::vector<std::string>& paths, const DayReadOptions& options,
                                                  const std::function<void(SystemMetrics&&)>& take) const {
    return streamFiles(paths, options, nullptr, take);
}

SampleStream DayFileReader::forEachSampleInFiles(const std::vector<std::string>& paths, const DayReadOptions& options,
                                                  SampleRangeSink& sink) const {
    return streamFiles(paths, options, &sink, {});
}

std::vector<SystemMetrics> DayFileReader::loadMetrics(const std::string& day) const {
    return loadMetrics(day, DayReadOptions{}).samples;
}

}  // namespace tavro::storage
