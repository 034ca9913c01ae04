// The dashboard's cost over a generated day of 86,400 one-second samples of
// this machine's own shape (its sample, its process names in full lists of
// 20 CPU, 20 memory, 5 network and 5 disk entries): `wc -l` of the day file,
// the whole load through the view model (read, keep, group, build every
// series) with the peak resident growth it causes, the reading step alone,
// and the series building alone.
#include "Tavro/dashboard/data/dashboard_view_model.h"
#include "Tavro/dashboard/data/series_builder.h"
#include "Tavro/engine/metrics_aggregator.h"
#include "Tavro/model/formatters.h"
#include "Tavro/model/line_codec.h"
#include "Tavro/storage/metrics_storage.h"
#include "platform/subprocess.h"

#include "bench/own_memory.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <malloc.h>
#include <string>
#include <unistd.h>

using namespace tavro;
using namespace tavro::dashboard;
namespace fs = std::filesystem;

namespace {

// The first call of day() writes one generated day file, and each benchmark here measures a step
// over that file or over what was loaded from it: counting lines, decoding, keeping, loading
// through the view model, building series. The load benchmark leaves its samples in loadedDay,
// which the two build benchmarks take as input, so it has to be registered before them; if a
// filter leaves it out, they report an error instead of timing an empty view. The directory lasts
// until the statics are destroyed at exit.
constexpr int kDaySamples = 86400;
// Used for both the file's name and the date in its timestamps, and again as the day asked of the
// store, so the three stay in step.
const std::string kDay = "2026-12-14";

// One sample of this machine, with full process lists of its own process names.
model::SystemMetrics machineSample() {
    auto tracker = std::make_shared<engine::HelperStateTracker>();
    engine::MetricsAggregator aggregator(std::make_shared<engine::TavroHelperClient>(), tracker);
    model::MonitorConfig config;
    auto sample = aggregator.collectAll(config, false);  // no helper daemon needed
    auto& collector = aggregator.processCollector();
    // One snapshot serves the process, network and disk lists, so they describe the same moment.
    const auto pass = collector->snapshot(true);
    auto processes = collector->collect(pass);
    auto network = collector->collectNetworkStats(engine::MetricsAggregator::topNetworkLimit, pass)
                       .value_or(std::vector<core::ProcessNetworkInfo>{});
    auto disk = collector->collectDiskStats(engine::MetricsAggregator::topDiskLimit, pass);
    core::ProcessMetrics p;
    // The lists are optionals, so they must hold an empty vector before the loop below appends to
    // them.
    p.topCPU.emplace();
    p.topMemory.emplace();
    p.topNetwork = network;
    p.topDisk = disk;
    const auto& cpu = processes.topCPU ? *processes.topCPU : std::vector<core::ProcessMetricInfo>{};
    const auto& mem = processes.topMemory ? *processes.topMemory : std::vector<core::ProcessMetricInfo>{};
    // A machine with fewer than 20 entries has them repeated: with 8 processes, entry 8 is the
    // first one again. An empty list gives default entries, which get a made-up name so that no
    // entry is stored nameless.
    for (size_t i = 0; i < 20; ++i) {
        auto c = cpu.empty() ? core::ProcessMetricInfo{} : cpu[i % cpu.size()];
        auto m = mem.empty() ? core::ProcessMetricInfo{} : mem[i % mem.size()];
        if (c.name.empty()) c.name = "process-" + std::to_string(i);
        if (m.name.empty()) m.name = "memory-" + std::to_string(i);
        // The figures fall with i, as in a sorted top list: CPU from 40.0 to 7.7 percent here,
        // memory from 2400.0 to 680.5 MB in the other list.
        c.cpuPercent = 40.0 - i * 1.7;
        c.memoryMB = 120.0 + i;
        m.cpuPercent = 1.5;
        m.memoryMB = 2400.0 - i * 90.5;
        p.topCPU->push_back(c);
        p.topMemory->push_back(m);
    }
    // Tops a short list up to five and leaves a longer one as it is. With two real entries, i
    // starts at 2 and the first one added has pid 1002, the third CPU name and 390000 as its third
    // value.
    for (size_t i = p.topNetwork->size(); i < 5; ++i)
        p.topNetwork->push_back({1000 + std::int64_t(i), p.topCPU->at(i).name, 400000 - std::int64_t(i) * 5000, 90000});
    for (size_t i = p.topDisk->size(); i < 5; ++i)
        p.topDisk->push_back({2000 + std::int64_t(i), p.topMemory->at(i).name, 65536.0 - i * 1000, 8192.0});
    p.processCount = processes.processCount;
    sample.processes = p;
    // day() writes through these optionals for every second without checking them, so each must
    // hold a value even if its collector gave none.
    if (!sample.cpu) sample.cpu.emplace();
    if (!sample.memory) sample.memory.emplace();
    if (!sample.network) sample.network.emplace();
    return sample;
}

struct Day {
    fs::path root;
    std::string path;
    // Size of the whole file, newlines included, counted while writing; the throughput and
    // per-byte figures divide by it.
    std::uint64_t bytes = 0;
    ~Day() {
        // The error code overload keeps a failed removal from throwing out of a destructor.
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

Day& day() {
    // Built once, on the first call, so whichever benchmark comes first pays for it; each calls
    // day() ahead of its timed loop to keep that cost out of the result.
    static Day d = [] {
        Day d;
        char tmpl[] = "/tmp/tavro-bench-dashboard.XXXXXX";
        d.root = ::mkdtemp(tmpl);
        fs::create_directories(d.root / "Tavro Endpoint/metrics");
        d.path = (d.root / "Tavro Endpoint/metrics" / ("metrics-" + kDay + ".jsonl")).string();
        auto s = machineSample();
        // The stream is local to the lambda, so the file is flushed and closed before day()
        // returns to its first caller.
        std::ofstream out(d.path, std::ios::binary);
        for (int i = 0; i < kDaySamples; ++i) {
            char stamp[64];
            // Second 3725 becomes 01:02:05.725, and the last one, 86399, becomes 23:59:59.399, so
            // every stamp stays within the day.
            std::snprintf(stamp, sizeof stamp, "%sT%02d:%02d:%02d.%03d+01:00", kDay.c_str(), i / 3600, i / 60 % 60,
                          i % 60, i % 1000);
            s.timestamp = stamp;
            const std::int64_t k = i;  // products past the int range
            // The multiplier and remainder scatter the values without a random source, so they are
            // the same in every run. User time stays within 5.0 to 64.9 and system time within 2.0
            // to 21.9; k = 1 gives 16.9 and 14.9.
            s.cpu->userPercent = 5.0 + double(k * 7919 % 600) / 10.0;
            s.cpu->systemPercent = 2.0 + double(k * 104729 % 200) / 10.0;
            s.memory->activeMB = 3000.0 + double(k % 977);
            s.network->bytesIn = 1000 + (k * 31 % 50000);
            (*s.processes->topCPU)[i % 20].cpuPercent = 1.0 + (i % 90);
            const auto line = model::lines::encode(s);
            out << line << '\n';
            d.bytes += line.size() + 1;
        }
        return d;
    }();
    return d;
}

DashboardEnvironment environment(platform::Preferences& prefs) {
    DashboardEnvironment env;
    env.preferences = &prefs;
    const auto base = (day().root / "Tavro Endpoint").string();
    const auto logs = (day().root / "logs").string();
    // The paths are captured by value because the view model calls this after environment() has
    // returned. The preferences are held by pointer and must outlive the environment, which the
    // static in prefs() does.
    env.makeStorage = [base, logs](const model::MonitorConfig& config) {
        return std::make_shared<storage::MetricsStorage>(config, storage::StorageLocation{base, logs});
    };
    return env;
}

platform::Preferences& prefs() {
    // Calling day() while this static is being initialised completes the day first, so it is
    // destroyed after the preferences and their directory outlives them.
    static platform::Preferences p((day().root / "prefs.json").string(), "");
    return p;
}

void BM_DayFile_WcLines(benchmark::State& state) {
    auto& d = day();
    for (auto _ : state) {
        auto r = platform::runSubprocess("/usr/bin/wc", {"-l", d.path});
        // The exit status is tested first, so stoll parses only the output of a successful run; it
        // reads the leading number and ignores the path behind it.
        if (!r.succeeded() || std::stoll(r.standardOutput) != kDaySamples) state.SkipWithError("wc failed");
    }
    state.counters["file_MB"] = double(d.bytes) / 1e6;
    state.counters["line_bytes"] = double(d.bytes) / kDaySamples;
}
BENCHMARK(BM_DayFile_WcLines)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The whole first load of the window: days, read, keep, group, events, build.
SampleView loadedDay;
void BM_ViewModel_LoadAndBuildDay(benchmark::State& state) {
    auto& d = day();
    for (auto _ : state) {
        // Free heap goes back to the system before the resident size is read; otherwise the load
        // could reuse pages left by earlier work and its growth would look too small.
        state.PauseTiming();
        ::malloc_trim(0);
        const auto rssBefore = bench::statusKB("VmRSS");
        bench::resetPeakRss();
        state.ResumeTiming();
        DashboardViewModel vm(environment(prefs()));
        QEventLoop loop;
        // Both conditions are needed, since progress can be complete while the series are still
        // being rebuilt. The connection is made before loading starts, and the finishing signal
        // has to arrive while the loop runs, because a quit before exec has no effect.
        QObject::connect(&vm, &DashboardViewModel::loadStateChanged, &loop, [&] {
            if (vm.loadProgress() == 1 && !vm.isRebuilding()) loop.quit();
        });
        vm.loadMetrics();
        loop.exec();
        state.PauseTiming();
        const auto growthKB = bench::statusKB("VmHWM") - rssBefore;
        if (vm.sampleCount() != kDaySamples) state.SkipWithError("wrong sample count");
        state.counters["peak_growth_MB"] = double(growthKB) / 1024;
        // The growth is in KB, hence the factor: 102400 KB over a file of 50,000,000 bytes gives
        // about 2.1.
        state.counters["growth_per_file_byte"] = double(growthKB) * 1024 / double(d.bytes);
        state.counters["kept_MB"] = double(vm.metrics().store().memoryBytes()) / 1e6;
        // Held beyond the view model's life for the build benchmarks below.
        loadedDay = vm.metrics();
        // The view model and the loop go out of scope after this, so their destruction is part of
        // the measured time.
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kDaySamples);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.bytes));
}
BENCHMARK(BM_ViewModel_LoadAndBuildDay)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The reading step alone (what a faster decoder replaces).
void BM_ReadStoredDay(benchmark::State& state) {
    auto& d = day();
    storage::MetricsStorage store(model::MonitorConfig{},
                                  storage::StorageLocation{(d.root / "Tavro Endpoint").string(), (d.root / "logs").string()});
    for (auto _ : state) {
        auto read = readStoredDay(store, kDay, {});
        if (read.samples->size() != kDaySamples) state.SkipWithError("wrong sample count");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.bytes));
}
BENCHMARK(BM_ReadStoredDay)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The reading step as it was: the files one after another on this thread.
void BM_ReadStoredDay_OneThread(benchmark::State& state) {
    auto& d = day();
    storage::MetricsStorage store(model::MonitorConfig{},
                                  storage::StorageLocation{(d.root / "Tavro Endpoint").string(), (d.root / "logs").string()});
    for (auto _ : state) {
        SampleStoreBuilder builder;
        std::uint64_t n = 0;
        store.reader().forEachSampleInFile(d.path, [&](model::SystemMetrics&& s) {
            builder.add(std::move(s));
            // The callback sees samples, not bytes, so the bytes read so far are estimated once
            // from the mean line length: at 5,000 bytes a line, 5,000,000 after 1,000 samples.
            if (++n == 1000) builder.noteBytesRead(n * (d.bytes / kDaySamples), d.bytes);
        });
        if (builder.finish()->size() != kDaySamples) state.SkipWithError("wrong sample count");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.bytes));
}
BENCHMARK(BM_ReadStoredDay_OneThread)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Decoding alone: the store's sample reader handing over samples that are dropped.
void BM_DecodeDayOnly(benchmark::State& state) {
    auto& d = day();
    storage::MetricsStorage store(model::MonitorConfig{},
                                  storage::StorageLocation{(d.root / "Tavro Endpoint").string(), (d.root / "logs").string()});
    for (auto _ : state) {
        std::int64_t n = 0;
        // Nothing is moved out of the sample, so the difference from the one-thread reading above
        // is roughly the cost of the builder.
        store.reader().forEachSampleInFile(d.path, [&](model::SystemMetrics&&) { ++n; });
        if (n != kDaySamples) state.SkipWithError("wrong sample count");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.bytes));
}
BENCHMARK(BM_DecodeDayOnly)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Keeping alone: a decoded sample added to the compact store 86,400 times.
void BM_KeepDayOnly(benchmark::State& state) {
    auto& d = day();
    std::ifstream in(d.path, std::ios::binary);
    std::string first;
    std::getline(in, first);
    const auto sample = storage::DayFileReader::decodeSampleLine(first);
    if (!sample) {
        state.SkipWithError("first line does not decode");
        return;
    }
    for (auto _ : state) {
        SampleStoreBuilder builder;
        for (int i = 0; i < kDaySamples; ++i) {
            builder.add(*sample);
            // The sample at index 1000 has already been added here, which makes 1001 lines.
            if (i == 1000) builder.noteBytesRead(1001 * first.size(), d.bytes);
        }
        benchmark::DoNotOptimize(builder.finish());
    }
}
BENCHMARK(BM_KeepDayOnly)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Building every series, table and figure of the day from the kept samples:
// the whole range at 2000 points and the drawn copy at 200.
void BM_BuildSeriesOfDay(benchmark::State& state) {
    if (loadedDay.empty()) {
        state.SkipWithError("the load benchmark did not run");
        return;
    }
    BuildOptions options;
    // Both limits are the view model's own constants, so the benchmark follows them when they
    // change.
    options.maxPoints = DashboardViewModel::maxCachedResolution;
    options.drawnPoints = DashboardViewModel::maxChartPoints;
    for (auto _ : state) benchmark::DoNotOptimize(buildChartData(loadedDay, options));
    state.SetItemsProcessed(state.iterations() * kDaySamples);
}
BENCHMARK(BM_BuildSeriesOfDay)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// A zoom range of one hour at 500 points.
void BM_BuildZoomHour(benchmark::State& state) {
    if (loadedDay.empty()) {
        state.SkipWithError("the load benchmark did not run");
        return;
    }
    // Samples are one second apart from midnight, so an index is a second of the day: 36000 is
    // 10:00 and 39600 is 11:00.
    auto hour = loadedDay.slice(36000, 39600);
    BuildOptions options;
    options.maxPoints = DashboardViewModel::maxZoomChartPoints;
    for (auto _ : state) benchmark::DoNotOptimize(buildChartData(hour, options));
}
BENCHMARK(BM_BuildZoomHour)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // The event loop of the load benchmark needs an application object, so it has to exist before
    // the benchmarks run.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Releases the samples while the application object still exists, not during static
    // destruction.
    loadedDay = SampleView();
    return 0;
}
