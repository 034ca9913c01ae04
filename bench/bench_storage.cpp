// The store's costs: appending full samples (with and without the upload
// queue), and reading back a day of 86,400 real sample lines (the fixture line
// with its timestamp moved on by a second each) through the parallel day
// reader, against `wc -l` over the same file in the same run, the reader on
// one thread, and a general JSON library (nlohmann::json) line by line.
// Appends are measured beside a bare write() of the same line.
// Goals: append <= 25 us; the day in time order in <= 4x `wc -l`.
#include "Tavro/model/line_codec.h"
#include "Tavro/model/metrics.h"
#include "Tavro/storage/metrics_storage.h"
#include "platform/fs_util.h"
#include "platform/subprocess.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <sys/resource.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <fcntl.h>
#include <unistd.h>

using namespace tavro::model;
using tavro::core::ProcessDiskInfo;
using tavro::core::ProcessMetricInfo;
using tavro::core::ProcessNetworkInfo;
using tavro::storage::DayReadOptions;
using tavro::storage::MetricsStorage;
using tavro::storage::StorageLocation;
namespace fs = std::filesystem;

namespace {

SystemMetrics fullSample() {
    SystemMetrics s;
    s.timestamp = "2026-12-14T13:58:02.417+01:00";
    s.hostname = "ws-0421.corp.example";

    CPUMetrics cpu;
    cpu.loadAverage1m = 3.46;
    cpu.loadAverage5m = 2.91;
    cpu.loadAverage15m = 2.2;
    cpu.cpuCount = 8;
    cpu.loadPercent = CPUMetrics::loadPercentFor(3.456, 8);
    cpu.userPercent = 21.4;
    cpu.systemPercent = 7.9;
    cpu.idlePercent = 70.7;
    cpu.thermalThrottle = false;
    cpu.thermalState = "nominal";
    cpu.thermalLevel = 0;
    s.cpu = cpu;

    s.memory = MemoryMetrics{15896.4, 2210.7, 7310.2, 3920.1, 1288.0, 0.0, 1, "normal",
                             1832771, 20413, 118, 402, 2048.0, 131.5, 1916.5};
    s.disk = DiskMetrics{510.7, 221.3, 289.4, 43, 412.5, 1290.25, 61.5};
    s.network = NetworkMetrics{"enp3s0", 412, 377, 388120, 61734, 0, 0, true,
                               std::vector<TunnelInterfaceMetrics>{{"tun0", 91822, 70311, 101234567, 9876543}}};

    tavro::core::ProcessMetrics p;
    p.topCPU.emplace();
    p.topMemory.emplace();
    p.topNetwork.emplace();
    p.topDisk.emplace();
    for (int i = 0; i < 20; ++i) {
        const std::int64_t pid = 1000 + 37 * i;
        const std::string name = "process-" + std::to_string(i) + " helper";
        p.topCPU->push_back(ProcessMetricInfo{pid, 1, name, 80.0 - i * 3.7, std::nullopt, std::nullopt});
        p.topMemory->push_back(ProcessMetricInfo{pid, 1, name, std::nullopt, 2048.5 - i * 91.3, std::nullopt});
        p.topNetwork->push_back(ProcessNetworkInfo{pid, name, 900000 - i * 40000, 120000 - i * 5000});
        p.topDisk->push_back(ProcessDiskInfo{pid, name, 65536.0 - i * 3000.5, 16384.0 + i * 17.25});
    }
    p.processCount = 412;
    s.processes = p;

    s.power = PowerMetrics{true, false, 87, "discharging", 2};
    s.gpu = GPUMetrics{"Intel UHD Graphics 620", 24, 12, 9, 3, 268435456, 536870912, std::nullopt};
    s.system = SystemInfo{273611, 76.0, "6.1.0", "20L8S02E00", "Intel(R) Core(TM) i5-8350U CPU @ 1.70GHz", "alice",
                          8, 0, 24, "Intel(R) Core(TM) i5-8350U CPU @ 1.70GHz with 8-core CPU, 24-core GPU"};
    s.processCollectionStatus = ProcessCollectionStatus::ok;
    return s;
}

// A private folder for the benchmark's stores, removed at exit.
struct BenchFolder {
    fs::path root;
    BenchFolder() {
        char tmpl[] = "/tmp/tavro-bench-storage.XXXXXX";
        root = ::mkdtemp(tmpl);
    }
    ~BenchFolder() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

BenchFolder& folder() {
    static BenchFolder f;
    return f;
}

std::unique_ptr<MetricsStorage> makeStore(const std::string& name, bool upload) {
    MonitorConfig config;
    config.uploadEnabled = upload;
    config.maxStorageMB = 100000;
    const auto base = folder().root / name;
    fs::remove_all(base);
    return std::make_unique<MetricsStorage>(config, StorageLocation{base.string(), (base / "logs").string()});
}

void BM_AppendSample(benchmark::State& state) {
    const bool upload = state.range(0) != 0;
    auto store = makeStore(upload ? "append-upload" : "append", upload);
    const SystemMetrics s = fullSample();
    const auto lineBytes = lines::encode(s).size() + 1;
    for (auto _ : state) store->save(s);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * lineBytes));
    state.SetLabel(upload ? "with upload queue" : "without upload queue");
}
BENCHMARK(BM_AppendSample)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The two halves of a save: the sample's encoding (the model's codec) and the
// store's own work with the encoded line (period, handle, write, queue copy).
void BM_EncodeSampleOnly(benchmark::State& state) {
    const SystemMetrics s = fullSample();
    std::string line;
    for (auto _ : state) {
        line.clear();
        lines::append(line, s);
        benchmark::DoNotOptimize(line.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeSampleOnly)->Unit(benchmark::kMicrosecond);

void BM_AppendEncodedLine(benchmark::State& state) {
    const bool upload = state.range(0) != 0;
    auto store = makeStore(upload ? "line-upload" : "line", upload);
    const auto line = lines::encode(fullSample()) + "\n";
    for (auto _ : state) {
        store->appendToCurrentFile(line);
        if (upload) store->uploadQueue().copy(line);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
    state.SetLabel(upload ? "with upload queue" : "without upload queue");
}
BENCHMARK(BM_AppendEncodedLine)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The floor under an append: the same line written with one write() to a file
// opened for appending in the same folder kind, nothing checked.
void BM_BareWrite(benchmark::State& state) {
    const auto path = folder().root / "bare.jsonl";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        state.SkipWithError("cannot open");
        return;
    }
    const auto line = lines::encode(fullSample()) + "\n";
    for (auto _ : state)
        if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) state.SkipWithError("write");
    ::close(fd);
    ::unlink(path.c_str());
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_BareWrite)->Unit(benchmark::kMicrosecond);

// A day at one sample a second: 86,400 lines in one day file.
constexpr int kDaySamples = 86400;
const std::string kDay = "2026-12-14";

struct Day {
    std::unique_ptr<MetricsStorage> store;
    std::string path;
    size_t bytes = 0;
};

SystemMetrics realSample() {
    auto text = tavro::platform::readFile(TAVRO_SOURCE_DIR "/bench/fixtures/real-sample.jsonl");
    auto s = lines::decodeSample(text.value_or(""));
    if (!s) std::abort();
    return *s;
}

Day& day() {
    static Day d = [] {
        Day d;
        d.store = makeStore("day", false);
        fs::create_directories(d.store->metricsDirectory());
        d.path = d.store->metricsDirectory() + "/metrics-" + kDay + ".jsonl";
        std::ofstream out(d.path, std::ios::binary);
        SystemMetrics s = realSample();
        std::string line;
        for (int i = 0; i < kDaySamples; ++i) {
            char stamp[64];
            std::snprintf(stamp, sizeof stamp, "2026-12-14T%02d:%02d:%02d.%03d+01:00", i / 3600, i / 60 % 60, i % 60,
                          i % 1000);
            s.timestamp = stamp;
            line.clear();
            lines::append(line, s);
            out << line << '\n';
            d.bytes += line.size() + 1;
        }
        return d;
    }();
    return d;
}

void dayCounters(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations() * kDaySamples);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * day().bytes));
}

