// The controls header over a real view model: stepping through stored days,
// the day menu, picking files or a folder (through the dialog seam) and back,
// the CPU switch, the zoom chip, and what a running load disables.
#include "Tavro/dashboard/charts/cpu_stacked_chart.h"
#include "Tavro/dashboard/views/charts_section.h"
#include "Tavro/dashboard/views/controls_header.h"
#include "Tavro/dashboard/views/dashboard_content.h"
#include "Tavro/dashboard/views/dashboard_format.h"
#include "Tavro/dashboard/views/dashboard_widgets.h"
#include "Tavro/dashboard/views/device_sidebar.h"
#include "Tavro/ui/info_button.h"
#include "support/views_test_support.h"

#include <QCategoryAxis>
#include <QMenu>
#include <QPushButton>
#include <QTest>

namespace tavro::dashboard::views::testing {
namespace {

using Paths = std::optional<std::vector<std::string>>;

// Drives the header the way a user would and reads the results from vm(), the sidebar and the
// header's own widgets. Data must be written to the folder before the view opens; after that a
// test acts, calls waitLoaded(), and only then checks what the load brought in.
class ControlsHeaderTest : public ViewsTest {
protected:
    // Three stored days of 10, 20 and 30 samples, the newest shown.
    DashboardView& openThreeDays() {
        // Each day has its own sample count, so a test can tell from the count alone which day was
        // really read, not just which one the label names.
        folder.writeDay("2025-03-08", minutes("2025-03-08", 10));
        folder.writeDay("2025-03-09", minutes("2025-03-09", 20));
        folder.writeDay("2025-03-10", minutes("2025-03-10", 30));
        return openView();
    }
    // Goes through the view pointer, so a view must have been opened or made first.
    ControlsHeader& header() { return *view->controlsHeader(); }
    // Sends a real mouse event, not click(), so a disabled button swallows it just as it would for
    // a user. The load a click starts may still be running on return; tests that need its data
    // call waitLoaded() next.
    void click(QAbstractButton* b) {
        QTest::mouseClick(b, Qt::LeftButton);
        processEvents();
    }
    QStringList dayEntries() {
        QStringList out;
        for (auto* a : header().dayMenu()->actions()) out << a->text();
        return out;
    }
    // A separator has no text of its own, so it is written as "--" and its position can be
    // compared along with the entries.
    QStringList sourceEntries() {
        QStringList out;
        for (auto* a : header().sourceMenu()->actions()) out << (a->isSeparator() ? QStringLiteral("--") : a->text());
        return out;
    }
    // The text must match exactly, dots included, and the first match wins. Callers use the result
    // at once and look an entry up again after each load instead of keeping the pointer.
    QAction* entry(QMenu* menu, const QString& text) {
        for (auto* a : menu->actions())
            if (a->text() == text) return a;
        return nullptr;
    }
};

TEST_F(ControlsHeaderTest, ArrowsStepThroughThreeStoredDays) {
    auto& v = openThreeDays();
    // The list runs from newest to oldest, so the older arrow moves towards its end and the newer
    // arrow towards its front.
    ASSERT_EQ(vm().availableDays(), (std::vector<std::string>{"2025-03-10", "2025-03-09", "2025-03-08"}));
    EXPECT_EQ(vm().selectedDay(), std::string("2025-03-10"));
    EXPECT_EQ(header().dayMenuButton()->text(), QStringLiteral("Mon, Mar 10"));
    EXPECT_FALSE(header().newerButton()->isEnabled());
    // An arrow without a target is also drawn faded. The comparison is exact, so the widget has to
    // report the very double 0.3.
    EXPECT_EQ(header().newerButton()->property("drawnOpacity").toDouble(), 0.3);
    EXPECT_TRUE(header().olderButton()->isEnabled());
    EXPECT_EQ(header().olderButton()->toolTip(), QStringLiteral("Older"));

    click(header().olderButton());
    waitLoaded();
    EXPECT_EQ(vm().selectedDay(), std::string("2025-03-09"));
    EXPECT_EQ(header().dayMenuButton()->text(), QStringLiteral("Sun, Mar 9"));
    EXPECT_TRUE(header().olderButton()->isEnabled());
    EXPECT_TRUE(header().newerButton()->isEnabled());
    // The sample count proves that the day's data arrived in the sidebar; the label alone could
    // change without it.
    EXPECT_TRUE(v.sidebar()->visibleText().contains(QStringLiteral("20 samples")));

    click(header().olderButton());
    waitLoaded();
    EXPECT_EQ(vm().selectedDay(), std::string("2025-03-08"));
    EXPECT_FALSE(header().olderButton()->isEnabled());
    EXPECT_EQ(header().olderButton()->property("drawnOpacity").toDouble(), 0.3);
    EXPECT_TRUE(v.sidebar()->visibleText().contains(QStringLiteral("10 samples")));
    // The button is disabled here, so no load starts and there is nothing to wait for.
    click(header().olderButton());  // nothing older
    EXPECT_EQ(vm().selectedDay(), std::string("2025-03-08"));

    click(header().newerButton());
    waitLoaded();
    EXPECT_EQ(vm().selectedDay(), std::string("2025-03-09"));
}

TEST_F(ControlsHeaderTest, DayMenuListsNewestFirstWithTheSelectedChecked) {
    openThreeDays();
    EXPECT_EQ(dayEntries(), (QStringList{"Mon, Mar 10", "Sun, Mar 9", "Sat, Mar 8"}));
    for (auto* a : header().dayMenu()->actions()) {
        // The icon is the check mark and the action's data holds the day key. Comparing the two
        // booleans checks both directions: the selected day has an icon, and the other two have
        // none.
        EXPECT_EQ(!a->icon().isNull(), a->data().toString() == QStringLiteral("2025-03-10")) << a->text().toStdString();
    }
    // trigger() runs the entry's action without popping up the menu, which would need its own
    // event handling.
    entry(header().dayMenu(), QStringLiteral("Sat, Mar 8"))->trigger();
    waitLoaded();
    EXPECT_EQ(vm().selectedDay(), std::string("2025-03-08"));
    EXPECT_EQ(vm().sampleCount(), 10);
    // The mark has to move with the selection: the new day gains it and the former one loses it.
    EXPECT_FALSE(entry(header().dayMenu(), QStringLiteral("Sat, Mar 8"))->icon().isNull());
    EXPECT_TRUE(entry(header().dayMenu(), QStringLiteral("Mon, Mar 10"))->icon().isNull());
}

// While a day loads, the arrows and the day menu are off: another click
// cannot start a second load over the first.
TEST_F(ControlsHeaderTest, DayNavigationIsDisabledWhileALoadRuns) {
    openThreeDays();
    // Holding the reader before the click keeps the load pending until release(), so the checks in
    // between see a steady state and not a race.
    reader.hold();
    click(header().olderButton());
    ASSERT_TRUE(vm().isRebuilding());
    EXPECT_TRUE(header().isLoadRunning());
    EXPECT_FALSE(header().olderButton()->isEnabled());
    EXPECT_FALSE(header().newerButton()->isEnabled());
    EXPECT_FALSE(header().dayMenuButton()->isEnabled());
    EXPECT_FALSE(header().refreshButton()->isEnabled());
    EXPECT_TRUE(header().busyIndicator()->isVisible());
    EXPECT_TRUE(header().sourceMenuButton()->isEnabled());  // the newest request wins there
    click(header().olderButton());
    // The first click already moved the selection to March 9, before its data was read. Had the
    // second click counted, this would be March 8.
    EXPECT_EQ(vm().selectedDay(), std::string("2025-03-09"));

    // Has to come before waitLoaded(), as the held load cannot finish otherwise.
    reader.release();
    waitLoaded();
    // March 9 has a neighbour on both sides, so the older arrow depends only on the load having
    // ended, not on the end of the list.
    EXPECT_TRUE(header().olderButton()->isEnabled());
    EXPECT_TRUE(header().dayMenuButton()->isEnabled());
    EXPECT_TRUE(header().refreshButton()->isEnabled());
    EXPECT_FALSE(header().busyIndicator()->isVisible());
}

TEST_F(ControlsHeaderTest, WithoutADayBothArrowsAreOffAndTheLabelAsksForOne) {
    // No day was written, so there is nothing to select and the day menu stays empty.
    openView();
    EXPECT_EQ(header().dayMenuButton()->text(), QStringLiteral("Select Day"));
    EXPECT_FALSE(header().olderButton()->isEnabled());
    EXPECT_FALSE(header().newerButton()->isEnabled());
    EXPECT_TRUE(dayEntries().isEmpty());
}

TEST_F(ControlsHeaderTest, RefreshIsOffWhileFetchingWithoutTheBusyIndicator) {
    folder.writeDay("2025-03-10", minutes("2025-03-10", 5));
    reader.hold();
    // Made and shown by hand: the other tests read loaded data straight after openView(), and with
    // the reader held the first load cannot get that far.
    makeView().show();
    // Waits until the first load is well under way, so the checks below do not run before it has
    // started.
    ASSERT_TRUE(waitUntil([&] { return vm().loadProgress() >= 0.5; }));
    EXPECT_FALSE(header().refreshButton()->isEnabled());
    // Differs from a switch between days, where the indicator does show while the load runs.
    EXPECT_FALSE(header().busyIndicator()->isVisible());
    EXPECT_EQ(header().refreshButton()->toolTip(), QStringLiteral("Refresh local data"));
    reader.release();
    waitLoaded();
    EXPECT_TRUE(header().refreshButton()->isEnabled());
}

// A picked folder of two hosts' files: the sidebar turns to the external
// source, the header shows its chip and drops the days; back by the chip's
// button, by the menu entry and by refresh.
TEST_F(ControlsHeaderTest, OpenedFolderSwitchesTheSidebarToItsExternalStateAndBack) {
    // The local day and the picked files share a date but differ in host and count (30, 7 and 9
    // samples), so every check below can tell which source it is looking at.
    folder.writeDay("2025-03-10", minutes("2025-03-10", 30, "this-machine"));
    // The ampersand is deliberate test data: Qt reads a single one in button and menu texts as a
    // shortcut mark, and the name must still come back unchanged.
    const fs::path picked = folder.root / "R&D logs";
    fixture::writeLines(picked / "a.jsonl", minutes("2025-03-10", 7, "build-agent-07"));
    fixture::writeLines(picked / "b.jsonl", minutes("2025-03-10", 9, "kiosk-12"));
    // Holds valid samples under another extension. If it were read, the host "ignored" would turn
    // up in the host list below.
    fixture::writeLines(picked / "notes.txt", minutes("2025-03-10", 3, "ignored"));
    auto& v = openView();
    EXPECT_EQ(v.sidebar()->headerSymbol()->symbol(), QStringLiteral("desktop"));
    EXPECT_EQ(sourceEntries(), (QStringList{"Open Files...", "Open Directory..."}));

    std::vector<std::string> asked;
    // The first function answers for files, the second for a folder, and nullopt means cancelled.
    // The lambdas refer to asked and picked, so both must outlive every later trigger in this
    // test.
    header().setFileDialogs({[&](QWidget*) -> Paths { return std::nullopt; },
                             [&](QWidget*) -> Paths {
                                 asked.push_back("folder");
                                 return std::vector<std::string>{picked.string()};
                             }});
    entry(header().sourceMenu(), QStringLiteral("Open Directory..."))->trigger();
    EXPECT_EQ(v.mainArea(), DashboardView::MainArea::loading);  // a pick is read like a first load
    waitLoaded();
    // One trigger opens the folder dialog exactly once.
    ASSERT_EQ(asked.size(), 1u);
    // Only the folder's own name is kept, not the full path that the dialog returned.
    EXPECT_EQ(vm().externalSourcePath(), std::string("R&D logs"));

    const auto& side = v.sidebar()->content();
    EXPECT_TRUE(side.external);
    EXPECT_EQ(v.sidebar()->headerSymbol()->symbol(), QStringLiteral("drive-fill"));
    EXPECT_EQ(side.sourceName, QStringLiteral("R&D logs"));
    EXPECT_EQ(side.hosts, (std::vector<QString>{"build-agent-07", "kiosk-12"}));
    // The first host is shown by default, which is why the sidebar counts its 7 samples and not
    // the 16 of both hosts.
    EXPECT_EQ(side.hostname, QStringLiteral("build-agent-07"));
    EXPECT_TRUE(v.sidebar()->visibleText().contains(QStringLiteral("2 machines")));
    EXPECT_TRUE(v.sidebar()->visibleText().contains(QStringLiteral("7 samples")));
    EXPECT_TRUE(header().externalChip()->isVisible());
    EXPECT_EQ(header().externalChipText(), QStringLiteral("R&D logs"));
    EXPECT_FALSE(header().dayNavigation()->isVisible());
    // The way back, with its separator, is listed only while an external source is open.
    EXPECT_EQ(sourceEntries(), (QStringList{"Open Files...", "Open Directory...", "--", "Return to Local Data"}));

    // Back through the chip's button.
    click(header().externalChipClose());
    waitLoaded();
    EXPECT_FALSE(vm().externalSourcePath().has_value());
    EXPECT_FALSE(v.sidebar()->content().external);
    EXPECT_EQ(v.sidebar()->headerSymbol()->symbol(), QStringLiteral("desktop"));
    EXPECT_EQ(v.sidebar()->content().hostname, QStringLiteral("this-machine"));
    EXPECT_FALSE(v.sidebar()->content().sourceName.has_value());
    EXPECT_FALSE(header().externalChip()->isVisible());
    EXPECT_TRUE(header().dayNavigation()->isVisible());
    EXPECT_EQ(sourceEntries(), (QStringList{"Open Files...", "Open Directory..."}));

    // Back through the menu entry, and through refresh.
    entry(header().sourceMenu(), QStringLiteral("Open Directory..."))->trigger();
    waitLoaded();
    ASSERT_TRUE(vm().externalSourcePath().has_value());
    entry(header().sourceMenu(), QStringLiteral("Return to Local Data"))->trigger();
    waitLoaded();
    EXPECT_FALSE(vm().externalSourcePath().has_value());
    entry(header().sourceMenu(), QStringLiteral("Open Directory..."))->trigger();
    waitLoaded();
    click(header().refreshButton());  // a quiet reload: the picked samples stay until the day is read
    // The source is dropped as soon as the click is handled, while the sidebar follows only when
    // the local day has been read; hence the wait for the host name next.
    EXPECT_FALSE(vm().externalSourcePath().has_value());
    EXPECT_TRUE(waitUntil([&] { return v.sidebar()->content().hostname == QStringLiteral("this-machine"); }));
    waitLoaded();
    // 30 is the local day's count, so none of the picked samples are left.
    EXPECT_EQ(vm().sampleCount(), 30);
}

TEST_F(ControlsHeaderTest, OpenFilesHandsOverTheChosenFilesAndCancelChangesNothing) {
    folder.writeDay("2025-03-10", minutes("2025-03-10", 30));
    const fs::path a = folder.root / "picked" / "a.jsonl", b = folder.root / "picked" / "b.jsonl";
    // Both files name the same host, so they merge into one device: 4 + 5 = 9 samples.
    fixture::writeLines(a, minutes("2025-03-10", 4, "lab-1"));
    fixture::writeLines(b, minutes("2025-03-10", 5, "lab-1"));
    auto& v = openView();
    // Starts out empty, which stands for a cancelled dialog. The lambda captures it by reference,
    // so assigning it later changes the answer without setting the dialogs again.
    Paths answer;
    header().setFileDialogs({[&](QWidget*) { return answer; }, [&](QWidget*) -> Paths { return std::nullopt; }});

    header().openFiles();  // cancelled
    header().openDirectory();
    processEvents();
    EXPECT_FALSE(vm().externalSourcePath().has_value());
    // A cancelled dialog must not even start a load: the main area would leave the content state
    // for it.
    EXPECT_EQ(v.mainArea(), DashboardView::MainArea::content);
    EXPECT_EQ(vm().sampleCount(), 30);

    answer = std::vector<std::string>{a.string(), b.string()};
    entry(header().sourceMenu(), QStringLiteral("Open Files..."))->trigger();
    waitLoaded();
    // Several files have no common name to show, so their number is used.
    EXPECT_EQ(vm().externalSourcePath(), std::string("2 files"));
    EXPECT_EQ(vm().sampleCount(), 9);
    EXPECT_EQ(header().externalChipText(), QStringLiteral("2 files"));
    EXPECT_TRUE(v.sidebar()->content().hosts.empty());  // one host: no picker
    EXPECT_EQ(v.sidebar()->hostPicker(), nullptr);
}

// A pick without any sample: the empty view, and the sidebar's external
// header without device facts.
TEST_F(ControlsHeaderTest, EmptyPickShowsTheExternalFallbackHeader) {
    const fs::path empty = folder.root / "nothing";
    // The folder exists but holds no files, so the pick itself succeeds and only the samples are
    // lacking.
    fs::create_directories(empty);
    auto& v = openView();
    // The files function is left empty because only openDirectory() is called here.
    header().setFileDialogs({{}, [&](QWidget*) -> Paths { return std::vector<std::string>{empty.string()}; }});
    header().openDirectory();
    waitLoaded();
    EXPECT_EQ(v.mainArea(), DashboardView::MainArea::empty);
    const auto& side = v.sidebar()->content();
    EXPECT_FALSE(side.hasDevice);
    // Without a device the symbol is the plain drive; a pick with samples shows "drive-fill".
    EXPECT_EQ(v.sidebar()->headerSymbol()->symbol(), QStringLiteral("drive"));
    const QString text = v.sidebar()->visibleText();
    for (const char* part : {"External", "No device info", "nothing", "0 samples"}) {
        EXPECT_TRUE(text.contains(QString::fromUtf8(part))) << part << " in " << text.toStdString();
    }
}

TEST_F(ControlsHeaderTest, RawAndNormalizedSetTheModelAndItsPreference) {
    folder.writeDay("2025-03-10", minutes("2025-03-10", 10));
    auto& v = openView();
    EXPECT_TRUE(header().rawButton()->isChecked());
    EXPECT_FALSE(header().normalizedButton()->isChecked());
    EXPECT_EQ(header().infoButton()->text(),
              QStringLiteral("Raw: Per-core CPU \u2014 a process using 4 cores shows 400%. Matches top and ps.\n\n"
                             "Normalized: Fraction of total system CPU (0-100%). A process using 4 of 10 cores shows 40%."));

    click(header().normalizedButton());
    EXPECT_TRUE(vm().normalizeCPU());
    EXPECT_EQ(prefs->boolean(DashboardViewModel::kNormalizeCPUKey), true);
    EXPECT_TRUE(header().normalizedButton()->isChecked());
    auto* section = v.contentPage()->chartsSection();
    // The cards are built before one is asked for its chart. The cast is unchecked and relies on
    // the cpu card holding a CPUStackedChart.
    section->buildAllCards();
    auto* cpu = static_cast<charts::CPUStackedChart*>(section->card(ChartsSection::cpu)->chart());
    EXPECT_TRUE(cpu->inputs().normalizeCPU);

    click(header().rawButton());
    EXPECT_FALSE(vm().normalizeCPU());
    EXPECT_EQ(prefs->boolean(DashboardViewModel::kNormalizeCPUKey), false);
    // Same chart object as before: a switch has to reach a chart that already exists, not only one
    // built after it.
    EXPECT_FALSE(cpu->inputs().normalizeCPU);
}

TEST_F(ControlsHeaderTest, ZoomChipShowsTheRangeAndClearsIt) {
    folder.writeDay("2025-03-10", minutes("2025-03-10", 60));
    openView();
    EXPECT_FALSE(header().zoomChip()->isVisible());
    // Starts at the sixth point, so the 30 minutes lie within the 60 samples of the day.
    const Date from = vm().cachedCpuUsageData()[5].date();
    vm().setZoom(from, from + std::chrono::minutes(30));
    waitLoaded();
    ASSERT_TRUE(vm().isZoomed());
    EXPECT_TRUE(header().zoomChip()->isVisible());
    // The expected text comes from the same formatter and zone as the chip, so the test does not
    // depend on the zone of the machine it runs on.
    EXPECT_EQ(header().zoomChipText(),
              formatZoomRange(*vm().zoomStartDate(), *vm().zoomEndDate(), shownIn(vm().sourceTimezone())));
    EXPECT_TRUE(header().zoomChipText().contains(QStringLiteral(" \u2013 ")));
    click(header().zoomClear());
    // No waitLoaded() here: the zoom and its chip are gone once the click has been handled.
    EXPECT_FALSE(vm().isZoomed());
    EXPECT_FALSE(header().zoomChip()->isVisible());
}

TEST_F(ControlsHeaderTest, ZoomChipDragLabelAndAxesReadOneClock) {
    // Samples of a machine five hours west of UTC, shown on this one.
    std::vector<model::SystemMetrics> samples;
    // Midnight at UTC-5, which is 05:00 UTC. All later times are offsets from it, so 11:59 is 11 *
    // 3600 + 59 * 60 = 43140 seconds on.
    const std::int64_t midnight = QDateTime(QDate(2025, 3, 6), QTime(0, 0), QTimeZone(-5 * 3600)).toSecsSinceEpoch();
    for (int i = 0; i < 24 * 60; ++i) {
        // The offset is written into each timestamp, and the model takes the source zone from
        // there.
        const auto t = QDateTime::fromSecsSinceEpoch(midnight + 60 * i, QTimeZone(-5 * 3600));
        samples.push_back(dashtest::sample(t.toString(Qt::ISODateWithMs).toStdString(), "host-a", 10 + i % 7, 5));
    }
    folder.writeDay("2025-03-06", samples);
    openView();
    // Everything below is text in this zone, so the test stops here if it was not picked up.
    ASSERT_EQ(vm().sourceTimezone(), QTimeZone(-5 * 3600));
    auto* section = view->contentPage()->chartsSection();
    section->buildAllCards();
    auto* cpu = static_cast<charts::CPUStackedChart*>(section->card(ChartsSection::cpu)->chart());
    // 11:59 AM to 2:59 PM: the range crosses noon, so both AM and PM have to come out right.
    const Date from{std::chrono::seconds(midnight + 11 * 3600 + 59 * 60)}, to = from + std::chrono::hours(3);

    // The drag label of a drag over that range, and the chip after it.
    charts::DragLabel label(charts::DragLabel::Form::standard);
    label.setRange(from, to, cpu->link().sourceTimezone);
    EXPECT_TRUE(label.text().startsWith(QStringLiteral("11:59:00 AM \u2192 2:59:00 PM"))) << label.text().toStdString();
    // Calls the chart's selection callback directly, so no mouse drag with pixel positions is
    // needed.
    cpu->link().onZoomSelection(from, to);
    waitLoaded();
    ASSERT_TRUE(vm().isZoomed());
    EXPECT_EQ(header().zoomChipText(), QStringLiteral("Mar 6, 11:59 AM \u2013 2:59 PM"));
    // The axis marks: round hours of the same clock.
    auto* axis = qobject_cast<QCategoryAxis*>(cpu->chart()->axes(Qt::Horizontal).front());
    ASSERT_NE(axis, nullptr);
    // 1:00 PM lies inside the zoomed range. The same moment is 6:00 PM in UTC, so an axis on
    // another clock would lack this mark.
    EXPECT_TRUE(axis->categoriesLabels().contains(QStringLiteral("1:00 PM"))) << axis->categoriesLabels().join(", ").toStdString();
}

}  // namespace
}  // namespace tavro::dashboard::views::testing
