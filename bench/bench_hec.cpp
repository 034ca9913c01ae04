// Upload throughput: one batch of 10,000 samples sent to the local collector
// stand-in over HTTPS, and the client's CPU time per event (the stand-in's own
// thread is not counted). Goal: at least 20,000 events per second.
#include "Tavro/storage/splunk_hec_client.h"
#include "Tavro/storage/support/hec_standin.h"
#include "platform/unified_log.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <ctime>

using tavro::json::Json;
using tavro::storage::HECRecord;
using tavro::storage::SplunkHECClient;

namespace {

double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A sample shaped like a stored one: figures of every collector and two top-20 process lists.
HECRecord sampleRecord(int i) {
    const std::string ts = "2026-12-14T10:00:" + std::to_string(10 + i % 50) + ".123+01:00";
    Json processes = Json::array();
    for (int p = 0; p < 20; ++p)
        processes.push_back({{"pid", 1000 + p}, {"name", "process-" + std::to_string(p)}, {"cpu_percent", 3.5 * p},
                             {"memory_mb", 120.25 + p}, {"ppid", 1}});
    Json event = {{"timestamp", ts},
                  {"hostname", "desk-042"},
                  {"cpu", {{"load_percent", 42.1}, {"user_percent", 30.2}, {"system_percent", 11.9}}},
                  {"memory", {{"mem_total_mb", 16384}, {"mem_used_mb", 9120.5}, {"pressure_level", 1}, {"pressure_string", "normal"}}},
                  {"disk", {{"read_bytes_per_sec", 10240.0}, {"write_bytes_per_sec", 2048.0}}},
                  {"network", {{"bytes_in_per_sec", 5120.0}, {"bytes_out_per_sec", 1024.0}, {"primary_interface", "eth0"}}},
                  {"processes", {{"top_cpu_processes", processes}, {"top_memory_processes", processes}}},
                  {"process_collection_status", "ok"}};
    return HECRecord{std::move(event), ts, "desk-042"};
}

void BM_HecBatch10k(benchmark::State& state) {
    constexpr int kEvents = 10'000;
    tavro::test::TestCertificate cert = tavro::test::TestCertificate::generate();
    tavro::test::HecStandIn hec(&cert);
    hec.setKeepBodies(false);
    SplunkHECClient::Options options;
    options.extraTrustedCertificates = {cert.certificate};
    auto client = std::get<std::shared_ptr<SplunkHECClient>>(
        SplunkHECClient::create(hec.url("/services/collector/event"), "bench-token", "main", "macos:tavro", true, options));
    std::vector<HECRecord> batch;
    for (int i = 0; i < kEvents; ++i) batch.push_back(sampleRecord(i));

    double clientCpu = 0;
    size_t bytes = 0;
    for (auto _ : state) {
        // The engine hands over the records it decoded; the copy is not the client's work.
        state.PauseTiming();
        std::vector<HECRecord> records = batch;
        state.ResumeTiming();
        const double cpu0 = processCpuSeconds(), standIn0 = hec.cpuSeconds();
        auto result = client->sendBatch(std::move(records)).result();
        clientCpu += (processCpuSeconds() - cpu0) - (hec.cpuSeconds() - standIn0);
        if (!result.ok() || result.sent != kEvents) {
            state.SkipWithError(result.ok() ? "short batch" : result.error->description().c_str());
            break;
        }
    }
    auto requests = hec.requests();
    if (!requests.empty()) bytes = requests.back().bodySize;
    state.counters["events_per_s"] = benchmark::Counter(kEvents, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["client_cpu_us_per_event"] =
        benchmark::Counter(clientCpu * 1e6 / (static_cast<double>(kEvents) * static_cast<double>(state.iterations())));
    state.counters["body_MB"] = benchmark::Counter(static_cast<double>(bytes) / 1048576.0);
}
BENCHMARK(BM_HecBatch10k)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// The body alone: envelopes and event JSON for the same batch, no network.
void BM_HecEncode10k(benchmark::State& state) {
    auto client = std::get<std::shared_ptr<SplunkHECClient>>(
        SplunkHECClient::create("https://127.0.0.1:1/services/collector/event", "t", "main", "macos:tavro", true));
    std::vector<HECRecord> batch;
    for (int i = 0; i < 10'000; ++i) batch.push_back(sampleRecord(i));
    for (auto _ : state) benchmark::DoNotOptimize(client->encodeBatch(batch));
    state.counters["events_per_s"] = benchmark::Counter(10'000, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_HecEncode10k)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    tavro::platform::setLogSink([](const tavro::platform::LogRecord&) {});
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
