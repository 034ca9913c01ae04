/*
 * Checks two ways of shrinking dashboard data: thinning a series to a point limit, and folding the
 * process lists of many samples into one row per name. The series tests make one point a second
 * through at and line, so dates rise strictly and order can be compared. The aggregate tests stamp
 * their samples and pass them through viewOf, since the aggregators read a view and not raw
 * samples. Expected figures follow by hand from the small inputs.
 */
#include "Tavro/dashboard/data/downsampling.h"

#include "dashboard_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>

using namespace tavro::dashboard;
using namespace tavro::dashboard::dashtest;

namespace {
Date at(int seconds) { return Date(std::chrono::seconds(1'800'000'000 + seconds)); }

Series line(int n, const std::function<double(int)>& value) {
    Series s;
    for (int i = 0; i < n; ++i) s.emplace_back(at(i), value(i), "v");
    return s;
}

// Splits i into minutes and seconds after ten o'clock, so 61 gives 10:01:01.
std::string stamp(int i) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "2026-12-14T10:%02d:%02d.000+01:00", i / 60, i % 60);
    return buf;
}
}  // namespace

TEST(Downsampling, SeriesAtOrBelowTheLimitOrWithALimitBelowTwoComeBackUnchanged) {
    const auto input = line(500, [](int i) { return i % 7; });
    // 500 equals the input size and so sits on the boundary; 1, 0 and -3 cannot hold both end
    // points, and the input comes back whole instead of being cut or emptied.
    for (int max : {500, 2000, 1, 0, -3}) {
        auto out = downsample(input, max);
        ASSERT_EQ(out.size(), input.size()) << max;
        for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].id(), input[i].id());
    }
}

TEST(Downsampling, ReducesToExactlyTheLimitKeepingFirstLastAndOrder) {
    // The values jump about but are the same on every run, so no stretch is flat and a failure can
    // be repeated.
    const auto input = line(1000, [](int i) { return (i * 37) % 101; });
    // With 2 just the end points remain, with 3 a single bucket lies between them, and 200 is the
    // ordinary case.
    for (int max : {2, 3, 200}) {
        auto out = downsample(input, max);
        ASSERT_EQ(out.size(), static_cast<size_t>(max));
        EXPECT_EQ(out.front().id(), input.front().id());
        EXPECT_EQ(out.back().id(), input.back().id());
        for (size_t i = 1; i < out.size(); ++i) EXPECT_LT(out[i - 1].date(), out[i].date());
    }
}

TEST(Downsampling, ASpikeSurvivesAndAFlatLineGivesEachBucketsFirstPoint) {
    auto spiky = line(1000, [](int i) { return i == 517 ? 1000.0 : 1.0; });
    auto out = downsample(spiky, 50);
    EXPECT_TRUE(std::any_of(out.begin(), out.end(), [](const ChartPoint& p) { return p.value() == 1000.0; }));

    // Flat: every measure is 0, so each bucket yields its start s = trunc(w·i) + 1.
    std::vector<double> x(1000), y(1000, 3.0);
    for (int i = 0; i < 1000; ++i) x[i] = i;
    // Called directly on plain numbers, because the exact positions chosen matter here and not the
    // points.
    auto idx = downsampleIndices(x, y, 10);
    ASSERT_EQ(idx.size(), 10u);
    // The first and last points are fixed, so 998 inner points share 8 buckets of 124.75 each.
    // Bucket 1 starts at trunc(124.75) + 1 = 125 and bucket 7 at trunc(873.25) + 1 = 874.
    const double w = 998.0 / 8.0;
    // idx[0] is the first point of the series, hence the shift by one.
    for (int b = 0; b < 8; ++b) EXPECT_EQ(idx[b + 1], static_cast<size_t>(std::trunc(w * b)) + 1) << b;
    EXPECT_EQ(idx.back(), 999u);
}

