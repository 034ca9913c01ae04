// The view model's zoom, pins, watched-process series and shown-range
// figures over real metrics folders.
#include "view_model_fixture.h"

using namespace tavro::dashboard;
using namespace tavro::dashboard::dashtest;

TEST_F(ViewModel, ZoomAcceptsOnlyRangesTheDataCanFill) {
    // Samples every 10 s for ten minutes, then one more twenty minutes later.
    writeFile(dayFile("2026-12-14"), join({samples(61, "h"), {line(sample(at(1800), "h"))}}));
    auto& m = makeViewModel();
    m.setZoom(date(at(0)), date(at(600)));  // nothing loaded: nothing happens
    EXPECT_FALSE(m.isZoomed());
    loadAndWait(m);

    struct Case {
        const char* what;
        int a, b;             // seconds after 08:00 (fractions via ms below)
        int extraMs;          // added to b
        bool accepted;
        int start, end;       // expected range when accepted
    } cases[] = {
        {"reversed ends are ordered", 300, 100, 0, true, 100, 300},
        {"wholly before the first sample", -900, -60, 0, false, 0, 0},
        {"29.9 s", 100, 129, 900, false, 0, 0},
        {"30.0 s with four points", 100, 130, 0, true, 100, 130},
        {"clamped to the data", -500, 50, 0, true, 0, 50},
        {"ten minutes holding one point", 1200, 1800, 0, false, 0, 0},
    };
    for (const auto& c : cases) {
        m.clearZoom();
        waitIdle(m);
        m.setZoom(date(at(c.a < 0 ? 0 : c.a)) + (c.a < 0 ? std::chrono::seconds(c.a) : 0s),
                  date(at(c.b < 0 ? 0 : c.b)) + (c.b < 0 ? std::chrono::seconds(c.b) : 0s) + std::chrono::milliseconds(c.extraMs));
        EXPECT_EQ(m.isZoomed(), c.accepted) << c.what;
        if (!c.accepted) continue;
        EXPECT_EQ(*m.zoomStartDate(), date(at(c.start))) << c.what;
        EXPECT_EQ(*m.zoomEndDate(), date(at(c.end))) << c.what;
        waitIdle(m);
        for (const auto& p : m.cachedCpuUsageData()) {
            EXPECT_GE(p.date(), *m.zoomStartDate()) << c.what;
            EXPECT_LE(p.date(), *m.zoomEndDate()) << c.what;
        }
    }

    // An accepted zoom removes the pin; the same range again keeps a later pin;
    // clearing the zoom keeps it too.
    m.clearZoom();
    m.setPinnedDate(date(at(200)), std::string("cpu"));
    m.setZoom(date(at(100)), date(at(400)));
    EXPECT_FALSE(m.pinnedDate());
    m.setPinnedDate(date(at(200)), std::string("cpu"));
    m.setZoom(date(at(400)), date(at(100)));
    EXPECT_TRUE(m.pinnedDate());
    waitIdle(m);
    EXPECT_LE(m.cachedCpuUsageData().size(), 31u);
    m.clearZoom();
    EXPECT_TRUE(m.pinnedDate());
    EXPECT_FALSE(m.isZoomRebuilding());
    EXPECT_EQ(m.cachedCpuUsageData().size(), 62u);
}

TEST_F(ViewModel, OnlyTheNewestZoomIsAppliedAndNoneAfterClearZoom) {
    writeFile(dayFile("2026-12-14"), samples(300, "h"));
    ManualExecutor exec;
    auto& m = loadedThrough(exec);
    const auto whole = m.cachedCpuUsageData().size();
    ASSERT_EQ(whole, 200u);

    // Zoom, then clear before the zoomed build ends: its result never shows.
    m.setZoom(date(at(100)), date(at(900)));
    EXPECT_TRUE(m.isZoomRebuilding());
    m.clearZoom();
    EXPECT_FALSE(m.isZoomRebuilding());
    const auto generation = m.chartDataGeneration();
    exec.runAll();
    processEvents();
    EXPECT_EQ(m.chartDataGeneration(), generation);
    EXPECT_EQ(m.cachedCpuUsageData().size(), whole);
    EXPECT_FALSE(m.isZoomRebuilding());

    // The build ends, the zoom is cleared before its result is handed over: dropped too.
    m.setZoom(date(at(100)), date(at(900)));
    exec.runAll();
    m.clearZoom();
    const auto cleared = m.chartDataGeneration();
    processEvents();
    EXPECT_EQ(m.chartDataGeneration(), cleared);
    EXPECT_EQ(m.cachedCpuUsageData().size(), whole);

    // Two zooms in quick succession, finishing in either order: the second shows.
    for (bool secondFirst : {false, true}) {
        m.clearZoom();
        m.setZoom(date(at(100)), date(at(900)));
        m.setZoom(date(at(1000)), date(at(1500)));
        ASSERT_EQ(exec.pending(), 2u);
        if (secondFirst) exec.runLast();
        exec.runAll();
        processEvents();
        EXPECT_FALSE(m.isZoomRebuilding());
        ASSERT_FALSE(m.cachedCpuUsageData().empty());
        EXPECT_EQ(m.cachedCpuUsageData().front().date(), date(at(1000)));
        EXPECT_EQ(m.cachedCpuUsageData().back().date(), date(at(1500)));
    }
}

