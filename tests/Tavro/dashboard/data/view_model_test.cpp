// The view model over real metrics folders: load states, hosts, days, picked
// files, failed reads and the newest-request rule.
#include "view_model_fixture.h"
#include "support/cpu_clock.h"

#include <atomic>

using namespace tavro::dashboard;
using namespace tavro::dashboard::dashtest;

// Every accessor has to give a usable answer before any load: text accessors fall back to a
// placeholder, optional ones are unset, and progress is a plain 0. Nothing may be read just
// because a model was made, so the phase is initial and not fetching.
TEST_F(ViewModel, ANewModelStartsBlankAndLoadsNothing) {
    auto& m = makeViewModel();
    EXPECT_EQ(m.fetchPhase().kind, Kind::initial);
    EXPECT_TRUE(m.metrics().empty());
    EXPECT_EQ(m.timeRange(), "No data");
    EXPECT_EQ(m.peakThermalState(), "Unknown");
    EXPECT_EQ(m.peakMemoryPressure(), "Unknown");
    EXPECT_FALSE(m.latestMetrics());
    EXPECT_FALSE(m.normalizeCPU());
    EXPECT_EQ(m.loadProgress(), 0);
    EXPECT_EQ(m.loadPhaseLabel(), "");
    EXPECT_EQ(m.formattedPeakCpu(), "\u2014");
    EXPECT_FALSE(m.topCpuConsumer());
}

TEST_F(ViewModel, FirstLoadOfAnEmptyStoreEndsEmptyThroughThePhaseLabels) {
    auto& m = makeViewModel();
    // The log has to be attached before the load begins, or the first "Discovering data..." record
    // would be missed.
    StateLog log(m);
    loadAndWait(m);
    EXPECT_EQ(log.states.front(), (StateRecord{Kind::fetching, 0, "Discovering data..."}));
    EXPECT_EQ(log.labels(), (std::vector<std::string>{"Discovering data...", "Reading metrics from disk...",
                                                      "Building charts...", ""}));
    // An empty store is a finished load and no error: progress reaches 1, the label is cleared and
    // the kind is empty, not failure.
    EXPECT_EQ(log.states.back(), (StateRecord{Kind::empty, 1, ""}));
    EXPECT_TRUE(m.availableDays().empty());
    EXPECT_FALSE(m.selectedDay());
}

TEST_F(ViewModel, FirstLoadShowsTheNewestDayWithItsFirstHostZoneAndEvents) {
    writeTwoDays();
    auto& m = makeViewModel();
    StateLog log(m);
    loadAndWait(m);
    // Progress rises while reading, then turns indeterminate for the build.
    EXPECT_EQ(log.labels(), (std::vector<std::string>{"Discovering data...", "Reading metrics from disk...",
                                                      "Building charts...", ""}));
    // Each reading state is compared with the one before it. An equal value may be reported twice,
    // but progress must not fall, and it stays at or below 0.9 because 1 stands for a finished
    // load.
    double last = 0;
    for (const auto& s : log.states) {
        if (s.label != "Reading metrics from disk...") continue;
        EXPECT_GE(s.progress, last);
        EXPECT_LE(s.progress, 0.9);
        last = s.progress;
    }
    EXPECT_EQ(m.fetchPhase().kind, Kind::success);
    EXPECT_EQ(m.availableDays(), (std::vector<std::string>{"2026-12-14", "2026-12-13"}));
    EXPECT_EQ(m.selectedDay(), "2026-12-14");
    EXPECT_EQ(m.multipleHostnamesDetected(), (std::vector<std::string>{"Alpha", "beta"}));
    EXPECT_EQ(m.selectedHostname(), "Alpha");
    EXPECT_EQ(hostsOf(m.metrics()), std::vector<std::string>{"Alpha"});
    EXPECT_EQ(m.sampleCount(), 20);
    EXPECT_EQ(m.fetchPhase().payload.size(), 20u);
    // Alpha's own offset (+02:00; Berlin is +01:00 in December), not beta's read first.
    ASSERT_TRUE(m.sourceTimezone());
    EXPECT_EQ(m.sourceTimezone()->offsetFromUtc(QDateTime::currentDateTimeUtc()), 7200);
    // Twenty samples 10 s apart span 190 s, so a range that starts at 9:00:00 ends at 9:03:10 and
    // prints as 9:03. The clock times are in Alpha's zone, not in that of the machine running the
    // test.
    EXPECT_EQ(m.timeRange(), "Dec 14, 9:00 AM \u2013 Dec 14, 9:03 AM");
    ASSERT_EQ(m.alertEvents().size(), 2u);
    EXPECT_EQ(m.alertEvents()[0].alert.type, "memory_warning");
    EXPECT_EQ(m.availableProcessPatterns(), (std::vector<std::string>{"Safari", "Xcode"}));
    EXPECT_EQ(m.cachedCpuUsageData().size(), 20u);
    EXPECT_FALSE(m.isRebuilding());
}

