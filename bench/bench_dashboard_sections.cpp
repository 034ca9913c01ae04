// The analytics section of the dashboard page after a zoom change, on a
// stored day of 86,400 one-second samples: the section shown at the default
// window's page width, the view model zoomed alternately into two ranges of
// the day, and the section's re-render (cards, top consumer, the three tables
// and the alert history) with a synchronous repaint timed alone. Beside it in
// the same run: the view model's own rebuild of the zoom range, which the
// section waits for.
//
// Runs on Qt's offscreen platform unless QT_QPA_PLATFORM names another.
#include "Tavro/dashboard/views/analytics_section.h"
#include "support/views_fixture.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>

#include <cstdlib>
#include <filesystem>

using namespace tavro;
using namespace tavro::dashboard;
using namespace tavro::dashboard::views;
namespace fs = std::filesystem;

namespace {

constexpr int kDaySamples = 86400;
const std::string kDay = "2024-03-07";

struct Loaded {
    fixture::Folder folder;
    std::unique_ptr<platform::Preferences> prefs;
    std::unique_ptr<DashboardViewModel> vm;
    std::unique_ptr<AnalyticsSection> section;
    ~Loaded() {
        section.reset();
        vm.reset();
        std::error_code ec;
        fs::remove_all(folder.root, ec);
    }
};

void waitIdle(DashboardViewModel& vm) {
    QEventLoop loop;
    auto done = [&] { return vm.loadProgress() == 1 && !vm.isRebuilding() && !vm.isZoomRebuilding(); };
    QObject::connect(&vm, &DashboardViewModel::loadStateChanged, &loop, [&] {
        if (done()) loop.quit();
    });
    if (!done()) loop.exec();
    QCoreApplication::processEvents();
}

Loaded& loaded() {
    static Loaded l;
    if (l.section) return l;
    char tmpl[] = "/tmp/tavro-bench-sections.XXXXXX";
    l.folder.root = ::mkdtemp(tmpl);
    l.folder.writeDay(kDay, fixture::day(kDay, kDaySamples, 1));
    l.prefs = std::make_unique<platform::Preferences>((l.folder.root / "prefs.json").string(), "");
    l.vm = std::make_unique<DashboardViewModel>(fixture::environment(l.folder, l.prefs.get()));
    l.vm->loadMetrics();
    waitIdle(*l.vm);
    l.section = std::make_unique<AnalyticsSection>(*l.vm);
    l.section->resize(1343, 700);
    l.section->show();
    QCoreApplication::processEvents();
    return l;
}

// The two zoom ranges: the morning and the afternoon of the day.
std::pair<Date, Date> range(int i) {
    const std::int64_t start = fixture::dayStart(kDay);
    const std::int64_t from = start + (i % 2 ? 13 : 8) * 3600;
    return {Date(std::chrono::seconds(from)), Date(std::chrono::seconds(from + 3 * 3600))};
}

void BM_ZoomRebuildInTheViewModel(benchmark::State& state) {
    auto& l = loaded();
    int i = 0;
    for (auto _ : state) {
        const auto [a, b] = range(i++);
        QElapsedTimer t;
        t.start();
        l.vm->setZoom(a, b);
        waitIdle(*l.vm);
        state.SetIterationTime(double(t.nsecsElapsed()) / 1e9);
    }
    l.vm->clearZoom();
}
BENCHMARK(BM_ZoomRebuildInTheViewModel)->Unit(benchmark::kMillisecond)->Iterations(10)->UseManualTime();

void BM_AnalyticsRenderAfterZoom(benchmark::State& state) {
    auto& l = loaded();
    if (l.vm->sampleCount() != kDaySamples) state.SkipWithError("wrong sample count");
    int i = 0;
    double worst = 0;
    for (auto _ : state) {
        const auto [a, b] = range(i++);
        l.vm->setZoom(a, b);  // the section follows on its own; timed below is one more render
        waitIdle(*l.vm);
        QElapsedTimer t;
        t.start();
        l.section->render();
        l.section->repaint();
        const double s = double(t.nsecsElapsed()) / 1e9;
        worst = std::max(worst, s);
        state.SetIterationTime(s);
    }
    state.counters["worst_ms"] = worst * 1000;
    l.vm->clearZoom();
}
BENCHMARK(BM_AnalyticsRenderAfterZoom)->Unit(benchmark::kMillisecond)->Iterations(10)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
