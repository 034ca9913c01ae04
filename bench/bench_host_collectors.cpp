// Cost of the host collectors on this machine, one by one and as the full
// pass a stored sample makes (every collector on, no process list). Reports
// wall time and process CPU time per pass, and the C++ allocations per pass
// ("allocs"): in the application each collector runs once a second with
// cold caches, where every allocation costs more than in this warm loop.
#include "Tavro/engine/cpu_collector.h"
#include "Tavro/engine/disk_collector.h"
#include "Tavro/engine/gpu_collector.h"
#include "Tavro/engine/memory_collector.h"
#include "Tavro/engine/network_collector.h"
#include "Tavro/engine/system_info_collector.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

using namespace tavro::engine;

namespace {

std::atomic<std::uint64_t> allocations{0};

// Allocations per iteration of the loop `run` makes.
template <typename Run>
void countingAllocations(benchmark::State& state, Run&& run) {
    const auto before = allocations.load(std::memory_order_relaxed);
    run();
    state.counters["allocs"] = benchmark::Counter(
        static_cast<double>(allocations.load(std::memory_order_relaxed) - before), benchmark::Counter::kAvgIterations);
}

}  // namespace

void* operator new(std::size_t bytes) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(bytes ? bytes : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

static void BM_CPUCollector(benchmark::State& state) {
    CPUCollector c;
    countingAllocations(state, [&] {
        for (auto _ : state) benchmark::DoNotOptimize(c.collect(true));
    });
}
BENCHMARK(BM_CPUCollector)->MeasureProcessCPUTime();

static void BM_MemoryCollector(benchmark::State& state) {
    MemoryCollector c;
    countingAllocations(state, [&] {
        for (auto _ : state) benchmark::DoNotOptimize(c.collect());
    });
}
BENCHMARK(BM_MemoryCollector)->MeasureProcessCPUTime();

static void BM_DiskCollectorUncached(benchmark::State& state) {
    // A fresh clock reading 2 s later each pass, so the 1.5 s cache never serves.
    DiskCollector::Clock::time_point t{};
    DiskCollector c(std::make_shared<tavro::platform::LinuxDiskSource>(), [&] { return t; });
    countingAllocations(state, [&] {
        for (auto _ : state) {
            t += std::chrono::seconds(2);
            benchmark::DoNotOptimize(c.collect(true));
        }
    });
}
BENCHMARK(BM_DiskCollectorUncached)->MeasureProcessCPUTime();

static void BM_NetworkCollector(benchmark::State& state) {
    NetworkCollector c;
    countingAllocations(state, [&] {
        for (auto _ : state) benchmark::DoNotOptimize(c.collect());
    });
}
BENCHMARK(BM_NetworkCollector)->MeasureProcessCPUTime();

static void BM_SystemInfoCollector(benchmark::State& state) {
    SystemInfoCollector c;
    countingAllocations(state, [&] {
        for (auto _ : state) benchmark::DoNotOptimize(c.collect());
    });
}
BENCHMARK(BM_SystemInfoCollector)->MeasureProcessCPUTime();

// Every collector a stored sample runs; each pass's clock readings are far
// enough apart that no collector's cache serves.
struct StoredPass {
    DiskCollector::Clock::time_point diskNow{};
    GPUCollector::Clock::time_point gpuNow{};
    CPUCollector cpu;
    MemoryCollector memory;
    DiskCollector disk{std::make_shared<tavro::platform::LinuxDiskSource>(), [this] { return diskNow; }};
    NetworkCollector network;
    GPUCollector gpu{std::make_shared<tavro::platform::LinuxGpuSource>(), [this] { return gpuNow; }};
    SystemInfoCollector system;

    void run() {
        diskNow += std::chrono::seconds(2);
        gpuNow += std::chrono::seconds(3);
        benchmark::DoNotOptimize(cpu.collect(true));
        benchmark::DoNotOptimize(memory.collect());
        benchmark::DoNotOptimize(disk.collect(true));
        benchmark::DoNotOptimize(network.collect());
        benchmark::DoNotOptimize(gpu.collect());
        benchmark::DoNotOptimize(system.collect());
    }
};

static void BM_AllHostCollectorsStoredPass(benchmark::State& state) {
    StoredPass pass;
    countingAllocations(state, [&] {
        for (auto _ : state) pass.run();
    });
}
BENCHMARK(BM_AllHostCollectorsStoredPass)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

// The same pass with the processor's private caches refilled by other work
// before each one (not timed), as the application meets them once a second.
static void BM_AllHostCollectorsStoredPassCold(benchmark::State& state) {
    StoredPass pass;
    std::vector<std::uint64_t> other(8 << 17);  // 8 MB, well past the private caches
    countingAllocations(state, [&] {
        for (auto _ : state) {
            state.PauseTiming();
            for (auto& word : other) word += 1;
            benchmark::ClobberMemory();
            state.ResumeTiming();
            pass.run();
        }
    });
}
BENCHMARK(BM_AllHostCollectorsStoredPassCold)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
