// The daemon's heap: what it holds follows the machine's processes (a few
// tables with an entry per process), and it goes back to the system once
// those become far fewer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace tavro::helperd {

// Before any thread starts: the daemon's few threads share one heap (a
// second one held up to a megabyte more at 10,000 processes, and the threads
// seldom allocate at once). Large blocks are left to malloc's own threshold:
// mapping a pass's tables apart at a fixed 256 KiB made a pass at 10,000
// processes half as dear again (fresh pages each pass).
void configureHeap();

// Gives the heap's free memory back after the processes became fewer by a
// quarter or more (at least `worthFewer`) than at their most since it was last
// given back, once their count has not fallen for `settlePasses` passes: what
// the larger passes held is freed over the passes after the count falls, as
// each table is rebuilt. Once more `latePasses` after that, for what is kept
// a while longer (passes kept for their activity, replies made of them). And
// at once in a pass that finds a quarter of the previous pass's processes or
// more (at least `worthFewer`) gone, so that the next passes do not build on
// top of the tables it freed (as after a large load ended while nobody asked).
// Nothing is done in a pass where the count holds.
class HeapReturn {
public:
    static constexpr int settlePasses = 3;
    static constexpr int latePasses = 16;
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
    int late_ = 0;    // passes until the late giving back (0: none due)
};

}  // namespace tavro::helperd
