// Steady-state cost of the collection engine: the real PerformanceMonitor at
// interval 1 s with every collector on, storing into a temporary data folder.
// Reports CPU time per stored sample, the process's peak resident size and the
// number of processes on the machine. TAVRO_ENGINE_BENCH_SECONDS sets the run
// length (default 60).
#include "Tavro/engine/performance_monitor.h"
#include "Tavro/engine/monitor_status.h"
#include "Tavro/model/monitor_config.h"

#include <QCoreApplication>
#include <QTimer>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <sys/resource.h>

namespace {

double cpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long peakResidentKB() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

std::int64_t processCount() {
    std::int64_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc"))
        if (std::isdigit(static_cast<unsigned char>(e.path().filename().string()[0]))) ++n;
    return n;
}

void BM_EngineSteadyState(benchmark::State& state) {
    const char* env = std::getenv("TAVRO_ENGINE_BENCH_SECONDS");
    const int seconds = env ? std::max(5, std::atoi(env)) : 60;
    char tmpl[] = "/tmp/tavro-bench-engine-XXXXXX";
    const std::string home = ::mkdtemp(tmpl);
    ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home + "/state").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);

    int argc = 1;
    char name[] = "bench_engine";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);

    for (auto _ : state) {
        tavro::engine::PerformanceMonitor monitor;
        tavro::model::MonitorConfig config;
        config.intervalSeconds = 1;
        monitor.configure(config);
        // Let construction and the pre-warm settle before measuring.
        QTimer::singleShot(2000, &app, &QCoreApplication::quit);
        app.exec();
        monitor.start();
        const double cpuBefore = cpuSeconds();
        const std::int64_t samplesBefore = monitor.status().successCount();
        QTimer::singleShot(seconds * 1000, &app, &QCoreApplication::quit);
        app.exec();
        monitor.stop();
        const double cpu = cpuSeconds() - cpuBefore;
        const std::int64_t samples = monitor.status().successCount() - samplesBefore;
        state.counters["samples"] = static_cast<double>(samples);
        state.counters["cpu_ms_per_sample"] = samples > 0 ? cpu * 1000 / static_cast<double>(samples) : 0;
        state.counters["core_share_pct"] = cpu * 100 / seconds;
        state.counters["peak_rss_MB"] = static_cast<double>(peakResidentKB()) / 1024;
        state.counters["processes"] = static_cast<double>(processCount());
    }
    std::filesystem::remove_all(home);
}
BENCHMARK(BM_EngineSteadyState)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