TEST_F(ViewModel, ChoosingAHostChartsItsSamplesInItsZoneWithoutTheOldZoom) {
    writeTwoDays();
    auto& m = makeViewModel();
    loadAndWait(m);
    // In Alpha's zone this is 9:00:00 to 9:01:40. It lies within Alpha's 190 s and holds several
    // points, so the zoom is accepted; a refused zoom would leave the later check for its removal
    // proving nothing.
    m.setZoom(date(at(3600, "2026-12-14", "+02:00")), date(at(3700, "2026-12-14", "+02:00")));
    ASSERT_TRUE(m.isZoomed());
    // The zoomed build has to end first, so that the generation noted next can only be raised by
    // the change of host.
    waitIdle(m);
    const auto generation = m.chartDataGeneration();

    m.selectHostname(std::string("beta"));
    EXPECT_FALSE(m.isZoomed());
    // The choice starts a rebuild and returns, so the zoom is already gone here while the new
    // figures arrive only after the wait.
    EXPECT_TRUE(m.isRebuilding());
    waitIdle(m);
    EXPECT_EQ(hostsOf(m.metrics()), std::vector<std::string>{"beta"});
    EXPECT_EQ(m.selectedHostname(), "beta");
    EXPECT_EQ(m.externalSourceHostname(), "beta");
    EXPECT_EQ(m.sampleCount(), 30);
    EXPECT_EQ(m.sourceTimezone()->id(), QByteArray("Europe/Berlin"));  // every offset is Berlin's
    // The generation grows whenever new chart data is applied. Only growth is checked, since one
    // change may apply data more than once.
    EXPECT_GT(m.chartDataGeneration(), generation);

    m.selectHostname(std::string("nobody"));  // no samples: only the choice changes
    EXPECT_EQ(m.selectedHostname(), "nobody");
    EXPECT_FALSE(m.isRebuilding());
    EXPECT_EQ(m.sampleCount(), 30);
    // No name is not a way to clear the choice: the last chosen name stays, even one without
    // samples.
    m.selectHostname(std::nullopt);
    EXPECT_EQ(m.selectedHostname(), "nobody");
}

TEST_F(ViewModel, AnotherDayRegroupsHostsAndBringsItsOwnAlertsAndEvents) {
    writeTwoDays();
    auto& m = makeViewModel();
    loadAndWait(m);
    m.setZoom(date(at(3600, "2026-12-14", "+02:00")), date(at(3700, "2026-12-14", "+02:00")));
    ASSERT_TRUE(m.isZoomed());
    waitIdle(m);
    // The counter starts after the first load, so it sees only what the day changes below emit.
    int sourceSignals = 0;
    QObject::connect(&m, &DashboardViewModel::sourceChanged, [&] { ++sourceSignals; });

    m.setSelectedDay(std::string("2026-12-14"));  // the same day: nothing
    EXPECT_EQ(sourceSignals, 0);

    m.setSelectedDay(std::string("2026-12-13"));
    EXPECT_FALSE(m.isZoomed());
    EXPECT_TRUE(m.isRebuilding());
    // A day change over shown data does not go through the labels of a first load. It reports one
    // label and a progress of -1, which is no fraction of the work done.
    EXPECT_EQ(m.loadProgress(), -1);
    EXPECT_EQ(m.loadPhaseLabel(), "Loading...");
    waitIdle(m);
    EXPECT_EQ(m.fetchPhase().kind, Kind::success);
    // The host list is filled only when there is a choice to make. Without one the selection is
    // dropped as well, so Alpha from the other day does not linger as a filter.
    EXPECT_TRUE(m.multipleHostnamesDetected().empty());
    EXPECT_FALSE(m.selectedHostname());
    EXPECT_EQ(m.sampleCount(), 12);
    ASSERT_EQ(m.alertEvents().size(), 1u);
    EXPECT_EQ(m.alertEvents()[0].alert.type, "memory_critical");
    EXPECT_EQ(m.availableProcessPatterns(), std::vector<std::string>{"Mail"});
    EXPECT_EQ(m.loadPhaseLabel(), "");

    m.setSelectedDay(std::string("2026-12-14"));
    waitIdle(m);
    EXPECT_EQ(m.multipleHostnamesDetected(), (std::vector<std::string>{"Alpha", "beta"}));
    // The shown samples are compared with whichever host is selected, because the day in between
    // cleared the choice and what counts here is that the two agree.
    EXPECT_EQ(hostsOf(m.metrics()), std::vector<std::string>{m.selectedHostname().value()});
}

TEST_F(ViewModel, ADayReloadKeepsTheChosenHostWhenTheNewDayHasIt) {
    writeTwoDays();
    // The two hosts have different counts on this day. Falling back to the first host would show
    // Alpha's 5 samples, so the 7 expected below prove that beta was kept.
    writeFile(dayFile("2026-12-12"), join({samples(5, "Alpha", "2026-12-12"), samples(7, "beta", "2026-12-12")}));
    auto& m = makeViewModel();
    loadAndWait(m);
    m.selectHostname(std::string("beta"));
    waitIdle(m);
    m.setSelectedDay(std::string("2026-12-12"));
    waitIdle(m);
    EXPECT_EQ(m.selectedHostname(), "beta");
    EXPECT_EQ(hostsOf(m.metrics()), std::vector<std::string>{"beta"});
    EXPECT_EQ(m.sampleCount(), 7);
}

