/*
 * Rounds byte ranges to page boundaries for madvise() hints, and wraps anonymous mmap() and
 * munmap() so that a failed mapping shows as null.
 */
#include "memory_pages.h"

#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>

namespace tavro::platform {

namespace {
std::uintptr_t pageMask() { return ~(static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE)) - 1); }
}  // namespace

void adviseHugePages(void* p, std::size_t bytes) noexcept {
    const auto mask = pageMask();
    // The start rounds up and the end down, so that only pages wholly inside the range are
    // advised: with 4096-byte pages, p = 5000 and 10000 bytes give 8192 to 12288. A range without
    // a whole page is skipped.
    const auto from = (reinterpret_cast<std::uintptr_t>(p) + ~mask) & mask;
    const auto to = (reinterpret_cast<std::uintptr_t>(p) + bytes) & mask;
    if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

bool prefaultPages(void* p, std::size_t bytes) noexcept {
#ifdef MADV_POPULATE_WRITE
    if (bytes == 0) return true;
    const auto mask = pageMask();
    // madvise() rejects an unaligned start, so it rounds down to take in the first partial page.
    const auto from = reinterpret_cast<std::uintptr_t>(p) & mask;
    const auto to = reinterpret_cast<std::uintptr_t>(p) + bytes;  // madvise rounds the end up
    return ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE) == 0;
#else
    (void)p;
    (void)bytes;
    return false;
#endif
}

void* mapBlock(std::size_t bytes) noexcept {
    void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return block == MAP_FAILED ? nullptr : block;
}

void unmapBlock(void* p, std::size_t bytes) noexcept {
    if (p) ::munmap(p, bytes);
}

}  // namespace tavro::platform
