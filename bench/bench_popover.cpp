// Main-thread cost of the popover: one refresh (read the monitor's figures,
// compute the texts, update the widgets, lay out and paint) and the time from
// opening the popover to its first paint. Offscreen, over a scripted monitor.
// Beside them, for scale, one run of `ps` listing the busiest processes (what
// a user would type instead of opening the popover).
#include "Tavro/app/menu_bar_view.h"
#include "Tavro/app/popover_window.h"
#include "support/gui_fixture.h"

#include <QElapsedTimer>
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

using namespace tavro;
using namespace tavro::app;

namespace {

struct PaintProbe : QObject {
    bool painted = false;
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint) painted = true;
        return false;
    }
};

// Two samples whose every figure differs, so each refresh changes every text.
std::array<PopoverInputs, 2> alternatingInputs(engine::PerformanceMonitor& monitor) {
    std::array<PopoverInputs, 2> in{PopoverInputs::from(monitor), PopoverInputs::from(monitor)};
    for (int k = 0; k < 2; ++k) {
        auto s = test::richSample(k ? 61.7 : 23.4);
        for (auto& p : *s.processes->topCPU) p.cpuPercent = *p.cpuPercent + k * 3.3;
        for (auto& p : *s.processes->topMemory) p.memoryMB = *p.memoryMB + k * 17;
        s.system->uptimeHours = *s.system->uptimeHours + k * 30;
        in[k].lastMetrics = s;
        in[k].successCount = 100 + k;
        in[k].lastCollection = model::Clock::now();
        in[k].watched = {{"firefox", 6, 41.5 + k, 1820, 5'400'000 + k * 9000, 880'000, 120'000, 1600000.0 + k * 4096, {1, 2, 3}},
                         {"sshd", 1, 0.4, 7, 2048, 0, 0, 0, {4400}}};
        in[k].pinned = {"firefox", "sshd"};
    }
    return in;
}

// Under an icon at the top of a 1280 x 1024 screen.
const PopoverPlace kPlace{QRect(100, 2, 22, 22), {}, QRect(0, 0, 1280, 1024)};

void BM_PopoverRefresh(benchmark::State& state) {
    test::GuiFixture f;
    ShellActions none;
    PopoverWindow window(*f.monitor, f.config, none);
    window.open(kPlace);
    test::spinFor(200);
    MenuBarView* view = window.view();
    auto inputs = alternatingInputs(*f.monitor);
    std::size_t i = 0;
    const int stage = static_cast<int>(state.range(0));
    const model::MonitorConfig config = f.config.config();
    for (auto _ : state) {
        PopoverInputs in = PopoverInputs::from(*f.monitor);  // the read a real refresh makes
        benchmark::DoNotOptimize(in);
        if (stage == 0) {
            benchmark::DoNotOptimize(buildPopoverModel(inputs[i++ % 2], config, localeTimeText()));
            continue;
        }
        view->refreshFrom(inputs[i++ % 2]);
        if (stage >= 2) QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);  // layout
        if (stage >= 3) QCoreApplication::processEvents();     // the paint Qt schedules for what changed
        if (stage >= 4) window.repaint();                      // and a full repaint on top
    }
    state.counters["widgets"] = static_cast<double>(view->findChildren<QWidget*>().size());
    window.close();
    test::spinFor(50);
}
// 0: figures to texts only; 1: + widgets set; 2: + layout; 3: + the paint of what changed (a real
// update); 4: + a full repaint of the popover.
BENCHMARK(BM_PopoverRefresh)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void BM_PopoverOpenToFirstPaint(benchmark::State& state) {
    test::GuiFixture f;
    ShellActions none;
    PopoverWindow window(*f.monitor, f.config, none);
    // A full sample in the monitor first, as after the pre-warm and a refresh.
    f.monitor->startPopupRefresh();
    test::spinUntil([&] { return f.monitor->status().lastMetrics() && f.monitor->status().lastMetrics()->processes; });
    f.monitor->stopPopupRefresh();
    PaintProbe probe;
    for (auto _ : state) {
        probe.painted = false;
        QElapsedTimer t;
        t.start();
        window.open(kPlace);
        window.view()->installEventFilter(&probe);
        while (!probe.painted) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        state.SetIterationTime(static_cast<double>(t.nsecsElapsed()) / 1e9);
        window.close();
        test::spinFor(20);
    }
}
BENCHMARK(BM_PopoverOpenToFirstPaint)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

// For scale: `ps` listing the five busiest processes, run to its end.
void BM_ReferencePsTopFive(benchmark::State& state) {
    const char* argv[] = {"/usr/bin/ps", "-eo", "pid,comm,%cpu,rss", "--sort=-%cpu", "--no-headers", nullptr};
    for (auto _ : state) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        if (posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) == 0) {
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
        posix_spawn_file_actions_destroy(&actions);
    }
}
BENCHMARK(BM_ReferencePsTopFive)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    char tmpl[] = "/tmp/tavro-bench-popover-XXXXXX";
    const std::string home = ::mkdtemp(tmpl);
    ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home + "/state").c_str(), 1);
    test::guiApp();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(home);
    return 0;
}