TEST_F(ViewModel, ANewDataSourceRemovesThePin) {
    writeTwoDays();
    const auto picked = root / "picked.jsonl";
    writeFile(picked, samples(8, "gamma", "2026-12-10"));
    auto& m = makeViewModel();
    loadAndWait(m);
    int pinSignals = 0;
    QObject::connect(&m, &DashboardViewModel::pinChanged, [&] { ++pinSignals; });
    // The steps share one model and run in this order, each starting from what the one before
    // left. The host step needs the two-host day, and the last step has something to clear only
    // because files were picked just before.
    struct Step {
        const char* what;
        std::function<void()> change;
    } steps[] = {
        {"the same day again", [&] { m.loadMetrics(); }},
        {"another host", [&] { m.selectHostname(std::string("beta")); }},
        {"another day", [&] { m.setSelectedDay(std::string("2026-12-13")); }},
        {"picked files", [&] { m.loadFromExternalPaths({picked.string()}); }},
        {"back to the stored days", [&] { m.clearExternalData(); }},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        // The pin is put on the middle sample of what is shown, for example index 10 of 20, so it
        // lies inside the data that the step then replaces.
        const Date pin = m.metrics().empty() ? date(at(0)) : *m.metrics()[m.metrics().size() / 2].date();
        m.setPinnedDate(pin, std::string("memory"));
        // Setting the pin can signal by itself, so the counter is reset afterwards and holds only
        // what the step causes.
        pinSignals = 0;
        const auto generation = m.chartDataGeneration();
        step.change();
        // Being idle is not enough, as it could also be true before the new data has been applied.
        // The changed generation shows that the step's own result has arrived.
        ASSERT_TRUE(waitUntil([&] { return m.chartDataGeneration() != generation && idle(m); }));
        const bool sameSource = std::string(step.what) == "the same day again";
        EXPECT_EQ(m.pinnedDate().has_value(), sameSource);
        EXPECT_EQ(m.pinnedChartID().has_value(), sameSource);
        // Date and chart are removed together under one signal, and a plain reload of the same day
        // must not signal at all.
        EXPECT_EQ(pinSignals, sameSource ? 0 : 1);
        // The reload step leaves its pin in place. Clearing it lets the next step pin afresh,
        // where a quick second pin from the same chart could be dropped.
        m.setPinnedDate(std::nullopt, std::nullopt);
    }
}

TEST_F(ViewModel, ADayShowsOnlyItsOwnSamplesAndCountsTheOthers) {
    // A clock gone wrong: samples from 1900 and 2300 in the day's file, and
    // one just before the day's midnight of its own zone.
    writeFile(dayFile("2026-12-14"),
              join({{line(sample("1900-01-01T08:00:00.000+01:00", "h"))},
                    samples(30, "h"),
                    {line(sample("2026-12-13T23:59:59.000+01:00", "h")),
                     line(sample("2300-06-01T08:00:00.000+01:00", "h"))},
                    samples(3, "h", "2026-12-14", "-08:00", 43200)}));
    writeFile(dayFile("2026-12-13"), samples(4, "h", "2026-12-13"));
    auto& m = makeViewModel();
    loadAndWait(m);
    EXPECT_EQ(m.fetchPhase().kind, Kind::success);
    // 30 samples at +01:00 and 3 at -08:00 make 33. The latter start at 20:00 on the 14th by their
    // own clock, which is already 05:00 on the 15th in Berlin, so comparing in a single zone would
    // lose them.
    EXPECT_EQ(m.sampleCount(), 33);  // the day's own, its own zone's midnight deciding
    // The three are those of 1900, of 2300 and of one second before midnight. For a stored day the
    // written date decides first, so the sample of 2300 counts as another day's and not as one
    // without a date.
    EXPECT_EQ(m.samplesOutsideDay(), 3u);
    EXPECT_EQ(m.dataStartDate(), date(at(0)));
    EXPECT_EQ(m.dataEndDate(), date(at(43220, "2026-12-14", "-08:00")));  // Dec 15 in Berlin
    EXPECT_EQ(m.metrics().size(), 33u);
    // A day whose samples are all its own leaves nothing out.
    m.setSelectedDay(std::string("2026-12-13"));
    waitIdle(m);
    EXPECT_EQ(m.sampleCount(), 4);
    // The count belongs to the load being shown and starts again with each one; the 3 of the day
    // before must not remain.
    EXPECT_EQ(m.samplesOutsideDay(), 0u);
    // Picked files are no day: every sample near the rest is shown, the
    // ones of 1900 and 2300 are not.
    m.loadFromExternalPaths({dayFile("2026-12-14").string()});
    waitIdle(m);
    // The 33 from before and the one from 23:59:59 on the 13th, which no day boundary shuts out
    // any more.
    EXPECT_EQ(m.sampleCount(), 34);
    EXPECT_EQ(m.samplesOutsideDay(), 0u);
    // The same two odd samples are now told apart: 1900 can be placed in time but is far from the
    // rest, while 2300 does not fit a nanosecond count in 64 bits.
    EXPECT_EQ(m.samplesWithStrayDates(), 1u);
    EXPECT_EQ(m.samplesWithoutDate(), 1u) << "past 2262: no time to draw it at";
    EXPECT_EQ(m.timeRange(), "Dec 13, 11:59 PM \u2013 Dec 15, 5:00 AM");
}