void BM_ReadDay_StoreReader(benchmark::State& state) {
    auto& d = day();
    DayReadOptions o;
    o.threads = static_cast<unsigned>(state.range(0));
    // The first read of the run apart: later ones may reuse memory the
    // allocator kept from the records freed before.
    // With it, the process's processor time and fresh-page faults per read:
    // figures that depend less on the load of a shared machine.
    double firstMs = -1, cpuMs = 0, faults = 0;
    auto usage = [] {
        rusage u {};
        ::getrusage(RUSAGE_SELF, &u);
        auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
        return std::pair{ms(u.ru_utime) + ms(u.ru_stime), static_cast<double>(u.ru_minflt)};
    };
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const auto before = usage();
        auto read = d.store->reader().loadMetrics(kDay, o);
        const auto after = usage();
        cpuMs += after.first - before.first;
        faults += after.second - before.second;
        if (firstMs < 0)
            firstMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (read.samples.size() != kDaySamples) state.SkipWithError("wrong sample count");
        benchmark::DoNotOptimize(read.samples.data());
        state.PauseTiming();
        read = {};  // freeing the records is not the reader's time
        state.ResumeTiming();
    }
    state.counters["first_ms"] = firstMs;
    state.counters["cpu_ms"] = cpuMs / static_cast<double>(state.iterations());
    state.counters["faults"] = faults / static_cast<double>(state.iterations());
    dayCounters(state);
    state.SetLabel(o.threads ? std::to_string(o.threads) + " threads" : "one thread per processor");
}
BENCHMARK(BM_ReadDay_StoreReader)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_ReadDay_AlertReader(benchmark::State& state) {
    auto& d = day();
    for (auto _ : state) benchmark::DoNotOptimize(d.store->reader().loadAlertEvents(kDay));
    dayCounters(state);
}
BENCHMARK(BM_ReadDay_AlertReader)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Line by line through a general JSON library's document tree, one thread:
// the way most programs would read the day.
void BM_ReadDay_JsonLibrary(benchmark::State& state) {
    auto& d = day();
    for (auto _ : state) {
        std::ifstream in(d.path, std::ios::binary);
        size_t lines = 0;
        for (std::string line; std::getline(in, line);) {
            auto tree = nlohmann::json::parse(line, nullptr, false);
            if (!tree.is_discarded()) ++lines;
            benchmark::DoNotOptimize(tree);
        }
        if (lines != kDaySamples) state.SkipWithError("wrong line count");
    }
    dayCounters(state);
}
BENCHMARK(BM_ReadDay_JsonLibrary)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_ReadDay_WcL(benchmark::State& state) {
    auto& d = day();
    for (auto _ : state) {
        auto r = tavro::platform::runSubprocess("/usr/bin/wc", {"-l", d.path});
        if (!r.succeeded() || std::stoll(r.standardOutput) != kDaySamples) state.SkipWithError("wc failed");
    }
    dayCounters(state);
}
BENCHMARK(BM_ReadDay_WcL)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
