#include "record_list.h"

#include "platform/memory_pages.h"

#include <atomic>

namespace tavro::core {

namespace {

// Every piece starts with this header, so a piece is given back to where it
// came from: its block, or the heap (block null).
struct alignas(16) PieceHeader {
    record_memory::Block* block;
};
static_assert(sizeof(PieceHeader) == 16);

thread_local RecordArena* currentArena = nullptr;

// While its arena still cuts from a block, the block's count stays above
// every possible number of pieces, so frees cannot bring it to zero early.
constexpr std::uint64_t kHeld = std::uint64_t{1} << 62;

}  // namespace

struct record_memory::Block {
    std::atomic<std::uint64_t> live{kHeld};

    // Drops `count` from the count; the one that brings it to zero unmaps.
    void release(std::uint64_t count) noexcept {
        if (live.fetch_sub(count, std::memory_order_acq_rel) == count) {
            this->~Block();
            platform::unmapBlock(this, RecordArena::kBlockBytes);
        }
    }
};

namespace {
constexpr std::size_t kBlockHeader = (sizeof(record_memory::Block) + 15) / 16 * 16;
}

RecordArena::RecordArena() : previous_(currentArena) { currentArena = this; }

RecordArena::~RecordArena() {
    retire();
    currentArena = previous_;
}

void RecordArena::retire() noexcept {
    if (!block_) return;
    // The arena's hold goes; the pieces still out keep the block.
    block_->release(kHeld - pieces_);
    block_ = nullptr;
    next_ = end_ = nullptr;
    pieces_ = 0;
}

void* RecordArena::take(std::size_t bytes, record_memory::Block*& block) {
    if (failed_ || bytes > kLargestPiece) return nullptr;
    if (static_cast<std::size_t>(end_ - next_) < bytes) {
        retire();
        void* memory = platform::mapBlock(kBlockBytes);
        if (!memory) {
            failed_ = true;
            return nullptr;
        }
        block_ = new (memory) record_memory::Block;
        next_ = static_cast<char*>(memory) + kBlockHeader;
        end_ = static_cast<char*>(memory) + kBlockBytes;
    }
    void* piece = next_;
    next_ += bytes;
    ++pieces_;
    block = block_;
    return piece;
}

namespace record_memory {

void* allocate(std::size_t bytes) {
    const std::size_t total = (bytes + sizeof(PieceHeader) + 15) / 16 * 16;
    Block* block = nullptr;
    if (RecordArena* arena = currentArena)
        if (void* piece = arena->take(total, block)) return new (piece) PieceHeader{block} + 1;
    static_assert(__STDCPP_DEFAULT_NEW_ALIGNMENT__ >= alignof(PieceHeader));
    return new (::operator new(total)) PieceHeader{nullptr} + 1;
}

void deallocate(void* p) noexcept {
    if (!p) return;
    auto* header = static_cast<PieceHeader*>(p) - 1;
    if (header->block)
        header->block->release(1);
    else
        ::operator delete(header);
}

}  // namespace record_memory

}  // namespace tavro::core
