// One queue file sent: its lines read in chunks and decoded in blocks
// (queue_file_lines.h), the events put into requests of bounded size, a few
// on their way at once, the collector's refusals judged by the refusal search
// (refusal_search.h), the refused events set aside and, after a failure, the
// file cut back to what is not done with.
#include "Tavro/engine/upload_run.h"

#include "Tavro/engine/queue_file_lines.h"
#include "Tavro/engine/refusal_search.h"
#include "Tavro/model/formatters.h"
#include "Tavro/model/logger.h"
#include "Tavro/storage/queued_line.h"
#include "Tavro/storage/upload_queue.h"
#include "platform/dispatch.h"
#include "platform/fs_util.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <memory>
#include <unistd.h>
#include <utility>
#include <vector>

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
    std::size_t size() const { return lines.size(); }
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

class FileUpload {
public:
    FileUpload(const std::string& file, UploadClient& client, UploadContext& context)
        : file_(file),
          client_(client),
          search_(context, partOf),
          rejectedFile_(platform::folderOf(file) + "/" + kRejectedPrefix + platform::fileNameOf(file)) {}

    FileUploadResult run();

private:
    using Search = RefusalSearch<Request>;

    // --- reading: blocks of lines decoded into events, in file order ---
    // False when the file could not be read to its end.
    bool readAndSend();
    void take(const DecodedBlock& block);
    std::shared_ptr<storage::HECEvents> freshBatch();

    // --- the requests on their way ---
    void sendBatch();
    void start(Search::Send send);
    void settleOldest();
    void drain();

    // --- what is done with ---
    void accepted(const Request& r, size_t count);
    bool setAside(const Request& r, size_t i, const HECError& why);
    void keepRest();

    const std::string& file_;
    UploadClient& client_;
    Search search_;
    const std::string rejectedFile_;
    int fd_ = -1;
    FileUploadResult result_;

    // The request being built. The client reads each sent batch in place
    // until it is done with it; a buffer it no longer holds serves again.
    std::vector<std::shared_ptr<storage::HECEvents>> batchBuffers_;
    std::shared_ptr<storage::HECEvents> batch_;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> batchLines_;
    size_t batchBytes_ = 0;
    struct InFlight {
        PendingBatch pending;
        Search::Send sent;
    };
    std::deque<InFlight> inFlight_;
    // What is done with: the lines of accepted events (first and last offset
    // of each accepted run of a request; these never interleave) and of the
    // events set aside.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> accepted_;
    std::vector<std::uint64_t> setAside_;
};

std::shared_ptr<storage::HECEvents> FileUpload::freshBatch() {
    for (auto& b : batchBuffers_) {
        if (b.use_count() == 1) {
            // The client's last reads of it happen before it let go.
            std::atomic_thread_fence(std::memory_order_acquire);
            b->clear();
            return b;
        }
    }
    batchBuffers_.push_back(std::make_shared<storage::HECEvents>());
    batchBuffers_.back()->reserve(kMaxRequestBytes + kMaxRequestBytes / 4, 256);
    return batchBuffers_.back();
}

void FileUpload::accepted(const Request& r, size_t count) {
    if (count == 0) return;
    result_.sent += static_cast<std::int64_t>(count);
    accepted_.emplace_back(r.lines.front().first, r.lines[count - 1].first);
}

