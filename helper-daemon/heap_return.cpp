#include "helper-daemon/heap_return.h"

#include <malloc.h>

#include <algorithm>

namespace tavro::helperd {

void configureHeap() {
    ::mallopt(M_ARENA_MAX, 1);
}

HeapReturn::HeapReturn(std::function<void()> giveBack)
    : giveBack_(giveBack ? std::move(giveBack) : [] { ::malloc_trim(0); }) {}

bool HeapReturn::afterPass(std::int64_t processes) {
    most_ = std::max(most_, processes);
    // Still falling when by more than a few dozen: a count that only moves has settled.
    steady_ = processes + worthFewer / 4 < last_ ? 0 : steady_ + 1;
    const std::int64_t previous = last_;
    last_ = processes;
    const std::int64_t fewer = most_ - processes;
    if (fewer >= worthFewer && fewer * 4 >= most_ && steady_ >= settlePasses) {
        late_ = latePasses;
    } else if (previous - processes >= worthFewer && (previous - processes) * 4 >= previous) {
        // What this pass no longer holds goes back before the next passes
        // build on top of it; the rest, as they free it.
        giveBack_();
        return true;
    } else if (late_ == 0 || --late_ > 0) {
        return false;
    }
    giveBack_();
    most_ = processes;
    return true;
}

}  // namespace tavro::helperd
