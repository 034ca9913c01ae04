/*
 * Checks what buildChartData makes of a list of samples: chart series, averages, peaks, totals,
 * process read-outs and the latest sample. The usual path is to shape samples from the shared
 * `sample` helper, date them through `stamp` and hand them to `build`, which unwraps the full
 * build. Tests that need the raw result, such as the cancelled one, call buildChartData
 * themselves. Two free functions, nearestSampleIndex and capitalized, are tested directly with
 * plain values. Where points are reduced to a maximum, the tests check that totals and peaks still
 * come from the full list.
 */
#include "Tavro/dashboard/data/series_builder.h"

#include "dashboard_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <random>

using namespace tavro::dashboard;
using namespace tavro::dashboard::dashtest;

namespace {

// Sample `i` lies i seconds after 08:00:00: 3661 gives 09:01:01 and 9999, the largest index used
// here, 10:46:39. The hour is not wrapped, so an index of 57600 or more would leave the day.
std::string stamp(int i, const char* offset = "+01:00") {
    char buf[64];
    std::snprintf(buf, sizeof buf, "2026-12-14T%02d:%02d:%02d.000%s", 8 + i / 3600, i / 60 % 60, i % 60, offset);
    return buf;
}

// A missing result is a recorded failure but does not end the test, so the caller then goes on
// with a default CachedChartData. Code that indexes into a series must therefore assert its size
// first.
CachedChartData build(const std::vector<SystemMetrics>& samples, int maxPoints = 2000) {
    BuildOptions o;
    o.maxPoints = maxPoints;
    auto b = buildChartData(viewOf(samples), o);
    EXPECT_TRUE(b);
    return b ? std::move(b->full) : CachedChartData();
}

}  // namespace

TEST(SeriesBuilder, NoSamplesGiveTheEmptyBuild) {
    auto d = build({});
    for (int i = 0; i < CachedChartData::kSeriesCount; ++i) EXPECT_TRUE(d.series(i).empty());
    EXPECT_EQ(d.sampleCount, 0);
    EXPECT_FALSE(d.latestMetrics);
    EXPECT_FALSE(d.avgCpuUsage);
    EXPECT_EQ(d.peakThermalState, "Unknown");
    EXPECT_EQ(d.peakMemoryPressure, "Unknown");
    EXPECT_EQ(d.thermalWarningCount, 0);
    EXPECT_FALSE(d.timeRangeStartDate);
}