TEST(Downsampling, AggregatesCountOccurrencesAndSamples) {
    std::vector<SystemMetrics> samples;
    // Sample 0: "dup" twice and "a"; sample 1: "a" without CPU; sample 2: no process record.
    auto s0 = sample(stamp(0));
    s0.processes.emplace();
    s0.processes->topCPU = std::vector{proc(1, "dup", 10.0, 100), proc(2, "dup", 30.0, 300), proc(3, "a", 50.0)};
    auto s1 = sample(stamp(1));
    s1.processes.emplace();
    s1.processes->topCPU = std::vector{proc(3, "a", std::nullopt)};
    auto s2 = sample(stamp(2));
    samples = {s0, s1, s2};
    // Rows are merged by name, not pid: the two "dup" processes become one row with CPU (10 + 30)
    // / 2 = 20 and memory (100 + 300) / 2 = 200.
    auto top = aggregateProcesses(viewOf(samples), ProcessList::topCPU, AggregateOrder::avgCPU);
    ASSERT_EQ(top.size(), 2u);
    EXPECT_EQ(top[0].name, "a");  // (50 + 0) / 2 = 25 > 20
    EXPECT_DOUBLE_EQ(top[0].avgCPU, 25);
    EXPECT_DOUBLE_EQ(top[0].peakCPU, 50);  // the missing figure counts 0 and cannot raise the peak
    EXPECT_EQ(top[0].sampleCount, 2);
    EXPECT_EQ(top[0].eventCount, 2);
    EXPECT_EQ(top[1].name, "dup");
    EXPECT_DOUBLE_EQ(top[1].avgCPU, 20);
    EXPECT_DOUBLE_EQ(top[1].avgMemoryMB, 200);
    EXPECT_DOUBLE_EQ(top[1].peakMemoryMB, 300);
    EXPECT_EQ(top[1].sampleCount, 2);  // twice in one sample: two occurrences ...
    EXPECT_EQ(top[1].eventCount, 1);   // ... one sample
    for (const auto& a : top) EXPECT_EQ(a.totalSamples, 3);  // the sample without a list counts too
}

TEST(Downsampling, AtMostFiftyAggregatesWithTheHighestValues) {
    auto s = sample(stamp(0));
    s.processes.emplace();
    s.processes->topMemory.emplace();
    // Memory runs from 0 to 590 in input order, lowest first. Keeping the first 50 read would give
    // p0 to p49; the highest 50 are p59 down to p10.
    for (int i = 0; i < 60; ++i) s.processes->topMemory->push_back(proc(i, "p" + std::to_string(i), 0.0, i * 10.0));
    auto top = aggregateProcesses(viewOf({s}), ProcessList::topMemory, AggregateOrder::avgMemoryMB);
    ASSERT_EQ(top.size(), 50u);
    EXPECT_EQ(top.front().name, "p59");
    EXPECT_EQ(top.back().name, "p10");
    EXPECT_TRUE(aggregateProcesses(viewOf({sample(stamp(0))}), ProcessList::topCPU, AggregateOrder::avgCPU).empty());
}

TEST(Downsampling, NetworkSumsAddUpAndSaturateWithoutOverflow) {
    // 1 PB in one interval: the most a sample may hold (more is left out as impossible).
    constexpr std::int64_t big = 1'000'000'000'000'000;
    std::vector<SystemMetrics> samples;
    // The "huge" sums would reach 10,000 × 10^15 = 10^19, past the 64-bit maximum of about 9.22 ×
    // 10^18. The browser gets a new pid in each sample, yet must end up as one row.
    for (int i = 0; i < 10'000; ++i) {
        auto s = sample(stamp(i));
        s.processes.emplace();
        s.processes->topNetwork = std::vector{core::ProcessNetworkInfo{10 + i, "browser", 1000, 10},
                                              core::ProcessNetworkInfo{7, "huge", big, big}};
        samples.push_back(s);
    }
    auto top = aggregateNetworkProcesses(viewOf(samples));
    ASSERT_EQ(top.size(), 2u);
    EXPECT_EQ(top[0].name, "huge");
    // A row stands for a name across samples, so it carries pid 0, even here where the pid was 7
    // throughout.
    EXPECT_EQ(top[0].pid, 0);
    // Saturated and held within half the range: the total still fits.
    EXPECT_EQ(top[0].bytesIn, std::numeric_limits<std::int64_t>::max() / 2);
    // In and out are each capped at half the range, so adding them cannot wrap to a negative
    // number.
    EXPECT_GT(top[0].totalBytes(), 0);
    EXPECT_EQ(top[1].name, "browser");
    EXPECT_EQ(top[1].pid, 0);
    EXPECT_EQ(top[1].bytesIn, 10'000'000);
    EXPECT_EQ(top[1].bytesOut, 100'000);
}
