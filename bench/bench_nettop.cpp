// Per-process TCP bytes: one tavro-nettop run against one `ss -tinpH` run over
// the same sockets (both through the subprocess runner), plus the in-process
// walk over this machine and over a fixture /proc of 2,000 processes.
#include "platform/subprocess.h"
#include "platform/tcp_socket_stats.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace tavro::platform;
namespace fs = std::filesystem;

namespace {

// Open loopback connections so both tools have sockets with traffic to report.
class LoopbackConnections {
public:
    // Any failed call in here ends the setup early, with the pairs made so far kept, so the number
    // of sockets really held is read from sockets() rather than taken from `pairs`.
    explicit LoopbackConnections(int pairs) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        // The port stays 0 from the zeroed struct, so bind() picks a free one; getsockname() then
        // writes it back into addr, which the connects below need.
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_, pairs) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        char data[4096] = {};
        for (int i = 0; i < pairs; ++i) {
            int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            // One thread can play both sides because the kernel completes the handshake from the
            // listen backlog, before accept4() is called.
            if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                ::close(c);
                break;
            }
            int s = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            ::send(c, data, sizeof data, MSG_NOSIGNAL);
            ::recv(s, data, sizeof data, MSG_WAITALL);
            // Both ends stay open until the destructor; a closed pair would no longer give the
            // tools two connected sockets to report.
            fds_.push_back(c);
            fds_.push_back(s);
        }
    }
    ~LoopbackConnections() {
        for (int fd : fds_) ::close(fd);
        if (listener_ >= 0) ::close(listener_);
    }
    // The listener counts too: 100 full pairs give 2 * 100 + 1 = 201.
    std::size_t sockets() const { return fds_.size() + 1; }

private:
    int listener_ = -1;
    std::vector<int> fds_;
};

// Built on the first call and kept until exit, so the benchmarks that call it run beside the same
// sockets.
LoopbackConnections& connections() {
    static LoopbackConnections c(100);
    return c;
}

void runTool(benchmark::State& state, const std::string& path, const std::vector<std::string>& args) {
    // Called ahead of the loop so that opening the connections is not timed.
    connections();
    SubprocessOptions o;
    o.timeout = std::chrono::seconds(10);
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto r = runSubprocess(path, args, o);
        // SkipWithError does not leave a range-for loop by itself, hence the return after it.
        if (!r.succeeded()) {
            state.SkipWithError((path + " failed: " + r.startError).c_str());
            return;
        }
        // Overwritten by each run, so the counter shows the output size of the last one.
        bytes = r.standardOutput.size();
    }
    state.counters["output_bytes"] = static_cast<double>(bytes);
    state.counters["sockets_held"] = static_cast<double>(connections().sockets());
}

// What starting any program costs here, for scale.
void BM_SpawnTrueBaseline(benchmark::State& state) { runTool(state, "/bin/true", {}); }
BENCHMARK(BM_SpawnTrueBaseline)->Unit(benchmark::kMillisecond);

void BM_TavroNettopRun(benchmark::State& state) {
    runTool(state, std::string(TAVRO_BIN_DIR) + "/tavro-nettop", {"-P", "-L", "1", "-n"});
}
BENCHMARK(BM_TavroNettopRun)->Unit(benchmark::kMillisecond);

void BM_SsTinpHRun(benchmark::State& state) { runTool(state, "/usr/bin/ss", {"-tinpH"}); }
BENCHMARK(BM_SsTinpHRun)->Unit(benchmark::kMillisecond);

// The same work inside this process: kernel dump plus /proc walk.
void BM_TcpBytesByProcessThisMachine(benchmark::State& state) {
    connections();
    std::size_t rows = 0, sockets = 0;
    for (auto _ : state) {
        // The table is read anew in each iteration, so the time covers both the kernel dump and
        // the walk that matches it to processes.
        auto table = readTcpSocketTable();
        if (!table) {
            state.SkipWithError("socket diagnostics unavailable");
            return;
        }
        sockets = table->size();
        rows = tcpBytesByProcess(SystemRoot(), *table).size();
    }
    state.counters["sockets"] = static_cast<double>(sockets);
    state.counters["processes"] = static_cast<double>(rows);
}
BENCHMARK(BM_TcpBytesByProcessThisMachine)->Unit(benchmark::kMillisecond);

// Fixture /proc of 2,000 processes with 12 descriptors each, two of them sockets.
void BM_TcpBytesByProcessFixture2000(benchmark::State& state) {
    // mkdtemp() fills in the XXXXXX in place and so needs a writable string.
    std::string tmpl = (fs::temp_directory_path() / "tavro-bench-nettop-XXXXXX").string();
    fs::path root = ::mkdtemp(tmpl.data());
    TcpSocketTable table;
    for (int pid = 1000; pid < 3000; ++pid) {
        auto fdDir = root / "proc" / std::to_string(pid) / "fd";
        fs::create_directories(fdDir);
        std::ofstream(root / "proc" / std::to_string(pid) / "comm") << "proc" << pid << "\n";
        for (int fd = 0; fd < 10; ++fd) fs::create_symlink("/dev/null", fdDir / std::to_string(fd));
        for (int k = 0; k < 2; ++k) {
            // Ten numbers per pid keep the inodes distinct: pid 1000 gets 10000 and 10001, pid
            // 1001 gets 10010 and 10011, for 4,000 table entries in all.
            std::uint64_t inode = static_cast<std::uint64_t>(pid) * 10 + k;
            // The link's target is only text in the form the kernel uses for socket descriptors;
            // nothing has to exist behind it.
            fs::create_symlink("socket:[" + std::to_string(inode) + "]", fdDir / std::to_string(10 + k));
            table[inode] = {inode, {1000, 2000}};  // cookie and inode alike
        }
    }
    std::size_t rows = 0;
    // The table was filled by hand above, so only the /proc walk and the matching are timed here,
    // with no kernel dump.
    for (auto _ : state) rows = tcpBytesByProcess(SystemRoot(root.string()), table).size();
    state.counters["processes"] = static_cast<double>(rows);
    // remove_all() deletes the symlinks themselves and does not follow them to /dev/null.
    fs::remove_all(root);
}
BENCHMARK(BM_TcpBytesByProcessFixture2000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
