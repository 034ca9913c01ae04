/*
 * Hands each pass a copy of the kept pids or a fresh sorted listing, then stores the pass's
 * survivors; the lock is released while /proc is listed.
 */
#include "helper-core/kept_listing.h"

#include <algorithm>

namespace tavro::core {

KeptListing::Listing KeptListing::read(const platform::ProcSource& source) {
    Listing out;
    // Read before listing: a process started meanwhile makes the next pass list again.
    out.forks = source.forksSinceBoot();
    {
        std::lock_guard lock(lock_);
        if (out.forks && pids_ && forks_ == out.forks) {
            out.pids = pids_;
            return out;
        }
    }
    out.pids = source.listPids();
    if (out.pids && !std::is_sorted(out.pids->begin(), out.pids->end())) std::sort(out.pids->begin(), out.pids->end());
    std::lock_guard lock(lock_);
    pids_ = out.pids;
    forks_ = out.pids ? out.forks : std::nullopt;
    return out;
}

void KeptListing::keep(const Listing& listing, std::vector<std::int32_t> live) {
    std::lock_guard lock(lock_);
    // A count that another read() has moved meanwhile drops this pass's survivors, which could
    // lack the processes started since.
    if (listing.forks && forks_ == listing.forks) pids_ = std::move(live);
}

}  // namespace tavro::core
