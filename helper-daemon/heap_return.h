// The daemon's heap: what it holds follows the machine's processes (a few
// tables with an entry per process), and it goes back to the system once
// those become far fewer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace tavro::helperd {

// Before any thread starts. The daemon's few threads share two heaps rather
// than one each, and blocks of at least `mappedBlockBytes` (a table of a pass
// over thousands of processes) are mapped apart: freed, they go back at once
// instead of leaving holes in the heap that later passes only partly fill.
void configureHeap();
inline constexpr std::size_t mappedBlockBytes = 256 * 1024;

// Gives the heap's free memory back after the processes became fewer by a
// quarter or more (at least `worthFewer`) than at their most since it was last
// given back, once their count has not fallen for `settlePasses` passes: what
// the larger passes held is freed over the passes after the count falls, as
// each table is rebuilt. Nothing is done in a pass where the count holds.
class HeapReturn {
public:
    static constexpr int settlePasses = 3;
    static constexpr std::int64_t worthFewer = 256;
    // `giveBack`: what gives the memory back (malloc_trim by default).
    explicit HeapReturn(std::function<void()> giveBack = {});
    // After a pass over `processes`: whether memory was given back.
    bool afterPass(std::int64_t processes);

private:
    std::function<void()> giveBack_;
    std::int64_t most_ = 0;  // since memory was last given back
    std::int64_t last_ = 0;
    int steady_ = 0;  // passes since the count last fell (by more than a quarter of worthFewer)
};

}  // namespace tavro::helperd
