/*
 * Feeds scripted tick counters, load averages, thermal states and memory readings to the CPU and
 * memory collectors and checks the figures they give back. Each test shares its source object with
 * the collector, so a change to the source shows in a later collect(). The CPU collector takes one
 * tick sample when it is built and keeps it as the baseline; a collection then turns the
 * differences from that baseline into percentages, and its argument says whether the new sample
 * becomes the next baseline. The memory collector is rebuilt for each reading, and those tests
 * check units, rounding and absent values.
 */
#include "Tavro/engine/cpu_collector.h"
#include "Tavro/engine/memory_collector.h"
#include "support/line_json.h"
#include "support/temp_tree.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <deque>
#include <mutex>
#include <thread>

using namespace tavro;
using engine::CPUCollector;
using engine::MemoryCollector;
using platform::CpuTicks;
using platform::ThermalState;

namespace {

// Hands out queued tick samples (the last one repeats); nullopt entries fail.
struct FakeCpu : platform::CpuSource {
    // Guards the sample queue alone. The other fields are read without it, so tests change them
    // between collections, on the same thread.
    std::mutex mutex;
    std::deque<std::optional<CpuTicks>> samples;
    std::optional<platform::LoadAverages> loads = platform::LoadAverages{0.5, 0.25, 0.125};
    int64_t count = 4;
    ThermalState thermal = ThermalState::Nominal;

    // The queue must hold at least one entry, as front() on an empty deque is undefined. A failing
    // entry is queued like a good one, so a test can place the failure at an exact read.
    std::optional<CpuTicks> ticks() override {
        std::lock_guard lock(mutex);
        auto t = samples.front();
        if (samples.size() > 1) samples.pop_front();
        return t;
    }
    std::optional<platform::LoadAverages> loadAverages() override { return loads; }
    int64_t processorCount() override { return count; }
    ThermalState thermalState() override { return thermal; }
};

// The collector's constructor uses up the first entry, so a script of n entries gives n - 1
// collections a sample of their own before the last one repeats.
std::shared_ptr<FakeCpu> fakeCpu(std::initializer_list<std::optional<CpuTicks>> samples) {
    auto f = std::make_shared<FakeCpu>();
    f->samples.assign(samples.begin(), samples.end());
    return f;
}

// The nice count comes last here, unlike the column order of /proc/stat, where it is second.
CpuTicks ticks(uint64_t user, uint64_t system, uint64_t idle, uint64_t nice) { return {user, system, idle, nice}; }

}  // namespace

// The four deltas are 30, 10, 55 and 5, which add up to 100, so each percentage equals its tick
// count.
TEST(CPUCollector, PercentagesFromTickDeltas) {
    auto src = fakeCpu({ticks(100, 100, 100, 100), ticks(130, 110, 155, 105)});
    CPUCollector c(src);  // seeds with the first sample
    auto m = c.collect(true);
    EXPECT_EQ(m.userPercent, 35.0);  // user 30 + nice 5, as top's us + ni
    EXPECT_EQ(m.systemPercent, 10.0);
    EXPECT_EQ(m.idlePercent, 55.0);
    EXPECT_EQ(m.cpuCount, 4);
}

// A machine busy with niced work (a build at nice 10) reads busy, not idle:
// /proc/stat's nice column counts in the user figure, as top's us + ni.
TEST(CPUCollector, NicedWorkCountsAsUserTimeFromProcStat) {
    tavro::test::TempTree root;
    // Replaces the whole file on each call. The line passed in must end with its own newline, or
    // the cpu0 line would run into it.
    auto writeStat = [&](const char* cpuLine) {
        root.write("proc/stat", std::string(cpuLine) + "cpu0 1 2 3 4 5 6 7 8 0 0\nintr 1 2 3\nbtime 1700000000\n");
    };
    // user nice system idle iowait irq softirq steal guest guest_nice
    writeStat("cpu  1000 2000 500 6000 100 20 30 0 0 0\n");
    // Building the collector reads the file for the baseline, so the first writeStat() has to come
    // before this line and the second after it.
    CPUCollector c(std::make_shared<platform::LinuxCpuSource>(platform::SystemRoot(root.root())));
    // Over the window: user 50, nice 700, system 100 + irq 10 + softirq 40, idle 90 + iowait 10.
    writeStat("cpu  1050 2700 600 6090 110 30 70 0 0 0\n");
    // The window holds 1000 ticks: user 50 + nice 700 = 750, system 100 + 10 + 40 = 150, and idle
    // 90 + 10 = 100.
    auto m = c.collect(true);
    EXPECT_EQ(m.userPercent, 75.0);
    EXPECT_EQ(m.systemPercent, 15.0);
    EXPECT_EQ(m.idlePercent, 10.0);
}

