// tavro-proclist: prints one ProcessMetrics JSON object for this machine,
// taken after two sampling passes a second apart; optionally with the disk and
// network lists, watched-process totals and a process search.
#include "helper-core/process_collector.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <string_view>
#include <thread>

namespace {

constexpr const char* kUsage =
    "Usage: tavro-proclist [--disk] [--network] [--prefix NAME]... [--exact NAME]... [--search TEXT [--group]]\n"
    "Prints one ProcessMetrics JSON object (top CPU and top memory processes, process count)\n"
    "measured over one second.\n"
    "  --disk          add the busiest processes by disk rate (\"top_disk_processes\")\n"
    "  --network       add the busiest processes by TCP bytes (\"top_net_processes\")\n"
    "  --prefix NAME   then print the totals of the processes whose name starts with NAME (any case)\n"
    "  --exact NAME    then print the totals of the processes named exactly NAME\n"
    "  --search TEXT   then print the processes whose name contains TEXT, as a JSON array\n"
    "  --group         search by application (helpers grouped under their base name)\n"
    "  -h, --help      this help\n";

}  // namespace

int main(int argc, char** argv) {
    using namespace tavro::core;
    bool disk = false, network = false, group = false;
    std::vector<std::string> prefixes, exact;
    std::optional<std::string> search;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "--disk") disk = true;
        else if (a == "--network") network = true;
        else if (a == "--group") group = true;
        else if (a == "--prefix" || a == "--exact" || a == "--search") {
            const char* v = value();
            if (!v) {
                std::fprintf(stderr, "tavro-proclist: %s needs a value\n%s", argv[i], kUsage);
                return 2;
            }
            if (a == "--prefix") prefixes.emplace_back(v);
            else if (a == "--exact") exact.emplace_back(v);
            else search = v;
        } else if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else {
            std::fprintf(stderr, "tavro-proclist: unknown option %s\n%s", argv[i], kUsage);
            return 2;
        }
    }
    if (group && !search) {
        std::fprintf(stderr, "tavro-proclist: --group goes with --search\n%s", kUsage);
        return 2;
    }

    try {
        tavro::platform::raiseOpenFileLimit(16384);  // both passes read through kept descriptors
        // Two passes only: a reading kept from the first would rarely save the
        // second its read, and every process's CPU clock would be read twice for it.
        ProcessCollector::Options options;
        options.files = std::make_shared<tavro::platform::KeptProcFiles>(
            options.source, 0, tavro::platform::KeptProcFiles::Readings::fresh);
        // One pass to find who holds the sockets that moved: no bound on its descriptor reads.
        options.descriptorReadsPerPass = std::numeric_limits<std::uint32_t>::max();
        auto collector = ProcessCollector::create(std::move(options));
        // Two passes a second apart; the disk and network counters are read
        // right after each, so every figure covers the same second.
        const auto start = std::chrono::steady_clock::now();
        const auto first = collector->snapshot(disk);
        if (disk) collector->collectDiskStats(5, first);
        if (network) collector->collectNetworkStats(5, first);
        std::this_thread::sleep_until(start + std::chrono::seconds(1));
        const auto second = collector->snapshot(disk);
        std::optional<std::vector<ProcessNetworkInfo>> topNetwork;
        if (network) topNetwork = collector->collectNetworkStats(5, second);
        // The second pass serves the lists, the disk rates, the totals and the
        // search, however long the printing takes.
        auto metrics = collector->collect(second);
        if (disk) metrics.topDisk = collector->collectDiskStats(5, second);
        // Absent where this process cannot see the host's sockets.
        if (topNetwork) metrics.topNetwork = std::move(*topNetwork);
        std::cout << metrics.toJson().dump(2) << '\n';

        for (const auto& w : collector->aggregateWatched(prefixes, exact, second))
            std::cout << w.toJson().dump(2) << '\n';

        if (search) {
            tavro::json::Json hits = tavro::json::Json::array();
            for (const auto& r : collector->searchProcesses(*search, 20, group, second)) {
                tavro::json::Json j = tavro::json::Json::object();
                tavro::json::put(j, "name", r.name);
                tavro::json::put(j, "cpu_percent", r.cpuPercent);
                tavro::json::put(j, "memory_mb", r.memoryMB);
                tavro::json::put(j, "instance_count", r.instanceCount);
                hits.push_back(std::move(j));
            }
            std::cout << hits.dump(2) << '\n';
        }
        std::cout.flush();
        // The kernel closes the descriptors the passes kept open when the process
        // ends, without a call for each: nothing is torn down one by one.
        std::_Exit(std::cout ? 0 : 1);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tavro-proclist: %s\n", e.what());
        return 1;
    }
}