// The CPU list gives the top consumer but no memory figure, so the figure has to be looked up in
// the memory list.
TEST_F(ViewModel, TheTopConsumersMemoryIsItsTopMemoryFigureOrNone) {
    auto withLists = [&](int t, const std::string& cpuName, const std::string& day = "2026-12-14") {
        auto s = sample(at(t, day), "h");
        s.processes.emplace();
        s.processes->topCPU = std::vector{proc(1, cpuName, 80.0), proc(2, "firefox", 10.0)};
        s.processes->topMemory = std::vector{proc(2, "firefox", std::nullopt, 900.0), proc(1, "renderer", std::nullopt, 300.0)};
        return line(s);
    };
    writeFile(dayFile("2026-12-14"), {withLists(0, "renderer"), withLists(10, "renderer")});
    // Here cc1plus carries the same number 1 as the renderer entry in the memory list. Matching by
    // number would give it the renderer's 300 MB, so the name has to decide.
    writeFile(dayFile("2026-12-13"), {withLists(0, "cc1plus", "2026-12-13"), withLists(10, "cc1plus", "2026-12-13")});
    auto& m = makeViewModel();
    loadAndWait(m);
    ASSERT_TRUE(m.topCpuConsumer());
    EXPECT_EQ(m.topCpuConsumer()->name, "renderer");
    EXPECT_EQ(m.topCpuConsumer()->avgMemoryMB, 300.0);
    m.setSelectedDay(std::string("2026-12-13"));
    waitIdle(m);
    ASSERT_TRUE(m.topCpuConsumer());
    EXPECT_EQ(m.topCpuConsumer()->name, "cc1plus");
    EXPECT_FALSE(m.topCpuConsumer()->avgMemoryMB) << "not among the top memory processes: no figure, never 0 MB";
}

TEST_F(ViewModel, ImpossibleFiguresAreCountedWithTheDay) {
    auto absurd = sample(at(20), "h");
    // One impossible part does not throw the sample away: it still counts among the 3 below, while
    // its memory stays out of the peak.
    absurd.memory->activeMB = 1e300;
    writeFile(dayFile("2026-12-14"), join({samples(2, "h"), {line(absurd)}}));
    auto& m = makeViewModel();
    loadAndWait(m);
    EXPECT_EQ(m.sampleCount(), 3);
    EXPECT_EQ(m.samplesWithFiguresLeftOut(), 1u);
    ASSERT_TRUE(m.peakMemoryUsedGB());
    EXPECT_LT(*m.peakMemoryUsedGB(), 4);
}

TEST_F(ViewModel, TheWindowOpensOnTheNewestDayThatHoldsSamples) {
    // Today's file is there but holds nothing to chart (empty, or only
    // lines of other days and events); yesterday's is full.
    writeFile(dayFile("2026-12-14"), {});
    // Neither line makes this day one with samples: the first carries a date from 1900 and the
    // second is a watched-process event.
    writeFile(dayFile("2026-12-13"), {line(sample("1900-01-01T08:00:00.000+01:00", "h")),
                                      watchedLine("2026-12-13T07:00:00.000Z", "Mail", 1)});
    writeFile(dayFile("2026-12-12"), join({samples(6, "h", "2026-12-12"), {alertLine("2026-12-12T07:00:00Z", "cpu_high")}}));
    auto& m = makeViewModel();
    loadAndWait(m);
    EXPECT_EQ(m.fetchPhase().kind, Kind::success);
    EXPECT_EQ(m.selectedDay(), std::optional<std::string>("2026-12-12"));
    // Days that were passed over stay in the list, so that they can still be chosen by hand.
    EXPECT_EQ(m.availableDays(), (std::vector<std::string>{"2026-12-14", "2026-12-13", "2026-12-12"}));
    EXPECT_EQ(m.sampleCount(), 6);
    EXPECT_EQ(m.alertEvents().size(), 1u) << "the events of the day shown";
    EXPECT_EQ(m.samplesOutsideDay(), 0u);
    // Chosen by hand, an empty day is shown empty.
    m.setSelectedDay(std::string("2026-12-14"));
    waitIdle(m);
    EXPECT_EQ(m.fetchPhase().kind, Kind::empty);
    // With no day holding samples, the newest is shown, empty.
    writeFile(dayFile("2026-12-12"), {});
    // A new model is needed because the search for a day with samples belongs to a first load; the
    // other one already has a day chosen by hand.
    auto& other = makeViewModel();
    loadAndWait(other);
    EXPECT_EQ(other.fetchPhase().kind, Kind::empty);
    EXPECT_EQ(other.selectedDay(), std::optional<std::string>("2026-12-14"));
}

