// One sampling pass of the process collector, against the bare cost of
// reading the same /proc files and against a `ps -eo pid,ppid,user,pcpu,rss,comm`
// run, on this machine and on a synthetic tree of 2,000 processes; one
// collection (both top lists) and one disk pass on both; a collection beside a
// busy process with 4 GiB resident against one beside the same process with
// 1 MiB; the two passes of a one-shot tool, with and without kept readings.
// The paired figures are best compared with
//   --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true
#include "helper-core/process_collector.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

extern char** environ;

namespace {

using tavro::core::ProcessCollector;
using tavro::platform::KeptProcFiles;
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
        auto r = collector->collectProcessInfo(collector->snapshot());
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
    collector->collectDiskStats(5, collector->snapshot(true));
    for (auto _ : state) benchmark::DoNotOptimize(collector->collectDiskStats(5, collector->snapshot(true)));
}

// A child holding `mb` MB resident that wakes every 5 ms to write to it, so
// that none of its readings can stand; killed with the object.
class BusyProcess {
public:
    explicit BusyProcess(size_t mb) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            const size_t bytes = mb << 20;
            void* map = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (map == MAP_FAILED) ::_exit(1);
            auto* p = static_cast<volatile char*>(map);
            for (size_t i = 0; i < bytes; i += 4096) p[i] = 1;
            if (::write(ready[1], "x", 1) != 1) ::_exit(1);
            for (size_t i = 0;; i = (i + 4096) % bytes) {
                p[i] = static_cast<char>(p[i] + 1);
                ::usleep(5000);
            }
        }
        ::close(ready[1]);
        char c = 0;
        ok_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
        ::close(ready[0]);
    }
    ~BusyProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool ok() const { return ok_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    bool ok_ = false;
};

// One collection on this machine beside a busy process with Arg MB resident.
void BM_Collection_ThisMachineBesideABusyProcess(benchmark::State& state) {
    BusyProcess busy(static_cast<size_t>(state.range(0)));
    if (!busy.ok()) {
        state.SkipWithError("the busy process could not be made");
        return;
    }
    collection(state, "");
}

// One read of a /proc file of a busy process with Arg 1 MB resident: what the
// kernel does to make it does not grow with the process's memory.
void BM_ReadFileOfABusyProcess(benchmark::State& state) {
    static const char* const files[] = {"stat", "statm", "status", "io"};
    const char* file = files[state.range(0)];
    BusyProcess busy(static_cast<size_t>(state.range(1)));
    const int fd = busy.ok() ? ::open(("/proc/" + std::to_string(busy.pid()) + "/" + file).c_str(), O_RDONLY | O_CLOEXEC)
                             : -1;
    if (fd < 0) {
        state.SkipWithError("the busy process's file could not be opened");
        return;
    }
    char buf[4096];
    for (auto _ : state) benchmark::DoNotOptimize(::pread(fd, buf, sizeof buf, 0));
    ::close(fd);
    state.SetLabel(file);
}

// What tavro-proclist does: a new collector's two passes, 200 ms apart (not
// counted), then its lists; Arg 1 with fresh readings, as the tool makes them.
void BM_NewCollectorTwoPasses_ThisMachine(benchmark::State& state) {
    const auto readings = state.range(0) ? KeptProcFiles::Readings::fresh : KeptProcFiles::Readings::mayStand;
    for (auto _ : state) {
        ProcessCollector::Options options;
        options.files = std::make_shared<KeptProcFiles>(options.source, 0, readings);
        auto collector = ProcessCollector::create(std::move(options));
        collector->snapshot(false);
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        state.ResumeTiming();
        auto second = collector->snapshot(false);
        benchmark::DoNotOptimize(collector->collect(second));
    }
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
BENCHMARK(BM_Collection_ThisMachineBesideABusyProcess)->Arg(1)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadFileOfABusyProcess)->ArgsProduct({{0, 1, 2, 3}, {1, 4096}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NewCollectorTwoPasses_ThisMachine)->Arg(0)->Arg(1)->Iterations(25)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
