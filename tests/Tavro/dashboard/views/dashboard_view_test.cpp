// The root view: which main area each load state shows, what the loading,
// empty and error views say, the banner slot, and the overlays of a reload.
#include "Tavro/dashboard/charts/multi_series_line_chart.h"
#include "Tavro/dashboard/charts/cpu_stacked_chart.h"
#include "Tavro/dashboard/views/charts_section.h"
#include "Tavro/dashboard/views/controls_header.h"
#include "Tavro/dashboard/views/dashboard_content.h"
#include "Tavro/dashboard/views/dashboard_widgets.h"
#include "Tavro/dashboard/views/device_sidebar.h"
#include "Tavro/dashboard/views/hero_strip.h"
#include "Tavro/dashboard/views/overlay_transition.h"
#include "support/views_test_support.h"

#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>

#include <stdexcept>

namespace tavro::dashboard::views::testing {
namespace {

using Area = DashboardView::MainArea;

// Adds two helpers for the tests that watch the overlays of a reload. The tests steer a load from
// outside: a closed executor keeps queued work waiting, and a held reader stops a day's read
// halfway, so that passing states can be looked at for as long as a test needs.
class RootViewTest : public ViewsTest {
protected:
    // Waits for the overlays' entrances and exits to end.
    static void settled(DashboardContentPage* page) {
        // A dim level strictly between 0 and 1 means the fade is still under way, so both
        // transitions and the level must have come to rest. A failed ASSERT here returns from this
        // helper only; the calling test is marked as failed but runs on.
        ASSERT_TRUE(waitUntil([&] {
            return !page->rebuildTransition()->isRunning() && !page->zoomTransition()->isRunning() &&
                   (page->dimLevel() == 0 || page->dimLevel() == 1);
        }));
    }
    // The cards sit in layers of their own inside the page, so their y() is relative to that
    // layer. Mapping the widget's origin gives a position that can be compared with the page's
    // constants.
    static int topInPage(DashboardContentPage* page, QWidget* w) { return w->mapTo(page, QPoint(0, 0)).y(); }
};

// The view is made but not shown, and the load starts with the first appearance, so this is the
// state before any phase is reported.
TEST_F(RootViewTest, NewViewShowsLoadingWithAnEmptyBarAndThePlaceholder) {
    auto& v = makeView();
    EXPECT_EQ(v.mainArea(), Area::loading);
    EXPECT_FALSE(v.loadingView()->indicator()->showsSpinner());
    EXPECT_EQ(v.loadingView()->indicator()->bar()->value(), 0);
    EXPECT_EQ(v.loadingView()->phaseText(), QStringLiteral("Loading metrics..."));
    EXPECT_EQ(v.contentPage(), nullptr);
}

TEST_F(RootViewTest, FirstLoadShowsItsPhasesAndProgress) {
    folder.writeDay("2025-03-10", minutes("2025-03-10", 5));
    // Closed before the view is shown, so the load is queued but cannot get past its first phase
    // until the test has looked at it.
    executor.close();
    auto& v = makeView();
    v.show();  // the first appearance starts the load
    processEvents();
    EXPECT_EQ(v.mainArea(), Area::loading);
    EXPECT_EQ(v.loadingView()->phaseText(), QStringLiteral("Discovering data..."));
    EXPECT_FALSE(v.loadingView()->indicator()->showsSpinner());  // progress 0: an empty bar, not the spinner
    EXPECT_EQ(v.loadingView()->indicator()->bar()->value(), 0);

    // The hold must be in place before the executor opens. Otherwise the read could run to its end
    // before the wait below sees progress at one half.
    reader.hold();
    executor.open();
    ASSERT_TRUE(waitUntil([&] { return vm().loadProgress() >= 0.5; }));  // half of the day read
    processEvents();
    EXPECT_EQ(v.mainArea(), Area::loading);
    EXPECT_EQ(v.loadingView()->phaseText(), QStringLiteral("Reading metrics from disk..."));
    EXPECT_DOUBLE_EQ(v.loadingView()->indicator()->bar()->value(), 0.5);

    reader.release();
    waitLoaded();
    EXPECT_EQ(v.mainArea(), Area::content);
    ASSERT_NE(v.contentPage(), nullptr);
    EXPECT_TRUE(v.contentPage()->isVisible());

    // Shown again later: no second load.
    v.hide();
    // With the executor closed, a second load would stay queued and be counted. A count of 0
    // therefore shows that none was started, not that one was started and has already finished.
    executor.close();
    v.show();
    processEvents();
    EXPECT_EQ(executor.waiting(), 0u);
}

TEST_F(RootViewTest, LoadingViewSpinsForIndeterminateProgress) {
    LoadingView loading;
    loading.show();
    // A negative progress stands for "unknown" and switches the bar for the spinner. Zero is a
    // known progress and shows an empty bar.
    loading.setProgress(-1, "Building charts...");
    EXPECT_TRUE(loading.indicator()->showsSpinner());
    EXPECT_TRUE(loading.indicator()->spinner()->isSpinning());
    EXPECT_EQ(loading.phaseText(), QStringLiteral("Building charts..."));
    // Going back to a known progress must also stop the spinner, not just hide it. An empty phase
    // text falls back to the default wording.
    loading.setProgress(0, "");
    EXPECT_FALSE(loading.indicator()->showsSpinner());
    EXPECT_FALSE(loading.indicator()->spinner()->isSpinning());
    EXPECT_EQ(loading.phaseText(), QStringLiteral("Loading metrics..."));
}

TEST_F(RootViewTest, NoStoredDayShowsTheEmptyViewBesideSidebarAndHeader) {
    // Nothing was written to the folder, so the load succeeds in finding no day. That is a
    // different outcome from a failure, and the sidebar and header stay usable beside it.
    auto& v = openView();
    EXPECT_EQ(v.mainArea(), Area::empty);
    EXPECT_TRUE(v.emptyView()->isVisible());
    const QString text = charts::visibleText(v.emptyView());
    EXPECT_TRUE(text.contains(QStringLiteral("No Metrics Data"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("Start collection from the tray icon to begin monitoring.\n"
                                             "Metrics will appear here once data is available.")));
    // The accessible name is a sentence of its own, not the two visible texts joined: it leaves
    // out the second line about metrics appearing later.
    EXPECT_EQ(v.emptyView()->accessibleName(),
              QStringLiteral("No metrics data. Start collection from the tray icon to begin monitoring."));
    EXPECT_TRUE(v.sidebar()->isVisible());
    EXPECT_TRUE(v.controlsHeader()->isVisible());
    EXPECT_EQ(v.contentPage(), nullptr);
    const QString side = v.sidebar()->visibleText();
    for (const char* part : {"Device", "No device info", "0 samples", "No data"}) {
        EXPECT_TRUE(side.contains(QString::fromUtf8(part))) << part << " in " << side.toStdString();
    }
}

TEST_F(RootViewTest, FailureShowsTheErrorTextAndRetryLoadsAgain) {
    auto& v = openView(/*noStore=*/true);
    EXPECT_EQ(v.mainArea(), Area::error);
    EXPECT_EQ(v.errorView()->description(), QStringLiteral("Metrics storage is not available"));
    EXPECT_TRUE(charts::visibleText(v.errorView()).contains(QStringLiteral("Error loading metrics")));

    // The phase and the main area are checked right after the click, with no events processed in
    // between, so the retry has to change both synchronously.
    QTest::mouseClick(v.errorView()->retryButton(), Qt::LeftButton);
    EXPECT_EQ(vm().fetchPhase().kind, DashboardViewModel::Phase::Kind::fetching);
    EXPECT_EQ(v.mainArea(), Area::loading);
    // The store is still unavailable, so the second load ends in the same error. This shows that
    // the button ran a real load and did not merely clear the message.
    waitLoaded();
    EXPECT_EQ(v.mainArea(), Area::error);
}

TEST_F(RootViewTest, ReadErrorIsShownVerbatim) {
    folder.writeDay("2025-03-10", minutes("2025-03-10", 3));
    // The view is built by hand here because the reader has to be replaced before the environment
    // is moved into the model.
    auto env = environment();
    env.dayReader = [](const storage::MetricsStorage&, const std::string&, const ReadControl&) -> SampleRead {
        // The exception's text must arrive unchanged after the prefix "Failed to load metrics: ",
        // file name included.
        throw std::runtime_error("Input/output error on metrics-2025-03-10.jsonl");
    };
    view = std::make_unique<DashboardView>(std::make_unique<DashboardViewModel>(std::move(env)));
    view->show();
    waitLoaded();
    EXPECT_EQ(view->mainArea(), Area::error);
    EXPECT_EQ(view->errorView()->description(),
              QStringLiteral("Failed to load metrics: Input/output error on metrics-2025-03-10.jsonl"));
}

// The error's text is drawn whole: on one line while it fits, else wrapped
// into as many lines as it needs, never cut.
TEST_F(RootViewTest, ErrorTextIsNeverCut) {
    auto& v = makeView(/*noStore=*/true);
    v.show();
    waitLoaded();
    // The first text is short enough for one line. The second has an unbroken run of 120 letters
    // followed by ordinary words, so it tests both a word that is hard to break and normal
    // wrapping.
    for (const QString& text : {QStringLiteral("Metrics storage is not available"),
                                QStringLiteral("Failed to load metrics: ") + QString(120, QLatin1Char('x')) +
                                    QStringLiteral(" and a reason that goes on past one line of text")}) {
        v.errorView()->setError(text);
        processEvents();
        QLabel* label = nullptr;
        // The error view holds other labels too, such as its title, so the right one is found by
        // its exact text.
        for (auto* l : v.errorView()->findChildren<QLabel*>()) {
            if (l->text() == text) label = l;
        }
        ASSERT_NE(label, nullptr);
        const QFontMetrics fm(label->font());
        // Measures the text at the width the label really got. The height of 10000 is just room
        // enough not to limit the result.
        const QRect needed = fm.boundingRect(QRect(0, 0, label->width(), 10000), Qt::AlignCenter | Qt::TextWordWrap, text);
        EXPECT_GE(label->height(), needed.height()) << text.toStdString();
        // A text narrower than 600 pixels must get its full width and so stay on one line. A wider
        // one may wrap, but not before the label is 600 wide: a text of 900 needs at least 600,
        // one of 250 needs 250.
        EXPECT_GE(label->width(), std::min(fm.horizontalAdvance(text), 600)) << text.toStdString();
        EXPECT_LE(label->width(), v.errorView()->width());
    }
}

TEST_F(RootViewTest, LoadedDayShowsTheContentPage) {
    folder.writeDay("2025-03-10", fixture::day("2025-03-10", 300, 60));
    auto& v = openView();
    ASSERT_EQ(v.mainArea(), Area::content);
    auto* page = v.contentPage();
    EXPECT_TRUE(page->heroStrip()->isVisible());
    EXPECT_EQ(page->heroStrip()->figure(0)->model().title, QStringLiteral("CPU Usage"));
    EXPECT_FALSE(page->isDimmed());
    EXPECT_FALSE(page->rebuildCard()->isVisible());
    EXPECT_FALSE(page->zoomCapsule()->isVisible());
    EXPECT_TRUE(v.sidebar()->visibleText().contains(QStringLiteral("300 samples")));
}

// A day collected with CPU collection off has samples but no CPU-usage point:
// the page shows them rather than "Loading metrics..." for ever.
TEST_F(RootViewTest, SuccessWithoutCpuSamplesShowsTheContentPage) {
    auto samples = minutes("2025-03-10", 20);
    // Only the CPU record is dropped. The samples keep their memory figures, so the load succeeds
    // with 20 samples while the CPU-usage series is empty, and choosing the main area by that
    // series would be wrong.
    for (auto& s : samples) s.cpu.reset();
    folder.writeDay("2025-03-10", samples);
    auto& v = openView();
    ASSERT_EQ(vm().fetchPhase().kind, DashboardViewModel::Phase::Kind::success);
    ASSERT_TRUE(vm().cachedCpuUsageData().empty());
    EXPECT_EQ(v.mainArea(), Area::content);
    ASSERT_NE(v.contentPage(), nullptr);
    EXPECT_TRUE(v.contentPage()->isVisible());
    auto* charts = v.contentPage()->chartsSection();
    // Figures without a value are drawn as a dash, not as zero. The memory card of the same day
    // still has real numbers, and its average equals its peak because the samples are alike.
    EXPECT_EQ(charts->card(ChartsSection::cpu)->subtitle(), QStringLiteral("Avg \u2014 \u00B7 Peak \u2014"));
    EXPECT_EQ(charts->card(ChartsSection::memory)->subtitle(), QStringLiteral("Avg 3.5 GB \u00B7 Peak 3.5 GB"));
    EXPECT_EQ(v.contentPage()->heroStrip()->figure(0)->model().value, QStringLiteral("\u2014"));
    // The static function decides the area from the model alone and must agree with what the view
    // shows.
    EXPECT_EQ(DashboardView::mainAreaFor(vm()), Area::content);
}

// Zero total memory and a zero processor count come from failed queries: the
// memory chart keeps its 16 GB range, per-core figures divide by 8, and the
// sidebar shows neither "0 GB" nor "0 cores".
TEST_F(RootViewTest, ZeroTotalMemoryAndZeroProcessorCountAreGuarded) {
    std::vector<model::SystemMetrics> samples;
    for (int i = 0; i < 5; ++i) {
        auto s = dashtest::sample(stamp("2025-03-10", 36000 + 60 * i));
        s.cpu->cpuCount = 0;
        s.memory->totalMB = 0;
        s.processes.emplace();
        s.processes->topCPU.emplace();
        s.processes->topCPU->push_back(dashtest::proc(42, "worker", 400.0, 100.0));
        samples.push_back(s);
    }
    folder.writeDay("2025-03-10", samples);
    // Set before the view is opened, so that the model already starts out normalizing and the
    // divisor below is in use from the first build.
    prefs->set(DashboardViewModel::kNormalizeCPUKey, true);
    auto& v = openView();
    ASSERT_EQ(v.mainArea(), Area::content);
    ASSERT_TRUE(vm().normalizeCPU());
    EXPECT_EQ(vm().cpuCountDivisor(), 8);
    EXPECT_EQ(ChartsSection::memoryUpperBoundGB(vm().latestMetrics()), 16);

    auto* section = v.contentPage()->chartsSection();
    section->buildAllCards();
    // The static casts rely on the card's key deciding the chart's type: the memory card holds a
    // line chart, the CPU card a stacked one. Changing a card's chart class means changing the
    // cast as well.
    auto* memory = static_cast<charts::MultiSeriesLineChart*>(section->card(ChartsSection::memory)->chart());
    ASSERT_TRUE(memory->inputs().yDomain.has_value());
    EXPECT_EQ(memory->inputs().yDomain->upper, 16);

    // The CPU chart's read-out of a pinned moment: 400% over 8 cores.
    auto* cpu = static_cast<charts::CPUStackedChart*>(section->card(ChartsSection::cpu)->chart());
    // Pins the third sample. The pin carries the name "memory", yet the CPU chart must show its
    // read-out as well: 400 / 8 = 50.00%.
    vm().setPinnedDate(vm().cachedCpuUsageData()[2].date(), std::string("memory"));
    processEvents();
    EXPECT_TRUE(cpu->headerText().contains(QStringLiteral("50.00%"))) << cpu->headerText().toStdString();

    const auto rows = v.sidebar()->content().hardware;
    for (const auto& row : rows) {
        EXPECT_NE(row.label, QStringLiteral("Memory"));
        EXPECT_NE(row.label, QStringLiteral("CPU"));
    }
}

TEST_F(RootViewTest, HelperBannerSitsAboveTheBodyRow) {
    // Created without a parent. The view takes it as a child, as the parent check below shows, so
    // it is deleted together with the view and must not be touched after the reset.
    auto* banner = new QLabel(QStringLiteral("Process collection disabled."));
    view = std::make_unique<DashboardView>(std::make_unique<DashboardViewModel>(environment()), banner);
    view->resize(1600, 850);
    view->show();
    waitLoaded();
    EXPECT_EQ(view->helperBanner(), banner);
    EXPECT_EQ(banner->parentWidget(), view.get());
    EXPECT_TRUE(banner->isVisible());
    EXPECT_EQ(banner->geometry().top(), 0);
    // QRect::bottom() is top + height - 1, so a banner 30 pixels high from 0 has its bottom at 29
    // and a sidebar starting at 30 passes.
    EXPECT_GE(view->sidebar()->mapTo(view.get(), QPoint(0, 0)).y(), banner->geometry().bottom());
    // A banner that hides itself (helper fine) takes no room.
    banner->hide();
    // The layout is redone when events are processed; before that the sidebar would still have its
    // old position.
    processEvents();
    EXPECT_EQ(view->sidebar()->mapTo(view.get(), QPoint(0, 0)).y(), 0);

    view.reset();
    makeView();
    EXPECT_EQ(view->helperBanner(), nullptr);
}

TEST_F(RootViewTest, ReloadDimsThePageButNotTheHeaderOrSidebar) {
    // The two days differ in their number of samples, 10 and 12, so the sidebar's count at the end
    // tells which day is shown.
    folder.writeDay("2025-03-09", minutes("2025-03-09", 10));
    folder.writeDay("2025-03-10", minutes("2025-03-10", 12));
    auto& v = openView();
    ASSERT_EQ(v.mainArea(), Area::content);
    auto* page = v.contentPage();

    // Holding the read keeps the rebuild going, so the overlay can be examined both on its way in
    // and at rest.
    reader.hold();
    vm().setSelectedDay(std::string("2025-03-09"));
    processEvents();
    ASSERT_TRUE(vm().isRebuilding());
    EXPECT_EQ(v.mainArea(), Area::content);  // the page stays, dimmed
    EXPECT_TRUE(page->isDimmed());
    EXPECT_TRUE(page->rebuildCard()->isVisible());  // at once, on its way in
    // Position and dim level are compared with exact values, which hold only once the entrance has
    // ended.
    settled(page);
    EXPECT_EQ(topInPage(page, page->rebuildCard()), DashboardContentPage::kRebuildCardTop);
    EXPECT_EQ(page->dimLevel(), 1);
    // Once the transition is over, the card's layer carries no graphics effect any more.
    EXPECT_EQ(page->rebuildCard()->parentWidget()->graphicsEffect(), nullptr);
    EXPECT_TRUE(page->rebuildProgress()->showsSpinner());
    EXPECT_EQ(page->rebuildPhaseText(), QStringLiteral("Loading..."));
    // The pointer over the page reaches the dimming, not the charts.
    const QPoint inside = page->scrollArea()->geometry().center();
    // childAt gives the topmost visible child at a point, so a hit outside the scroll area means
    // that the dimming layer takes the mouse.
    QWidget* hit = page->childAt(inside);
    ASSERT_NE(hit, nullptr);
    EXPECT_FALSE(page->scrollArea()->isAncestorOf(hit));
    EXPECT_TRUE(v.sidebar()->isEnabled());
    EXPECT_TRUE(v.controlsHeader()->sourceMenuButton()->isEnabled());

    reader.release();
    waitLoaded();
    // isDimmed is the state and switches with the end of the load; dimLevel is the drawn strength
    // and reaches 0 only after the fade.
    EXPECT_FALSE(page->isDimmed());
    // The page listens again at once, while the dimming fades.
    EXPECT_EQ(page->childAt(inside) == nullptr || page->scrollArea()->isAncestorOf(page->childAt(inside)), true);
    settled(page);
    EXPECT_FALSE(page->rebuildCard()->isVisible());
    EXPECT_EQ(page->dimLevel(), 0);
    EXPECT_TRUE(v.sidebar()->visibleText().contains(QStringLiteral("10 samples")));
}

TEST_F(RootViewTest, ZoomRebuildShowsTheCapsuleOverTheUndimmedPage) {
    folder.writeDay("2025-03-10", minutes("2025-03-10", 60));
    auto& v = openView();
    auto* page = v.contentPage();
    // Closed before the zoom is set, so the rebuild waits in the queue and the capsule stays up
    // until the executor opens again.
    executor.close();
    const Date from = vm().cachedCpuUsageData()[10].date();
    // The zoom runs over 20 of the day's 60 minutes, starting at the eleventh sample.
    vm().setZoom(from, from + std::chrono::minutes(20));
    processEvents();
    ASSERT_TRUE(vm().isZoomRebuilding());
    EXPECT_TRUE(page->zoomCapsule()->isVisible());
    settled(page);
    EXPECT_EQ(topInPage(page, page->zoomCapsule()), DashboardContentPage::kZoomCapsuleTop);
    // In front of the rebuild card, should both show.
    const auto layers = page->children();
    // Qt keeps sibling widgets in stacking order, with later children on top. The layers are
    // compared rather than the cards, because the layers are the page's direct children.
    EXPECT_GT(layers.indexOf(page->zoomCapsule()->parentWidget()), layers.indexOf(page->rebuildCard()->parentWidget()));
    EXPECT_TRUE(charts::visibleText(page->zoomCapsule()).contains(QStringLiteral("Rebuilding zoom data...")));
    EXPECT_FALSE(page->isDimmed());
    executor.open();
    waitLoaded();
    settled(page);
    EXPECT_FALSE(page->zoomCapsule()->isVisible());
    EXPECT_TRUE(v.controlsHeader()->zoomChip()->isVisible());
}

TEST_F(RootViewTest, ClosingTheViewWhileALoadRunsIsSafe) {
    folder.writeDay("2025-03-10", minutes("2025-03-10", 5));
    reader.hold();
    makeView().show();
    // At one half the read is certainly under way, so the view is destroyed in the middle of it
    // and not before it starts.
    ASSERT_TRUE(waitUntil([&] { return vm().loadProgress() >= 0.5; }));
    view.reset();  // the model and its page go; the held read is cancelled
    processEvents();
    // There is no state left to check: the test passes by getting here.
    SUCCEED();
}

}  // namespace
}  // namespace tavro::dashboard::views::testing
