/*
 * Tests how the Linux readers turn /proc and /sys text into processor, thermal and memory figures.
 * A SystemRoot prefix points each reader at the fixture tree or at a TempTree the test fills
 * itself, so expected values do not depend on the machine. Some tests keep one source alive while
 * the files under it change, which shows that a reading follows the current contents. Text parsers
 * are also called directly with damaged input, where an empty optional must come back instead of a
 * zero or a half-read figure.
 */
#include "platform/host_cpu.h"
#include "platform/host_memory.h"
#include "support/temp_tree.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

using namespace tavro::platform;
using tavro::test::TempTree;

namespace {
const std::string kFixture = std::string(TAVRO_TEST_SOURCE_DIR) + "/fixtures/host";
// /proc/meminfo prints "kB" but counts units of 1024 bytes, so expected byte figures are
// multiplied by this.
constexpr uint64_t KiB = 1024;
}  // namespace

// CpuTicks is filled as user, system, idle, nice, which is not the column order of the file. With
// the fixture line below, system is 14502 + 10 + 378 + 5 = 14895 and idle is 374759 + 365 =
// 375124. The trailing guest columns 7 and 0 are added nowhere.
TEST(HostCpu, TicksFoldIrqSoftirqStealIntoSystemAndIowaitIntoIdle) {
    LinuxCpuSource cpu{SystemRoot(kFixture)};
    auto t = cpu.ticks();
    ASSERT_TRUE(t);
    // cpu  19720 30 14502 374759 365 10 378 5 7 0
    EXPECT_EQ(*t, (CpuTicks{19720, 14502 + 10 + 378 + 5, 374759 + 365, 30}));
}

TEST(HostCpu, ProcStatVariantsAndDamage) {
    struct Case {
        const char* text;
        // For "cpu 1 2 3 4" the wanted value is {1, 3, 4, 2}: the second column, nice, moves to
        // the end. Fewer than four numbers give no value at all, while absent later columns simply
        // add nothing.
        std::optional<CpuTicks> want;
    } cases[] = {
        {"cpu  1 2 3 4\n", CpuTicks{1, 3, 4, 2}},                        // kernel without iowait and later columns
        {"cpu0 1 2 3 4 5\ncpu 10 0 20 30 5", CpuTicks{10, 20, 35, 0}},  // no final line feed, per-cpu lines first
        {"cpu  1 2 3\n", std::nullopt},                                  // truncated
        {"cpu  1 2 x 4 5\n", std::nullopt},
        {"cpu  1 2 -3 4 5\n", std::nullopt},
        {"intr 1 2 3\n", std::nullopt},
        {"", std::nullopt},
        // guest columns and any later ones are not read
        {"cpu  1 2 3 4 5 6 7 8 9 10 11 12\n", CpuTicks{1, 3 + 6 + 7 + 8, 4 + 5, 2}},
        {"\tcpu\t1\t2  3 4 \n", CpuTicks{1, 3, 4, 2}},                // tabs and blanks alike
        {"\n\ncpu1 9 9 9 9\ncpu 1 2 3 4\n", CpuTicks{1, 3, 4, 2}},       // empty lines, then the first "cpu"
        {"cpu 1 2 3 4\ncpu 5 6 7 8\n", CpuTicks{1, 3, 4, 2}},
        {"cpux 1 2 3 4\n", std::nullopt},
        {"cpu 18446744073709551615 0 0 0\n", CpuTicks{18446744073709551615u, 0, 0, 0}},
        {"cpu 18446744073709551616 0 0 0\n", std::nullopt},             // past 64 bits
        {"cpu 1 2 3 4 5 6 x\n", std::nullopt},                          // damage inside the read columns
        {"cpu 1 2 3 4 5 6 7 8 9 x\n", CpuTicks{1, 3 + 6 + 7 + 8, 4 + 5, 2}},  // ... and past them
    };
    for (const auto& c : cases) EXPECT_EQ(parseProcStatCpu(c.text), c.want) << c.text;

    // Without a proc/stat file the ticks are absent, so a caller cannot take a failed reading for
    // zero ticks.
    TempTree empty;
    EXPECT_FALSE(LinuxCpuSource{SystemRoot(empty.root())}.ticks());
}

