// Opening the dashboard window on a stored day of 86,400 one-second samples,
// as the window host does it (a new root view in a 1600 x 850 window, shown):
// how long until the loading view is on screen, how long until the content
// page is painted with the charts in view built, the longest gap of a 5 ms
// heartbeat timer on the main thread meanwhile (a stall of the window), and
// the most the process holds from the window's opening until the day is
// shown. Figures are the worst of the runs; the process's first window, which
// also loads fonts and styles, is given apart for the loading view. Beside
// it: the view model's load of the same day without any window.
//
// Every benchmark writes the day before its clock runs. The model-only load
// once left that to whichever ran first, so a run that started with it timed
// the write (about 2 s of this thread's CPU) in its first pass and read about
// twice the load it measures.
//
// The yardstick, `wc -l` of the same file, is timed outside this process
// (bench/dashboard_window_ratio.py): a program started from a process that
// holds hundreds of megabytes is slower to start (its page tables are copied),
// which would flatter the ratio. TAVRO_BENCH_DAY_DIR names a folder to write
// the day in and keep, so the script reads the same file.
//
// Runs on Qt's offscreen platform unless QT_QPA_PLATFORM names another.
#include "Tavro/dashboard/views/charts_section.h"
#include "Tavro/dashboard/views/dashboard_content.h"
#include "Tavro/dashboard/views/dashboard_view.h"
#include "support/views_fixture.h"

#include "bench/own_memory.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace tavro;
using namespace tavro::dashboard;
using namespace tavro::dashboard::views;
namespace fs = std::filesystem;

namespace {

constexpr int kDaySamples = 86400;
const std::string kDay = "2024-03-07";

struct Day {
    fixture::Folder folder;
    std::uint64_t bytes = 0;
    bool kept = false;  // a folder of TAVRO_BENCH_DAY_DIR stays
    ~Day() {
        std::error_code ec;
        if (!kept) fs::remove_all(folder.root, ec);
    }
};

Day& day() {
    static Day d = [] {
        Day d;
        if (const char* dir = std::getenv("TAVRO_BENCH_DAY_DIR"); dir && *dir) {
            d.folder.root = dir;
            d.kept = true;
        } else {
            char tmpl[] = "/tmp/tavro-bench-window.XXXXXX";
            d.folder.root = ::mkdtemp(tmpl);
        }
        // Written in this process every time, as before there was a folder
        // to name: what making the samples leaves behind weighs on every run alike.
        d.folder.writeDay(kDay, fixture::day(kDay, kDaySamples, 1));
        d.bytes = fs::file_size(d.folder.dayFile(kDay));
        return d;
    }();
    return d;
}

platform::Preferences& prefs() {
    static platform::Preferences p((day().folder.root / "prefs.json").string(), "");
    return p;
}

// Records the first paint of a widget after it was armed.
class PaintWatch : public QObject {
public:
    explicit PaintWatch(QElapsedTimer& clock) : clock_(clock) {}
    qint64 paintedAt = -1;

protected:
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint && paintedAt < 0) paintedAt = clock_.elapsed();
        return false;
    }

private:
    QElapsedTimer& clock_;
};

// Every chart card that lies in the visible part of the page is built.
bool visibleChartsBuilt(DashboardContentPage* page) {
    if (!page || !page->isVisible()) return false;
    QWidget* column = page->scrollArea()->widget();  // a child of the viewport, moved by scrolling
    const QRect visible(-column->pos(), page->scrollArea()->viewport()->size());
    for (int i = 0; i < ChartsSection::kCardCount; ++i) {
        ChartCard* card = page->chartsSection()->card(static_cast<ChartsSection::Card>(i));
        const QRect r(card->mapTo(column, QPoint(0, 0)), card->size());
        if (r.intersects(visible) && !card->isBuilt()) return false;
    }
    return true;
}