// Keeps the line of event `i` in the file of refused events, and why beside
// it; false when it cannot.
bool FileUpload::setAside(const Request& r, size_t i, const HECError& why) {
    const auto [offset, length] = r.lines[i];
    std::string line(length, '\0');
    std::string error;
    if (::pread(fd_, line.data(), length, static_cast<off_t>(offset)) != static_cast<ssize_t>(length))
        error = "the line could not be read again";
    line.push_back('\n');
    if (error.empty()) {
        const int out = platform::openRegularFileForAppend(rejectedFile_, {0600, false, false}, &error);
        if (out < 0 && error.empty()) error = "it could not be opened";
        if (out >= 0) {
            error = platform::writeAll(out, line);
            ::close(out);
        }
    }
    const std::string where = "the event at byte " + std::to_string(offset) + " of " + platform::fileNameOf(file_) +
                              " (timestamp " + std::string((*r.events)[i].timestamp) + ")";
    if (!error.empty()) {
        Logger::error("The collector refused " + where + ": " + why.description() + "; it could not be set aside (" +
                          error + "), so the file is kept",
                      Category::network);
        return false;
    }
    Logger::error("The collector refused " + where + " while it took others: " + why.description() +
                      "; set aside in " + platform::fileNameOf(rejectedFile_),
                  Category::network);
    storage::appendSetAsideReason(rejectedFile_, model::Formatters::iso8601().string(std::chrono::system_clock::now()) +
                                                     " " + where + ": " + why.description());
    setAside_.push_back(offset);
    ++result_.rejected;
    return true;
}

void FileUpload::start(Search::Send send) {
    PendingBatch pending = client_.startSharedBatch(send.part.events);
    inFlight_.push_back({std::move(pending), std::move(send)});
}

// The outcome of the oldest request, as the search judges it.
void FileUpload::settleOldest() {
    InFlight f = std::move(inFlight_.front());
    inFlight_.pop_front();
    const storage::BatchResult r = f.pending.wait();
    Search::Step step = search_.answered(f.sent, r.error);
    accepted(f.sent.part, step.accepted);
    if (step.setAside && !setAside(f.sent.part, *step.setAside, *r.error)) search_.stop(*r.error);
    for (auto& s : step.send) start(std::move(s));
}

void FileUpload::drain() {
    while (!inFlight_.empty()) settleOldest();
}

void FileUpload::sendBatch() {
    start({{batch_, std::move(batchLines_)}, Search::Role::request});
    batch_ = freshBatch();
    batchLines_ = {};
    batchBytes_ = 0;
    while (!inFlight_.empty() &&
           (inFlight_.size() >= kRequestsInFlight || search_.stopped() || inFlight_.front().pending.ready()))
        settleOldest();
}

// Each decoded event goes straight into the request being built, up to the
// byte bound (always at least one record a request).
void FileUpload::take(const DecodedBlock& block) {
    result_.skipped += block.skipped;
    for (size_t i = 0; i < block.events.size() && !search_.stopped(); ++i) {
        if (!batch_->empty() && batchBytes_ + block.lineBytes[i] > kMaxRequestBytes) sendBatch();
        if (search_.stopped()) break;
        const auto e = block.events[i];
        batch_->add(e.timestamp, e.host, e.json);
        batchLines_.emplace_back(block.offsets[i], block.lineBytes[i]);
        batchBytes_ += block.lineBytes[i];
    }
}

// Blocks of lines are decoded into events on helper threads, a few ahead;
// their events join the requests here in file order.
bool FileUpload::readAndSend() {
    // The buffers stay with the thread for its next file.
    thread_local std::string readBuffer;
    LineStream lines(fd_, readBuffer);
    // Buffers of blocks done with; a new buffer of this size would cost its
    // page faults again on every block.
    std::vector<DecodedBlock> spare;
    auto takeAndRecycle = [&](DecodedBlock decoded) {
        take(decoded);
        decoded.clear();
        spare.push_back(std::move(decoded));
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
            takeAndRecycle(decodeBlock(std::move(block), std::move(out)));
        } else {
            auto job = std::make_shared<DecodeJob>();
            job->input = std::move(block);
            job->output = std::move(out);
            decoding.push_back(job);
            platform::WorkerPool::shared().async([job] { job->run(); });
            while (!search_.stopped() && decoding.size() > 2 * helpers) {
                takeAndRecycle(decoding.front()->get());
                decoding.pop_front();
            }
        }
        block = std::move(next);
        block.clear();
    };
    for (QueueLine line; !search_.stopped() && lines.next(line);) {
        if (line.oversized) {
            ++result_.skipped;
            ++result_.oversized;
            continue;
        }
        block.add(line.text, line.offset);
        if (block.text.size() >= kDecodeBlockBytes) dispatch();
    }
    if (!search_.stopped()) dispatch();
    for (; !decoding.empty(); decoding.pop_front()) {
        DecodedBlock decoded = decoding.front()->get();
        if (!search_.stopped()) takeAndRecycle(std::move(decoded));
    }
    if (!search_.stopped() && !lines.failed() && !batch_->empty()) sendBatch();
    return !lines.failed();
}

