#include "helper-core/disk_rates.h"

#include <algorithm>

namespace tavro::core {

DiskRates::Measured DiskRates::measure(const std::vector<Row>& rows, std::uint64_t nowNs) {
    std::unordered_map<std::int32_t, Counters> baseline;
    baseline.reserve(rows.size());
    for (const auto& r : rows) baseline[r.pid] = {r.startTime, r.bytesRead, r.bytesWritten};

    // One exchange: overlapping calls each measure against a consistent (counters, time) pair.
    std::unordered_map<std::int32_t, Counters> old;
    std::optional<std::uint64_t> oldNs;
    {
        std::lock_guard lock(lock_);
        old.swap(baseline_);
        baseline_ = std::move(baseline);
        oldNs = atNs_;
        atNs_ = nowNs;
    }
    Measured out;
    if (!oldNs) return out;
    out.kind = Measured::Kind::tooClose;
    if (nowNs <= *oldNs) return out;
    const double elapsed = static_cast<double>(nowNs - *oldNs) / 1e9;
    if (!(elapsed > 0.1)) return out;

    out.kind = Measured::Kind::rates;
    for (const auto& r : rows) {
        auto it = old.find(r.pid);
        if (it == old.end() || it->second.startTime != r.startTime) continue;
        const auto& before = it->second;
        if (r.bytesRead < before.bytesRead || r.bytesWritten < before.bytesWritten) continue;
        double readRate = static_cast<double>(r.bytesRead - before.bytesRead) / elapsed;
        double writeRate = static_cast<double>(r.bytesWritten - before.bytesWritten) / elapsed;
        if (!(readRate > 0) && !(writeRate > 0)) continue;
        if (r.name->empty()) continue;  // nameless
        out.rates.push_back({r.pid, *r.name, roundOneDecimal(readRate), roundOneDecimal(writeRate)});
    }
    std::stable_sort(out.rates.begin(), out.rates.end(),
                     [](const auto& a, const auto& b) { return a.totalBytesPerSec() > b.totalBytesPerSec(); });
    return out;
}

void DiskRates::forget() {
    std::lock_guard lock(lock_);
    baseline_.clear();
    atNs_.reset();
}

}  // namespace tavro::core