TEST_F(ViewModel, PinsFromOneChartAreThinnedOthersTakeOverAtOnce) {
    auto& m = makeViewModel();
    int pinSignals = 0;
    QObject::connect(&m, &DashboardViewModel::pinChanged, [&] { ++pinSignals; });
    struct Step {
        int advanceMs;
        std::optional<int> pin;  // seconds; nothing removes the pin
        std::optional<std::string> chart;
        std::optional<int> expectPinned;
        std::optional<std::string> expectChart;
    } steps[] = {
        {0, 1, "cpu", 1, "cpu"},
        {50, 2, "cpu", 1, "cpu"},       // 50 ms later, same chart: dropped
        {50, 3, "cpu", 3, "cpu"},       // 100 ms after the last applied: applied
        {10, 4, "memory", 4, "memory"}, // another chart: at once
        {0, std::nullopt, "memory", std::nullopt, std::nullopt},
        {0, 5, std::nullopt, 5, std::nullopt},
        {20, 6, std::nullopt, 5, std::nullopt},  // no chart twice: thinned like one chart
        {100, 7, std::nullopt, 7, std::nullopt},
    };
    for (const auto& s : steps) {
        *clockNow += std::chrono::milliseconds(s.advanceMs);
        m.setPinnedDate(s.pin ? std::optional<Date>(date(at(*s.pin))) : std::nullopt, s.chart);
        EXPECT_EQ(m.pinnedDate(), s.expectPinned ? std::optional<Date>(date(at(*s.expectPinned))) : std::nullopt);
        EXPECT_EQ(m.pinnedChartID(), s.expectChart);
    }
    m.setPinnedDate(std::nullopt, std::nullopt);
    const int before = pinSignals;
    m.setPinnedDate(std::nullopt, std::nullopt);  // nothing pinned: no change, no signal
    EXPECT_EQ(pinSignals, before);
}

