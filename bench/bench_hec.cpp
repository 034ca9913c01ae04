// Upload throughput: one queue file of 10,000 real sample lines sent by the
// upload run (lines read straight into requests of at most 512 KiB, gzip or
// plain) to the local collector stand-in over HTTPS with kept-alive
// connections, and, in the same run, curl sending the very same request bodies
// over one connection. Goals: >= 40,000 events/s and within 1.5x of curl.
// Each upload variant prints the CPU its threads used per iteration (Qt's
// HTTP thread, the client's network and body threads, the stand-in, the rest
// of the process) and counts the stand-in's own share ("standin_cpu_ms"):
// the machine is shared, so these tell a slow stand-in from a slow client.
// BM_Stage gives each stage's cost per event on one thread (decoding the
// queue lines, building the bodies, compressing them).
// BM_UploadFileWithA100MBLine: the same file with a 100 MB line in it; how far
// the peak resident memory rises while the run passes over it, beside `wc -l`.
//
// Across a simulated link (bench/hec_link.sh: a veth pair between two private
// network namespaces, tc netem 100 Mbit/s, 20 ms): TAVRO_HEC_ENDPOINT names
// the collector started there with `bench_hec --serve <address> <port>`.
#include "Tavro/engine/upload_run.h"
#include "Tavro/model/line_codec.h"
#include "Tavro/storage/queued_line.h"
#include "Tavro/storage/hec/splunk_hec_client.h"
#include "Tavro/storage/support/hec_standin.h"
#include "platform/fs_util.h"
#include "platform/subprocess.h"
#include "platform/unified_log.h"

#include <QCoreApplication>
#include <QFile>

#include "bench/own_memory.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;
using tavro::storage::HECEvents;
using tavro::storage::SplunkHECClient;

