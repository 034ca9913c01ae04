// Lists held inside records (a sample's process lists), and the arena that
// bulk reads make them from.
//
// A RecordList is a std::vector with an allocator of its own. Normally its
// storage comes from the heap, as any vector's. While a thread holds a
// RecordArena, the lists it makes are cut one after another from blocks
// mapped for them: a day read makes some hundred thousand small lists that
// live and die together, and the heap's bookkeeping, its growth a page at a
// time in every thread's arena and its freeing list by list cost more than
// decoding them.
//
// A block is given back when the arena has moved past it and the last list
// cut from it is freed, by whichever thread frees it. A list kept long after
// the rest of its read keeps its whole block (4 MiB of address space, the
// pages written resident); a copy of a list is made on the heap unless the
// copying thread holds an arena.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <new>
#include <utility>
#include <vector>

namespace tavro::core {

namespace record_memory {
// Storage of at least `bytes`, aligned for any record: from the calling
// thread's arena when it holds one, else from the heap. Throws std::bad_alloc.
void* allocate(std::size_t bytes);
// Gives back storage from allocate(), from any thread.
void deallocate(void* p) noexcept;
struct Block;
}  // namespace record_memory

// The calling thread's arena from construction to destruction (arenas nest:
// the previous one is the thread's again afterwards). Lists made meanwhile
// may outlive it.
class RecordArena {
public:
    RecordArena();
    ~RecordArena();
    RecordArena(const RecordArena&) = delete;
    RecordArena& operator=(const RecordArena&) = delete;

    // Cuts `bytes` (a multiple of 16) from the current block, which is
    // returned in `block`; null when the system gives no block.
    void* take(std::size_t bytes, record_memory::Block*& block);

    static constexpr std::size_t kBlockBytes = 4 << 20;
    // Larger requests go to the heap.
    static constexpr std::size_t kLargestPiece = 256 << 10;

private:
    void retire() noexcept;

    RecordArena* previous_;
    record_memory::Block* block_ = nullptr;
    char* next_ = nullptr;
    char* end_ = nullptr;
    std::uint64_t pieces_ = 0;  // cut from block_ so far
    bool failed_ = false;       // no block to be had: the heap from then on
};

template <class T>
struct RecordAllocator {
    using value_type = T;
    static_assert(alignof(T) <= 16, "records are aligned to at most 16 bytes");

    RecordAllocator() noexcept = default;
    template <class U>
    RecordAllocator(const RecordAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T) - 64) throw std::bad_array_new_length();
        return static_cast<T*>(record_memory::allocate(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t) noexcept { record_memory::deallocate(p); }

    template <class U>
    bool operator==(const RecordAllocator<U>&) const noexcept {
        return true;
    }
};

template <class T>
class RecordList : public std::vector<T, RecordAllocator<T>> {
    using Base = std::vector<T, RecordAllocator<T>>;

public:
    using Base::Base;
    RecordList() = default;
    RecordList(Base&& items) noexcept : Base(std::move(items)) {}
    // From a plain vector, whose items are moved or copied over.
    RecordList(std::vector<T>&& items)
        : Base(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end())) {}
    RecordList(const std::vector<T>& items) : Base(items.begin(), items.end()) {}
};

}  // namespace tavro::core
