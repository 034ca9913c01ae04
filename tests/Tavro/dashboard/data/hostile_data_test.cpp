// What damaged and hostile data do to the dashboard: figures no machine can
// show, values another tool wrote with decimals, a clock gone wrong in picked
// files, a system record on the next day, a host name mended from broken
// UTF-8, and hours without samples.
#include "Tavro/dashboard/data/data_sources.h"
#include "Tavro/dashboard/data/downsampling.h"
#include "Tavro/dashboard/data/series_builder.h"
#include "dashboard_test_support.h"

#include <cmath>

namespace tavro::dashboard::dashtest {
namespace {

// Dereferences the parse result unchecked, so pass it only text that parses.
Date date(const std::string& text) { return *parseTimestamp(text); }

// Takes seconds since midnight, local to the fixed +01:00 offset: 14390 gives 03:59:50. Hours do
// not carry into the next day, so a later date has to come in through day.
std::string at(int seconds, const std::string& day = "2026-12-14") {
    const int h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
    char text[64];
    std::snprintf(text, sizeof text, "%sT%02d:%02d:%02d.000+01:00", day.c_str(), h, m, s);
    return text;
}

// One sample mixes impossible figures with plausible neighbours, so each check shows that a bad
// figure goes without taking the good ones beside it along. A second, ordinary sample shows that
// the mark belongs to the sample and not to the whole view.
TEST(HostileData, FiguresNoMachineCanShowAreLeftOutAndTheSampleMarked) {
    auto s = sample(at(0));
    s.memory->activeMB = 1e300;       // the figure of the report
    s.memory->totalMB = 65536;        // 64 GB: a real machine
    s.cpu->userPercent = 250;         // a share of the machine
    s.cpu->systemPercent = 100.4;     // rounding may pass 100
    s.cpu->cpuCount = 1'000'000'000;
    s.disk.emplace();
    s.disk->readKBPerSec = -5;
    s.disk->writeKBPerSec = 480000;
    s.network.emplace();
    // 4 × 10^18 still fits a signed 64-bit integer, so it is refused for its size and not because
    // it overflows.
    s.network->bytesIn = 4'000'000'000'000'000'000;
    s.network->bytesOut = 2048;
    s.power.emplace();
    s.power->batteryPercent = 300;
    s.processes.emplace();
    // A process share may pass 100, as it adds up over cores: 800 stays while 1e12 goes. In each
    // row one figure is bad and the other good.
    s.processes->topCPU = std::vector{proc(1, "huge", 1e12, 100), proc(2, "fine", 800, -1)};
    // One negative direction is enough to drop the whole network row, though the 5 bytes out would
    // be plausible by themselves.
    core::ProcessNetworkInfo badNet{3, "bad", -1, 5};
    core::ProcessNetworkInfo goodNet{4, "good", 10, 20};
    s.processes->topNetwork = std::vector{badNet, goodNet};
    core::ProcessDiskInfo badDisk;
    badDisk.pid = 5;
    badDisk.name = "disk-bad";
    // The impossible read rate costs the disk row its place, leaving the list empty.
    badDisk.readBytesPerSec = 1e15;
    s.processes->topDisk = std::vector{badDisk};
    model::SystemInfo sys;
    // 10^12 seconds is more than 31,000 years of uptime. The GPU core count beside it has to
    // survive.
    sys.uptimeSeconds = 1'000'000'000'000;
    sys.gpuCores = 16;
    s.system = sys;
    auto fine = sample(at(60));

    const auto view = viewOf({s, fine});
    const auto& st = view.store();
    const auto& d = view[0];
    EXPECT_TRUE(d.has(DashboardSample::hasLeftOutFigures));
    EXPECT_FALSE(view[1].has(DashboardSample::hasLeftOutFigures));
    EXPECT_FALSE(present(d.activeMB));
    EXPECT_EQ(d.totalMB, 65536);
    EXPECT_FALSE(present(d.userPercent));
    EXPECT_DOUBLE_EQ(d.systemPercent, 100.4);
    EXPECT_EQ(d.cpuCount, 0) << "a count below 1 reads as unknown";
    EXPECT_FALSE(present(d.readKBPerSec));
    EXPECT_EQ(d.writeKBPerSec, 480000);
    // Byte counters tell absence by a flag, unlike the figures tested with present, so the flags
    // are checked for each direction separately.
    EXPECT_FALSE(d.has(DashboardSample::hasBytesIn));
    EXPECT_TRUE(d.has(DashboardSample::hasBytesOut));
    EXPECT_FALSE(present(d.batteryPercent));
    // Both CPU rows stay, each with its bad figure missing. That differs from the network and disk
    // lists below, where a bad row disappears.
    ASSERT_EQ(st.topCPU(d).size(), 2u);
    EXPECT_FALSE(present(st.topCPU(d)[0].cpuPercent));
    EXPECT_EQ(st.topCPU(d)[0].memoryMB, 100);
    EXPECT_EQ(st.topCPU(d)[1].cpuPercent, 800) << "eight busy cores";
    EXPECT_FALSE(present(st.topCPU(d)[1].memoryMB));
    ASSERT_EQ(st.topNetwork(d).size(), 1u);
    EXPECT_EQ(st.name(st.topNetwork(d)[0].name), "good");
    EXPECT_TRUE(st.topDisk(d).empty());
    ASSERT_NE(st.systemInfo(d), nullptr);
    EXPECT_FALSE(st.systemInfo(d)->uptimeSeconds);
    EXPECT_EQ(st.systemInfo(d)->gpuCores, 16);

    // The summary holds what is left: no 300-digit average.
    BuildOptions options;
    auto build = buildChartData(view, options);
    ASSERT_TRUE(build);
    ASSERT_TRUE(build->full.avgMemoryUsedGB);
    // Had 1e300 entered the sum, the average would be astronomically large, so even this loose
    // bound catches it.
    EXPECT_LT(*build->full.avgMemoryUsedGB, 16);
}

// Builds a valid line, then edits its text to look like the output of another tool. Edits pile up
// in the same string, so the second reading still contains the decimals of the first.
TEST(HostileData, SalvagedLinesTellWhatTheyLeftOutAndRoundOtherToolsPercentages) {
    auto s = sample(at(0));
    s.power.emplace();
    s.power->batteryPercent = 87;
    s.gpu.emplace();
    s.gpu->deviceUtilization = 33;
    std::string text = line(s);
    // The length must match the text searched for: 20 characters here and 28 for the GPU key
    // below. If the writer changes its spacing or key names, find fails and replace throws.
    text.replace(text.find("\"battery_percent\":87"), 20, "\"battery_percent\":87.5");
    text.replace(text.find("\"gpu_utilization_percent\":33"), 28, "\"gpu_utilization_percent\":33.3");
    auto o = readOtherLine(text);
    ASSERT_TRUE(o.salvaged);
    // 87.5 rounds up to 88, while 33.3 rounds down to 33.
    EXPECT_EQ(o.salvaged->power->batteryPercent, 88);
    EXPECT_EQ(o.salvaged->gpu->deviceUtilization, 33);
    EXPECT_FALSE(o.figuresLeftOut) << "rounded, not left out";

    // A value of the wrong kind is left out, and the line says so.
    const auto key = text.find("\"mem_active_mb\":");
    // Cuts from the key to the next comma or closing brace, so the edit works whatever number the
    // line holds.
    text.replace(key, text.find_first_of(",}", key) - key, "\"mem_active_mb\":\"a\"");
    o = readOtherLine(text);
    ASSERT_TRUE(o.salvaged);
    EXPECT_FALSE(o.salvaged->memory->activeMB);
    EXPECT_TRUE(o.figuresLeftOut);
    // The strict reader still refuses decimals where stored lines have none.
    EXPECT_FALSE(model::lines::decodeStoredSample(text));
}

TEST(HostileData, PickedFilesKeepTheSamplesDatedNearTheRest) {
    // Makes count samples starting at from seconds into day d, interval seconds apart.
    auto day = [](int from, int count, const std::string& d, int interval = 60) {
        std::vector<SystemMetrics> out;
        for (int i = 0; i < count; ++i) out.push_back(sample(at(from + interval * i, d)));
        return out;
    };
    struct Case {
        const char* what;
        std::vector<SystemMetrics> samples;
        // kept are the samples still in the view, stray those with a time too far from the rest,
        // and undated those without a usable instant.
        std::size_t kept, stray, undated;
    };
    auto join = [](std::vector<std::vector<SystemMetrics>> parts) {
        std::vector<SystemMetrics> all;
        for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    // The three expected numbers add up to the samples put in. In the first case 1 + 50 + 1
    // samples give 50 kept, 1 stray for 1900 and 1 undated for 2300, which signed 64-bit
    // nanoseconds since 1970 cannot reach. Size decides for distant groups: 20 beside 30 stay, but
    // 4 beside 50 go.
    const Case cases[] = {
        {"one sample of 1900 and one past 2262 (no time to draw it at)",
         join({{sample("1900-01-01T08:00:00.000+01:00")}, day(0, 50, "2026-12-14"), {sample("2300-06-01T08:00:00.000+01:00")}}),
         50, 1, 1},
        {"ten samples of five minutes and one of a clock reset to 1970",
         join({day(0, 10, "2026-12-14", 300), {sample("1970-01-01T00:00:07.000+00:00")}}), 10, 1, 0},
        {"two lone samples in a short file go too", join({day(0, 10, "2026-12-14"), day(0, 2, "1970-01-01")}), 10, 2, 0},
        {"a week of days is one span", join({day(0, 20, "2026-12-08"), day(0, 20, "2026-12-14")}), 40, 0, 0},
        {"two captures months apart are both kept", join({day(0, 30, "2026-06-01"), day(0, 20, "2026-12-14")}), 50, 0, 0},
        {"a small capture far away goes", join({day(0, 4, "2026-06-01"), day(0, 50, "2026-12-14")}), 50, 4, 0},
        {"two lone samples months apart: the later stays", join({day(0, 1, "2026-06-01"), day(0, 1, "2026-12-14")}), 1, 1, 0},
        {"no time parsed: nothing to draw, all counted", {sample("yesterday"), sample("today")}, 0, 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both start at 99, a count none of the cases expects, so the test fails if the function
        // leaves either unset.
        std::size_t stray = 99, undated = 99;
        const auto kept = keepMainSpan(viewOf(c.samples), stray, undated);
        EXPECT_EQ(kept.size(), c.kept);
        EXPECT_EQ(stray, c.stray);
        EXPECT_EQ(undated, c.undated);
        EXPECT_EQ(kept.size() + stray + undated, c.samples.size()) << "each sample drawn or counted, never both";
        for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_TRUE(kept[i].has(DashboardSample::hasInstant));
        // Equal instants are allowed; what must hold is that dropping samples leaves the time
        // order intact.
        for (std::size_t i = 1; i < kept.size(); ++i) EXPECT_LE(kept[i - 1].instantNs, kept[i].instantNs);
    }
}

// The samples fall at 01:00, 02:00 and 02:30 on one day and at 00:10 on the next. That last one is
// 23:10 UTC on the 14th, so grouping by UTC day would put it with the others and cost the 02:00
// sample its record.
TEST(HostileData, EachDayKeepsItsNewestSystemRecord) {
    model::SystemInfo monday, tuesday;
    monday.macOSVersion = "12.11";
    monday.uptimeSeconds = 3600;
    tuesday.macOSVersion = "13.0";
    auto early = sample(at(3600)), late = sample(at(7200)), next = sample(at(600, "2026-12-15"));
    early.system = monday;
    // The early sample holds its own copy with 3600, so changing monday here affects just the late
    // one.
    monday.uptimeSeconds = 7200;
    late.system = monday;
    next.system = tuesday;
    auto store = storeOf({early, late, sample(at(9000)), next});
    // Positions in timeOrder are not store indices: order[k] gives the index to pass to at.
    const auto& order = store->timeOrder();
    EXPECT_EQ(store->systemInfo(store->at(order[0])), nullptr) << "an older record of the same day";
    ASSERT_NE(store->systemInfo(store->at(order[1])), nullptr);
    EXPECT_EQ(store->systemInfo(store->at(order[1]))->uptimeSeconds, 7200);
    ASSERT_NE(store->systemInfo(store->at(order[3])), nullptr);
    // The day alone (the next day's sample left out) still shows its system.
    auto day = std::make_shared<std::vector<std::uint32_t>>(order.begin(), order.begin() + 3);
    BuildOptions options;
    auto build = buildChartData(SampleView(store, day), options);
    // The last sample of this day, at 02:30, carries no system record, so the one from 02:00 has
    // to be found for it. 13.0 would mean that a sample outside the view had leaked in.
    ASSERT_TRUE(build && build->full.latestMetrics && build->full.latestMetrics->system);
    EXPECT_EQ(build->full.latestMetrics->system->macOSVersion, "12.11");
}

TEST(HostileData, AHostNameMendedFromBrokenUtf8IsNoMachineOfItsOwn) {
    // The UTF-8 bytes of U+FFFD, the replacement character put in place of bytes that do not
    // decode.
    const std::string mended = "\xEF\xBF\xBD";
    struct Case {
        const char* what;
        std::vector<std::string> hosts;
        std::vector<std::string> seen;
    };
    // The mark may stand for nothing, as in "HOSTX", or for lost letters, as the p in "alpha". A
    // damaged name is folded into a clean one if exactly one fits; "al" plus the mark fits both
    // alpha and alpine, so merging would be a guess.
    const Case cases[] = {
        {"a byte inserted", {"HOSTX", "HO" + mended + "STX", "HOSTX"}, {"HOSTX"}},
        {"one host, the name wrecked", {"HOSTX", mended + mended}, {"HOSTX"}},
        {"the one clean name it fits", {"alpha", "beta", "al" + mended + "ha"}, {"alpha", "beta"}},
        {"two names fit: it stays as read", {"alpha", "alpine", "al" + mended}, {"alpha", "alpine", "al" + mended}},
        {"no clean name at all", {"ho" + mended + "st"}, {"ho" + mended + "st"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<SystemMetrics> samples;
        // A minute apart, so time order equals the order in the table.
        for (std::size_t i = 0; i < c.hosts.size(); ++i) samples.push_back(sample(at(int(i) * 60), c.hosts[i]));
        EXPECT_EQ(viewOf(samples).hostnames(), c.seen);
    }
}

TEST(HostileData, GapsBreakTheSeriesAndSurviveTheReduction) {
    struct Case {
        const char* what;
        std::vector<double> x;
        std::vector<std::size_t> starts;
    };
    std::vector<double> regular, changed, jitter;
    // Runs 0 to 9 and then 110 to 119. The step of 101 stands alone among steps of 1, so a new run
    // starts at index 10.
    for (int i = 0; i < 20; ++i) regular.push_back(i < 10 ? i : i + 100);
    // After 9 come 39, 69 and so on. The step grows to 30 but stays there, which marks a new
    // interval and not missing samples.
    for (int i = 0; i < 20; ++i) changed.push_back(i < 10 ? i : 9 + (i - 9) * 30.0);
    // Every third point is 0.4 late, giving steps of 0.6, 1 and 1.4.
    for (int i = 0; i < 40; ++i) jitter.push_back(i + (i % 3 == 0 ? 0.4 : 0));
    const Case cases[] = {
        {"an hour missing", regular, {10}},
        {"the interval set from 1 s to 30 s is no gap", changed, {}},
        {"a timer's jitter is no gap", jitter, {}},
        {"two points have no interval to judge by", {0, 100}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(gapStarts(c.x), c.starts) << c.what;

    // A day of 10 s samples with two hours missing, reduced to 200 points.
    std::vector<SystemMetrics> samples;
    for (int t = 0; t < 43200; t += 10)
        if (t < 14400 || t >= 21600) samples.push_back(sample(at(t), "h", 10 + (t / 10) % 7));
    BuildOptions options;
    // 3600 samples remain, more than either limit, so both the full and the drawn series are
    // really reduced and the break has to survive each time.
    options.maxPoints = 2000;
    options.drawnPoints = 200;
    auto build = buildChartData(viewOf(samples), options);
    ASSERT_TRUE(build);
    for (const Series* s : {&build->full.cpuUsage, &build->drawn.cpuUsage, &build->drawn.cpuUser, &build->drawn.memoryActive}) {
        std::size_t breaks = 0;
        for (std::size_t i = 0; i < s->size(); ++i) {
            // followsGap sits on the first point after a break, so the point before it ends the
            // earlier run.
            if (!(*s)[i].followsGap) continue;
            ++breaks;
            // Guards the i - 1 below; a gap also needs a run before it, so the first point cannot
            // follow one.
            ASSERT_GT(i, 0u);
            // The run before ends at the last sample before the gap; the next starts at the first after it.
            EXPECT_EQ((*s)[i - 1].date(), date(at(14390)));
            EXPECT_EQ((*s)[i].date(), date(at(21600)));
        }
        EXPECT_EQ(breaks, 1u);
        EXPECT_LE(s->size(), s == &build->full.cpuUsage ? 2000u : 200u);
    }
    // Reducing again (a zoom) keeps the break.
    const auto again = downsample(build->full.cpuUsage, 50);
    // Exactly one: zero would draw a line across the two hours, and more would split a run that
    // has no gap.
    EXPECT_EQ(std::count_if(again.begin(), again.end(), [](const ChartPoint& p) { return p.followsGap; }), 1);
}

TEST(HostileData, TimeRangesNameTheYearWhenTheyPassIntoAnother) {
    // A fixed offset of one hour, matching the stamps. Read as UTC, the first range would begin at
    // 11:00 PM on Dec 13.
    const auto zone = QTimeZone(3600);
    EXPECT_EQ(formatTimeRange(date(at(0)), date(at(3600)), zone), "Dec 14, 12:00 AM \u2013 Dec 14, 1:00 AM");
    // Once the years differ, both ends name theirs; within one year, as above, neither does.
    EXPECT_EQ(formatTimeRange(date("2026-12-31T23:00:00.000+01:00"), date("2027-01-01T01:00:00.000+01:00"), zone),
              "Dec 31, 2026, 11:00 PM \u2013 Jan 1, 2027, 1:00 AM");
}

}  // namespace
}  // namespace tavro::dashboard::dashtest
