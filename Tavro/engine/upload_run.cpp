#include "Tavro/engine/upload_run.h"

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
#include <future>
#include <fcntl.h>
#include <limits>
#include <thread>
#include <utility>
#include <vector>
#include <unistd.h>

#include <QThreadPool>

namespace tavro::engine {

using model::Logger;
using storage::HECError;
using Category = Logger::Category;

namespace {

// Lines decoded together on a helper thread.
constexpr size_t kDecodeBlockBytes = 128 * 1024;

// The lines of a queue file read in chunks into a buffer the caller keeps (so
// a large file is never held whole): a line feed or a carriage return ends a
// line, empty pieces are dropped, the last line counts without a break.
class LineStream {
public:
    LineStream(int fd, std::uint64_t from, std::string& buffer) : fd_(fd), start_(from), buf_(buffer) {}

    // The next line and the file offset it starts at; false at the end of the
    // file or on a read error (then failed()).
    bool next(std::string_view& line, std::uint64_t& offset) {
        for (;;) {
            const char* base = buf_.data();
            const size_t size = size_;
            if (at_ < size) {
                const void* lf = std::memchr(base + at_, '\n', size - at_);
                const size_t lfAt = lf ? static_cast<size_t>(static_cast<const char*>(lf) - base) : size;
                const void* cr = std::memchr(base + at_, '\r', lfAt - at_);
                const size_t brk = cr ? static_cast<size_t>(static_cast<const char*>(cr) - base) : lfAt;
                if (brk < size || eof_) {
                    line = std::string_view(base + at_, brk - at_);
                    offset = start_ + at_;
                    at_ = brk < size ? brk + 1 : size;
                    if (!line.empty()) return true;
                    continue;
                }
            } else if (eof_) {
                return false;
            }
            if (!fill()) return false;
        }
    }
    bool failed() const { return failed_; }

private:
    bool fill() {
        // The unread rest moves to the front; the buffer keeps its size, so
        // only its first growth costs a clearing.
        std::memmove(buf_.data(), buf_.data() + at_, size_ - at_);
        size_ -= at_;
        start_ += at_;
        at_ = 0;
        const size_t have = size_;
        constexpr size_t kChunk = 1 << 20;
        if (buf_.size() < have + kChunk) buf_.resize(have + kChunk);
        for (;;) {
            const ssize_t n = ::pread(fd_, buf_.data() + have, kChunk, static_cast<off_t>(start_ + have));
            if (n < 0 && errno == EINTR) continue;
            size_ = have + static_cast<size_t>(std::max<ssize_t>(n, 0));
            if (n < 0) failed_ = true;
            if (n <= 0) eof_ = true;
            return !failed_;
        }
    }

