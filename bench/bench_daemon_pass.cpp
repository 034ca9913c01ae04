// The daemon's collection of one stored sample (a pass, both top lists, every
// process's disk rates and TCP bytes) once a second, on this machine as it
// is, with --extra sleeping processes more, and with --busy one process
// holding 2,000 loopback connections that move every second and idle
// descriptors up to 20,000 (the per-process limit here; none may raise it).
// btop runs beside it at a 1 s refresh in tmux, and both are measured over
// the same seconds: CPU time per second (the collector's thread, btop's whole
// process) and the share of it the TCP bytes take, descriptors read to find
// socket holders, the daemon's peak resident size, the proc files it keeps
// open and opens, and with --busy how much of what the busy desktop's sockets
// moved (as the kernel counts it) was credited to it by the last collection:
// bytes whose holder is still being confirmed wait, and lower this share;
// and what reading the kernel's socket table alone costs (read once more after
// each collection, outside its time).
//
// --lists-only leaves the disk and network figures out (the pass and its lists alone).
// --end-seconds S: after the measured seconds the extra processes end (over
// four collections) and collections go on to S seconds (default 25 with
// --extra, else 0); the resident size after them is reported beside the peak,
// as are the heap's bytes in use and free: what a large row leaves behind.
//
//   bench_daemon_pass [--seconds 20] [--extra N] [--busy] [--no-btop] [--lists-only] [--end-seconds S]
#include "helper-core/process_collector.h"
#include "helper-daemon/heap_return.h"
#include "platform/tcp_socket_stats.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

double threadCpuMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// utime + stime of a process, in ms.
double processCpuMs(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Runs tmux (by absolute path) with `args` on a server of this run, and waits for it.
int tmux(const std::string& server, std::vector<std::string> args) {
    args.insert(args.begin(), {"tmux", "-L", server});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, "/usr/bin/tmux", nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

// kB of a /proc/self/status line ("VmHWM", "VmRSS", "RssAnon").
long statusKB(const char* key) {
    std::ifstream in("/proc/self/status");
    const std::string prefix = std::string(key) + ":";
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
    return 0;
}

// The heap's bytes in use and free, every arena and mapped chunk counted.
std::string heapFigures() {
    const struct mallinfo2 m = ::mallinfo2();
    char out[160];
    std::snprintf(out, sizeof out, "heap in use %zu KB, free in it %zu KB (mapped chunks %zu KB)",
                  (m.uordblks + m.hblkhd) / 1024, m.fordblks / 1024, m.hblkhd / 1024);
    return out;
}

// Children that sleep until killed.
std::vector<pid_t> sleepers(int count) {
    std::vector<pid_t> out;
    for (int i = 0; i < count; ++i) {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_NAME, "sleeper");
            for (;;) ::pause();
        }
        if (pid > 0) out.push_back(pid);
    }
    return out;
}

