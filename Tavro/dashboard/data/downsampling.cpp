/*
 * Thins a series to a bounded number of points and sums up process lists by name. downsample turns
 * dates into seconds, collects the positions flagged followsGap and hands both to the run-wise
 * downsampleIndices, which cuts the range at the gaps and calls the plain downsampleIndices on
 * each run. markGaps sets those flags through gapStarts, so it belongs before downsample. The two
 * aggregate functions share one scheme: a slot table indexed by name id leads to a name's running
 * figures, and the results are sorted and cut to kMaxAggregates.
 */
#include "downsampling.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavro::dashboard {

std::vector<std::size_t> downsampleIndices(std::span<const double> x, std::span<const double> y, int maxPoints) {
    const std::size_t n = std::min(x.size(), y.size());
    std::vector<std::size_t> out;
    // The run-wise overload relies on this too: a run of one point arrives with maxPoints 1 and
    // comes back whole. Past this test n is at least 3, so n - 1 and n - 2 cannot wrap.
    if (maxPoints < 2 || static_cast<std::size_t>(maxPoints) >= n) {
        out.resize(n);
        for (std::size_t i = 0; i < n; ++i) out[i] = i;
        return out;
    }
    out.reserve(static_cast<std::size_t>(maxPoints));
    out.push_back(0);
    if (maxPoints == 2) {
        out.push_back(n - 1);
        return out;
    }
    // The points between the first and the last fall into maxPoints - 2 buckets of fractional
    // width. With 10 points and maxPoints 4, w is 8 / 2 = 4: the buckets are positions 1 to 4 and
    // 5 to 8, with 0 and 9 kept besides.
    const double w = static_cast<double>(n - 2) / static_cast<double>(maxPoints - 2);
    std::size_t a = 0;
    for (int i = 0; i <= maxPoints - 3; ++i) {
        const auto s = static_cast<std::size_t>(std::trunc(w * i)) + 1;
        const auto e = std::min(static_cast<std::size_t>(std::trunc(w * (i + 1))) + 1, n - 1);
        if (s >= e) continue;
        // The next bucket is [e, f), and its average is the third corner of the triangles. For the
        // last bucket the cap at n leaves the final point alone: with the 10 points above, e is 9
        // and f is 10.
        const auto f = std::min(static_cast<std::size_t>(std::trunc(w * (i + 2))) + 1, n);
        double xAvg, yAvg;
        if (f > e) {
            double sx = 0, sy = 0;
            for (std::size_t k = e; k < f; ++k) {
                sx += x[k];
                sy += y[k];
            }
            xAvg = sx / static_cast<double>(f - e);
            yAvg = sy / static_cast<double>(f - e);
        } else {
            xAvg = x[n - 1];
            yAvg = y[n - 1];
        }
        const double xa = x[a], ya = y[a];
        // An area is never negative, so the first point beats -1 even where all points lie on one
        // line. If the areas are NaN no comparison holds, and the bucket gives its first point.
        double best = -1;
        std::size_t chosen = s;
        for (std::size_t j = s; j < e; ++j) {
            // Twice the area of the triangle formed by the last chosen point, this candidate and
            // the average; the factor does not change which one is largest.
            const double area = std::fabs((xa - xAvg) * (y[j] - ya) - (yAvg - ya) * (xa - x[j]));
            if (area > best) {
                best = area;
                chosen = j;
            }
        }
        out.push_back(chosen);
        a = chosen;
    }
    out.push_back(n - 1);
    return out;
}

std::vector<std::size_t> gapStarts(std::span<const double> x) {
    std::vector<std::size_t> starts;
    const std::size_t n = x.size();
    if (n < 3) return starts;
    constexpr std::size_t kAround = 8;
    std::vector<double> around;
    for (std::size_t i = 1; i < n; ++i) {
        const double dt = x[i] - x[i - 1];
        // Most spacings are like their neighbours: only a jump is looked at.
        const double before = i >= 2 ? x[i - 1] - x[i - 2] : dt;
        const double after = i + 1 < n ? x[i + 1] - x[i] : dt;
        // Written as a negation so that a NaN spacing is skipped as well. The first and the last
        // spacing lack one neighbour and use their own length in its place.
        if (!(dt > kGapFactor * std::min(before, after))) continue;
        around.clear();
        // The spacing under test stays out of its own median. For x = 0, 60, 120, 720, 780 and i =
        // 3, the spacings around are 60, 60 and 60, and 600 is more than 5 * 60, so 3 starts a
        // run.
        for (std::size_t k = i > kAround ? i - kAround : 1; k < i; ++k) around.push_back(x[k] - x[k - 1]);
        for (std::size_t k = i + 1; k < n && k <= i + kAround; ++k) around.push_back(x[k] - x[k - 1]);
        if (around.empty()) continue;
        auto middle = around.begin() + static_cast<std::ptrdiff_t>(around.size() / 2);
        std::nth_element(around.begin(), middle, around.end());
        if (dt > kGapFactor * *middle) starts.push_back(i);
    }
    return starts;
}