TEST(HostCpu, LoadAveragesAndProcessorCountAreInjectableAndSane) {
    // Builds a substitute for getloadavg that fills the slots with a, a + 1, a + 2 and returns ret
    // as the number of samples. With a = 1.5 the one-minute figure is 1.5 and the fifteen-minute
    // figure 3.5.
    auto loads = [](double a, int ret) {
        return [a, ret](double* v, int n) {
            for (int i = 0; i < n; ++i) v[i] = a + i;
            return ret;
        };
    };
    LinuxCpuSource ok{SystemRoot(), loads(1.5, 3), [] { return 8L; }};
    auto l = ok.loadAverages();
    ASSERT_TRUE(l);
    EXPECT_DOUBLE_EQ(l->one, 1.5);
    EXPECT_DOUBLE_EQ(l->fifteen, 3.5);
    EXPECT_EQ(ok.processorCount(), 8);

    // A negative return means no samples were obtained, so the values written into the array must
    // be ignored. The next line covers the opposite case: three samples reported, but not usable
    // numbers.
    EXPECT_FALSE((LinuxCpuSource{SystemRoot(), loads(1.0, -1)}.loadAverages()));
    EXPECT_FALSE((LinuxCpuSource{SystemRoot(), loads(std::numeric_limits<double>::quiet_NaN(), 3)}.loadAverages()));
    // sysconf answers -1 on failure; that and a zero are both raised to 1, so the count is at
    // least one.
    for (long bad : {0L, -1L}) EXPECT_EQ((LinuxCpuSource{SystemRoot(), {}, [bad] { return bad; }}.processorCount()), 1);
    EXPECT_GE(LinuxCpuSource{}.processorCount(), 1);
}