TEST_F(ViewModel, WatchedProcessSeriesFollowThePatternTheZoomAndThePerCoreSetting) {
    std::vector<std::string> lines = samples(60, "h");
    // Samples report 10 CPUs. Xcode lines out of order, two at one time, one unparsable.
    lines.push_back(watchedLine("2026-12-14T07:05:00.000Z", "Xcode", 250));
    lines.push_back(watchedLine("2026-12-14T07:00:30.000Z", "Xcode", 100));
    lines.push_back(watchedLine("2026-12-14T07:00:30.000Z", "Xcode", 120));
    lines.push_back(watchedLine("yesterday", "Xcode", 999));
    lines.push_back(watchedLine("2026-12-14T07:01:00.000Z", "xcode", 1));
    for (auto& l : lines) {
        auto pos = l.find("\"cpu_count\":8");
        if (pos != std::string::npos) l.replace(pos, 13, "\"cpu_count\":10");
    }
    writeFile(dayFile("2026-12-14"), lines);
    auto& m = makeViewModel();
    loadAndWait(m);
    EXPECT_EQ(m.availableProcessPatterns(), (std::vector<std::string>{"Xcode", "xcode"}));
    EXPECT_FALSE(m.hasProcessSearchResults());

    m.selectProcess(std::string("Xcode"));
    const auto& cpu = m.processSearchCPUData();
    ASSERT_EQ(cpu.size(), 3u);
    EXPECT_EQ(cpu[0].value(), 100);  // time order, equal times in line order
    EXPECT_EQ(cpu[1].value(), 120);
    EXPECT_EQ(cpu[2].value(), 250);
    EXPECT_EQ(cpu[0].label(), "Xcode");
    EXPECT_EQ(m.processSearchNetworkInData()[0].value(), 2.0);
    EXPECT_EQ(m.processSearchNetworkInData()[0].label(), "In");
    EXPECT_EQ(m.processSearchDiskWriteData()[0].value(), 0.5);
    EXPECT_EQ(m.processSearchDiskWriteData()[0].label(), "Write");
    EXPECT_TRUE(m.hasProcessSearchResults());
    EXPECT_TRUE(m.hasProcessNetworkData());
    EXPECT_TRUE(m.hasProcessDiskData());

    // Per core: 250 over 10 CPUs.
    const auto generation = m.processDataGeneration();
    m.setNormalizeCPU(true);
    EXPECT_GT(m.processDataGeneration(), generation);
    EXPECT_EQ(m.processSearchCPUData()[2].value(), 25);
    EXPECT_EQ(prefs->boolean("normalizeCPUPercent"), true);

    // A zoom cuts the series to its range.
    m.setZoom(date(at(0)), date(at(120)));
    waitIdle(m);
    EXPECT_EQ(m.processSearchMemoryData().size(), 2u);
    m.clearZoom();
    EXPECT_EQ(m.processSearchMemoryData().size(), 3u);

    // Another pattern with as many points and the same end is still a new build.
    const auto before = m.processDataGeneration();
    m.selectProcess(std::string("xcode"));
    EXPECT_GT(m.processDataGeneration(), before);
    EXPECT_EQ(m.processSearchMemoryData().size(), 1u);
    m.selectProcess(std::nullopt);
    EXPECT_TRUE(m.processSearchCPUData().empty());
    EXPECT_FALSE(m.hasProcessSearchResults());
    EXPECT_EQ(m.availableProcessPatterns().size(), 2u);
}

TEST_F(ViewModel, PerCoreDivisorIsEightWithoutAUsableCount) {
    auto lines = samples(3, "h");
    for (auto& l : lines) l.replace(l.find("\"cpu_count\":8"), 13, "\"cpu_count\":0");
    lines.push_back(watchedLine("2026-12-14T07:00:10.000Z", "Xcode", 250));
    writeFile(dayFile("2026-12-14"), lines);
    prefs->set("normalizeCPUPercent", true);
    auto& m = makeViewModel();  // starts with the stored setting on
    EXPECT_TRUE(m.normalizeCPU());
    loadAndWait(m);
    m.selectProcess(std::string("Xcode"));
    EXPECT_EQ(m.cpuCountDivisor(), 8);
    EXPECT_EQ(m.processSearchCPUData()[0].value(), 31.25);
}

TEST_F(ViewModel, ShownRangeFiguresFollowTheZoom) {
    std::vector<std::string> lines;
    for (int i = 0; i < 100; ++i) {
        auto s = sample(at(10 * i), "h", i == 80 ? 90 : 10, 5);
        s.network = model::NetworkMetrics{};
        s.network->bytesIn = 1000;
        s.network->bytesOut = 10;
        s.processes.emplace();
        s.processes->topCPU = std::vector{proc(1, i < 50 ? "early" : "late", 20.0 + i)};
        lines.push_back(line(s));
    }
    writeFile(dayFile("2026-12-14"), lines);
    auto& m = makeViewModel();
    loadAndWait(m);
    EXPECT_EQ(m.totalNetworkBytesIn(), 100'000);
    EXPECT_EQ(m.formattedPeakCpu(), "95%");
    EXPECT_EQ(m.topCpuConsumer()->name, "late");
    EXPECT_EQ(m.dataStartDate(), date(at(0)));
    EXPECT_EQ(m.dataEndDate(), date(at(990)));
    m.setZoom(date(at(0)), date(at(200)));
    waitIdle(m);
    EXPECT_EQ(m.totalNetworkBytesIn(), 21'000);
    EXPECT_EQ(m.totalNetworkBytesOut(), 210);
    EXPECT_EQ(m.formattedPeakCpu(), "15%");
    EXPECT_EQ(m.topCpuConsumer()->name, "early");
    EXPECT_DOUBLE_EQ(*m.avgCpuUsage(), (99 * 15.0 + 95) / 100);  // whole range always
}