std::vector<std::size_t> downsampleIndices(std::span<const double> x, std::span<const double> y, int maxPoints,
                                           std::span<const std::size_t> breaks, std::vector<std::size_t>* keptBreaks) {
    const std::size_t n = std::min(x.size(), y.size());
    std::vector<std::size_t> scratch;
    std::vector<std::size_t>& kept = keptBreaks ? *keptBreaks : scratch;
    // Filled before the early return, so a caller who gets all points back also gets all breaks
    // back.
    kept.assign(breaks.begin(), breaks.end());
    if (breaks.empty() || maxPoints < 2 || static_cast<std::size_t>(maxPoints) >= n)
        return downsampleIndices(x, y, maxPoints);
    // Too many runs for the points: only the largest gaps break the line.
    const std::size_t mostRuns = std::max<std::size_t>(1, static_cast<std::size_t>(maxPoints) / 4);
    if (kept.size() + 1 > mostRuns) {
        // A break b is measured back to b - 1, so breaks must be at least 1. With maxPoints 100,
        // 25 runs are allowed and the 24 largest gaps stay. They are then sorted by position
        // again, which the runs below and the binary search in downsample need.
        std::stable_sort(kept.begin(), kept.end(),
                         [&](std::size_t a, std::size_t b) { return x[a] - x[a - 1] > x[b] - x[b - 1]; });
        kept.resize(mostRuns - 1);
        std::sort(kept.begin(), kept.end());
    }
    // Each run its first and last point, the rest shared by length.
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    std::size_t from = 0;
    for (auto b : kept) {
        runs.emplace_back(from, b);
        from = b;
    }
    runs.emplace_back(from, n);
    std::size_t reserved = 0;
    for (const auto& [b, e] : runs) reserved += std::min<std::size_t>(e - b, 2);
    const std::size_t rest = static_cast<std::size_t>(maxPoints) > reserved ? maxPoints - reserved : 0;
    std::vector<std::size_t> out;
    out.reserve(static_cast<std::size_t>(maxPoints));
    for (const auto& [b, e] : runs) {
        const std::size_t length = e - b;
        // Rounding down keeps the sum within maxPoints. With 1000 points, maxPoints 100 and a
        // break at 400, 4 points are reserved and 96 are left: the runs get 2 + 38 = 40 and 2 + 57
        // = 59.
        const std::size_t share = std::min(length, std::min<std::size_t>(length, 2) + rest * length / n);
        for (auto i : downsampleIndices(x.subspan(b, length), y.subspan(b, length), static_cast<int>(share)))
            out.push_back(b + i);
    }
    return out;
}

Series downsample(const Series& series, int maxPoints) {
    if (maxPoints < 2 || static_cast<std::size_t>(maxPoints) >= series.size()) return series;
    std::vector<double> x(series.size()), y(series.size());
    std::vector<std::size_t> breaks;
    for (std::size_t i = 0; i < series.size(); ++i) {
        x[i] = secondsSinceEpoch(series[i].date());
        y[i] = series[i].value();
        // A flag on the very first point is passed over, as there is no earlier point to break
        // from.
        if (i > 0 && series[i].followsGap) breaks.push_back(i);
    }
    std::vector<std::size_t> kept;
    Series out;
    out.reserve(static_cast<std::size_t>(maxPoints));
    for (auto i : downsampleIndices(x, y, maxPoints, breaks, &kept)) {
        out.push_back(series[i]);
        // A gap merged into its run (too many runs) breaks the line no more.
        out.back().followsGap = std::binary_search(kept.begin(), kept.end(), i);
    }
    return out;
}

void markGaps(Series& series) {
    std::vector<double> x(series.size());
    for (std::size_t i = 0; i < series.size(); ++i) x[i] = secondsSinceEpoch(series[i].date());
    // Old flags are cleared first, because gapStarts names only the positions to set.
    for (auto& p : series) p.followsGap = false;
    for (auto i : gapStarts(x)) series[i].followsGap = true;
}