    int fd_;
    std::uint64_t start_;  // file offset of buf_[0]
    std::string& buf_;
    size_t size_ = 0;  // bytes of buf_ read from the file
    size_t at_ = 0;
    bool eof_ = false;
    bool failed_ = false;
};

// Whole lines of a queue file with the offsets they start at.
struct LineBlock {
    std::string text;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> lines;  // offset, length
    void add(std::string_view line, std::uint64_t offset) {
        if (text.capacity() < kDecodeBlockBytes + line.size()) text.reserve(kDecodeBlockBytes + line.size());
        lines.emplace_back(offset, static_cast<std::uint32_t>(line.size()));
        text.append(line);
    }
    void clear() {
        text.clear();
        lines.clear();
    }
};

// The events of a block's lines that decode (and write), with each one's line.
// It keeps the block it came from, so that both buffers serve again.
struct DecodedBlock {
    storage::HECEvents events;
    std::vector<std::uint64_t> offsets;
    std::vector<std::uint32_t> lineBytes;
    std::int64_t skipped = 0;  // lines that are no record
    LineBlock source;
    void clear() {
        events.clear();
        offsets.clear();
        lineBytes.clear();
        skipped = 0;
        source.clear();
    }
};

// Decodes `block` into `out` (an emptied block whose buffers are used again).
DecodedBlock decodeBlock(LineBlock block, DecodedBlock out) {
    out.events.reserve(block.text.size() + block.text.size() / 8, block.lines.size());
    std::string_view text(block.text);
    size_t pos = 0;
    for (const auto& [offset, length] : block.lines) {
        const std::string_view line = text.substr(pos, length);
        pos += length;
        const storage::QueuedRecord record = storage::decodeQueuedLine(line);
        if (std::holds_alternative<std::monostate>(record)) {
            ++out.skipped;
            continue;
        }
        try {
            storage::addUploadEvent(out.events, record);
        } catch (const json::EncodeError&) {
            ++out.skipped;  // a record read from JSON always writes; nothing to send if not
            continue;
        }
        out.offsets.push_back(offset);
        out.lineBytes.push_back(length);
    }
    out.source = std::move(block);
    return out;
}

// Helper threads for decoding: none on a single processor.
unsigned decodeHelpers() {
    const unsigned n = std::thread::hardware_concurrency();
    return n <= 1 ? 0 : std::min(n - 1, 4u);
}

struct FileCloser {
    int fd;
    ~FileCloser() {
        if (fd >= 0) ::close(fd);
    }
};

// A queue file the run is done with: deleted, or moved aside when it held
// lines that are no record, so nothing leaves the machine unseen.
void finishQueueFile(const std::string& file, const FileUploadResult& r, storage::MetricsStorage& store,
                     UploadRunResult& run) {
    run.skipped += r.skipped;
    if (r.skipped == 0) {
        store.deleteUploadQueueFile(file);
        ++run.deleted;
        return;
    }
    if (auto kept = store.setAsideUploadQueueFile(file, kUndecodablePrefix)) {
        ++run.setAside;
        Logger::warning(platform::fileNameOf(file) + " held " + std::to_string(r.skipped) +
                            " lines that are no record; kept as " + platform::fileNameOf(*kept),
                        Category::network);
    }
}

}  // namespace

bool isPermanentForBatch(const HECError& error) {
    const std::int64_t code = error.code();
    switch (error.kind()) {
    case HECError::Kind::httpError:
        // 401 and 403 say the token is wrong; that fails every batch alike.
        return code >= 400 && code < 500 && code != 408 && code != 429 && code != 401 && code != 403;
    case HECError::Kind::hecRejected:
        // 1-4: token disabled, missing or invalid; 7: unknown index;
        // 9: server busy. Those are not the batch's fault.
        return code > 0 && !(code >= 1 && code <= 4) && code != 7 && code != 9;
    default: return false;
    }
}

UploadRunResult uploadFiles(const std::vector<std::string>& files, UploadClient& client,
                            storage::MetricsStorage& store, const std::function<std::string()>& endpoint) {
    const auto started = std::chrono::steady_clock::now();
    UploadRunResult run;
    bool aborted = false;
    for (const auto& file : files) {
        FileUploadResult r = uploadSingleFile(file, client);
        run.sent += r.sent;
        run.failed += r.failed;
        if (r.failed >= 1) {
            Logger::warning("Upload failed for " + platform::fileNameOf(file) + " (" + std::to_string(r.failed) +
                                " records) — aborting batch, all files retained",
                            Category::network);
            aborted = true;
            run.failedFile = file;
            run.permanent = r.error && isPermanentForBatch(*r.error);
            run.failure = r.error ? r.error->description() : std::string();
            break;
        }
        if (r.remove) finishQueueFile(file, r, store, run);
    }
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
                              {"files_set_aside", std::to_string(run.setAside)}});
    return run;
}

