// One sample of this machine: collectAll for storage with every collector on,
// and the fast collection of the popover. CPU time is the whole process's
// (footprint refresh and network tool threads included); "child_cpu_ms" is the
// CPU of the network tool runs, which are separate processes.
//
// The helper's reply comes from an in-process stand-in (20 + 20 processes), so
// the figures are the application's own cost; the daemon's sampling is the
// daemon's CPU, measured by bench_process_sampling.
#include "Tavro/engine/metrics_aggregator.h"
#include "tests/support/scripted_helper_client.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <memory>

using namespace tavro;

namespace {

core::ProcessMetrics helperReply() {
    core::ProcessMetrics m;
    std::vector<core::ProcessMetricInfo> list;
    for (int i = 0; i < 20; ++i) {
        core::ProcessMetricInfo p;
        p.pid = 1000 + i;
        p.ppid = 1;
        p.name = "process-" + std::to_string(i);
        p.cpuPercent = 20.0 - i;
        p.memoryMB = 500.0 - i;
        list.push_back(p);
    }
    m.topCPU = list;
    m.topMemory = list;
    m.processCount = 300;
    return m;
}

double childCpuMs() {
    rusage u{};
    ::getrusage(RUSAGE_CHILDREN, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

std::unique_ptr<engine::MetricsAggregator> makeAggregator() {
    auto client = std::make_shared<test::ScriptedHelperClient>(test::ScriptedHelperClient::reply(helperReply()));
    engine::MetricsAggregator::Parts parts;
    parts.process = core::ProcessCollector::create();
    return std::make_unique<engine::MetricsAggregator>(client, std::make_shared<engine::HelperStateTracker>(),
                                                       std::move(parts));
}

void BM_CollectAllForStorage(benchmark::State& state) {
    auto aggregator = makeAggregator();
    model::MonitorConfig config;  // every collector on
    aggregator->collectAll(config, true);
    double children = childCpuMs();
    for (auto _ : state) benchmark::DoNotOptimize(aggregator->collectAll(config, true));
    state.counters["child_cpu_ms"] =
        benchmark::Counter((childCpuMs() - children) / double(state.iterations()));
}
BENCHMARK(BM_CollectAllForStorage)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// The popover's refresh: the same without the per-process network and disk lists.
void BM_CollectAllForPopover(benchmark::State& state) {
    auto aggregator = makeAggregator();
    model::MonitorConfig config;
    for (auto _ : state) benchmark::DoNotOptimize(aggregator->collectAll(config, false));
}
BENCHMARK(BM_CollectAllForPopover)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_CollectFastMetrics(benchmark::State& state) {
    auto aggregator = makeAggregator();
    model::MonitorConfig config;
    for (auto _ : state) benchmark::DoNotOptimize(aggregator->collectFastMetrics(config));
}
BENCHMARK(BM_CollectFastMetrics)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