std::vector<ProcessAggregate> aggregateProcesses(const SampleView& samples, ProcessList list, AggregateOrder order) {
    if (samples.empty()) return {};
    const auto& store = samples.store();
    const auto total = static_cast<std::int64_t>(samples.size());
    std::vector<ProcessAggregate> aggregates;           // in order of first appearance
    // Kept parallel to aggregates: the same index serves both.
    struct Counts {
        std::size_t lastSample;         // last sample position counted
        double cpu = 0, memory = 0;     // entries in each running mean
    };
    std::vector<Counts> counts;
    std::vector<std::int32_t> slot(store.nameCount(), -1);
    // A running mean over the entries that carry the figure: an absent one
    // counts as 0, one left out as impossible not at all.
    auto take = [](double v, double& mean, double& peak, double& n) {
        if (isLeftOut(v)) return;
        const double x = present(v) ? v : 0.0;
        // Figures of 10, absent and 20 give means of 10, 5 and 10. A left-out figure changes
        // neither the mean nor n.
        mean = n == 0 ? x : (x + mean * n) / (n + 1);
        if (n == 0 || x >= peak) peak = x;
        n += 1;
    };
    for (std::size_t k = 0; k < samples.size(); ++k) {
        const auto& s = samples[k];
        const auto entries = list == ProcessList::topCPU ? store.topCPU(s) : store.topMemory(s);
        for (const auto& e : entries) {
            auto& idx = slot[e.name];
            if (idx < 0) {
                idx = static_cast<std::int32_t>(aggregates.size());
                ProcessAggregate a;
                a.name = store.name(e.name);
                a.totalSamples = total;
                a.eventCount = 1;
                aggregates.push_back(std::move(a));
                counts.push_back({k});
            }
            // Taken after the push_back above, which may move the array and would leave an earlier
            // reference dangling.
            auto& a = aggregates[static_cast<std::size_t>(idx)];
            auto& c = counts[static_cast<std::size_t>(idx)];
            take(e.cpuPercent, a.avgCPU, a.peakCPU, c.cpu);
            take(e.memoryMB, a.avgMemoryMB, a.peakMemoryMB, c.memory);
            a.sampleCount += 1;
            // sampleCount counts entries and eventCount counts samples: a name listed twice in one
            // sample adds 2 to the first and 1 to the second. The first sample is already in
            // eventCount's initial 1.
            if (c.lastSample != k) {
                a.eventCount += 1;
                c.lastSample = k;
            }
        }
    }
    auto key = [order](const ProcessAggregate& a) { return order == AggregateOrder::avgCPU ? a.avgCPU : a.avgMemoryMB; };
    std::stable_sort(aggregates.begin(), aggregates.end(),
                     [&](const ProcessAggregate& a, const ProcessAggregate& b) { return key(a) > key(b); });
    if (aggregates.size() > kMaxAggregates) aggregates.resize(kMaxAggregates);
    return aggregates;
}

std::vector<core::ProcessNetworkInfo> aggregateNetworkProcesses(const SampleView& samples) {
    if (samples.empty()) return {};
    const auto& store = samples.store();
    struct Sum {
        NameId name;
        std::int64_t in = 0, out = 0;
    };
    std::vector<Sum> sums;
    std::vector<std::int32_t> slot(store.nameCount(), -1);
    for (std::size_t k = 0; k < samples.size(); ++k) {
        for (const auto& e : store.topNetwork(samples[k])) {
            auto& idx = slot[e.name];
            if (idx < 0) {
                idx = static_cast<std::int32_t>(sums.size());
                sums.push_back({e.name});
            }
            auto& sum = sums[static_cast<std::size_t>(idx)];
            sum.in = saturatingAdd(sum.in, e.bytesIn);
            sum.out = saturatingAdd(sum.out, e.bytesOut);
        }
    }
    constexpr std::int64_t kHalf = std::numeric_limits<std::int64_t>::max() / 2;
    for (auto& s : sums) {
        // Clamped before the sort, whose comparison adds the two sums: twice kHalf is still one
        // below the largest 64-bit value.
        s.in = std::clamp(s.in, -kHalf, kHalf);
        s.out = std::clamp(s.out, -kHalf, kHalf);
    }
    std::stable_sort(sums.begin(), sums.end(), [](const Sum& a, const Sum& b) { return a.in + a.out > b.in + b.out; });
    std::vector<core::ProcessNetworkInfo> out;
    const auto kept = std::min(sums.size(), kMaxAggregates);
    out.reserve(kept);
    for (std::size_t i = 0; i < kept; ++i) out.push_back({0, store.name(sums[i].name), sums[i].in, sums[i].out});
    return out;
}

}  // namespace tavro::dashboard
