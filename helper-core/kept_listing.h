// The listing of /proc kept from one pass to the next, and its rule: no
// process or thread starts without the kernel counting a fork ("processes" of
// /proc/stat, ProcSource::forksSinceBoot), however its id was chosen, and
// that count never goes back. While it stays the same, the last listing still
// names every process there is, less those that have ended since (a pass
// drops the ones it can no longer read). Once it moves, /proc is listed again.
#pragma once

#include "platform/procfs.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace tavro::core {

class KeptListing {
public:
    // The processes a pass reads, ascending, and what they were listed against.
    struct Listing {
        std::optional<std::vector<std::int32_t>> pids;  // nullopt: /proc could not be listed
        std::optional<std::uint64_t> forks;
    };
    Listing read(const platform::ProcSource& source);
    // After a pass over `listing`: the processes still there.
    void keep(const Listing& listing, std::vector<std::int32_t> live);

private:
    std::mutex lock_;
    std::optional<std::vector<std::int32_t>> pids_;
    std::optional<std::uint64_t> forks_;
};

}  // namespace tavro::core