// The samples are chosen so that each possible baseline gives another figure: 10 of 40 ticks is 25
// %, 20 of 50 is 40 %, and 10 of 20, counted from the third sample, is 50 %.
TEST(CPUCollector, BaselineMovesOnlyWhenAsked) {
    auto src = fakeCpu({ticks(0, 0, 0, 0), ticks(10, 0, 30, 0), ticks(20, 0, 30, 0), ticks(30, 0, 40, 0)});
    CPUCollector c(src);
    EXPECT_EQ(c.collect(false).userPercent, 25.0);  // against the seed, which stays
    EXPECT_EQ(c.collect(true).userPercent, 40.0);   // still against the seed; now moves
    EXPECT_EQ(c.collect(true).userPercent, 50.0);   // against the moved baseline

    // Equal counters: total 0, no percentages, but the baseline still moves.
    auto same = fakeCpu({ticks(5, 5, 5, 5), ticks(6, 5, 5, 5), ticks(6, 5, 5, 5), ticks(7, 5, 5, 5)});
    CPUCollector c2(same);
    EXPECT_EQ(c2.collect(true).userPercent, 100.0);
    auto none = c2.collect(true);
    EXPECT_FALSE(none.userPercent || none.systemPercent || none.idlePercent);
    EXPECT_EQ(c2.collect(true).userPercent, 100.0);
}

TEST(CPUCollector, CountersBelowTheBaselineGiveNoPercentagesNotAWrap) {
    // One counter going back (user 1000 to 900) withholds all three percentages, as the unsigned
    // difference would wrap to a huge number. The next window runs from the second sample: user 50
    // and idle 50 of 100 ticks.
    auto src = fakeCpu({ticks(1000, 1000, 1000, 10), ticks(900, 1100, 1100, 10), ticks(950, 1100, 1150, 10)});
    CPUCollector c(src);
    auto back = c.collect(true);
    EXPECT_FALSE(back.userPercent || back.systemPercent || back.idlePercent);
    auto next = c.collect(true);  // measured against the moved baseline
    EXPECT_EQ(next.userPercent, 50.0);
    EXPECT_EQ(next.idlePercent, 50.0);
    EXPECT_NO_THROW(tavro::test::lineJson(back));
}

TEST(CPUCollector, UnseededOrFailingTicks) {
    // The failing first entry leaves the constructor without a baseline, so the first collection
    // has nothing to compare with. The one after it sees user 10 and idle 10, hence 50 %.
    auto src = fakeCpu({std::nullopt, ticks(10, 10, 10, 0), ticks(20, 10, 20, 0)});
    CPUCollector c(src);
    auto first = c.collect(true);  // only stores the baseline
    EXPECT_FALSE(first.userPercent);
    EXPECT_EQ(c.collect(true).userPercent, 50.0);

    auto failing = fakeCpu({ticks(1, 1, 1, 1), std::nullopt});
    CPUCollector f(failing);
    auto m = f.collect(true);
    EXPECT_FALSE(m.userPercent);
    EXPECT_TRUE(m.thermalState);  // the other steps still run
}

TEST(CPUCollector, LoadAverages) {
    auto src = fakeCpu({ticks(0, 0, 0, 0)});
    src->loads = platform::LoadAverages{3.456, 2.004, 1.005};
    src->count = 8;
    // The percentage comes from the unrounded load: 3.456 / 8 is 43.2 %, where the rounded 3.46
    // would give 43.25.
    CPUCollector c(src);
    auto m = c.collect(false);
    EXPECT_DOUBLE_EQ(m.loadAverage1m, 3.46);
    EXPECT_DOUBLE_EQ(m.loadAverage5m, 2.0);
    EXPECT_DOUBLE_EQ(m.loadPercent, 43.2);

    src->loads = platform::LoadAverages{9.0, 1, 1};
    EXPECT_DOUBLE_EQ(c.collect(false).loadPercent, 112.5);  // above the processor count

    // Missing load averages read as 0.0, whereas missing ticks leave the percentages absent.
    src->loads.reset();
    auto none = c.collect(false);
    EXPECT_EQ(none.loadAverage1m, 0.0);
    EXPECT_EQ(none.loadPercent, 0.0);
}

TEST(CPUCollector, ThermalStates) {
    struct Case {
        ThermalState in;
        const char* text;
        int64_t level;
        bool throttle;
    } cases[] = {{ThermalState::Nominal, "nominal", 0, false},
                 {ThermalState::Fair, "fair", 1, true},
                 {ThermalState::Serious, "serious", 2, true},
                 {ThermalState::Critical, "critical", 3, true},
                 {ThermalState::Unknown, "unknown", -1, false}};
    // One collector goes through all the states, which also shows that the state is read anew at
    // each collection. Throttling starts at "fair"; an unknown state has level -1 and does not
    // count as throttling.
    auto src = fakeCpu({ticks(0, 0, 0, 0)});
    CPUCollector c(src);
    for (const auto& k : cases) {
        src->thermal = k.in;
        auto m = c.collect(false);
        EXPECT_EQ(m.thermalState, k.text);
        EXPECT_EQ(m.thermalLevel, k.level);
        EXPECT_EQ(m.thermalThrottle, k.throttle);
    }
}