TEST(SeriesBuilder, OneSampleFeedsEverySeriesItCarriesWithItsUnitsAndLabels) {
    auto s = sample(stamp(0), "host-a", 20, 10);
    s.cpu->thermalLevel = 1;
    s.memory->swapUsedMB = 300;
    s.memory->pressureLevel = 2;
    s.disk = model::DiskMetrics{};
    s.disk->readKBPerSec = 12;
    s.disk->writeKBPerSec = 34;
    s.network = model::NetworkMetrics{};
    // Written in bytes; the series shows 3 * 1024 * 1024 as 3, while totalNetworkBytesIn further
    // down keeps the bytes.
    s.network->bytesIn = 3 * 1024 * 1024;
    s.network->bytesOut = 1024 * 1024;
    s.power = model::PowerMetrics{};
    s.power->batteryPercent = 80;
    s.gpu = model::GPUMetrics{};
    s.gpu->deviceUtilization = 40;
    s.gpu->rendererUtilization = 30;
    s.gpu->tilerUtilization = 20;
    s.processes.emplace();
    s.processes->topCPU = std::vector{proc(11, "cc1plus", 90.0, 500)};
    s.processes->topMemory = std::vector<core::ProcessMetricInfo>{};  // empty list: empty read-out, not absent
    s.processes->topDisk = std::vector{core::ProcessDiskInfo{5, "dd", 4096, 0}};
    auto d = build({s});
    // Each row refers to a series inside `d` instead of copying it, so `d` has to outlive the
    // table. The derived rows follow from the others: CPU usage is 20 + 10 = 30, used memory 2 + 1
    // + 0.5 = 3.5.
    struct Expect {
        const Series& series;
        const char* label;
        double value;
    } expects[] = {{d.cpuUser, "User", 20},        {d.cpuSystem, "System", 10},   {d.cpuIdle, "Idle", 70},
                   {d.cpuUsage, "CPU Usage", 30},  {d.memoryActive, "Active", 2}, {d.memoryWired, "Wired", 1},
                   {d.memoryCompressed, "Compressed", 0.5}, {d.memoryFree, "Free", 4},
                   {d.memoryUsed, "Used", 3.5},    {d.swapUsed, "Swap Used", 300}, {d.diskRead, "Read", 12},
                   {d.diskWrite, "Write", 34},     {d.networkIn, "In", 3},        {d.networkOut, "Out", 1},
                   {d.gpuUtilization, "Utilization", 40}, {d.gpuRenderer, "Renderer", 30},
                   {d.gpuTiler, "Tiler", 20},      {d.battery, "Battery", 80},    {d.thermalState, "Thermal", 1},
                   {d.memoryPressure, "Pressure", 2}};
    for (const auto& e : expects) {
        ASSERT_EQ(e.series.size(), 1u) << e.label;
        EXPECT_EQ(e.series[0].label(), e.label);
        EXPECT_DOUBLE_EQ(e.series[0].value(), e.value) << e.label;
    }
    ASSERT_TRUE(d.cpuUsage[0].topProcesses);
    EXPECT_EQ(d.cpuUsage[0].topProcesses->at(0).name, "cc1plus");
    EXPECT_EQ(d.cpuUsage[0].topProcesses->at(0).cpuCores, 8);
    ASSERT_TRUE(d.memoryActive[0].topProcesses);
    EXPECT_TRUE(d.memoryActive[0].topProcesses->empty());
    EXPECT_FALSE(d.networkIn[0].topNetworkProcesses);  // the sample has no such list
    ASSERT_TRUE(d.diskWrite[0].topDiskProcesses);
    EXPECT_EQ(d.diskWrite[0].topDiskProcesses->at(0).formattedRead(), "4.0 KB/s");
    EXPECT_FALSE(d.cpuIdle[0].topProcesses);  // only seven series carry processes
    EXPECT_EQ(d.totalNetworkBytesIn, 3 * 1024 * 1024);
    EXPECT_EQ(d.timeRangeStartDate, d.timeRangeEndDate);
}

TEST(SeriesBuilder, PeakTextsAndCountsOfLevels) {
    // Only ranked states above nominal are warnings: a machine without
    // thermal sensors stores "unknown" in every sample and raises none.
    struct Case {
        // One entry per sample, in varying case: "fair", "Serious" and "critical" count three
        // warnings, and the peak is shown capitalised whatever the input's case. A word without a
        // rank, such as "weird", neither counts nor hides a ranked one beside it.
        std::vector<std::string> thermal;
        const char* peak;
        int warnings;
        bool hasData;
    } thermal[] = {{{"fair", "Serious", "critical"}, "Critical", 3, true},
                   {{"nominal", "NOMINAL"}, "Nominal", 0, true},
                   {{"nominal", "weird", "fair"}, "Fair", 1, true},
                   {{"weird"}, "Unknown", 0, false},
                   {{"unknown", "unknown", "unknown"}, "Unknown", 0, false},
                   {{"unknown", "serious"}, "Serious", 1, true}};
    for (const auto& c : thermal) {
        std::vector<SystemMetrics> samples;
        for (size_t i = 0; i < c.thermal.size(); ++i) {
            samples.push_back(sample(stamp(int(i))));
            samples.back().cpu->thermalState = c.thermal[i];
            // The level stays 0 even for "critical", so the expected peaks and counts can come out
            // right only if they are taken from the state's text.
            samples.back().cpu->thermalLevel = c.thermal[i] == "unknown" ? -1 : 0;
        }
        auto d = build(samples);
        EXPECT_EQ(d.peakThermalState, c.peak) << c.peak;
        EXPECT_EQ(d.thermalWarningCount, c.warnings) << c.peak;
        EXPECT_EQ(d.hasThermalData, c.hasData) << c.peak;
    }
    EXPECT_FALSE(build({sample(stamp(0))}).hasThermalData);  // no thermal state at all
    // Both orders give the same peak, so neither the first nor the last sample may simply win.
    // "normal" adds no event, which leaves a count of 1.
    for (auto order : {std::vector<std::string>{"warning", "normal"}, std::vector<std::string>{"normal", "warning"}}) {
        auto a = sample(stamp(0)), b = sample(stamp(1));
        a.memory->pressureString = order[0];
        b.memory->pressureString = order[1];
        auto d = build({a, b});
        EXPECT_EQ(d.peakMemoryPressure, "Warning");
        EXPECT_EQ(d.memoryPressureEventCount, 1);
    }
}

