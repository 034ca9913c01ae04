/*
 * Cuts a queue file into lines and turns blocks of them into upload events. LineStream serves
 * lines as views into the caller's buffer and refills it when no whole line is left, so a view
 * must be copied before the next call, as LineBlock::add does. decodeBlock parses a block, and
 * DecodeJob lets either a pool thread or the thread that needs the result do so, at most once.
 */
#include "Tavro/engine/queue_file_lines.h"

#include "Tavro/storage/queued_line.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <unistd.h>

namespace tavro::engine {

bool LineStream::next(QueueLine& line) {
    for (;;) {
        if (at_ < size_) {
            const size_t brk = breakIn(at_);
            if (brk < size_ || eof_) {
                const size_t length = brk - at_;
                line = {std::string_view(buf_.data() + at_, length), start_ + at_, length,
                        length > kMaxQueueLineBytes};
                if (line.oversized) line.text = {};
                // A "\r\n" ends a line at the "\r" and leaves an empty piece before the "\n",
                // which the length test drops.
                at_ = brk < size_ ? brk + 1 : size_;
                if (length > 0) return true;
                continue;
            }
            if (size_ - at_ > kMaxQueueLineBytes) return passOverLongLine(line);
        } else if (eof_) {
            return false;
        }
        if (!fill()) return false;
    }
}

size_t LineStream::breakIn(size_t from) const {
    const char* base = buf_.data();
    const void* lf = std::memchr(base + from, '\n', size_ - from);
    const size_t lfAt = lf ? static_cast<size_t>(static_cast<const char*>(lf) - base) : size_;
    // Searched only up to the line feed, so the earlier break wins: "ab\rcd\n" gives 2, not 5.
    const void* cr = std::memchr(base + from, '\r', lfAt - from);
    return cr ? static_cast<size_t>(static_cast<const char*>(cr) - base) : lfAt;
}

bool LineStream::passOverLongLine(QueueLine& line) {
    line = {{}, start_ + at_, size_ - at_, true};
    at_ = size_;
    while (!eof_) {
        if (!fill()) return false;
        const size_t brk = breakIn(0);
        line.length += brk;
        at_ = brk < size_ ? brk + 1 : size_;
        if (brk < size_) break;
    }
    return true;
}

bool LineStream::fill() {
    // The unread rest moves to the front; the buffer keeps its size, so
    // only its first growth costs a clearing.
    std::memmove(buf_.data(), buf_.data() + at_, size_ - at_);
    size_ -= at_;
    // The sum of start_ and at_ is the same before and after the move, so line offsets stay right.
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
        // A read error ends the stream as well, but returns false. At a plain end the result is
        // true, so next() can still hand out a last line without a break.
        if (n <= 0) eof_ = true;
        return !failed_;
    }
}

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
        // Reached just for added events, so offsets, lineBytes and events share their indexes:
        // three lines with the second unreadable give two entries and one skipped.
        out.offsets.push_back(offset);
        out.lineBytes.push_back(length);
    }
    out.source = std::move(block);
    return out;
}

void DecodeJob::run() {
    {
        std::lock_guard lock(mutex);
        // The claim is made under the lock but the decoding runs outside it, so a second caller
        // returns at once.
        if (claimed) return;
        claimed = true;
    }
    try {
        output = decodeBlock(std::move(input), std::move(output));
    } catch (...) {
        error = std::current_exception();
    }
    {
        std::lock_guard lock(mutex);
        finished = true;
    }
    cv.notify_all();
}

DecodedBlock DecodeJob::get() {
    run();
    std::unique_lock lock(mutex);
    cv.wait(lock, [this] { return finished; });
    if (error) std::rethrow_exception(error);
    return std::move(output);
}

unsigned decodeHelpers() {
    // The count is 0 when unknown and then gives no helpers, as 1 does; 4 gives 3, and 16 is
    // capped at 4.
    const unsigned n = std::thread::hardware_concurrency();
    return n <= 1 ? 0 : std::min(n - 1, 4u);
}

}  // namespace tavro::engine