TEST(CPUCollector, OverlappingCollectionsStayWithinRange) {
    // Ticks rise between reads, so threads meet baselines stored by one another
    // after they took their own sample.
    struct Rising : FakeCpu {
        std::atomic<uint64_t> n{0};
        std::optional<CpuTicks> ticks() override {
            // fetch_add gives each caller its own step, so no two samples are equal. A thread may
            // still compare an older sample with a newer baseline, and then absent percentages are
            // the accepted answer.
            uint64_t v = n.fetch_add(1) * 7;
            return CpuTicks{v, v / 2, v * 3, v / 5};
        }
    };
    auto src = std::make_shared<Rising>();
    CPUCollector c(src);
    std::atomic<bool> bad{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                // Two calls in three move the baseline while the rest just read it, so both kinds
                // of collection overlap. The threads record a failure in an atomic flag, which is
                // checked once they have all been joined.
                auto m = c.collect(i % 3 != 0);
                for (auto p : {m.userPercent, m.systemPercent, m.idlePercent})
                    if (p && (!std::isfinite(*p) || *p < 0 || *p > 100)) bad = true;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_FALSE(bad);
}

namespace {
struct FakeMemory : platform::MemorySource {
    platform::MemoryReading reading;
    platform::MemoryReading read() override { return reading; }
};
}  // namespace

TEST(MemoryCollector, FiguresInMegabytes) {
    auto src = std::make_shared<FakeMemory>();
    // A reference into the source, so the later change to totalBytes reaches the next collector
    // without setting it again.
    auto& r = src->reading;
    r.totalBytes = 17179869184ull;            // 16 GiB
    r.freeBytes = 1024 * 1024 * 3 / 2 + 100;  // 1.5000953 MB
    r.activeBytes = 1024 * 1024 * 5;
    r.inactiveBytes = 104857;  // 0.0999 MB
    r.wiredBytes = 0;
    // Integer division makes this 52428 * 3 = 157284 bytes, a little under 0.15 MB, so one decimal
    // gives 0.1 and not 0.2.
    r.compressedBytes = 1024 * 1024 / 20 * 3;  // 0.15 MB
    r.pageIns = 1;
    r.pageOuts = 2;
    r.swapIns = 3;
    r.swapOuts = 4;
    r.swapTotalBytes = 2147483648ull;
    r.swapFreeBytes = 2147483648ull - 1048576 * 100;
    r.swapUsedBytes = 1048576 * 100;
    r.pressureLevel = 1;
    auto m = MemoryCollector(src).collect();
    EXPECT_EQ(m.totalMB, 16384.0);
    EXPECT_EQ(m.freeMB, 1.5);
    EXPECT_EQ(m.activeMB, 5.0);
    EXPECT_EQ(m.inactiveMB, 0.1);
    EXPECT_EQ(m.wiredMB, 0.0);
    EXPECT_EQ(m.compressedMB, 0.1);
    EXPECT_EQ(m.pageIns, 1);
    EXPECT_EQ(m.swapOuts, 4);
    EXPECT_EQ(m.swapTotalMB, 2048.0);
    EXPECT_EQ(m.swapUsedMB, 100.0);
    EXPECT_EQ(m.swapFreeMB, 1948.0);
    EXPECT_EQ(m.pressureLevel, 1);
    EXPECT_EQ(m.pressureString, "normal");

    // At one decimal 1000 bytes would read 0.0; the total keeps its full precision, unlike the
    // other sizes.
    r.totalBytes = 1000;  // not rounded
    EXPECT_DOUBLE_EQ(MemoryCollector(src).collect().totalMB.value(), 1000.0 / 1048576.0);
}

TEST(MemoryCollector, PressureTextsAndMissingSources) {
    auto src = std::make_shared<FakeMemory>();
    // Levels 2 and 4 have texts of their own; 3 and 0 fall back to "normal", while the number
    // itself is passed on unchanged.
    for (auto [level, text] : {std::pair{1, "normal"}, {2, "warning"}, {4, "critical"}, {3, "normal"}, {0, "normal"}}) {
        src->reading.pressureLevel = level;
        auto m = MemoryCollector(src).collect();
        EXPECT_EQ(m.pressureLevel, level);
        EXPECT_EQ(m.pressureString, text) << level;
    }
    // With nothing read, each figure stays absent instead of turning into zero, the pressure text
    // included, so the JSON object is empty.
    src->reading = {};
    auto none = MemoryCollector(src).collect();
    EXPECT_EQ(none, model::MemoryMetrics{});
    EXPECT_EQ(tavro::test::lineJson(none).dump(), "{}");
}