TEST(SeriesBuilder, MissingFiguresLeaveOutOnlyWhatNeedsThem) {
    auto noBreakdown = sample(stamp(0));
    noBreakdown.memory->activeMB.reset();
    noBreakdown.memory->wiredMB.reset();
    noBreakdown.memory->compressedMB.reset();
    noBreakdown.gpu = model::GPUMetrics{};
    noBreakdown.gpu->rendererUtilization = 50;  // without device utilisation: no GPU point at all
    noBreakdown.gpu->tilerUtilization = 50;
    auto d = build({noBreakdown});
    // Compares an optional with a number, which fails when the optional is empty: the average must
    // exist and be 0, because the memory record itself is still there. The peak, in contrast,
    // stays unset.
    EXPECT_EQ(d.avgMemoryUsedGB, 0.0);
    EXPECT_FALSE(d.peakMemoryUsedGB);
    EXPECT_TRUE(d.memoryUsed.empty());
    EXPECT_TRUE(d.gpuUtilization.empty());
    EXPECT_TRUE(d.gpuRenderer.empty());
    EXPECT_TRUE(d.gpuTiler.empty());
    EXPECT_FALSE(d.avgGpuUtilization);
}

TEST(SeriesBuilder, UsedMemoryHasPointsOnlyWhereAllThreeFiguresExist) {
    // A missing figure would count as 0 and dip the line; the average still
    // takes every memory record.
    std::vector<SystemMetrics> samples;
    for (int i = 0; i < 4; ++i) samples.push_back(sample(stamp(i)));
    // Each of the last three samples lacks a different figure, so used memory sums to 3.5, 1.5 (no
    // active 2), 2.5 (no wired 1) and 3.0 (no compressed 0.5). The average is 10.5 / 4 = 2.625,
    // though only sample 0 gets a point.
    samples[1].memory->activeMB.reset();
    samples[2].memory->wiredMB.reset();
    samples[3].memory->compressedMB.reset();
    auto d = build(samples);
    ASSERT_EQ(d.memoryUsed.size(), 1u);
    EXPECT_EQ(d.memoryUsed[0].date(), parseTimestamp(stamp(0)));
    EXPECT_DOUBLE_EQ(d.memoryUsed[0].value(), 3.5);
    EXPECT_EQ(d.memoryActive.size(), 3u);
    EXPECT_EQ(d.memoryWired.size(), 3u);
    EXPECT_EQ(d.memoryCompressed.size(), 3u);
    EXPECT_DOUBLE_EQ(*d.avgMemoryUsedGB, (3.5 + 1.5 + 2.5 + 3.0) / 4);
}

TEST(SeriesBuilder, NearestSampleTakesTheLaterOnATie) {
    // 15 lies 5 from both 10 and 20 and gives the later index 1; 14.9 is 4.9 from 10 and 5.1 from
    // 20, so index 0. Values before the first or after the last time give the end nearest to them.
    const std::vector<double> t{10, 20, 30};
    struct Case {
        double at;
        size_t index;
    } cases[] = {{0, 0}, {15, 1}, {14.9, 0}, {25, 2}, {99, 2}, {20, 1}};
    for (const auto& c : cases) EXPECT_EQ(nearestSampleIndex(t, c.at), c.index) << c.at;
    EXPECT_EQ(nearestSampleIndex(std::vector<double>{5}, 1e9), 0u);
}