// The view model's load of the day alone: what the window waits for.
void BM_ViewModelLoadOnly(benchmark::State& state) {
    day();  // written before the clock runs
    for (auto _ : state) {
        DashboardViewModel vm(fixture::environment(day().folder, &prefs()));
        QEventLoop loop;
        QObject::connect(&vm, &DashboardViewModel::loadStateChanged, &loop, [&] {
            if (vm.loadProgress() == 1 && !vm.isRebuilding()) loop.quit();
        });
        vm.loadMetrics();
        loop.exec();
        if (vm.sampleCount() != kDaySamples) state.SkipWithError("wrong sample count");
    }
}
BENCHMARK(BM_ViewModelLoadOnly)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The window: loading view shown, content page painted, heartbeat.
void BM_OpenDashboardWindow(benchmark::State& state) {
    double loadingMs = 0, contentMs = 0, stallMs = 0, idleStallMs = 0, loadedMs = 0, afterLoadMs = 0, shownPeakMB = 0;
    day();  // written before the clock runs
    double coldLoadingMs = -1, coldStallMs = -1;  // the process's first window (fonts and styles loaded then)
    for (auto _ : state) {
        QElapsedTimer clock;
        qint64 last = 0, longestGap = 0;
        QTimer heartbeat;
        heartbeat.setTimerType(Qt::PreciseTimer);
        heartbeat.setInterval(5);
        QObject::connect(&heartbeat, &QTimer::timeout, [&] {
            const qint64 now = clock.elapsed();
            longestGap = std::max(longestGap, now - last);
            last = now;
        });
        // The heartbeat's own gaps on an idle loop, for comparison.
        bench::resetPeakRss();
        clock.start();
        heartbeat.start();
        {
            QEventLoop idle;
            QTimer::singleShot(300, &idle, &QEventLoop::quit);
            idle.exec();
        }
        const qint64 idleGap = longestGap;

        PaintWatch loadingPaint(clock), contentPaint(clock);
        clock.restart();
        last = 0;
        longestGap = 0;
        // What the window host does: a new root view in a new window, shown.
        auto window = std::make_unique<QWidget>(nullptr, Qt::Window);
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        auto* view = new DashboardView(std::make_unique<DashboardViewModel>(fixture::environment(day().folder, &prefs())));
        view->loadingView()->installEventFilter(&loadingPaint);
        layout->addWidget(view);
        window->resize(1600, 850);
        window->show();

        QElapsedTimer guard;
        guard.start();
        bool armed = false;
        qint64 chartsBuiltAt = -1, loadedAt = -1;
        while (guard.elapsed() < 60000) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);  // the heartbeat wakes it
            DashboardContentPage* page = view->contentPage();
            const DashboardViewModel& vm = view->viewModel();
            if (loadedAt < 0 && vm.loadProgress() == 1 && !vm.isRebuilding()) loadedAt = clock.elapsed();
            if (page && !armed) {
                page->installEventFilter(&contentPaint);
                page->scrollArea()->viewport()->installEventFilter(&contentPaint);
                armed = true;
            }
            if (chartsBuiltAt < 0 && view->mainArea() == DashboardView::MainArea::content && visibleChartsBuilt(page) &&
                !page->chartsSection()->hasPendingBuilds()) {
                chartsBuiltAt = clock.elapsed();
                contentPaint.paintedAt = -1;  // the paint after the last chart
                page->update();
            }
            if (chartsBuiltAt >= 0 && contentPaint.paintedAt >= 0) break;
        }
        heartbeat.stop();
        if (view->viewModel().sampleCount() != kDaySamples || contentPaint.paintedAt < 0) {
            state.SkipWithError("the window did not show the day");
            break;
        }
        const bool cold = coldLoadingMs < 0;
        if (cold) {
            coldLoadingMs = double(loadingPaint.paintedAt);
            coldStallMs = double(longestGap);
        } else {
            loadingMs = std::max(loadingMs, double(loadingPaint.paintedAt));
            stallMs = std::max(stallMs, double(longestGap));
        }
        contentMs = std::max(contentMs, double(contentPaint.paintedAt));
        // The most the process held from the window's opening until the day was shown.
        shownPeakMB = std::max(shownPeakMB, double(bench::statusKB("VmHWM")) / 1024);
        loadedMs = std::max(loadedMs, double(loadedAt));
        afterLoadMs = std::max(afterLoadMs, double(contentPaint.paintedAt - loadedAt));
        idleStallMs = std::max(idleStallMs, double(idleGap));
        window.reset();
        QCoreApplication::processEvents();
    }
    state.counters["first_window_loading_shown_ms"] = coldLoadingMs;
    state.counters["first_window_longest_stall_ms"] = coldStallMs;
    state.counters["loading_shown_ms"] = loadingMs;
    state.counters["content_painted_ms"] = contentMs;
    state.counters["model_loaded_ms"] = loadedMs;
    state.counters["page_after_load_ms"] = afterLoadMs;
    state.counters["longest_stall_ms"] = stallMs;
    state.counters["idle_heartbeat_gap_ms"] = idleStallMs;
    state.counters["shown_peak_rss_MB"] = shownPeakMB;
}
BENCHMARK(BM_OpenDashboardWindow)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
