// Encode and decode of one full sample line (every sub-record, 20-entry
// process lists) through the records' strict codec, against a plain
// nlohmann::json parse + dump of the same line.
#include "Tavro/model/metrics.h"
#include "platform/json_codec.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <string>

using namespace tavro::model;
using tavro::core::ProcessDiskInfo;
using tavro::core::ProcessMetricInfo;
using tavro::core::ProcessNetworkInfo;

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

void setCounters(benchmark::State& state, size_t lineBytes) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * lineBytes));
}

void BM_SampleEncode(benchmark::State& state) {
    const SystemMetrics s = fullSample();
    const size_t bytes = tavro::json::encode(s).size();
    for (auto _ : state) benchmark::DoNotOptimize(tavro::json::encode(s));
    setCounters(state, bytes);
}

void BM_SampleDecode(benchmark::State& state) {
    const std::string line = tavro::json::encode(fullSample());
    for (auto _ : state) benchmark::DoNotOptimize(tavro::json::decode<SystemMetrics>(line));
    setCounters(state, line.size());
}

void BM_SampleDecodeEncode(benchmark::State& state) {
    const std::string line = tavro::json::encode(fullSample());
    for (auto _ : state) benchmark::DoNotOptimize(tavro::json::encode(tavro::json::decode<SystemMetrics>(line)));
    setCounters(state, line.size());
}

// Baseline: the same line through plain nlohmann::json, no records.
void BM_PlainParseDump(benchmark::State& state) {
    const std::string line = tavro::json::encode(fullSample());
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(line).dump());
    setCounters(state, line.size());
}

// The same with the key-order-keeping document type the codec builds on.
void BM_PlainOrderedParseDump(benchmark::State& state) {
    const std::string line = tavro::json::encode(fullSample());
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::ordered_json::parse(line).dump());
    setCounters(state, line.size());
}

void BM_PlainParse(benchmark::State& state) {
    const std::string line = tavro::json::encode(fullSample());
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(line));
    setCounters(state, line.size());
}

void BM_PlainDump(benchmark::State& state) {
    const std::string line = tavro::json::encode(fullSample());
    const nlohmann::json j = nlohmann::json::parse(line);
    for (auto _ : state) benchmark::DoNotOptimize(j.dump());
    setCounters(state, line.size());
}

}  // namespace

BENCHMARK(BM_SampleEncode);
BENCHMARK(BM_SampleDecode);
BENCHMARK(BM_SampleDecodeEncode);
BENCHMARK(BM_PlainParseDump);
BENCHMARK(BM_PlainOrderedParseDump);
BENCHMARK(BM_PlainParse);
BENCHMARK(BM_PlainDump);

BENCHMARK_MAIN();
