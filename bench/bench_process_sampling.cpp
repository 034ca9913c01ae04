// One sampling pass of the process collector, against the bare cost of
// reading the same /proc files and against a `ps -eo pid,ppid,user,pcpu,rss,comm`
// run, on this machine and on a synthetic tree of 2,000 processes; one
// collection (both top lists) and one disk pass on both.
#include "helper-core/process_collector.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

extern char** environ;

namespace {

using tavro::core::ProcessCollector;
using tavro::platform::ProcSource;
using tavro::platform::SystemRoot;

// A synthetic /proc with `count` processes, built once per run.
const std::string& syntheticRoot() {
    static const std::string root = [] {
        char tmpl[] = "/tmp/tavro-bench-proc-XXXXXX";
        std::string r = ::mkdtemp(tmpl);
        for (int i = 0; i < 2000; ++i) {
            int pid = 1000 + i;
            std::string dir = r + "/proc/" + std::to_string(pid);
            std::filesystem::create_directories(dir);
            std::string name = (i % 7 == 0) ? "Web Content" : "worker-" + std::to_string(i % 50);
            std::ofstream(dir + "/stat") << pid << " (" << name << ") S " << (i % 10 == 0 ? 1 : 1000 + i / 10) << " "
                                         << pid << " " << pid << " 0 -1 4194304 100 0 0 0 " << i * 3 << " " << i
                                         << " 0 0 20 0 1 0 " << 5000 + i << " 12345678 " << 100 + i
                                         << " 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0 0 0 0 0 0 0 0 0\n";
            std::ofstream(dir + "/status") << "Name:\t" << name << "\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t" << pid
                                           << "\nNgid:\t0\nPid:\t" << pid << "\nPPid:\t1\nTracerPid:\t0\nUid:\t1000\t1000\t1000\t1000\n"
                                           << "Gid:\t1000\t1000\t1000\t1000\nFDSize:\t64\nGroups:\t27 1000\n"
                                           << "VmPeak:\t  12345 kB\nVmSize:\t  12345 kB\nVmRSS:\t  4567 kB\nThreads:\t1\n";
            std::ofstream(dir + "/comm") << name << "\n";
            std::ofstream(dir + "/statm") << "3086 " << 100 + i << " " << 25 + i / 2 << " 10 0 500 0\n";
            std::ofstream(dir + "/io") << "read_bytes: " << i * 4096 << "\nwrite_bytes: " << i * 512 << "\n";
        }
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(root, ec);
        });
        return r;
    }();
    return root;
}

std::shared_ptr<ProcessCollector> makeCollector(const std::string& root) {
    ProcessCollector::Options options;
    options.source = ProcSource(SystemRoot(root));
    return ProcessCollector::create(std::move(options));
}

void samplingPass(benchmark::State& state, const std::string& root) {
    auto collector = makeCollector(root);
    size_t rows = 0;
    for (auto _ : state) {
        auto r = collector->collectProcessInfo();
        rows = r.size();
        benchmark::DoNotOptimize(r);
    }
    state.counters["processes"] = static_cast<double>(rows);
}

// The floor: list /proc and read stat, status and comm of every process, no parsing.
void bareRead(benchmark::State& state, const std::string& root) {
    ProcSource src{SystemRoot(root)};
    char buf[4096];
    size_t files = 0;
    for (auto _ : state) {
        files = 0;
        auto pids = src.listPids();
        for (auto pid : *pids) {
            std::string dir = root + "/proc/" + std::to_string(pid) + "/";
            for (const char* f : {"stat", "status", "comm"}) {
                int fd = ::open((dir + f).c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0) continue;
                benchmark::DoNotOptimize(::read(fd, buf, sizeof buf));
                ::close(fd);
                ++files;
            }
        }
    }
    state.counters["files"] = static_cast<double>(files);
}

// One collection: a pass and both top lists, with the footprints the list by memory reads.
void collection(benchmark::State& state, const std::string& root) {
    auto collector = makeCollector(root);
    for (auto _ : state) benchmark::DoNotOptimize(collector->collect());
}

// One disk pass: /proc/<pid>/io of every process, the name of the busy ones, rates.
void diskPass(benchmark::State& state, const std::string& root) {
    auto collector = makeCollector(root);
    collector->collectDiskStats(5);
    for (auto _ : state) benchmark::DoNotOptimize(collector->collectDiskStats(5));
}

void BM_SamplingPass_ThisMachine(benchmark::State& s) { samplingPass(s, ""); }
void BM_BareProcRead_ThisMachine(benchmark::State& s) { bareRead(s, ""); }
void BM_Collection_ThisMachine(benchmark::State& s) { collection(s, ""); }
void BM_Collection_Synthetic2000(benchmark::State& s) { collection(s, syntheticRoot()); }
void BM_SamplingPass_Synthetic2000(benchmark::State& s) { samplingPass(s, syntheticRoot()); }
void BM_DiskPass_ThisMachine(benchmark::State& s) { diskPass(s, ""); }
void BM_DiskPass_Synthetic2000(benchmark::State& s) { diskPass(s, syntheticRoot()); }
void BM_BareProcRead_Synthetic2000(benchmark::State& s) { bareRead(s, syntheticRoot()); }

// One `ps -eo pid,ppid,user,pcpu,rss,comm` run over this machine, output discarded.
void BM_Ps_ThisMachine(benchmark::State& state) {
    const char* path = ::access("/usr/bin/ps", X_OK) == 0 ? "/usr/bin/ps" : "/bin/ps";
    char* argv[] = {const_cast<char*>("ps"), const_cast<char*>("-eo"),
                    const_cast<char*>("pid,ppid,user,pcpu,rss,comm"), nullptr};
    for (auto _ : state) {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        if (posix_spawn(&pid, path, &fa, nullptr, argv, environ) != 0) {
            state.SkipWithError("ps could not be started");
            posix_spawn_file_actions_destroy(&fa);
            return;
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        posix_spawn_file_actions_destroy(&fa);
    }
}

}  // namespace

BENCHMARK(BM_SamplingPass_ThisMachine)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareProcRead_ThisMachine)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ps_ThisMachine)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Collection_ThisMachine)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Collection_Synthetic2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SamplingPass_Synthetic2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareProcRead_Synthetic2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DiskPass_ThisMachine)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DiskPass_Synthetic2000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