FileUploadResult uploadSingleFile(const std::string& file, UploadClient& client) {
    FileUploadResult result;
    auto unreadable = [&] {
        Logger::warning("Failed to read file for upload: " + platform::fileNameOf(file), Category::network);
        return result;  // kept for the next run
    };
    // Never blocks on a FIFO or device left in the queue folder.
    const FileCloser fd{platform::openRegularFileForReading(file)};
    if (fd.fd < 0) return unreadable();

    // Each line that decodes goes straight into the request being built, up
    // to the byte bound (always at least one record a request). The buffers
    // stay with the thread for its next file.
    thread_local std::string readBuffer, restBuffer;
    LineStream lines(fd.fd, 0, readBuffer);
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
    std::uint64_t batchStart = 0;  // file offset of the batch's first line
    size_t batchBytes = 0;
    struct InFlight {
        PendingBatch pending;
        std::uint64_t start;
        std::int64_t count;
    };
    std::deque<InFlight> inFlight;
    bool failed = false;

    // What is left after a failed request: its records and every later line;
    // once something was accepted the file keeps only those, and the lines
    // that are no record (wherever they stood), so the next run that finishes
    // the file still counts them and sets it aside.
    auto keepFrom = [&](std::uint64_t start, const HECError& error) {
        std::string kept;
        std::int64_t remaining = 0;
        LineStream rest(fd.fd, result.sent > 0 ? 0 : start, restBuffer);
        std::uint64_t at = 0;
        for (std::string_view line; rest.next(line, at);) {
            const bool record = !std::holds_alternative<std::monostate>(storage::decodeQueuedLine(line));
            if (at >= start && record) ++remaining;
            if (result.sent > 0 && (at >= start || !record)) {
                kept.append(line);
                kept.push_back('\n');
            }
        }
        Logger::error("Failed to upload batch (" + std::to_string(remaining) + " records): " + error.description(),
                      Category::network);
        result.failed = remaining;
        result.error = error;
        if (result.sent > 0 && !rest.failed()) {
            auto err = platform::writeFileAtomic(file, kept, 0600);
            if (!err.empty()) Logger::warning("Failed to trim upload queue file: " + err, Category::network);
        }
    };
    // Waits for the oldest request; after a failure the rest are only waited for.
    auto settleOldest = [&] {
        InFlight f = std::move(inFlight.front());
        inFlight.pop_front();
        storage::BatchResult r = f.pending.wait();
        if (failed) return;
        if (r.error) {
            failed = true;
            keepFrom(f.start, *r.error);
            return;
        }
        result.sent += f.count;
    };
    auto send = [&] {
        const auto count = static_cast<std::int64_t>(batch->size());
        inFlight.push_back({client.startSharedBatch(std::move(batch)), batchStart, count});
        batch = freshBatch();
        batchBytes = 0;
        while (!inFlight.empty() &&
               (inFlight.size() >= kRequestsInFlight || failed || inFlight.front().pending.ready()))
            settleOldest();
    };
    auto finish = [&] {
        while (!inFlight.empty()) settleOldest();
        return result;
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
            if (batch->size() == 1) batchStart = block.offsets[i];
            batchBytes += block.lineBytes[i];
        }
    };
    const unsigned helpers = decodeHelpers();
    QThreadPool pool;  // waits for its helpers when it goes
    pool.setMaxThreadCount(static_cast<int>(std::max(helpers, 1u)));
    std::deque<std::future<DecodedBlock>> decoding;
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
            auto promise = std::make_shared<std::promise<DecodedBlock>>();
            decoding.push_back(promise->get_future());
            pool.start([promise, input = std::move(block), out = std::move(out)]() mutable {
                try {
                    promise->set_value(decodeBlock(std::move(input), std::move(out)));
                } catch (...) {
                    promise->set_exception(std::current_exception());
                }
            });
            while (!failed && decoding.size() > 2 * helpers) {
                take(decoding.front().get());
                decoding.pop_front();
            }
        }
        block = std::move(next);
        block.clear();
    };
    std::uint64_t at = 0;
    for (std::string_view line; !failed && lines.next(line, at);) {
        block.add(line, at);
        if (block.text.size() >= kDecodeBlockBytes) dispatch();
    }
    if (!failed) dispatch();
    for (; !decoding.empty(); decoding.pop_front()) {
        DecodedBlock decoded = decoding.front().get();
        if (!failed) take(std::move(decoded));
    }
    if (failed) return finish();
    if (lines.failed()) {
        // What was sent stays sent; the whole file comes again next run.
        finish();
        if (result.failed > 0) return result;
        Logger::warning("Failed to read file for upload: " + platform::fileNameOf(file), Category::network);
        return result;
    }
    if (!batch->empty()) send();
    finish();
    // Sent whole, or nothing in it can ever be sent: done with it.
    if (result.failed == 0 && !failed) result.remove = true;
    return result;
}

bool RejectedBatches::setAsideIfRejectedForGood(const UploadRunResult& run) {
    if (!run.failedFile) return false;
    const std::string& file = *run.failedFile;
    if (!run.permanent) {
        rejections_.erase(file);
        return false;
    }
    if (++rejections_[file] < kMaxPermanentRejections) return false;
    rejections_.erase(file);
    const std::string target = platform::folderOf(file) + "/rejected-" + platform::fileNameOf(file);
    if (::rename(file.c_str(), target.c_str()) != 0) {
        Logger::error("Failed to set aside rejected upload batch " + platform::fileNameOf(file), Category::network);
        return false;
    }
    Logger::error("Upload batch " + platform::fileNameOf(file) + " set aside as " + platform::fileNameOf(target) +
                      " after " + std::to_string(kMaxPermanentRejections) + " rejections: " + run.failure,
                  Category::network);
    return true;
}

}  // namespace tavro::engine
