// The CPU-time baseline each pass measures CPU percent against, and its rule:
// a process is measured against the previous sample of the same process (its
// pid and start time: a reused pid is another process) when the clock has
// moved on and its CPU time is not behind; otherwise it shows 0, and the
// pass's sample is its baseline from then on.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tavro::core {

class CpuBaseline {
    struct Sample {
        std::int32_t pid;
        std::uint64_t totalNs;    // utime + stime
        std::uint64_t startTime;  // process start, tells a reused pid apart
    };
    struct Samples {
        std::uint64_t atNs = 0;  // monotonic clock of the pass that took them
        std::vector<Sample> byPid;
    };

public:
    // One pass's measuring, against the baseline as it stood when the pass began.
    class Pass {
    public:
        // CPU percent of one process (of one CPU, rounded to 0.1), called in
        // ascending pid order; its sample joins the pass's.
        double percent(std::int32_t pid, std::uint64_t startTime, std::uint64_t cpuTimeNs);
        // The processes sampled, ascending.
        std::vector<std::int32_t> pids() const;

    private:
        friend class CpuBaseline;
        std::shared_ptr<const Samples> previous_;
        std::shared_ptr<Samples> samples_;
    };
    Pass begin(std::uint64_t nowNs, size_t processes) const;
    // The pass's samples become the baseline.
    void keep(Pass&& pass);
    // When the baseline was taken; nullopt before the first pass kept.
    std::optional<std::uint64_t> takenAtNs() const;

private:
    mutable std::mutex lock_;
    // A pass takes the reference and reads it unlocked.
    std::shared_ptr<const Samples> samples_;
};

}  // namespace tavro::core