TEST(HostCpu, LoadAveragesAndProcessorCountComeFromTheRootsFiles) {
    TempTree root;
    root.write("proc/loadavg", "0.52 1.25 2.00 3/456 7890\n");
    // The list mixes a range and a single number: 0-3 is four processors and 6 is one more, giving
    // 5.
    root.write("sys/devices/system/cpu/online", "0-3,6\n");
    // This one source serves the whole test, table included, so each rewrite below also checks
    // that no earlier text is reused.
    LinuxCpuSource cpu{SystemRoot(root.root())};
    auto l = cpu.loadAverages();
    ASSERT_TRUE(l);
    EXPECT_DOUBLE_EQ(l->one, 0.52);
    EXPECT_DOUBLE_EQ(l->five, 1.25);
    EXPECT_DOUBLE_EQ(l->fifteen, 2.00);
    EXPECT_EQ(cpu.processorCount(), 5);
    // A changed file is read afresh.
    root.write("proc/loadavg", "4.00 1.25 2.00 3/456 7890\n");
    root.write("sys/devices/system/cpu/online", "0-7\n");
    EXPECT_DOUBLE_EQ(cpu.loadAverages().value_or(LoadAverages{}).one, 4.0);
    EXPECT_EQ(cpu.processorCount(), 8);
    // Damaged or missing: no load averages; the count falls back to the system's.
    root.write("proc/loadavg", "0.52 x\n");
    root.write("sys/devices/system/cpu/online", "");
    EXPECT_FALSE(cpu.loadAverages());
    // The fallback count belongs to the machine running the test, so only its lower bound can be
    // checked.
    EXPECT_GE(cpu.processorCount(), 1);

    struct Case {
        const char* text;
        // Both are set or both empty, because one bad field among the first three voids the whole
        // reading. A comma as decimal mark, a negative load and 1e400, which overflows a double,
        // all count as bad.
        std::optional<double> one, fifteen;
    } cases[] = {
        {"\t1.5\t2.5  3.5\n", 1.5, 3.5},
        {"1.5 2.5 3.5", 1.5, 3.5},                     // no line feed
        {"1.5 2.5 3.5 extra 9 9 9\n", 1.5, 3.5},      // only the first three count
        {"1.5 2.5 3.5\n9 9 9\n", 1.5, 3.5},           // only the first line
        {"1.5 2.5\n", std::nullopt, std::nullopt},    // short
        {"1.5 2.5\n3.5\n", std::nullopt, std::nullopt},
        {"1.5 -2.5 3.5\n", std::nullopt, std::nullopt},
        {"1.5 2.5 1e400\n", std::nullopt, std::nullopt},
        {"1,5 2.5 3.5\n", std::nullopt, std::nullopt},
        {"\n", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        root.write("proc/loadavg", c.text);
        auto got = cpu.loadAverages();
        EXPECT_EQ(got.has_value(), c.one.has_value()) << c.text;
        if (got && c.one) {
            EXPECT_DOUBLE_EQ(got->one, *c.one) << c.text;
            EXPECT_DOUBLE_EQ(got->fifteen, *c.fifteen) << c.text;
        }
    }
}

TEST(HostCpu, ThermalStateIsTheWorstZoneAgainstItsTripPoints) {
    EXPECT_EQ(readThermalState(SystemRoot(kFixture)), ThermalState::Fair);  // 72 °C over a 70 °C passive trip

    struct Case {
        const char* name;
        // Temperatures are in thousandths of a degree Celsius, as sysfs gives them: 91000 is 91
        // °C, past the "hot" trip at 90000 and therefore Serious.
        std::string temp;
        std::vector<std::pair<std::string, std::string>> trips;
        // Reaching a trip is enough: 100000 against a critical trip of 100000 is Critical. An
        // active (fan) trip never raises the state, yet it does make the zone known, so the result
        // is Nominal. A trip at 0 is ignored, which leaves that zone Unknown.
        ThermalState want;
    } cases[] = {
        {"below every trip", "50000", {{"passive", "70000"}, {"critical", "100000"}}, ThermalState::Nominal},
        {"only a fan trip", "50000", {{"active", "45000"}}, ThermalState::Nominal},
        {"hot", "91000", {{"passive", "70000"}, {"hot", "90000"}}, ThermalState::Serious},
        {"critical", "100000", {{"critical", "100000"}}, ThermalState::Critical},
        {"no trip points", "50000", {}, ThermalState::Unknown},
        {"unused trip point", "50000", {{"critical", "0"}}, ThermalState::Unknown},
        {"unreadable temperature", "", {{"critical", "100000"}}, ThermalState::Unknown},
    };
    for (const auto& c : cases) {
        // A fresh tree for each case keeps the trip point files of a longer case from leaking into
        // a shorter one.
        TempTree tree;
        tree.write("sys/class/thermal/thermal_zone0/temp", c.temp);
        for (size_t i = 0; i < c.trips.size(); ++i) {
            std::string p = "sys/class/thermal/thermal_zone0/trip_point_" + std::to_string(i);
            tree.write(p + "_type", c.trips[i].first + "\n");
            tree.write(p + "_temp", c.trips[i].second + "\n");
        }
        EXPECT_EQ(readThermalState(SystemRoot(tree.root())), c.want) << c.name;
    }
    TempTree none;
    EXPECT_EQ(readThermalState(SystemRoot(none.root())), ThermalState::Unknown);
}

TEST(HostMemory, FiguresFromMeminfoVmstatZramAndPressure) {
    auto r = LinuxMemorySource{SystemRoot(kFixture)}.read();
    EXPECT_EQ(r.totalBytes, 24682156 * KiB);
    EXPECT_EQ(r.freeBytes, 22755608 * KiB);
    EXPECT_EQ(r.activeBytes, 424152 * KiB);
    EXPECT_EQ(r.inactiveBytes, 1196336 * KiB);
    // Four separate meminfo figures are added up, 65760 KiB in all.
    EXPECT_EQ(r.wiredBytes, (1024 + 6416 + 10432 + 47888) * KiB);
    // The units differ: the zswap part is in KiB and the zram part already in bytes. 2097152 +
    // 3145728 makes 5242880 bytes.
    EXPECT_EQ(r.compressedBytes, 2048 * KiB + 3145728);  // zswap pool + zram mem_used_total
    EXPECT_EQ(r.pageIns, 1449);
    EXPECT_EQ(r.pageOuts, 321);
    EXPECT_EQ(r.swapIns, 12);
    EXPECT_EQ(r.swapOuts, 34);
    EXPECT_EQ(r.swapTotalBytes, 2097148 * KiB);
    EXPECT_EQ(r.swapFreeBytes, 1572860 * KiB);
    // Derived from total minus free: 524288 KiB, or 512 MiB.
    EXPECT_EQ(r.swapUsedBytes, (2097148 - 1572860) * KiB);
    EXPECT_EQ(r.pressureLevel, 2);  // some avg10 12.5
}

// One reader across changes of its zram devices: a device appears in
// /proc/diskstats, its use changes, it goes and one comes back under its name.
TEST(HostMemory, ZramDevicesFollowTheDiskListAndTheirFiguresEveryReading) {
    TempTree tree;
    tree.write("proc/meminfo", "MemTotal: 1000 kB\n");  // no Zswap line: the figure is zram's alone
    const auto disks = [&](const std::string& rows) { tree.write("proc/diskstats", rows); };
    const auto used = [&](const std::string& dev, const std::string& bytes) {
        // The third mm_stat column is the one to be counted. The 4096 and 1024 before it are
        // different on purpose of the check, so a reading of the wrong column would not match.
        tree.write("sys/block/" + dev + "/mm_stat", "4096 1024 " + bytes + " 0 0 0 0 0 0\n");
    };
    const std::string sda = "   8       0 sda 1 0 8 0 1 0 8 0 0 0 0 0 0 0 0 0 0\n";
    const std::string zram0 = " 253       0 zram0 1 0 8 0 1 0 8 0 0 0 0 0 0 0 0 0 0\n";
    const std::string zram1 = " 253       1 zram1 1 0 8 0 1 0 8 0 0 0 0 0 0 0 0 0 0\n";
    struct Step {
        const char* what;
        std::function<void()> change;
        std::optional<uint64_t> compressed;
    };
    // The steps build on each other and must run in this order. With zram0 at 5000 and zram1 at
    // 700 the sum is 5700; removing zram0 leaves 700, and its return with 10 gives 710. With no
    // device listed the figure is absent, not 0.
    const Step steps[] = {
        {"no zram device", [&] { disks(sda); }, std::nullopt},
        {"zram0 appears", [&] { used("zram0", "3000"); disks(sda + zram0); }, 3000},
        {"its use grows", [&] { used("zram0", "5000"); }, 5000},
        {"zram1 beside it", [&] { used("zram1", "700"); disks(sda + zram0 + zram1); }, 5700},
        {"zram0 removed", [&] { tree.remove("sys/block/zram0"); disks(sda + zram1); }, 700},
        {"zram0 made again", [&] { used("zram0", "10"); disks(sda + zram0 + zram1); }, 710},
        {"a listed device without its file", [&] { tree.remove("sys/block/zram1"); }, 10},
    };
    // Built once, before the loop: a new source at each step could not show whether figures or
    // devices from an earlier reading linger.
    LinuxMemorySource source{SystemRoot(tree.root())};
    for (const auto& step : steps) {
        step.change();
        EXPECT_EQ(source.read().compressedBytes, step.compressed) << step.what;
    }
}

TEST(HostMemory, MissingOrTruncatedSourcesLeaveTheirFieldsAbsent) {
    TempTree empty;
    auto none = LinuxMemorySource{SystemRoot(empty.root())}.read();
    EXPECT_FALSE(none.totalBytes || none.freeBytes || none.wiredBytes || none.compressedBytes || none.pageIns ||
                 none.swapTotalBytes || none.swapUsedBytes || none.pressureLevel);

    TempTree cut;
    // The total is complete and must survive, while MemFree has a name but no number and must stay
    // absent instead of becoming 0. The vmstat text is cut the same way, so swapIns is kept and
    // swapOuts is not.
    cut.write("proc/meminfo", "MemTotal:       24682156 kB\nMemFree:   ");  // cut mid-line
    cut.write("proc/vmstat", "pswpin 12\npswpout");
    cut.write("proc/pressure/memory", "some avg10=");
    auto r = LinuxMemorySource{SystemRoot(cut.root())}.read();
    EXPECT_EQ(r.totalBytes, 24682156 * KiB);
    EXPECT_FALSE(r.freeBytes);
    EXPECT_FALSE(r.swapUsedBytes);
    EXPECT_EQ(r.swapIns, 12);
    EXPECT_FALSE(r.swapOuts);
    EXPECT_FALSE(r.pressureLevel);
}

TEST(HostMemory, PressureThresholds) {
    struct Case {
        const char* text;
        // Levels are 1, 2 and 4. Level 2 starts at "some" 10 or "full" 2, level 4 at "some" 40 or
        // "full" 10, and either figure alone is enough: some 15 with full 10 gives 4. A missing
        // "full" line is accepted, a missing "some" line is not.
        std::optional<int> level;
    } cases[] = {
        {"some avg10=0.00 avg60=0.00 avg300=0.00 total=0\nfull avg10=0.00 avg60=0.00 avg300=0.00 total=0\n", 1},
        {"some avg10=9.99 avg60=0 avg300=0 total=0\nfull avg10=1.99 avg60=0 avg300=0 total=0\n", 1},
        {"some avg10=10.00 avg60=0 avg300=0 total=0\nfull avg10=0.00 avg60=0 avg300=0 total=0\n", 2},
        {"some avg10=3.00 avg60=0 avg300=0 total=0\nfull avg10=2.00 avg60=0 avg300=0 total=0\n", 2},
        {"some avg10=39.99 avg60=0 avg300=0 total=0\nfull avg10=9.99 avg60=0 avg300=0 total=0\n", 2},
        {"some avg10=40.00 avg60=0 avg300=0 total=0\nfull avg10=5.00 avg60=0 avg300=0 total=0\n", 4},
        {"some avg10=15.00 avg60=0 avg300=0 total=0\nfull avg10=10.00 avg60=0 avg300=0 total=0\n", 4},
        {"some avg10=12.00 avg60=0 avg300=0 total=0\n", 2},  // older kernels print no "full" line
        {"full avg10=50.00 avg60=0 avg300=0 total=0\n", std::nullopt},
        {"some avg10=nan avg60=0\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        // Text that does not parse is compared as an empty optional, which keeps "no figure" apart
        // from level 1, the lowest pressure.
        auto stall = parsePressure(c.text);
        EXPECT_EQ(stall ? std::optional<int>(pressureLevelFor(*stall)) : std::nullopt, c.level) << c.text;
    }
}