// After a failure: counts the records not done with and, once anything of the
// file was, rewrites it to hold only those and the lines that are no record
// (so the run that finishes the file still counts them).
void FileUpload::keepRest() {
    std::sort(accepted_.begin(), accepted_.end());
    std::sort(setAside_.begin(), setAside_.end());
    auto doneWith = [&](std::uint64_t at) {
        if (std::binary_search(setAside_.begin(), setAside_.end(), at)) return true;
        auto it = std::upper_bound(accepted_.begin(), accepted_.end(),
                                   std::pair<std::uint64_t, std::uint64_t>(at, UINT64_MAX));
        return it != accepted_.begin() && std::prev(it)->second >= at;
    };
    std::int64_t remaining = 0;
    // One pass over the file; with `out` the lines kept are written there.
    auto pass = [&](int out) {
        remaining = 0;
        thread_local std::string restBuffer;
        LineStream rest(fd_, restBuffer);
        for (QueueLine line; rest.next(line);) {
            const bool record = !line.oversized && isRecord(line.text);
            if (record && doneWith(line.offset)) continue;
            if (record) ++remaining;
            if (out < 0) continue;
            std::string error = line.oversized ? copyRange(fd_, out, line.offset, line.length)
                                               : platform::writeAll(out, line.text);
            if (error.empty()) error = platform::writeAll(out, "\n");
            if (!error.empty()) return error;
        }
        return rest.failed() ? std::string("the file could not be read again") : std::string();
    };
    if (accepted_.empty() && setAside_.empty()) {
        pass(-1);
    } else if (auto error = platform::writeFileAtomic(file_, pass, 0600); !error.empty()) {
        Logger::warning("Failed to trim upload queue file: " + error, Category::network);
    }
    result_.failed = remaining;
    if (result_.error)
        Logger::error("Failed to upload batch (" + std::to_string(remaining) + " records): " + result_.error->description(),
                      Category::network);
}

FileUploadResult FileUpload::run() {
    // Never blocks on a FIFO or device left in the queue folder.
    const FileCloser fd{platform::openRegularFileForReading(file_)};
    if (fd.fd < 0) {
        Logger::warning("Failed to read file for upload: " + platform::fileNameOf(file_), Category::network);
        return result_;  // kept for the next run
    }
    fd_ = fd.fd;
    batch_ = freshBatch();
    const bool readToTheEnd = readAndSend();
    drain();
    // Events refused at a head, judged once the collector took others since.
    for (auto& s : search_.judgeHeld()) {
        start(std::move(s));
        while (inFlight_.size() >= kRequestsInFlight) settleOldest();
    }
    drain();
    search_.end();
    if (search_.stopped()) {
        result_.error = search_.error();
        result_.undecided = search_.undecided();
        result_.collectorRefusing = search_.collectorRefusing();
        keepRest();
        return result_;
    }
    if (!readToTheEnd) {
        // What was sent stays sent; the rest comes again next run.
        Logger::warning("Failed to read file for upload: " + platform::fileNameOf(file_), Category::network);
        return result_;
    }
    // Every record accepted or set aside, or nothing in it can ever be sent: done with it.
    result_.remove = true;
    return result_;
}

}  // namespace

FileUploadResult uploadSingleFile(const std::string& file, UploadClient& client) {
    UploadContext context;
    return uploadSingleFile(file, client, context);
}

FileUploadResult uploadSingleFile(const std::string& file, UploadClient& client, UploadContext& context) {
    return FileUpload(file, client, context).run();
}

}  // namespace tavro::engine
