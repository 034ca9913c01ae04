#include "Tavro/engine/upload_run.h"

#include "Tavro/engine/queue_file_lines.h"

#include "Tavro/model/formatters.h"
#include "Tavro/model/logger.h"
#include "Tavro/storage/metrics_storage.h"
#include "Tavro/storage/queued_line.h"
#include "platform/fs_util.h"
#include "platform/qt/log_redaction.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <utility>
#include <vector>
#include <unistd.h>

#include "platform/dispatch.h"

namespace tavro::engine {

using model::Logger;
using storage::HECError;
using Category = Logger::Category;

namespace {

struct FileCloser {
    int fd;
    ~FileCloser() {
        if (fd >= 0) ::close(fd);
    }
};

// A queue file the run is done with: deleted, or moved aside when it held
// lines that are no record, so nothing leaves the machine unseen. Only a real
// deletion counts; a file that stays is emptied or remembered as sent, never
// sent again.
void finishQueueFile(const std::string& file, const FileUploadResult& r, storage::MetricsStorage& store,
                     UploadRunResult& run) {
    auto& queue = store.uploadQueue();
    run.skipped += r.skipped;
    run.oversized += r.oversized;
    if (r.skipped == 0) {
        if (queue.remove(file) == storage::QueueFileRemoval::deleted) ++run.deleted;
        return;
    }
    const std::string tooLong = r.oversized > 0 ? " (" + std::to_string(r.oversized) + " of them over " +
                                                      std::to_string(kMaxQueueLineBytes / (1024 * 1024)) + " MiB)"
                                                : std::string();
    const std::string what = std::to_string(r.skipped) + " lines that are no record" + tooLong;
    if (auto kept = queue.setAside(file, kUndecodablePrefix, platform::fileNameOf(file) + " held " + what +
                                                                 "; its records were sent")) {
        ++run.setAside;
        Logger::warning(platform::fileNameOf(file) + " held " + what + "; kept as " + platform::fileNameOf(*kept),
                        Category::network);
        return;
    }
    // Its records were sent: it stays where it is for inspection, never offered again.
    queue.rememberAsSent(file);
}

bool isRecord(std::string_view line) {
    return !std::holds_alternative<std::monostate>(storage::decodeQueuedLine(line));
}

// Copies `length` bytes of `in` from `offset` to `out`, a piece at a time.
std::string copyRange(int in, int out, std::uint64_t offset, std::uint64_t length) {
    thread_local std::string piece;
    piece.resize(256 * 1024);
    while (length > 0) {
        const size_t want = static_cast<size_t>(std::min<std::uint64_t>(length, piece.size()));
        const ssize_t n = ::pread(in, piece.data(), want, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? platform::errnoText("read", errno) : std::string("the file got shorter");
        if (auto error = platform::writeAll(out, std::string_view(piece.data(), static_cast<size_t>(n))); !error.empty())
            return error;
        offset += static_cast<std::uint64_t>(n);
        length -= static_cast<std::uint64_t>(n);
    }
    return {};
}

// The events of one request, each with the line it came from (offset, length).
struct Request {
    std::shared_ptr<const storage::HECEvents> events;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> lines;
};

// Events [from, to) of a request, as a request of their own.
Request partOf(const Request& r, size_t from, size_t to) {
    auto events = std::make_shared<storage::HECEvents>();
    for (size_t i = from; i < to; ++i) {
        const auto e = (*r.events)[i];
        events->add(e.timestamp, e.host, e.json);
    }
    return {std::move(events), {r.lines.begin() + static_cast<std::ptrdiff_t>(from),
                                r.lines.begin() + static_cast<std::ptrdiff_t>(to)}};
}

// The collector's codes for one event of a request: "Invalid data format",
// "Event field is required", "Event field cannot be blank", "Error in
// handling indexed fields".
bool isEventCode(std::int64_t code) { return code == 6 || code == 12 || code == 13 || code == 15; }

}  // namespace

std::optional<std::int64_t> refusedEvent(const HECError& error, std::size_t count) {
    const bool http = error.kind() == HECError::Kind::httpError;
    if (http && error.code() == 413) return -1;  // too large: the request's largest event, when alone
    if (!(http && error.code() == 400) && error.kind() != HECError::Kind::hecRejected) return std::nullopt;
    const auto code = error.collectorCode();
    if (!code || !isEventCode(*code)) return std::nullopt;
    const auto n = error.invalidEventNumber();
    if (n && *n >= 0 && static_cast<std::uint64_t>(*n) < count) return *n;
    return -1;
}

namespace {

// The lines the queue holds in memory (its folder could not take them), sent
// in requests of their own. A refusal keeps them for a later run; nothing is
// set aside from memory (once the folder takes lines again they go through it).
void uploadMemoryLines(storage::UploadQueue& queue, UploadClient& client, UploadRunResult& run) {
    const std::vector<std::string> lines = queue.takeMemoryLines();
    if (lines.empty()) return;
    size_t done = 0;  // leading lines sent, or no record
    while (done < lines.size()) {
        storage::HECEvents events;
        size_t bytes = 0, end = done, skipped = 0;
        for (; end < lines.size() && (events.empty() || bytes + lines[end].size() <= kMaxRequestBytes); ++end) {
            const auto record = storage::decodeQueuedLine(lines[end]);
            try {
                if (!std::holds_alternative<std::monostate>(record)) {
                    storage::addUploadEvent(events, record);
                    bytes += lines[end].size();
                    continue;
                }
            } catch (const json::EncodeError&) {
            }
            ++skipped;
        }
        if (!events.empty()) {
            const storage::BatchResult r = client.sendBatch(events);
            if (r.error) {
                run.failed += static_cast<std::int64_t>(events.size());
                if (run.failure.empty()) run.failure = r.error->description();
                break;
            }
            run.sent += static_cast<std::int64_t>(events.size());
        }
        run.skipped += static_cast<std::int64_t>(skipped);
        done = end;
    }
    queue.memoryLinesSent(done);
    if (done > 0)
        Logger::info("Sent " + std::to_string(done) + " lines held in memory while the upload folder could not take them",
                     Category::network);
}

}  // namespace

UploadRunResult uploadFiles(const std::vector<std::string>& files, UploadClient& client,
                            storage::MetricsStorage& store, const std::function<std::string()>& endpoint) {
    const auto started = std::chrono::steady_clock::now();
    UploadRunResult run;
    UploadContext context;
    bool aborted = false;
    // Files that ended with events refused at their head and nothing to tell
    // whether the collector takes any: tried again once the run saw it take some.
    std::vector<std::pair<std::string, std::int64_t>> undecided;  // with the records they still hold
    auto settle = [&](const std::string& file, const FileUploadResult& r) {
        run.sent += r.sent;
        run.rejected += r.rejected;
        if (r.failed >= 1) {
            run.failed += r.failed;
            Logger::warning("Upload failed for " + platform::fileNameOf(file) + " (" + std::to_string(r.failed) +
                                " records) — aborting batch, all files retained",
                            Category::network);
            aborted = true;
            run.failedFile = file;
            run.failure = r.error ? r.error->description() : std::string();
            return;
        }
        if (r.remove) finishQueueFile(file, r, store, run);
    };
    for (const auto& file : files) {
        FileUploadResult r = uploadSingleFile(file, client, context);
        if (r.undecided) {
            run.sent += r.sent;
            undecided.emplace_back(file, r.failed);
            continue;
        }
        settle(file, r);
        if (aborted) break;
    }
    if (!aborted && !undecided.empty() && context.accepted > 0) {
        // The collector took events of other files: what it refuses alone now is the event's own fault.
        context.collectorTakesEvents = true;
        for (auto it = undecided.begin(); it != undecided.end() && !aborted; it = undecided.erase(it))
            settle(it->first, uploadSingleFile(it->first, client, context));
    }
    if (!undecided.empty()) {
        // Nothing the collector took tells its refusals from the events' own: they stay queued.
        for (const auto& [file, records] : undecided) run.failed += records;
        if (!aborted) {
            aborted = true;
            run.failedFile = undecided.front().first;
            run.failure = "The collector refused the first event of every request";
        }
    }
    if (!aborted) uploadMemoryLines(store.uploadQueue(), client, run);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    char duration[32];
    std::snprintf(duration, sizeof duration, "%.1f", elapsed);
    store.logAudit("upload", {{"records_uploaded", std::to_string(run.sent)},
                              {"records_failed", std::to_string(run.failed)},
                              {"files_deleted", std::to_string(run.deleted)},
                              {"files_attempted", std::to_string(files.size())},
                              {"aborted", std::string(aborted ? "true" : "false")},
                              {"duration_seconds", std::string(duration)},
                              {"endpoint", platform::endpointForLog(endpoint ? endpoint() : std::string())},
                              {"records_skipped", std::to_string(run.skipped)},
                              {"files_set_aside", std::to_string(run.setAside)},
                              {"records_oversized", std::to_string(run.oversized)},
                              {"records_rejected", std::to_string(run.rejected)}});
    return run;
}

FileUploadResult uploadSingleFile(const std::string& file, UploadClient& client) {
    UploadContext context;
    return uploadSingleFile(file, client, context);
}

FileUploadResult uploadSingleFile(const std::string& file, UploadClient& client, UploadContext& context) {
    FileUploadResult result;
    // Never blocks on a FIFO or device left in the queue folder.
    const FileCloser fd{platform::openRegularFileForReading(file)};
    if (fd.fd < 0) {
        Logger::warning("Failed to read file for upload: " + platform::fileNameOf(file), Category::network);
        return result;  // kept for the next run
    }

    // Each line that decodes goes straight into the request being built, up
    // to the byte bound (always at least one record a request). The buffers
    // stay with the thread for its next file.
    thread_local std::string readBuffer, restBuffer;
    LineStream lines(fd.fd, readBuffer);
    // The request being built. The client reads each sent batch in place
    // until it is done with it; a buffer it no longer holds serves again.
    std::vector<std::shared_ptr<storage::HECEvents>> batchBuffers;
    auto freshBatch = [&] {
        for (auto& b : batchBuffers) {
            if (b.use_count() == 1) {
                // The client's last reads of it happen before it let go.
                std::atomic_thread_fence(std::memory_order_acquire);
                b->clear();
                return b;
            }
        }
        batchBuffers.push_back(std::make_shared<storage::HECEvents>());
        batchBuffers.back()->reserve(kMaxRequestBytes + kMaxRequestBytes / 4, 256);
        return batchBuffers.back();
    };
    std::shared_ptr<storage::HECEvents> batch = freshBatch();
    std::vector<std::pair<std::uint64_t, std::uint32_t>> batchLines;
    size_t batchBytes = 0;
    struct InFlight {
        PendingBatch pending;
        Request request;
        bool half = false;   // a part of a refused request
        bool retry = false;  // an event refused at a head, tried alone again
    };
    std::deque<InFlight> inFlight;
    // Parts of requests refused for an event the collector did not name,
    // tried one at a time, the next on top: the search goes down one half
    // first, so each event is found within two requests a halving.
    std::vector<Request> halves;
    bool halving = false;  // one of them is on its way
    std::optional<HECError> lastRefusal;
    // Events refused at the head of a request (named as its first, or alone):
    // the event's fault or the collector's, to be told by whether the
    // collector takes other events. Each is tried alone once more at the end
    // after the collector took some since; refused again, it is set aside.
    struct Suspect {
        Request request;
        HECError error;
        std::int64_t acceptedBefore;  // context.accepted when it was refused
    };
    std::vector<Suspect> suspects;
    int headRefusals = 0;  // suspects in a row with nothing accepted between

    // What is done with: the lines of accepted events (first and last offset
    // of each accepted run of a request; these never interleave) and of the
    // events set aside.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> accepted;
    std::vector<std::uint64_t> setAside;
    int splitRequests = 0;
    bool failed = false;  // a request failed for a reason no event of it explains: the run stops here

    const std::string rejectedFile = platform::folderOf(file) + "/" + kRejectedPrefix + platform::fileNameOf(file);
    auto accept = [&](const Request& r, size_t count) {
        if (count == 0) return;
        result.sent += static_cast<std::int64_t>(count);
        context.accepted += static_cast<std::int64_t>(count);
        headRefusals = 0;
        accepted.emplace_back(r.lines.front().first, r.lines[count - 1].first);
    };
    // Keeps the line of event `i` in the file of refused events, and why
    // beside it; false when it cannot.
    auto setAsideEvent = [&](const Request& r, size_t i, const HECError& why) {
        const auto [offset, length] = r.lines[i];
        std::string line(length, '\0');
        std::string error;
        if (::pread(fd.fd, line.data(), length, static_cast<off_t>(offset)) != static_cast<ssize_t>(length))
            error = "the line could not be read again";
        line.push_back('\n');
        if (error.empty()) {
            const int out = platform::openRegularFileForAppend(rejectedFile, {0600, false, false}, &error);
            if (out < 0 && error.empty()) error = "it could not be opened";
            if (out >= 0) {
                error = platform::writeAll(out, line);
                ::close(out);
            }
        }
        const std::string where = "the event at byte " + std::to_string(offset) + " of " + platform::fileNameOf(file) +
                                  " (timestamp " + std::string((*r.events)[i].timestamp) + ")";
        if (!error.empty()) {
            Logger::error("The collector refused " + where + ": " + why.description() + "; it could not be set aside (" +
                              error + "), so the file is kept",
                          Category::network);
            return false;
        }
        Logger::error("The collector refused " + where + " while it took others: " + why.description() +
                          "; set aside in " + platform::fileNameOf(rejectedFile),
                      Category::network);
        storage::appendSetAsideReason(rejectedFile, model::Formatters::iso8601().string(std::chrono::system_clock::now()) +
                                                        " " + where + ": " + why.description());
        setAside.push_back(offset);
        ++result.rejected;
        return true;
    };
    auto start = [&](Request r, bool half = false, bool retry = false) {
        PendingBatch pending = client.startSharedBatch(r.events);
        inFlight.push_back({std::move(pending), std::move(r), half, retry});
    };
    auto nextHalf = [&] {
        if (halving || halves.empty() || failed) return;
        if (splitRequests >= kMaxSplitRequests) {
            // The rest of the search waits for the next run.
            failed = true;
            result.error = lastRefusal;
            return;
        }
        ++splitRequests;
        halving = true;
        Request r = std::move(halves.back());
        halves.pop_back();
        start(std::move(r), true);
    };
    // An event refused at a request's head: held, unless this is the last
    // sign that the collector refuses whatever comes first.
    auto suspect = [&](Request r, const HECError& why) {
        suspects.push_back({std::move(r), why, context.accepted});
        if (++headRefusals >= kCollectorRefusals && !context.collectorTakesEvents) {
            failed = true;
            result.error = why;
            result.collectorRefusing = true;
        }
    };
    // The outcome of the oldest request. One the collector refused for a
    // single event costs only that event; any other failure stops the file.
    auto settleOldest = [&] {
        InFlight f = std::move(inFlight.front());
        inFlight.pop_front();
        const storage::BatchResult r = f.pending.wait();
        if (f.half) halving = false;
        const size_t n = f.request.lines.size();
        if (!r.error) {
            accept(f.request, n);
            return nextHalf();
        }
        if (failed) return;
        const auto bad = refusedEvent(*r.error, n);
        if (bad && (f.retry || (n == 1 && context.collectorTakesEvents))) {
            // Refused alone after the collector took other events.
            if (!setAsideEvent(f.request, 0, *r.error)) {
                failed = true;
                result.error = r.error;
            }
            return;
        }
        if (bad && *bad > 0) {
            // The collector took the events before the one it names.
            const auto i = static_cast<size_t>(*bad);
            accept(f.request, i);
            if (!setAsideEvent(f.request, i, *r.error)) {
                failed = true;
                result.error = r.error;
                return;
            }
            if (i + 1 < n) start(partOf(f.request, i + 1, n));
        } else if (bad && (*bad == 0 || n == 1)) {
            suspect(partOf(f.request, 0, 1), *r.error);
            if (!failed && n > 1) start(partOf(f.request, 1, n));
        } else if (bad) {
            halves.push_back(partOf(f.request, n / 2, n));
            halves.push_back(partOf(f.request, 0, n / 2));
            lastRefusal = r.error;
        } else {
            failed = true;
            result.error = r.error;
            return;
        }
        nextHalf();
    };
    auto send = [&] {
        start({batch, std::move(batchLines)});
        batch = freshBatch();
        batchLines = {};
        batchBytes = 0;
        while (!inFlight.empty() &&
               (inFlight.size() >= kRequestsInFlight || failed || inFlight.front().pending.ready()))
            settleOldest();
    };
    auto finish = [&] {
        while (!inFlight.empty()) settleOldest();
        if (failed) return;
        // Events refused at a head, judged once the collector took others since.
        std::vector<Suspect> waiting;
        std::vector<Suspect> held = std::move(suspects);
        for (auto& held1 : held) {
            if (context.accepted > held1.acceptedBefore || context.collectorTakesEvents)
                start(std::move(held1.request), false, true);
            else
                waiting.push_back(std::move(held1));
            while (!inFlight.empty() && inFlight.size() >= kRequestsInFlight) settleOldest();
        }
        while (!inFlight.empty()) settleOldest();
        suspects = std::move(waiting);
    };

    // After a failure: counts the records not done with and, once anything
    // of the file was, rewrites it to hold only those and the lines that are
    // no record (so the run that finishes the file still counts them).
    auto keepRest = [&] {
        std::sort(accepted.begin(), accepted.end());
        std::sort(setAside.begin(), setAside.end());
        auto doneWith = [&](std::uint64_t at) {
            if (std::binary_search(setAside.begin(), setAside.end(), at)) return true;
            auto it = std::upper_bound(accepted.begin(), accepted.end(),
                                       std::pair<std::uint64_t, std::uint64_t>(at, UINT64_MAX));
            return it != accepted.begin() && std::prev(it)->second >= at;
        };
        std::int64_t remaining = 0;
        // One pass over the file; with `out` the lines kept are written there.
        auto pass = [&](int out) {
            remaining = 0;
            LineStream rest(fd.fd, restBuffer);
            for (QueueLine line; rest.next(line);) {
                const bool record = !line.oversized && isRecord(line.text);
                if (record && doneWith(line.offset)) continue;
                if (record) ++remaining;
                if (out < 0) continue;
                std::string error = line.oversized ? copyRange(fd.fd, out, line.offset, line.length)
                                                   : platform::writeAll(out, line.text);
                if (error.empty()) error = platform::writeAll(out, "\n");
                if (!error.empty()) return error;
            }
            return rest.failed() ? std::string("the file could not be read again") : std::string();
        };
        if (accepted.empty() && setAside.empty()) {
            pass(-1);
        } else if (auto error = platform::writeFileAtomic(file, pass, 0600); !error.empty()) {
            Logger::warning("Failed to trim upload queue file: " + error, Category::network);
        }
        result.failed = remaining;
        if (result.error)
            Logger::error("Failed to upload batch (" + std::to_string(remaining) +
                              " records): " + result.error->description(),
                          Category::network);
    };

    // Blocks of lines are decoded into events on helper threads, a few ahead;
    // their events join the requests here in file order, by the same rule.
    // Buffers of blocks done with; a new buffer of this size would cost its
    // page faults again on every block.
    std::vector<DecodedBlock> spare;
    auto take = [&](DecodedBlock block) {
        result.skipped += block.skipped;
        struct Recycle {
            std::vector<DecodedBlock>& spare;
            DecodedBlock& block;
            ~Recycle() {
                block.clear();
                spare.push_back(std::move(block));
            }
        } recycle{spare, block};
        for (size_t i = 0; i < block.events.size() && !failed; ++i) {
            if (!batch->empty() && batchBytes + block.lineBytes[i] > kMaxRequestBytes) send();
            if (failed) break;
            const auto e = block.events[i];
            batch->add(e.timestamp, e.host, e.json);
            batchLines.emplace_back(block.offsets[i], block.lineBytes[i]);
            batchBytes += block.lineBytes[i];
        }
    };
    const unsigned helpers = decodeHelpers();
    std::deque<std::shared_ptr<DecodeJob>> decoding;
    LineBlock block;
    auto dispatch = [&] {
        if (block.lines.empty()) return;
        DecodedBlock out;
        if (!spare.empty()) {
            out = std::move(spare.back());
            spare.pop_back();
        }
        LineBlock next = std::move(out.source);  // the next block's buffers
        if (helpers == 0) {
            take(decodeBlock(std::move(block), std::move(out)));
        } else {
            auto job = std::make_shared<DecodeJob>();
            job->input = std::move(block);
            job->output = std::move(out);
            decoding.push_back(job);
            platform::WorkerPool::shared().async([job] { job->run(); });
            while (!failed && decoding.size() > 2 * helpers) {
                take(decoding.front()->get());
                decoding.pop_front();
            }
        }
        block = std::move(next);
        block.clear();
    };
    for (QueueLine line; !failed && lines.next(line);) {
        if (line.oversized) {
            ++result.skipped;
            ++result.oversized;
            continue;
        }
        block.add(line.text, line.offset);
        if (block.text.size() >= kDecodeBlockBytes) dispatch();
    }
    if (!failed) dispatch();
    for (; !decoding.empty(); decoding.pop_front()) {
        DecodedBlock decoded = decoding.front()->get();
        if (!failed) take(std::move(decoded));
    }
    if (!failed && !lines.failed() && !batch->empty()) send();
    finish();
    if (!failed && !suspects.empty()) {
        // Nothing the collector took since tells whose fault they are.
        failed = true;
        result.undecided = true;
        result.error = suspects.front().error;
    }
    if (failed) {
        keepRest();
        return result;
    }
    if (lines.failed()) {
        // What was sent stays sent; the rest comes again next run.
        Logger::warning("Failed to read file for upload: " + platform::fileNameOf(file), Category::network);
        return result;
    }
    // Every record accepted or set aside, or nothing in it can ever be sent: done with it.
    result.remove = true;
    return result;
}

}  // namespace tavro::engine
