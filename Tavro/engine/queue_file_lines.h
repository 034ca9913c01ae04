// The lines of an upload queue file, read in chunks and decoded into events
// in blocks, on the shared worker pool or by the thread that needs them.
#pragma once

#include "Tavro/storage/hec_types.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavro::engine {

// A queue line longer than this is no event a collector takes (their own
// limits are of this order): it is passed over without being held, counted,
// and kept with the lines that are no record.
inline constexpr std::size_t kMaxQueueLineBytes = 1024 * 1024;
// Lines decoded together on a helper thread.
constexpr size_t kDecodeBlockBytes = 128 * 1024;

// One line of a queue file: its text (none for a line over the cap), where
// it starts and how long it is.
struct QueueLine {
    std::string_view text;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    bool oversized = false;  // over kMaxQueueLineBytes: passed over, never held
};

// The lines of a queue file read in chunks into a buffer the caller keeps, so
// neither a large file nor a long line is ever held whole: a line feed or a
// carriage return ends a line, empty pieces are dropped, the last line counts
// without a break. The buffer grows to the line cap and one chunk at most.
class LineStream {
public:
    LineStream(int fd, std::string& buffer) : fd_(fd), buf_(buffer) {}

    // The next line; false at the end of the file or on a read error (then failed()).
    bool next(QueueLine& line);
    bool failed() const { return failed_; }

private:
    // The first line break from `from` on, or size_.
    size_t breakIn(size_t from) const;
    // A line already past the cap with its end not yet read: read on to its
    // end, keeping none of it.
    bool passOverLongLine(QueueLine& line);
    bool fill();

    int fd_;
    std::uint64_t start_ = 0;  // file offset of buf_[0]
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
DecodedBlock decodeBlock(LineBlock block, DecodedBlock out);

// A block decoded on the shared worker pool, or by the thread that needs it
// when no pool thread has taken it yet: a run never waits on a pool busy with
// other work (its own upload task among them).
struct DecodeJob {
    std::mutex mutex;
    std::condition_variable cv;
    bool claimed = false, finished = false;
    LineBlock input;
    DecodedBlock output;
    std::exception_ptr error;

    // Decodes the block unless another thread has taken it.
    void run();
    // The decoded block, decoding it here when nobody has taken it yet.
    DecodedBlock get();
};

// Blocks decoded at once besides the reading thread: none on a single processor.
unsigned decodeHelpers();

}  // namespace tavro::engine