TEST_F(ViewModel, ASampleWithoutAReadableTimeIsLeftOutAndCounted) {
    // Its date names the day but its time cannot be read: nothing to draw it at.
    writeFile(dayFile("2026-12-14"), join({samples(4, "h"), {line(sample("2026-12-14T25:61:00.000+01:00", "h"))}}));
    auto& m = makeViewModel();
    loadAndWait(m);
    EXPECT_EQ(m.sampleCount(), 4) << "never counted and hidden";
    // The date part still matches the day, so the sample is counted as having no time and not as
    // belonging to another day.
    EXPECT_EQ(m.samplesWithoutDate(), 1u);
    EXPECT_EQ(m.cachedCpuUsageData().size(), 4u);
    // Picked files of samples without readable times show none, and say so.
    writeFile(root / "picked.jsonl", {line(sample("yesterday", "h")), line(sample("today", "h"))});
    m.loadFromExternalPaths({(root / "picked.jsonl").string()});
    waitIdle(m);
    EXPECT_EQ(m.fetchPhase().kind, Kind::empty);
    // The counter describes the picked files alone: both of their samples, without the one left
    // over from the stored day.
    EXPECT_EQ(m.samplesWithoutDate(), 2u);
    EXPECT_EQ(m.sampleCount(), 0);
}

TEST_F(ViewModel, AFigureLeftOutAsImpossibleIsInNoAverage) {
    auto withCPU = [&](int t, std::optional<double> cpu, double activeMB) {
        auto s = sample(at(t), "h");
        s.memory->activeMB = activeMB;
        s.processes.emplace();
        s.processes->topCPU = std::vector{proc(1, "renderer", cpu, 100.0)};
        return line(s);
    };
    // 42.43 and 42.50 over the samples that carry a figure; one figure beyond
    // any machine, and one sample whose active memory is beyond any machine.
    writeFile(dayFile("2026-12-14"),
              {withCPU(0, 42.43, 2048), withCPU(10, 1e300, 2048), withCPU(20, 42.50, 1e300), withCPU(30, std::nullopt, 2048)});
    auto& m = makeViewModel();
    loadAndWait(m);
    ASSERT_EQ(m.topCPUProcesses().size(), 1u);
    // Four samples name the process, but the average divides by 3: 42.43 + 42.50 + 0 over 3 is
    // 28.31. Counting the impossible one as 0 would give about 21.23.
    const auto& renderer = m.topCPUProcesses().front();
    // The absent figure counts as 0, the impossible one not at all.
    EXPECT_NEAR(renderer.avgCPU, (42.43 + 42.50 + 0) / 3, 1e-9);
    EXPECT_EQ(renderer.peakCPU, 42.50);
    // The sample count is of appearances in the list, so it includes the sample whose CPU figure
    // was left out.
    EXPECT_EQ(renderer.sampleCount, 4);
    EXPECT_EQ(renderer.avgMemoryMB, 100.0);
    // Used memory: the sample with an impossible part is in neither average nor peak.
    ASSERT_TRUE(m.avgMemoryUsedGB());
    // The three remaining samples are alike at 3584 MB, which is 3.5 GB. Leaving out only the
    // impossible part would have pulled the average down to 3 GB.
    EXPECT_NEAR(*m.avgMemoryUsedGB(), (2048 + 1024 + 512) / 1024.0, 1e-9);
    // Samples are counted, not figures: the one at 10 s for its CPU and the one at 20 s for its
    // memory. The latter's CPU figure of 42.50 is still used and is the peak above.
    EXPECT_EQ(m.samplesWithFiguresLeftOut(), 2u);
}

TEST_F(ViewModel, ADayOfOnlyOtherDaysSamplesIsEmpty) {
    writeFile(dayFile("2026-12-14"), {line(sample("1900-01-01T08:00:00.000+01:00", "h"))});
    auto& m = makeViewModel();
    loadAndWait(m);
    EXPECT_EQ(m.fetchPhase().kind, Kind::empty);
    // An empty page still tells why it is empty, through the count of samples that belong
    // elsewhere.
    EXPECT_EQ(m.samplesOutsideDay(), 1u);
}

