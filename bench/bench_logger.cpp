// Cost per line of the file log: a debug line at the default threshold (dropped
// after one preference read, before any formatting), and a written warning line
// (formatted, buffered, appended in batches of ten).
#include "Tavro/model/logger.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

using namespace tavro::model;
using namespace tavro::platform;

namespace {

struct BenchLog {
    std::string dir;
    std::unique_ptr<Preferences> prefs;
    std::unique_ptr<FileLog> log;
    BenchLog() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "tavro-bench-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        prefs = std::make_unique<Preferences>(dir + "/preferences.json", "");
        prefs->set("intervalSeconds", 2);  // a real preferences file, without "logLevel"
        log = std::make_unique<FileLog>(dir + "/Tavro Endpoint/tavro.log", *prefs, "bench.logger.file");
    }
    ~BenchLog() {
        log.reset();
        std::filesystem::remove_all(dir);
    }
};

void BM_DebugLineDroppedAtDefaultLevel(benchmark::State& state) {
    BenchLog b;
    for (auto _ : state) b.log->write("Collected sample in 12.3 ms", Logger::Level::debug, Logger::Category::collection);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DebugLineDroppedAtDefaultLevel);

void BM_WarningLineWritten(benchmark::State& state) {
    BenchLog b;
    for (auto _ : state) b.log->write("Upload failed, will retry: HTTP 503", Logger::Level::warn, Logger::Category::network);
    b.log->flush();  // the queue's work counts too
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WarningLineWritten);

}  // namespace

BENCHMARK_MAIN();