TEST(SeriesBuilder, SnapshotsFromTheNearestParsedSample) {
    // First sample: no CPU record (cores 8). Second: a count of 0 (cores 8, never 0).
    // Third: timestamp without fraction, seven processes (five kept). Fourth:
    // does not parse, and its processes never reach a read-out.
    auto a = sample(stamp(0));
    a.cpu.reset();
    a.memory->activeMB = 1;
    auto b = sample(stamp(10));
    b.cpu->cpuCount = 0;
    auto c = sample("2026-12-14T08:00:20+01:00");
    auto bad = sample("14/12/2026 08:00:15");
    // Pointers, so that the lists go into the four samples themselves; comparing addresses also
    // picks the name prefix that later tells from which sample a process came.
    for (auto* s : {&a, &b, &c, &bad}) {
        s->processes.emplace();
        s->processes->topCPU.emplace();
        s->processes->topMemory.emplace();
        for (int i = 0; i < 7; ++i) {
            const auto name = (s == &bad ? "bad" : s == &a ? "a" : s == &b ? "b" : "c") + std::to_string(i);
            s->processes->topCPU->push_back(proc(i, name, 10.0 * i));
            s->processes->topMemory->push_back(proc(i, name, 0.0, 10.0 * i));
        }
    }
    BuildOptions o;
    // The vector takes copies, so the samples must be complete by now. `bad` sits between b and c
    // in read order, so leaving it out of the points must not shift which sample c's points belong
    // to.
    auto built = buildChartData(viewOf({a, b, bad, c}), o);
    ASSERT_TRUE(built);
    const auto& d = built->full;
    EXPECT_EQ(d.sampleCount, 4);  // the unparsed one counts ...
    ASSERT_EQ(d.cpuUsage.size(), 2u);  // ... but adds no point (a has no CPU record)
    ASSERT_EQ(d.memoryActive.size(), 3u);
    EXPECT_EQ(d.memoryActive[0].topProcesses->front().cpuCores, 8);  // no CPU record
    EXPECT_EQ(d.cpuUsage[0].topProcesses->front().cpuCores, 8);      // count 0
    ASSERT_EQ(d.cpuUsage[1].topProcesses->size(), 5u);
    // c0 has the smallest CPU figure, 0, yet stays in front: the processes are kept in list order,
    // not re-sorted by load.
    EXPECT_EQ(d.cpuUsage[1].topProcesses->front().name, "c0");
    for (const auto& series : {d.cpuUser, d.cpuUsage, d.memoryActive})
        for (const auto& p : series)
            for (const auto& snap : *p.topProcesses) EXPECT_NE(snap.name.substr(0, 3), "bad");
    // The unparsed sample's processes still count in the tables.
    EXPECT_TRUE(std::any_of(d.topCPU.begin(), d.topCPU.end(), [](const ProcessAggregate& x) { return x.name == "bad6"; }));
    EXPECT_EQ(d.topCPU.front().totalSamples, 4);
    // The range runs from the first to the last parsed sample.
    EXPECT_EQ(d.timeRangeStartDate, parseTimestamp(stamp(0)));
    EXPECT_EQ(d.timeRangeEndDate, parseTimestamp("2026-12-14T08:00:20+01:00"));
}

TEST(SeriesBuilder, StackedAndSummedSeriesShareTheirSamples) {
    // Many noisy samples: reduced separately, user and system would keep
    // different dates and "used" would pair different samples.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> pct(0, 50), mb(100, 8000);
    std::vector<SystemMetrics> samples;
    // More samples than either limit below, so both passes have to reduce.
    for (int i = 0; i < 6000; ++i) {
        auto s = sample(stamp(i), "host-a", pct(rng), pct(rng));
        s.memory->activeMB = mb(rng);
        s.memory->wiredMB = mb(rng);
        s.memory->compressedMB = mb(rng);
        samples.push_back(s);
    }
    for (int maxPoints : {2000, 200}) {
        auto d = build(samples, maxPoints);
        ASSERT_EQ(d.cpuUsage.size(), size_t(maxPoints));
        ASSERT_EQ(d.cpuUser.size(), d.cpuUsage.size());
        ASSERT_EQ(d.cpuSystem.size(), d.cpuUsage.size());
        for (size_t i = 0; i < d.cpuUsage.size(); ++i) {
            ASSERT_EQ(d.cpuUser[i].date(), d.cpuUsage[i].date());
            ASSERT_EQ(d.cpuSystem[i].date(), d.cpuUsage[i].date());
            ASSERT_DOUBLE_EQ(d.cpuUser[i].value() + d.cpuSystem[i].value(), d.cpuUsage[i].value());
        }
        ASSERT_EQ(d.memoryActive.size(), d.memoryUsed.size());
        for (size_t i = 0; i < d.memoryUsed.size(); ++i) {
            ASSERT_EQ(d.memoryActive[i].date(), d.memoryUsed[i].date());
            ASSERT_EQ(d.memoryCompressed[i].date(), d.memoryUsed[i].date());
            // Adding three rounded figures can differ from the stored sum in the last bits, so a
            // small tolerance replaces an exact comparison.
            ASSERT_NEAR(d.memoryActive[i].value() + d.memoryWired[i].value() + d.memoryCompressed[i].value(),
                        d.memoryUsed[i].value(), 1e-9);
        }
    }
}