namespace {

constexpr int kEvents = 10'000;

struct Folder {
    fs::path root;
    Folder() {
        char tmpl[] = "/tmp/tavro-bench-hec.XXXXXX";
        root = ::mkdtemp(tmpl);
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

Folder& folder() {
    static Folder f;
    return f;
}

// The figures of a sample moved as consecutive samples move them: every
// reading changes, the top lists change order; names and keys stay.
void vary(tavro::model::SystemMetrics& s, std::mt19937& rng) {
    auto pct = [&] { return static_cast<double>(rng() % 1000) / 10.0; };
    auto mb = [&] { return static_cast<double>(rng() % 10'000'000) / 10.0; };
    if (s.cpu) {
        s.cpu->userPercent = pct();
        s.cpu->systemPercent = pct();
        s.cpu->idlePercent = pct();
        s.cpu->loadAverage1m = static_cast<double>(rng() % 4000) / 100.0;
    }
    if (s.memory) {
        s.memory->freeMB = mb();
        s.memory->activeMB = mb();
        s.memory->pageIns = static_cast<std::int64_t>(rng() % 100000);
    }
    if (s.disk) {
        s.disk->readKBPerSec = mb();
        s.disk->writeKBPerSec = mb();
    }
    if (s.processes) {
        for (auto* list : {&s.processes->topCPU, &s.processes->topMemory}) {
            if (!*list) continue;
            for (auto& p : **list) {
                if (p.cpuPercent) p.cpuPercent = pct();
                if (p.memoryMB) p.memoryMB = mb();
            }
            std::rotate((*list)->begin(), (*list)->begin() + static_cast<long>(rng() % (*list)->size()), (*list)->end());
        }
        if (s.processes->topDisk)
            for (auto& d : *s.processes->topDisk) d.readBytesPerSec = mb(), d.writeBytesPerSec = mb();
        s.processes->processCount = 300 + static_cast<std::int64_t>(rng() % 100);
    }
}

// A queue file of kEvents real sample lines, a second apart.
const std::string& queueFile() {
    static const std::string path = [] {
        auto text = tavro::platform::readFile(TAVRO_SOURCE_DIR "/bench/fixtures/real-sample.jsonl");
        auto s = tavro::model::lines::decodeSample(text.value_or(""));
        if (!s) std::abort();
        const std::string p = (folder().root / "uploading-1.jsonl").string();
        std::ofstream out(p, std::ios::binary);
        std::string line;
        std::mt19937 rng(42);
        const tavro::model::SystemMetrics base = *s;
        for (int i = 0; i < kEvents; ++i) {
            *s = base;
            vary(*s, rng);
            char stamp[64];
            std::snprintf(stamp, sizeof stamp, "2026-12-14T%02d:%02d:%02d.%03d+01:00", i / 3600, i / 60 % 60, i % 60,
                          i % 1000);
            s->timestamp = stamp;
            line.clear();
            tavro::model::lines::append(line, *s);
            out << line << '\n';
        }
        return p;
    }();
    return path;
}

// CPU seconds used so far by each thread of this process, summed by thread
// name (the stand-in, Qt's HTTP thread, the client's threads, the helpers).
std::map<std::string, double> cpuByThread() {
    std::map<std::string, double> out;
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream statFile(task.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
        const size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string field;
        double user = 0, system = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) user = std::stod(field);
            if (i == 15) system = std::stod(field);
        }
        out[stat.substr(open + 1, close - open - 1)] += (user + system) / tick;
    }
    // The whole process, threads that ended included.
    std::ifstream statFile("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double total = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
        if (i == 14 || i == 15) total += std::stod(field);
    out["(process)"] = total / tick;
    return out;
}

// Prints what each thread used between two readings, per iteration.
void reportThreads(const char* label, const std::map<std::string, double>& before,
                   const std::map<std::string, double>& after, std::int64_t iterations) {
    std::cerr << label << " CPU ms per iteration by thread:";
    for (const auto& [name, seconds] : after) {
        const auto it = before.find(name);
        const double used = seconds - (it == before.end() ? 0.0 : it->second);
        if (used > 0) std::cerr << "  " << name << " " << static_cast<int>(used * 1000 / iterations);
    }
    std::cerr << "\n";
}

// The upload run's view of a collector client; optionally keeps every
// request body as it went on the wire.
struct Client : tavro::engine::UploadClient {
    std::shared_ptr<SplunkHECClient> client;
    std::vector<QByteArray>* wire = nullptr;
    bool gzip = true;
    tavro::storage::BatchResult sendBatch(const HECEvents& events) override { return startBatch(events).wait(); }
    // As the monitor's client: several requests on their way at once.
    tavro::engine::PendingBatch startBatch(const HECEvents& events) override {
        return startSharedBatch(std::make_shared<const HECEvents>(events));
    }
    tavro::engine::PendingBatch startSharedBatch(std::shared_ptr<const HECEvents> events) override {
        if (wire) {
            QByteArray body = client->encodeBatch(*events);
            wire->push_back(gzip ? SplunkHECClient::gzip(body) : body);
        }
        auto future = client->sendBatch(std::move(events));
        return tavro::engine::PendingBatch([future]() mutable { return future.result(); },
                                           [future] { return future.isFinished(); });
    }
    tavro::storage::ConnectionResult testConnection() override { return client->testConnection().result(); }
};

struct Collector {
    std::unique_ptr<tavro::test::TestCertificate> cert;
    std::unique_ptr<tavro::test::HecStandIn> standIn;
    std::string endpoint;
    std::string caFile;
    bool verify = true;
};

Collector& collector() {
    static Collector c = [] {
        Collector c;
        if (const char* e = std::getenv("TAVRO_HEC_ENDPOINT")) {
            c.endpoint = e;
            c.verify = false;  // the link's collector makes its own certificate
            return c;
        }
        c.cert = std::make_unique<tavro::test::TestCertificate>(tavro::test::TestCertificate::generate());
        c.standIn = std::make_unique<tavro::test::HecStandIn>(c.cert.get());
        c.standIn->setKeepBodies(false);
        c.standIn->setKeepAlive(std::getenv("TAVRO_BENCH_CLOSE") == nullptr);
        c.endpoint = c.standIn->url("/services/collector/event");
        c.caFile = (folder().root / "ca.pem").string();
        QFile f(QString::fromStdString(c.caFile));
        f.open(QIODevice::WriteOnly);
        f.write(c.cert->certificate.toPem());
        return c;
    }();
    return c;
}

std::shared_ptr<SplunkHECClient> makeClient(bool gzip) {
    SplunkHECClient::Options options;
    options.compressBodies = gzip;
    if (collector().cert) options.extraTrustedCertificates = {collector().cert->certificate};
    return std::get<std::shared_ptr<SplunkHECClient>>(
        SplunkHECClient::create(collector().endpoint, "bench-token", "main", "tavro", collector().verify, options));
}

// The bodies each variant sends, kept for curl.
std::vector<QByteArray>& wireOf(bool gzip) {
    static std::vector<QByteArray> bodies[2];
    return bodies[gzip ? 1 : 0];
}

void BM_UploadQueueFile(benchmark::State& state) {
    const bool gzip = state.range(0) != 0;
    const std::string& file = queueFile();
    const std::string copy = (folder().root / "uploading-2.jsonl").string();
    Client c;
    c.client = makeClient(gzip);
    c.gzip = gzip;
    // One untimed run keeps the bodies for curl and opens the connection.
    fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
    wireOf(gzip).clear();
    c.wire = &wireOf(gzip);
    tavro::engine::uploadSingleFile(copy, c);
    c.wire = nullptr;
    size_t wireBytes = 0;
    for (const auto& b : wireOf(gzip)) wireBytes += static_cast<size_t>(b.size());
    const auto threadsBefore = cpuByThread();
    const double standInBefore = collector().standIn ? collector().standIn->cpuSeconds() : 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
        state.ResumeTiming();
        auto r = tavro::engine::uploadSingleFile(copy, c);
        if (r.sent != kEvents) {
            state.SkipWithError(r.error ? r.error->description().c_str() : "short upload");
            break;
        }
    }
    if (state.iterations() > 0) {
        reportThreads(gzip ? "gzip" : "plain", threadsBefore, cpuByThread(), state.iterations());
        // The stand-in's share: when it nears the wall time, it is the bound.
        if (collector().standIn)
            state.counters["standin_cpu_ms"] =
                (collector().standIn->cpuSeconds() - standInBefore) * 1000 / static_cast<double>(state.iterations());
    }
    state.counters["events_per_s"] = benchmark::Counter(kEvents, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["requests"] = static_cast<double>(wireOf(gzip).size());
    state.counters["wire_MB"] = static_cast<double>(wireBytes) / 1048576.0;
    state.SetLabel(gzip ? "gzip" : "plain");
}
BENCHMARK(BM_UploadQueueFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// curl posting the same bodies, one after another over one connection.
void BM_CurlSameBytes(benchmark::State& state) {
    const bool gzip = state.range(0) != 0;
    const auto& bodies = wireOf(gzip);
    if (bodies.empty()) {
        state.SkipWithError("run BM_UploadQueueFile first");
        return;
    }
    const fs::path dir = folder().root / (gzip ? "curl-gzip" : "curl-plain");
    fs::create_directories(dir);
    std::ofstream config(dir / "config");
    for (size_t i = 0; i < bodies.size(); ++i) {
        const fs::path body = dir / ("body-" + std::to_string(i));
        std::ofstream(body, std::ios::binary).write(bodies[i].constData(), bodies[i].size());
        if (i > 0) config << "next\n";
        config << "url = \"" << collector().endpoint << "\"\n"
               << "header = \"Authorization: Splunk bench-token\"\n"
               << "header = \"Content-Type: application/json\"\n";
        if (gzip) config << "header = \"Content-Encoding: gzip\"\n";
        config << "data-binary = \"@" << body.string() << "\"\n"
               << "output = \"/dev/null\"\n";
        if (collector().caFile.empty()) config << "insecure\n";
        else config << "cacert = \"" << collector().caFile << "\"\n";
    }
    config.close();
    for (auto _ : state) {
        auto r = tavro::platform::runSubprocess("/usr/bin/curl", {"-sS", "--fail", "-K", (dir / "config").string()});
        if (!r.succeeded()) {
            state.SkipWithError(("curl failed: " + r.standardError).c_str());
            break;
        }
    }
    state.counters["events_per_s"] = benchmark::Counter(kEvents, benchmark::Counter::kIsIterationInvariantRate);
    state.SetLabel(gzip ? "gzip" : "plain");
}
BENCHMARK(BM_CurlSameBytes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The bodies alone, no network: reading the lines into requests and the envelopes.
void BM_BuildBodies(benchmark::State& state) {
    const bool gzip = state.range(0) != 0;
    auto client = makeClient(gzip);
    auto text = tavro::platform::readFile(queueFile(), std::numeric_limits<size_t>::max());
    for (auto _ : state) {
        HECEvents events;
        std::string_view all(*text);
        size_t pos = 0, bytes = 0;
        while (pos < all.size()) {
            size_t end = all.find('\n', pos);
            if (end == std::string_view::npos) end = all.size();
            const auto record = tavro::storage::decodeQueuedLine(all.substr(pos, end - pos));
            bytes += end - pos;
            pos = end + 1;
            tavro::storage::addUploadEvent(events, record);
            if (bytes > tavro::engine::kMaxRequestBytes) {
                QByteArray body = client->encodeBatch(events);
                benchmark::DoNotOptimize(gzip ? SplunkHECClient::gzip(body) : body);
                events.clear();
                bytes = 0;
            }
        }
    }
    state.counters["events_per_s"] = benchmark::Counter(kEvents, benchmark::Counter::kIsIterationInvariantRate);
    state.SetLabel(gzip ? "gzip" : "plain");
}
BENCHMARK(BM_BuildBodies)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Each stage alone on one thread, per event: 0 the queue lines decoded into
// records, 1 decoded and written as upload events, 2 the request bodies built
// from those, 3 the bodies gzip-compressed.
void BM_Stage(benchmark::State& state) {
    const int stage = static_cast<int>(state.range(0));
    auto client = makeClient(true);
    auto text = tavro::platform::readFile(queueFile(), std::numeric_limits<size_t>::max());
    const std::string_view all(*text);
    auto forEachLine = [&](auto&& fn) {
        for (size_t pos = 0; pos < all.size();) {
            size_t end = all.find('\n', pos);
            if (end == std::string_view::npos) end = all.size();
            fn(all.substr(pos, end - pos));
            pos = end + 1;
        }
    };
    std::vector<HECEvents> batches(1);
    std::vector<QByteArray> bodies;
    if (stage >= 2) {
        size_t bytes = 0;
        forEachLine([&](std::string_view line) {
            if (bytes + line.size() > tavro::engine::kMaxRequestBytes) batches.emplace_back(), bytes = 0;
            tavro::storage::addUploadEvent(batches.back(), tavro::storage::decodeQueuedLine(line));
            bytes += line.size();
        });
        for (const auto& b : batches) bodies.push_back(client->encodeBatch(b));
    }
    for (auto _ : state) {
        if (stage == 0) {
            forEachLine([](std::string_view line) { benchmark::DoNotOptimize(tavro::storage::decodeQueuedLine(line)); });
        } else if (stage == 1) {
            HECEvents events;
            forEachLine([&](std::string_view line) {
                tavro::storage::addUploadEvent(events, tavro::storage::decodeQueuedLine(line));
                if (events.bytes() > tavro::engine::kMaxRequestBytes) events.clear();
            });
        } else if (stage == 2) {
            for (const auto& b : batches) benchmark::DoNotOptimize(client->encodeBatch(b));
        } else {
            for (const auto& b : bodies) benchmark::DoNotOptimize(SplunkHECClient::gzip(b));
        }
    }
    state.counters["per_event"] =
        benchmark::Counter(kEvents, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    const char* labels[] = {"decode lines", "decode and write events", "build bodies", "gzip bodies"};
    state.SetLabel(labels[stage]);
}
BENCHMARK(BM_Stage)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// A queue file of 10,000 samples with one line of 100 MB in the middle (a
// damaged write): the run passes over the long line in chunks. Reports how
// far the process's peak resident memory rose during the run
// ("peak_rise_MB", the peak reset first) and, in the same run, the time of
// `wc -l` over the same file ("wc_ms"), which reads it once as well.
void BM_UploadFileWithA100MBLine(benchmark::State& state) {
    const std::string file = (folder().root / "long-line.jsonl").string();
    const std::string copy = (folder().root / "uploading-3.jsonl").string();
    {
        std::ifstream in(queueFile());
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        std::ofstream out(file);
        for (size_t i = 0; i < lines.size(); ++i) {
            if (i == lines.size() / 2) out << std::string(100u << 20, 'x') << '\n';
            out << lines[i] << '\n';
        }
    }
    Client c;
    c.client = makeClient(true);
    c.gzip = true;
    double peakRiseMB = 0, wcMs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
        tavro::bench::resetPeakRss();
        const long before = tavro::bench::statusKB("VmRSS");
        state.ResumeTiming();
        auto r = tavro::engine::uploadSingleFile(copy, c);
        state.PauseTiming();
        peakRiseMB = std::max(peakRiseMB, static_cast<double>(tavro::bench::statusKB("VmHWM") - before) / 1024.0);
        if (r.sent != kEvents || r.oversized != 1) {
            state.SkipWithError("the long line was not passed over");
            break;
        }
        const auto t0 = std::chrono::steady_clock::now();
        tavro::platform::runSubprocess("/usr/bin/wc", {"-l", copy});
        wcMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        state.ResumeTiming();
    }
    state.counters["peak_rise_MB"] = peakRiseMB;
    state.counters["wc_ms"] = wcMs;
}
BENCHMARK(BM_UploadFileWithA100MBLine)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    tavro::platform::setLogSink([](const tavro::platform::LogRecord&) {});
    if (argc == 4 && std::string(argv[1]) == "--serve") {
        // The collector of the simulated link, until standard input closes.
        auto cert = tavro::test::TestCertificate::generate();
        tavro::test::HecStandIn hec(&cert, argv[2], static_cast<std::uint16_t>(std::stoi(argv[3])));
        hec.setKeepBodies(false);
        hec.setKeepAlive(true);
        std::cout << "serving " << hec.url("/services/collector/event") << std::endl;
        char c;
        while (::read(0, &c, 1) > 0) {
        }
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
