// collectProcesses(limit: 20) over the daemon's socket (framing, credentials,
// JSON both ways, the daemon's own pass and cut) against the bare in-process
// pass it wraps (lists, disk and network figures). The channel should add
// under 10% to the pass. The daemon here runs a pass for every call (no
// interval between passes), as it does for a caller at its interval.
//
// The daemon checks its caller, so the benchmark re-runs itself from a private
// copy installed as "tavro-endpoint" next to a server inside the same process.
#include "Tavro/engine/helper_client.h"
#include "Tavro/model/line_codec.h"
#include "helper-protocol/frame_socket.h"
#include "platform/json_codec.h"
#include "helper-core/process_collector.h"
#include "helper-daemon/helper_server.h"
#include "helper-daemon/helper_service.h"
#include "../tests/support/helper_client_test_access.h"
#include "../tests/support/helper_server_test_access.h"
#include "../tests/support/helper_test_access.h"

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

namespace {

using namespace tavro;

const char* kInstallVar = "TAVRO_BENCH_HELPER_INSTALL";

std::string selfPath() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

struct Channel {
    std::string root = std::getenv(kInstallVar);
    std::string bin = root + "/bin";
    std::string socket = root + "/helper.sock";
    helper::UniqueFd listener;
    std::unique_ptr<helperd::HelperServer> server;
    std::thread thread;
    std::unique_ptr<engine::TavroHelperClient> client;

    Channel() {
        std::string error;
        listener = helperd::bindListeningSocket(socket, error);
        helperd::SharedPasses::Limits everyCall;
        everyCall.interval = std::chrono::milliseconds(0);
        server = helperd::HelperServerTestAccess::make(
            std::make_shared<helperd::TavroHelperService>(core::ProcessCollector::Options{}, everyCall),
            helper::TrustPolicyTestAccess::forTestUser(bin, root));
        thread = std::thread([this] { server->serve(listener.get()); });
        // The server runs inside this process, which is not the installed daemon.
        client = engine::HelperClientTestAccess::withoutDaemonCheck(socket, 3.0);
    }
    ~Channel() {
        client.reset();
        server->stop();
        thread.join();
    }
};

void BM_InProcessCollect(benchmark::State& state) {
    auto collector = core::ProcessCollector::create();
    auto pass = [&] {
        auto snapshot = collector->snapshot(true);
        auto lists = collector->collect(snapshot);
        benchmark::DoNotOptimize(collector->collectDiskStats(1000, snapshot));
        benchmark::DoNotOptimize(collector->collectNetworkStats(1000, snapshot));
        return lists;
    };
    pass();
    for (auto _ : state) benchmark::DoNotOptimize(pass());
}
BENCHMARK(BM_InProcessCollect)->Unit(benchmark::kMillisecond);

void BM_SocketCollectProcesses20(benchmark::State& state) {
    Channel channel;
    channel.client->collectProcesses(20);  // connection, handshake and the first pass
    for (auto _ : state) benchmark::DoNotOptimize(channel.client->collectProcesses(20));
}
BENCHMARK(BM_SocketCollectProcesses20)->Unit(benchmark::kMillisecond);

// The application's side of a stored sample's call: one reply frame of the
// daemon with every process and the activity lists (as the application asks
// for it), decoded into the lists, against the same frame read into a JSON
// library's document tree twice (the frame, then its data), the way most
// programs would (and as the application did).
std::string activityReplyFrame() {
    static const std::string frame = [] {
        Channel channel;
        helper::UniqueFd fd = helper::connectUnixSocket(channel.socket);
        helper::FrameReader reader;
        std::string payload;
        // Until a pass with every window measured answers (a loaded machine may
        // answer "time budget exceeded" meanwhile).
        for (std::uint64_t id = 1; id <= 50; ++id) {
            helper::HelperRequest request;
            request.id = id;
            request.call = helper::HelperCall::collectProcesses;
            request.limit = 0;
            request.activity = true;
            const auto deadline = helper::Clock::now() + std::chrono::seconds(10);
            helper::sendAll(fd.get(), helper::encodeFrame(request.encode()), deadline, false);
            if (helper::receiveFrame(fd.get(), reader, payload, deadline).status != helper::IoStatus::ok) break;
            const auto reply = helper::HelperReply::decode(payload);
            if (id >= 3 && reply.data && reply.cpuSeconds && reply.activitySeconds) return payload;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        return std::string();
    }();
    return frame;
}

void BM_ClientDecodeActivityReply(benchmark::State& state) {
    const std::string frame = activityReplyFrame();
    if (frame.empty()) return state.SkipWithError("the daemon gave no measured lists");
    std::size_t entries = 0;
    for (auto _ : state) {
        if (state.range(0) == 0) {
            auto reply = helper::HelperReply::decode(frame);
            auto metrics = model::lines::decodeProcessMetrics(reply.data.value()).value();
            entries = metrics.topCPU->size() + metrics.topMemory->size();
            benchmark::DoNotOptimize(metrics);
        } else {
            const json::Json outer = json::parse(frame);
            auto metrics = json::decode<core::ProcessMetrics>(outer.at("data").get<std::string>());
            entries = metrics.topCPU->size() + metrics.topMemory->size();
            benchmark::DoNotOptimize(metrics);
        }
    }
    state.counters["frame_bytes"] = static_cast<double>(frame.size());
    state.counters["list_entries"] = static_cast<double>(entries);
    state.SetLabel(state.range(0) == 0 ? "client decode" : "document tree, twice");
}
BENCHMARK(BM_ClientDecodeActivityReply)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv(kInstallVar)) {
        char tmpl[] = "/tmp/tavro-bench-helper-XXXXXX";
        std::string root = ::mkdtemp(tmpl);
        std::filesystem::create_directory(root + "/bin");
        std::filesystem::permissions(root + "/bin", std::filesystem::perms(0755));
        std::string copy = root + "/bin/tavro-endpoint";
        std::filesystem::copy_file(selfPath(), copy);
        ::setenv(kInstallVar, root.c_str(), 1);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::execv(copy.c_str(), argv);
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        std::filesystem::remove_all(root);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