TEST_F(ViewModel, TheNewestDayRequestWinsAndRebuildingCountsEveryRunningLoad) {
    // The days hold 5, 6 and 7 samples, so the sample count alone tells which day's result was
    // applied.
    writeFile(dayFile("2026-12-12"), samples(5, "h", "2026-12-12"));
    writeFile(dayFile("2026-12-13"), samples(6, "h", "2026-12-13"));
    writeFile(dayFile("2026-12-14"), samples(7, "h", "2026-12-14"));
    // The executor only queues work until the test runs it, which makes the order in which loads
    // end a choice of the test. Results are applied only when processEvents turns the event loop.
    ManualExecutor exec;
    auto env = environment();
    env.executor = exec.executor();
    // A reader that does not stop when told to: results must still be dropped.
    env.dayReader = [](const storage::MetricsStorage& st, const std::string& day, const ReadControl&) {
        return readStoredDay(st, day, {});
    };
    auto& m = makeViewModel(env);
    m.loadMetrics();
    exec.runAll();
    ASSERT_TRUE(waitUntil([&] { return idle(m); }));
    ASSERT_EQ(m.sampleCount(), 7);

    // Two loads are now queued, the 13th and then the 12th. Only the 12th may be shown, whichever
    // of them ends first.
    m.setSelectedDay(std::string("2026-12-13"));
    m.setSelectedDay(std::string("2026-12-12"));
    EXPECT_TRUE(m.isRebuilding());
    exec.runLast();  // the newest ends first ...
    processEvents();
    EXPECT_EQ(m.sampleCount(), 5);
    EXPECT_TRUE(m.isRebuilding());  // ... while the older one still runs
    exec.runAll();
    processEvents();
    EXPECT_EQ(m.sampleCount(), 5);  // the older one ends last and is dropped
    EXPECT_EQ(m.selectedDay(), "2026-12-12");
    EXPECT_FALSE(m.isRebuilding());
    EXPECT_EQ(m.loadProgress(), 1);

    // An older load that ended before the newer request, its result not yet handed over.
    m.setSelectedDay(std::string("2026-12-13"));
    exec.runAll();
    m.setSelectedDay(std::string("2026-12-14"));
    // The result of the 13th is delivered here, after the 14th was asked for. The count stays 5
    // and does not become 6, so a result must be checked against the newest request at the moment
    // it is applied, not only when its work starts.
    processEvents();
    EXPECT_EQ(m.sampleCount(), 5);
    EXPECT_TRUE(m.isRebuilding());
    exec.runAll();
    processEvents();
    EXPECT_EQ(m.sampleCount(), 7);
    EXPECT_FALSE(m.isRebuilding());
}

TEST_F(ViewModel, PickedFilesShowTheirOwnHostsAndNoneOfThisMachinesEvents) {
    writeTwoDays();
    const auto picked = root / "picked";
    // Two files in reverse time order, two hosts, an upper-case name first.
    writeFile(picked / "later.jsonl", join({samples(5, "bHost", "2026-11-01", "+01:00", 600), samples(3, "AHost", "2026-11-01")}));
    writeFile(picked / "earlier.jsonl", samples(4, "bHost", "2026-11-01"));
    auto& m = makeViewModel();
    loadAndWait(m);
    ASSERT_FALSE(m.alertEvents().empty());
    m.setZoom(date(at(3600, "2026-12-14", "+02:00")), date(at(3700, "2026-12-14", "+02:00")));
    ASSERT_TRUE(m.isZoomed());
    waitIdle(m);

    StateLog log(m);
    // The later file is given first. Merely joining the files would put bHost's samples from 600 s
    // on before those from 0 s, which the order check below would catch.
    m.loadFromExternalPaths({(picked / "later.jsonl").string(), (picked / "earlier.jsonl").string()});
    EXPECT_EQ(m.fetchPhase().kind, Kind::fetching);
    EXPECT_EQ(m.externalSourcePath(), "2 files");
    waitIdle(m);
    EXPECT_EQ(m.fetchPhase().kind, Kind::success);
    // There is no "Discovering data..." here, because the paths are given and no stored days have
    // to be looked up.
    EXPECT_EQ(log.labels(), (std::vector<std::string>{"Reading metrics from disk...", "Building charts...", ""}));
    EXPECT_FALSE(m.isZoomed());
    EXPECT_EQ(m.multipleHostnamesDetected(), (std::vector<std::string>{"AHost", "bHost"}));
    EXPECT_EQ(m.selectedHostname(), "AHost");
    EXPECT_EQ(m.externalSourceHostname(), "AHost");
    EXPECT_TRUE(m.alertEvents().empty());
    EXPECT_TRUE(m.availableProcessPatterns().empty());
    EXPECT_EQ(m.availableDays().size(), 2u);  // the stored days stay listed

    m.selectHostname(std::string("bHost"));
    waitIdle(m);
    // The host's samples are gathered from both files, 5 from one and 4 from the other, and merged
    // into one series by time.
    ASSERT_EQ(m.metrics().size(), 9u);
    for (size_t i = 1; i < m.metrics().size(); ++i) EXPECT_LT(m.metrics()[i - 1].instantNs, m.metrics()[i].instantNs);

    // While picked files are shown another day is only remembered.
    m.setSelectedDay(std::string("2026-12-13"));
    EXPECT_FALSE(m.isRebuilding());
    EXPECT_EQ(m.sampleCount(), 9);

    // Back to the stored data: no "fetching" on the way, the day's alerts return.
    StateLog back(m);
    m.clearExternalData();
    // The path is cleared at once, before the stored day has been read again.
    EXPECT_FALSE(m.externalSourcePath());
    // The 12 samples are those of the 13th, the day chosen while the picked files were shown.
    // Waiting for the count as well as for idle makes sure that its load has been applied.
    ASSERT_TRUE(waitUntil([&] { return m.sampleCount() == 12 && idle(m); }));
    for (const auto& s : back.states) EXPECT_NE(s.kind, Kind::fetching);
    EXPECT_EQ(m.selectedDay(), "2026-12-13");
    EXPECT_EQ(m.sampleCount(), 12);
    EXPECT_EQ(m.alertEvents().size(), 1u);
}