TEST(SeriesBuilder, TotalsAndPeakCoverEverySampleNotTheReducedPoints) {
    std::vector<SystemMetrics> samples;
    for (int i = 0; i < 5000; ++i) {
        // Sample 4321 peaks at 60 + 30 = 90, sample 4000 reaches only 20 + 30 = 50, and the rest
        // lie at 25. A reduction of 5000 samples to 200 points may drop either, so the peak has to
        // come from the full list.
        auto s = sample(stamp(i), "host-a", i == 4321 ? 60 : 20, i == 4000 || i == 4321 ? 30 : 5);
        s.network = model::NetworkMetrics{};
        s.network->bytesIn = 1000;
        s.network->bytesOut = i == 17 ? 1'000'000'000'000'000 : 1;  // 1 PB: the most a sample may hold
        samples.push_back(s);
    }
    auto d = build(samples, 200);
    EXPECT_EQ(d.totalNetworkBytesIn, 5'000'000);
    EXPECT_EQ(d.totalNetworkBytesOut, 1'000'000'000'000'000 + 4999);
    // Ten thousand of the largest sum past the 64-bit range: it saturates.
    std::vector<SystemMetrics> heavy(10'000, samples[17]);
    // The copies share one timestamp, so each gets its own second. Their sum would be 10^19, above
    // the signed 64-bit maximum of about 9.22 * 10^18.
    for (int i = 0; i < 10'000; ++i) heavy[std::size_t(i)].timestamp = stamp(i);
    EXPECT_EQ(build(heavy, 200).totalNetworkBytesOut, std::numeric_limits<std::int64_t>::max());
    ASSERT_TRUE(d.peakCpuUsage);
    EXPECT_DOUBLE_EQ(d.peakCpuUsage->value, 90);
    EXPECT_EQ(d.peakCpuUsage->date, parseTimestamp(stamp(4321)));
}

TEST(SeriesBuilder, LatestSampleIsTheNewestWithSystemInformation) {
    auto a = sample(stamp(0)), b = sample(stamp(1)), c = sample(stamp(2));
    b.system.emplace();
    b.system->hardwareModel = "B";
    auto d = build({a, b, c});
    ASSERT_TRUE(d.latestMetrics);
    EXPECT_EQ(d.latestMetrics->timestamp, stamp(1));
    ASSERT_TRUE(d.latestMetrics->system);
    EXPECT_EQ(d.latestMetrics->system->hardwareModel, "B");
    EXPECT_EQ(d.latestMetrics->cpuCount, 8);
    // Without a system record anywhere the newest sample is taken and its system stays empty.
    auto none = build({a, c});
    EXPECT_EQ(none.latestMetrics->timestamp, stamp(2));
    EXPECT_FALSE(none.latestMetrics->system);
}

TEST(SeriesBuilder, CancelledBuildGivesNothing) {
    std::atomic<bool> cancel{true};
    BuildOptions o;
    // The flag is passed by address and is already set before the call. buildChartData is called
    // directly because `build` would record the missing result as a failure.
    o.cancel = &cancel;
    EXPECT_FALSE(buildChartData(viewOf({sample(stamp(0))}), o));
}

TEST(SeriesBuilder, CapitalisesEachWord) {
    EXPECT_EQ(capitalized("fair"), "Fair");
    // Letters after a word's first are lowered, so input such as "SERIOUS" reads like the peak
    // texts tested above.
    EXPECT_EQ(capitalized("SERIOUS level"), "Serious Level");
    EXPECT_EQ(capitalized(""), "");
}
