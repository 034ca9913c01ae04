/*
 * Maps and releases anonymous memory in whole 2 MiB units; both directions derive the mapped
 * length from the same rounding, so a block has to be freed with the byte count it was requested
 * with.
 */
#include "big_array.h"

#include "platform/memory_pages.h"

#include <cstdint>
#include <sys/mman.h>

namespace tavro::dashboard::detail {

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
std::size_t mappedBytes(std::size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }
}  // namespace

void* allocateBig(std::size_t bytes) {
    const std::size_t len = mappedBytes(bytes);
    // Mapped a huge page larger, so the array can start on a huge-page boundary.
    const std::size_t span = len + kHugePage;
    void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto base = reinterpret_cast<std::uintptr_t>(raw);
    const auto aligned = (base + kHugePage - 1) / kHugePage * kHugePage;
    // For 3 MiB, len is 4 MiB and span 6 MiB. If the mapping starts 1 MiB past a boundary, 1 MiB
    // goes back here and 1 MiB from the tail below.
    if (aligned > base) ::munmap(raw, aligned - base);
    const auto end = base + span;
    if (end > aligned + len) ::munmap(reinterpret_cast<void*>(aligned + len), end - (aligned + len));
    platform::adviseHugePages(reinterpret_cast<void*>(aligned), len);
    return reinterpret_cast<void*>(aligned);
}

void freeBig(void* p, std::size_t bytes) noexcept {
    if (p) ::munmap(p, mappedBytes(bytes));
}

}  // namespace tavro::dashboard::detail