TEST_F(ViewModel, ALoadWithoutSamplesClearsThePreviousFigures) {
    writeTwoDays();
    // An alert and an unreadable line are not samples. The bad line is passed over and does not
    // fail the load, so the result is empty.
    writeFile(root / "nothing.jsonl", {alertLine("2026-12-14T07:00:00Z", "cpu_high"), "garbage"});
    auto& m = makeViewModel();
    loadAndWait(m);
    ASSERT_GT(m.sampleCount(), 0);
    m.loadFromExternalPaths({(root / "nothing.jsonl").string()});
    waitIdle(m);
    EXPECT_EQ(m.fetchPhase().kind, Kind::empty);
    // The file's name stays although nothing in it could be shown, so the page can still say what
    // was opened.
    EXPECT_EQ(m.externalSourcePath(), "nothing.jsonl");
    EXPECT_EQ(m.sampleCount(), 0);
    EXPECT_TRUE(m.cachedCpuUsageData().empty());
    EXPECT_TRUE(m.topCPUProcesses().empty());
    EXPECT_FALSE(m.avgCpuUsage());
    EXPECT_EQ(m.timeRange(), "No data");
    EXPECT_TRUE(m.multipleHostnamesDetected().empty());
    EXPECT_FALSE(m.selectedHostname());
    EXPECT_FALSE(m.externalSourceHostname());
    EXPECT_FALSE(m.sourceTimezone());
}

TEST_F(ViewModel, WithoutAStoreTheFirstLoadFails) {
    auto env = environment();
    // The factory hands back a null pointer and does not throw, so the model has to test for a
    // store before reading from it.
    env.makeStorage = [](const model::MonitorConfig&) { return std::shared_ptr<storage::MetricsStorage>(); };
    auto& m = makeViewModel(env);
    loadAndWait(m);
    ASSERT_EQ(m.fetchPhase().kind, Kind::failure);
    EXPECT_EQ(m.fetchPhase().error->errorDescription(), "Metrics storage is not available");
    EXPECT_EQ(m.loadPhaseLabel(), "");
    m.setSelectedDay(std::string("2026-12-14"));  // no store: only remembered
    EXPECT_FALSE(m.isRebuilding());
}

TEST_F(ViewModel, AFailedReadFailsAFirstLoadButKeepsShownData) {
    writeFile(dayFile("2026-12-14"), samples(10, "h"));
    // The reader holds the flag through its own shared pointer, so one model can be switched
    // between failing and working. It is changed only after a load has been waited for.
    auto failing = std::make_shared<bool>(true);
    auto env = environment();
    env.dayReader = [failing](const storage::MetricsStorage& st, const std::string& day, const ReadControl& c) {
        if (*failing) throw std::runtime_error("disk on fire");
        return readStoredDay(st, day, c);
    };
    auto& m = makeViewModel(env);
    loadAndWait(m);
    ASSERT_EQ(m.fetchPhase().kind, Kind::failure);
    EXPECT_EQ(m.fetchPhase().error->errorDescription(), "Failed to load metrics: disk on fire");

    *failing = false;  // "Retry"
    loadAndWait(m);
    ASSERT_EQ(m.fetchPhase().kind, Kind::success);
    *failing = true;   // a refresh that fails keeps the page
    // A fresh log is needed, because the wait below would be satisfied at once by the final
    // progress of 1 from the load before.
    StateLog log(m);
    m.loadMetrics();
    // The phase is success before, during and after this refresh, so only the progress tells that
    // the failed read has ended.
    ASSERT_TRUE(waitUntil([&] { return !log.states.empty() && log.states.back().progress == 1; }));
    EXPECT_EQ(m.fetchPhase().kind, Kind::success);
    EXPECT_EQ(m.sampleCount(), 10);
    EXPECT_EQ(m.loadPhaseLabel(), "");
}

