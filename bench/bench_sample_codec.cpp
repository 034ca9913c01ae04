// Decode and encode of one sample line: a real one of this machine
// (bench/fixtures/real-sample.jsonl, 20-entry process lists) and a synthetic
// one with every sub-record, through the line codec (simdjson in, std::to_chars
// writer out) and, in the same run, through a general JSON library's document
// tree (nlohmann::json), the way most programs read and write such lines.
// Goals: decode <= 10 us, encode <= 8 us per real line.
#include "Tavro/model/line_codec.h"
#include "Tavro/storage/queued_line.h"
#include "platform/fs_util.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <simdjson.h>

#include <string>

using namespace tavro::model;

namespace {

std::string realLine() {
    // The static is filled on the first call, so the file is read once however many benchmarks ask
    // for the line.
    static const std::string line = [] {
        auto text = tavro::platform::readFile(TAVRO_SOURCE_DIR "/bench/fixtures/real-sample.jsonl");
        std::string l = text.value_or("");
        while (!l.empty() && l.back() == '\n') l.pop_back();
        return l;
    }();
    return line;
}

// Every value is fixed or computed from the loop index, so the synthetic line is the same in each
// run and its timings can be compared.
SystemMetrics fullSample() {
    SystemMetrics s;
    s.timestamp = "2026-12-14T13:58:02.417+01:00";
    s.hostname = "ws-0421.corp.example";
    // These initialisers are positional, so two neighbouring numbers swapped by mistake would
    // still compile. The figures agree with each other: a load of 3.456 on 8 processors is 43.2
    // percent.
    s.cpu = CPUMetrics{3.46, 2.91, 2.2, 8, 43.2, 21.4, 7.9, 70.7, false, "nominal", 0};
    s.memory = MemoryMetrics{15896.4, 2210.7, 7310.2, 3920.1, 1288.0, 0.0, 1, "normal",
                             1832771, 20413, 118, 402, 2048.0, 131.5, 1916.5};
    s.disk = DiskMetrics{510.7, 221.3, 289.4, 43, 412.5, 1290.25, 61.5};
    s.network = NetworkMetrics{"enp3s0", 412, 377, 388120, 61734, 0, 0, true,
                               std::vector<TunnelInterfaceMetrics>{{"tun0", 91822, 70311, 101234567, 9876543}}};
    tavro::core::ProcessMetrics p;
    // The lists are optional and must be engaged before the loop pushes into them through ->.
    p.topCPU.emplace();
    p.topMemory.emplace();
    p.topNetwork.emplace();
    p.topDisk.emplace();
    for (int i = 0; i < 20; ++i) {
        const std::int64_t pid = 1000 + 37 * i;
        const std::string name = "process-" + std::to_string(i) + " helper";
        // Each list sets only the figure it ranks by and leaves the other empty. The steps keep
        // the values positive and falling: CPU runs from 80.0 down to 80.0 - 19 * 3.7 = 9.7,
        // memory from 2048.5 to 313.8.
        p.topCPU->push_back({pid, 1, name, 80.0 - i * 3.7, std::nullopt, std::nullopt});
        p.topMemory->push_back({pid, 1, name, std::nullopt, 2048.5 - i * 91.3, std::nullopt});
        p.topNetwork->push_back({pid, name, 900000 - i * 40000, 120000 - i * 5000});
        // The first figure falls from 65536 to 8526.5 while the second rises slightly, from 16384
        // to 16711.75; their sum still falls, so the list stays in order.
        p.topDisk->push_back({pid, name, 65536.0 - i * 3000.5, 16384.0 + i * 17.25});
    }
    p.processCount = 412;
    s.processes = p;
    s.power = PowerMetrics{true, false, 87, "discharging", 2};
    s.gpu = GPUMetrics{"Intel UHD Graphics 620", 24, 12, 9, 3, 268435456, 536870912, std::nullopt};
    s.system = SystemInfo{273611, 76.0, "6.1.0", "20L8S02E00", "Intel(R) Core(TM) i5-8350U CPU @ 1.70GHz", "alice",
                          8, 0, 24, "Intel(R) Core(TM) i5-8350U CPU @ 1.70GHz with 8-core CPU, 24-core GPU"};
    return s;
}

// Arg 0 picks the real line and anything else the synthetic one; labelOf() has to keep the same
// mapping or results would carry the wrong label.
std::string lineOf(int which) { return which == 0 ? realLine() : lines::encode(fullSample()); }
const char* labelOf(int which) { return which == 0 ? "real line" : "synthetic full line"; }

// Call it after the timed loop, when state.iterations() holds the final count. With 1,000
// iterations over a 4,000-byte line it reports 4,000,000 bytes processed.
void counters(benchmark::State& state, size_t bytes) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["line_bytes"] = static_cast<double>(bytes);
}

