// Memory for large arrays that are filled right after they are made: touching
// fresh memory one 4 KiB page at a time is the main cost of filling them on a
// virtual machine. The two page hints change neither the memory nor what it
// holds; mapBlock gives memory of its own for an allocator.
#pragma once

#include <cstddef>

namespace tavro::platform {

// Asks for transparent huge pages over the whole pages of [p, p + bytes).
void adviseHugePages(void* p, std::size_t bytes) noexcept;
// Faults in the pages that hold [p, p + bytes) ahead of their first write,
// without changing what they hold (safe while another thread writes there).
// False where the system cannot.
bool prefaultPages(void* p, std::size_t bytes) noexcept;

// A private read-write mapping of `bytes` for memory managed by the caller,
// faulted in as it is written; null when the system has no room. Given back
// with unmapBlock.
void* mapBlock(std::size_t bytes) noexcept;
void unmapBlock(void* p, std::size_t bytes) noexcept;

}  // namespace tavro::platform