TEST_F(ViewModel, TheMainThreadKeepsTurningWhileALargeDayLoads) {
    std::vector<std::string> lines;
    // Each of the 600 lines carries 45 process entries, which makes parsing and building heavy
    // enough to show up if either ran on this thread.
    for (int i = 0; i < 600; ++i) {
        auto s = sample(at(i), "h", 10 + i % 50, 5);
        s.processes.emplace();
        s.processes->topCPU.emplace();
        s.processes->topMemory.emplace();
        s.processes->topNetwork.emplace();
        for (int p = 0; p < 20; ++p) {
            s.processes->topCPU->push_back(proc(100 + p, "process-" + std::to_string(p), 50.0 - p, 300.0 + p));
            s.processes->topMemory->push_back(proc(200 + p, "memory-" + std::to_string(p), 1.0, 900.0 - p));
        }
        for (int p = 0; p < 5; ++p) s.processes->topNetwork->push_back({300 + p, "net-" + std::to_string(p), 1000, 200});
        lines.push_back(line(s));
    }
    writeFile(dayFile("2026-12-14"), lines);
    auto& m = makeViewModel();

    // Time this thread itself spent between two turns of its event loop: work
    // done on it shows there, while a busy machine delaying the thread does not.
    using tavro::testsupport::clockSeconds;
    double last = clockSeconds(CLOCK_THREAD_CPUTIME_ID), longestTurn = 0;
    QTimer heartbeat;
    heartbeat.setInterval(10);
    // Each beat adds up the CPU time this thread used since the last one, and the largest such
    // piece is kept.
    QObject::connect(&heartbeat, &QTimer::timeout, [&] {
        const double now = clockSeconds(CLOCK_THREAD_CPUTIME_ID);
        longestTurn = std::max(longestTurn, now - last);
        last = now;
    });
    // This clock counts all threads of the process, so it measures the whole load wherever its
    // parts ran.
    const double processBefore = clockSeconds(CLOCK_PROCESS_CPUTIME_ID);
    heartbeat.start();
    m.loadMetrics();
    ASSERT_TRUE(waitUntil([&] { return idle(m); }, 120000));
    heartbeat.stop();
    longestTurn = std::max(longestTurn, clockSeconds(CLOCK_THREAD_CPUTIME_ID) - last);  // the last turn, up to idle
    const double loadCpu = clockSeconds(CLOCK_PROCESS_CPUTIME_ID) - processBefore;
    EXPECT_EQ(m.sampleCount(), 600);
    // Here about 5 ms of a 700 ms load; the same load's steps queued on this
    // thread take about 140 ms at a time, a single parse the whole load.
    EXPECT_LT(longestTurn, loadCpu / 10)
        << "the main thread worked " << longestTurn * 1e3 << " ms on end of a load that took " << loadCpu * 1e3
        << " ms of CPU";
}

// Work queued before the window closed runs after it: it starts nothing (the
// queued load reads no day) and hands nothing back to the closed model.
TEST_F(ViewModel, ClosingWhileWorkRunsAppliesNothingAndTouchesNothing) {
    writeFile(dayFile("2026-12-14"), samples(100, "h"));
    writeFile(dayFile("2026-12-13"), samples(10, "h", "2026-12-13"));
    ManualExecutor exec;
    // The counter is shared with the reader because queued work may still call the reader after
    // the model is gone.
    auto reads = std::make_shared<std::atomic<int>>(0);
    auto env = environment();
    env.executor = exec.executor();
    env.dayReader = [reads](const storage::MetricsStorage& st, const std::string& day, const ReadControl& c) {
        ++*reads;
        return readStoredDay(st, day, c);
    };
    auto& m = makeViewModel(env);
    m.loadMetrics();
    exec.runAll();
    ASSERT_TRUE(waitUntil([&] { return idle(m); }));
    // The first load reads exactly one day, which gives the final check its base: another read
    // after the close would make it 2.
    ASSERT_EQ(*reads, 1);
    m.setZoom(date(at(100)), date(at(500)));
    m.setSelectedDay(std::string("2026-12-13"));
    ASSERT_GE(exec.pending(), 2u);  // a zoomed build and the load of the 13th, queued
    // The model is destroyed here, so the reference m must not be used from this line on.
    vm.reset();                     // closes while they wait
    exec.runAll();                  // they run against nothing
    processEvents();
    EXPECT_EQ(*reads, 1) << "the load queued before the close read its day";
}

TEST(DashboardSettings, AreReadWithoutTheSecretStoreAndWithoutTheToken) {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/tavro-dashboard-settings.XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    platform::Preferences prefs(dir + "/prefs.json", "");
    // A token is stored on purpose: the empty one expected below then shows that it was held back
    // and not merely unset.
    prefs.set("hecToken", "left-over-secret");
    prefs.set("storageEnabled", false);
    prefs.set("retentionDays", 3);
    auto config = dashboardSettings(prefs);
    EXPECT_TRUE(config.hecToken.empty());
    // The other settings do come through, so the empty token is not the result of the preferences
    // being ignored as a whole.
    EXPECT_FALSE(config.storageEnabled);
    EXPECT_EQ(config.retentionDays, 3);
    std::filesystem::remove_all(dir);
}