// A process holding 2,000 loopback connections (both ends) that move a few
// bytes every second, and idle descriptors up to 20,000.
pid_t busyDesktop() {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::prctl(PR_SET_NAME, "busy-desktop");
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 20000);
    ::setrlimit(RLIMIT_NOFILE, &rl);
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener, 4096);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    std::vector<std::pair<int, int>> pairs;
    for (int i = 0; i < 2000; ++i) {
        int c = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) break;
        int s = ::accept(listener, nullptr, nullptr);
        pairs.emplace_back(c, s);
    }
    while (::open("/dev/null", O_RDONLY) >= 0) {}  // up to the limit
    char buf[256] = {};
    for (;;) {
        for (auto [c, s] : pairs) {
            if (::write(c, buf, 100) != 100) ::_exit(1);
            if (::read(s, buf, sizeof buf) <= 0) ::_exit(1);
        }
        ::sleep(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 20, extra = 0, endSeconds = -1;
    bool busy = false, btop = true, listsOnly = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) seconds = std::atoi(argv[++i]);
        else if (a == "--extra" && i + 1 < argc) extra = std::atoi(argv[++i]);
        else if (a == "--busy") busy = true;
        else if (a == "--no-btop") btop = false;
        else if (a == "--lists-only") listsOnly = true;
        else if (a == "--end-seconds" && i + 1 < argc) endSeconds = std::atoi(argv[++i]);
        else {
            std::fprintf(stderr, "usage: bench_daemon_pass [--seconds 20] [--extra N] [--busy] [--no-btop] [--lists-only]"
                                 " [--end-seconds S]\n");
            return 2;
        }
    }
    if (endSeconds < 0) endSeconds = extra > 0 ? 25 : 0;
    tavro::helperd::configureHeap();  // as the daemon does
    tavro::platform::raiseOpenFileLimit(16384);  // as the daemon does
    auto children = sleepers(extra);
    if (busy) children.push_back(busyDesktop());
    pid_t btopPid = 0;
    std::string btopHome;
    const std::string server = "tavro-bench-" + std::to_string(::getpid());
    if (btop && ::access("/usr/bin/btop", X_OK) == 0 && ::access("/usr/bin/tmux", X_OK) == 0) {
        // The pane runs btop itself (its pane process), refreshing every second
        // (its setting, in a home of this run).
        char home[] = "/tmp/tavro-bench-home-XXXXXX";
        if (::mkdtemp(home)) {
            std::filesystem::create_directories(std::string(home) + "/.config/btop");
            std::ofstream(std::string(home) + "/.config/btop/btop.conf") << "update_ms = 1000\n";
            btopHome = home;
        }
        tmux(server, {"new-session", "-d", "-x", "200", "-y", "50", "/usr/bin/env", "HOME=" + btopHome,
                      "XDG_CONFIG_HOME=" + btopHome + "/.config", "/usr/bin/btop"});
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const std::string panes = "/tmp/" + server + ".panes";
        // list-panes prints to its standard output: read it through a file of this run.
        pid_t pid = 0;
        posix_spawn_file_actions_t out;
        posix_spawn_file_actions_init(&out);
        posix_spawn_file_actions_addopen(&out, 1, panes.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> args{"tmux", "-L", server, "list-panes", "-a", "-F", "#{pane_pid}"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid, "/usr/bin/tmux", &out, nullptr, argv.data(), environ) == 0) ::waitpid(pid, nullptr, 0);
        posix_spawn_file_actions_destroy(&out);
        std::ifstream(panes) >> btopPid;
        ::unlink(panes.c_str());
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the processes settle

    tavro::core::ProcessCollector::Options options;
    auto files = std::make_shared<tavro::platform::KeptProcFiles>(options.source);
    options.files = files;
    auto collector = tavro::core::ProcessCollector::create(std::move(options));
    std::vector<double> costs, laterCosts, networkCosts, tableCosts;
    const pid_t busyPid = busy ? children.back() : 0;
    // What the busy desktop's sockets have moved so far, as the kernel counts it.
    auto busyMoved = [&]() -> std::int64_t {
        auto table = tavro::platform::readTcpSocketTable();
        if (!table) return 0;
        for (const auto& row : tavro::platform::tcpBytesByProcess(tavro::platform::SystemRoot(), *table))
            if (row.pid == busyPid) return static_cast<std::int64_t>(row.bytesIn + row.bytesOut);
        return 0;
    };
    std::int64_t movedAtBaseline = 0, credited = 0;
    std::uint64_t readsAtHalf = 0;
    const double btopStart = btopPid ? processCpuMs(btopPid) : 0;
    auto next = std::chrono::steady_clock::now();
    std::size_t processes = 0;
    tavro::helperd::HeapReturn heap;
    // One collection as the daemon makes it, once a second: its CPU ms.
    auto collectOnce = [&]() {
        std::this_thread::sleep_until(next);
        next += std::chrono::seconds(1);
        const double before = threadCpuMs();
        auto pass = collector->snapshot(!listsOnly);
        auto lists = collector->collect(pass);
        if (!listsOnly) {
            auto disk = collector->collectDiskStats(500, pass);
            const double networkStart = threadCpuMs();
            auto network = collector->collectNetworkStats(2000, pass);
            networkCosts.push_back(threadCpuMs() - networkStart);
            (void)disk;
            for (const auto& row : network.value_or(std::vector<tavro::core::ProcessNetworkInfo>{}))
                if (row.pid == busyPid) credited += row.totalBytes();
        }
        processes = static_cast<std::size_t>(lists.processCount.value_or(0));
        heap.afterPass(lists.processCount.value_or(0));  // as the daemon's pass does
        return threadCpuMs() - before;
    };
    for (int i = 0; i < seconds + 2; ++i) {
        const double cost = collectOnce();
        if (i < 2 && !networkCosts.empty()) networkCosts.pop_back();  // the first two take the baselines
        if (busy && i == 0) movedAtBaseline = busyMoved();  // outside the measured time
        if (busy && i >= 2) {
            // The kernel's socket table alone, read once more outside the measured time: what
            // counting TCP bytes per process costs before any holder is asked.
            const double start = threadCpuMs();
            (void)tavro::platform::readTcpSocketTable();
            tableCosts.push_back(threadCpuMs() - start);
        }
        if (i >= 2) costs.push_back(cost);
        if (i == (seconds + 2) / 2) readsAtHalf = collector->descriptorReadCount();
        if (i > (seconds + 2) / 2) laterCosts.push_back(cost);
    }
    const double btopMs = btopPid ? (processCpuMs(btopPid) - btopStart) / (seconds + 2) : 0;
    std::sort(costs.begin(), costs.end());
    double sum = 0;
    for (double c : costs) sum += c;
    const double mean = costs.empty() ? 0 : sum / static_cast<double>(costs.size());
    const std::int64_t moved = busy ? busyMoved() - movedAtBaseline : 0;
    double network = 0;
    for (double c : networkCosts) network += c;
    std::printf("processes %zu%s: collection CPU mean %.1f ms (TCP bytes %.1f), median %.1f ms, max %.1f ms per second",
                processes, busy ? " (+ busy desktop)" : "", mean,
                networkCosts.empty() ? 0 : network / static_cast<double>(networkCosts.size()),
                costs.empty() ? 0 : costs[costs.size() / 2], costs.empty() ? 0 : costs.back());
    if (btopPid) std::printf("; btop %.1f ms per second: %.2fx btop", btopMs, btopMs > 0 ? mean / btopMs : 0.0);
    double later = 0;
    for (double c : laterCosts) later += c;
    std::printf("; descriptors read %.0f per collection; second half: %.1f ms, %.0f descriptors per collection; "
                "peak resident %ld KB (%s); descriptors kept %zu (budget %zu), %.0f files opened per collection\n",
                static_cast<double>(collector->descriptorReadCount()) / (seconds + 2),
                laterCosts.empty() ? 0 : later / static_cast<double>(laterCosts.size()),
                laterCosts.empty() ? 0
                                   : static_cast<double>(collector->descriptorReadCount() - readsAtHalf) /
                                         static_cast<double>(laterCosts.size()),
                statusKB("VmHWM"), heapFigures().c_str(), files->keptCount(), files->limit(),
                static_cast<double>(files->openCount()) / (seconds + 2));
    if (busy) {
        double table = 0;
        for (double c : tableCosts) table += c;
        std::printf("busy desktop: %.1f%% of the %lld bytes its sockets moved since the baseline credited to it; "
                    "the socket table alone %.1f ms per read\n",
                    moved > 0 ? 100.0 * static_cast<double>(credited) / static_cast<double>(moved) : 0.0,
                    static_cast<long long>(moved),
                    tableCosts.empty() ? 0 : table / static_cast<double>(tableCosts.size()));
    }

    if (btopPid) tmux(server, {"kill-server"});
    if (endSeconds > 0 && extra > 0) {
        // The extra processes end, a quarter before each of four collections;
        // what their collections held should go back.
        double endCost = 0;
        int ended = 0;
        auto endUpTo = [&](int upTo) {
            for (int k = ended; k < upTo; ++k) ::kill(children[static_cast<size_t>(k)], SIGKILL);
            for (; ended < upTo; ++ended) ::waitpid(children[static_cast<size_t>(ended)], nullptr, 0);
        };
        for (int i = 0; i < endSeconds; ++i) {
            endUpTo(std::min(extra, (i + 1) * ((extra + 3) / 4)));
            endCost += collectOnce();
        }
        endUpTo(extra);
        children.erase(children.begin(), children.begin() + extra);
        std::printf("%d s after the %d extra processes ended (processes %zu): resident %ld KB, anonymous %ld KB (%s); "
                    "collection CPU mean %.1f ms\n",
                    endSeconds, extra, processes, statusKB("VmRSS"), statusKB("RssAnon"), heapFigures().c_str(),
                    endCost / endSeconds);
    }
    if (!btopHome.empty()) std::filesystem::remove_all(btopHome);
    for (pid_t c : children) ::kill(c, SIGKILL);
    for (pid_t c : children) ::waitpid(c, nullptr, 0);
    return 0;
}
