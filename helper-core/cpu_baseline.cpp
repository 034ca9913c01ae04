/*
 * Turns cumulative CPU times into percentages between two passes. begin() pairs the current
 * baseline with an empty sample list, percent() fills that list while measuring against the
 * baseline, and keep() publishes it. A pass that is not kept leaves the baseline as it was.
 */
#include "helper-core/cpu_baseline.h"

#include "helper-core/process_records.h"

#include <algorithm>

namespace tavro::core {

CpuBaseline::Pass CpuBaseline::begin(std::uint64_t nowNs, size_t processes) const {
    Pass pass;
    {
        std::lock_guard lock(lock_);
        pass.previous_ = samples_;
    }
    pass.samples_ = std::make_shared<Samples>();
    pass.samples_->atNs = nowNs;
    pass.samples_->byPid.reserve(processes);
    return pass;
}

double CpuBaseline::Pass::percent(std::int32_t pid, std::uint64_t startTime, std::uint64_t cpuTimeNs) {
    auto& mine = samples_->byPid;
    // A repeated or lower pid is still measured but not recorded, which keeps the list strictly
    // ascending for the next pass's bisection.
    if (mine.empty() || mine.back().pid < pid) mine.push_back(Sample{pid, cpuTimeNs, startTime});
    if (!previous_) return 0;
    // Both lists ascend by pid: the previous sample is found by bisection, with no per-process allocation.
    const auto& before = previous_->byPid;
    auto it = std::lower_bound(before.begin(), before.end(), pid,
                               [](const Sample& s, std::int32_t p) { return s.pid < p; });
    const std::uint64_t now = samples_->atNs, then = previous_->atNs;
    // These tests also keep the unsigned subtractions below from wrapping and the divisor above
    // zero.
    if (it == before.end() || it->pid != pid || it->startTime != startTime || now <= then || cpuTimeNs < it->totalNs)
        return 0;
    // 50 ms of CPU time over 1 s gives 5.0; two CPUs kept busy give 200.
    return roundOneDecimal(static_cast<double>(cpuTimeNs - it->totalNs) * 100.0 / static_cast<double>(now - then));
}

std::vector<std::int32_t> CpuBaseline::Pass::pids() const {
    std::vector<std::int32_t> out;
    out.reserve(samples_->byPid.size());
    for (const auto& s : samples_->byPid) out.push_back(s.pid);
    return out;
}

void CpuBaseline::keep(Pass&& pass) {
    std::lock_guard lock(lock_);
    // The move empties the pass: percent() and pids() would dereference null afterwards.
    samples_ = std::move(pass.samples_);
}

std::optional<std::uint64_t> CpuBaseline::takenAtNs() const {
    std::lock_guard lock(lock_);
    if (!samples_) return std::nullopt;
    return samples_->atNs;
}

}  // namespace tavro::core