void BM_Decode(benchmark::State& state) {
    const std::string line = lineOf(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(lines::decodeStoredSample(line));
    counters(state, line.size());
    state.SetLabel(labelOf(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_Decode)->Arg(0)->Arg(1);

void BM_Encode(benchmark::State& state) {
    // The record comes from decoding the chosen line, outside the loop, so only the writing is
    // timed.
    const SystemMetrics s = *lines::decodeSample(lineOf(static_cast<int>(state.range(0))));
    std::string buffer;  // reused, as the store does
    for (auto _ : state) {
        // clear() keeps the capacity, so later iterations write into memory already allocated;
        // without it each append would lengthen the text.
        buffer.clear();
        lines::append(buffer, s);
        benchmark::DoNotOptimize(buffer.data());
    }
    // The buffer still holds the last encoding, so throughput is based on the bytes written, not
    // on the length of the source line.
    counters(state, buffer.size());
    state.SetLabel(labelOf(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_Encode)->Arg(0)->Arg(1);

// The uploader's reading of a queued line: one pass over the three kinds.
void BM_DecodeQueued(benchmark::State& state) {
    const std::string line = realLine();
    for (auto _ : state) benchmark::DoNotOptimize(tavro::storage::decodeQueuedLine(line));
    counters(state, line.size());
}
BENCHMARK(BM_DecodeQueued);

// simdjson walking every value of the line without building records: the floor.
void BM_SimdjsonWalkOnly(benchmark::State& state) {
    // simdjson may read past the end of its input and needs the padding this type adds; the copy
    // is made once, untimed.
    const simdjson::padded_string line(realLine());
    simdjson::ondemand::parser parser;
    for (auto _ : state) {
        // An on-demand document is read forward once, so each iteration has to start a new one;
        // the parser outside the loop keeps its buffers.
        auto doc = parser.iterate(line);
        size_t n = 0;
        // std::function lets the lambda call itself for nested values; the cost of those calls is
        // part of the measured time.
        std::function<void(simdjson::ondemand::value)> walk = [&](simdjson::ondemand::value v) {
            switch (v.type().value()) {
            case simdjson::ondemand::json_type::object:
                for (auto f : v.get_object()) walk(f.value());
                break;
            case simdjson::ondemand::json_type::array:
                for (auto e : v.get_array()) walk(e.value());
                break;
            // Adding up token lengths makes the walk reach every scalar without converting it: the
            // number 412 adds 3.
            default: n += v.raw_json_token().size();
            }
        };
        // The document is not itself a value, so its top-level fields are looped over here and
        // handed to walk one by one.
        for (auto f : doc.get_object()) walk(f.value());
        benchmark::DoNotOptimize(n);
    }
    counters(state, line.size());
}
BENCHMARK(BM_SimdjsonWalkOnly);

// --- a general JSON library's document tree, same lines ------------------------

void BM_LibraryParse(benchmark::State& state) {
    const std::string line = lineOf(static_cast<int>(state.range(0)));
    // The tree is a temporary, so freeing it falls within the timed iteration along with building
    // it.
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(line));
    counters(state, line.size());
    state.SetLabel(labelOf(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_LibraryParse)->Arg(0)->Arg(1);

void BM_LibraryDump(benchmark::State& state) {
    const nlohmann::json tree = nlohmann::json::parse(lineOf(static_cast<int>(state.range(0))));
    size_t bytes = 0;
    for (auto _ : state) {
        // dump() returns a new string each time, so allocation is included here, unlike in
        // BM_Encode with its reused buffer.
        auto text = tree.dump();
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    // Counts the dumped text, whose length can differ from the source line because the library
    // formats numbers its own way.
    counters(state, bytes);
    state.SetLabel(labelOf(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_LibraryDump)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
