// tavro-hostinfo: prints what each host reader finds on this machine, for
// comparison with top, free, df, /proc/diskstats and ip -s link.
#include "platform/console_user.h"
#include "platform/host_cpu.h"
#include "platform/host_disk.h"
#include "platform/host_gpu.h"
#include "platform/host_memory.h"
#include "platform/host_network.h"
#include "platform/host_system.h"
#include "platform/sleep_inhibitors.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

using namespace tavro::platform;

namespace {

// Gives an optional reading as text, with "-" for an absent one so that it cannot be mistaken for
// a measured 0. A string comes back unchanged; any other T must be a type that std::to_string
// accepts.
template <class T>
std::string show(const std::optional<T>& v) {
    if (!v) return "-";
    // The branch not taken is discarded when the template is instantiated. With a plain if, the
    // std::string version would not compile, because std::to_string has no overload for it.
    if constexpr (std::is_same_v<T, std::string>) return *v;
    else return std::to_string(*v);
}

// The default branch takes in each state not listed here, so the result is never null and can go
// straight to a %s.
const char* thermalName(ThermalState s) {
    switch (s) {
        case ThermalState::Nominal: return "nominal";
        case ThermalState::Fair: return "fair";
        case ThermalState::Serious: return "serious";
        case ThermalState::Critical: return "critical";
        default: return "unknown";
    }
}

}  // namespace

constexpr const char* kHelp =
    "Usage: tavro-hostinfo [--help]\n"
    "Prints what Tavro Endpoint's host readers find on this machine (CPU ticks and load,\n"
    "memory, disk space and counters, network interfaces, GPUs, system information and\n"
    "sleep locks), for comparison with top, free, df, /proc/diskstats and ip -s link.\n";

// Prints one section per reader, each independent of the others: a reader that finds nothing
// leaves a "-" or a short note and the report goes on. The exit status is therefore 0 once the
// report has started, and 2 only for arguments that are not a lone help flag.
int main(int argc, char** argv) {
    if (argc > 1) {
        // Help counts only as the single argument. "--help extra" has argc 3, so the same text
        // goes to standard error and the status is 2.
        const bool help = argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0);
        std::fputs(kHelp, help ? stdout : stderr);
        return help ? 0 : 2;
    }
    LinuxCpuSource cpu;
    std::printf("[cpu]\n");
    // The PRIu64 macros in this file supply the length modifier that fits a 64-bit value on the
    // target, where a fixed %lu might not.
    if (auto t = cpu.ticks())
        std::printf("ticks user=%" PRIu64 " nice=%" PRIu64 " system=%" PRIu64 " idle=%" PRIu64 "\n", t->user, t->nice,
                    t->system, t->idle);
    else
        std::printf("ticks -\n");
    // Without load averages this line is left out altogether, unlike the ticks, which print "-".
    if (auto l = cpu.loadAverages()) std::printf("load %.2f %.2f %.2f\n", l->one, l->five, l->fifteen);
    std::printf("processors %" PRId64 "\nthermal %s\n", cpu.processorCount(), thermalName(cpu.thermalState()));

    LinuxMemorySource memory;
    // One read fills all the figures of this section, so they are printed from the same result.
    auto m = memory.read();
    std::printf("\n[memory] (bytes)\n");
    // The strings returned by show() are temporaries that live until printf returns. Keeping one
    // of these c_str() pointers in a variable for a later statement would leave it dangling.
    std::printf("total %s\nfree %s\nactive %s\ninactive %s\nwired %s\ncompressed %s\n", show(m.totalBytes).c_str(),
                show(m.freeBytes).c_str(), show(m.activeBytes).c_str(), show(m.inactiveBytes).c_str(),
                show(m.wiredBytes).c_str(), show(m.compressedBytes).c_str());
    std::printf("pageins %s\npageouts %s\nswapins %s\nswapouts %s\n", show(m.pageIns).c_str(), show(m.pageOuts).c_str(),
                show(m.swapIns).c_str(), show(m.swapOuts).c_str());
    std::printf("swap total %s used %s free %s\npressure level %s\n", show(m.swapTotalBytes).c_str(),
                show(m.swapUsedBytes).c_str(), show(m.swapFreeBytes).c_str(), show(m.pressureLevel).c_str());

    LinuxDiskSource disk;
    std::printf("\n[disk]\n");
    std::string error;
    // The error text takes the place of the figures when no capacity comes back.
    if (auto c = disk.capacity(&error))
        std::printf("/ total %" PRIu64 " available %" PRIu64 " (bytes)\n", c->totalBytes, c->availableBytes);
    else
        std::printf("/ %s\n", error.c_str());
    if (auto io = disk.ioCounters())
        std::printf("physical disks read %" PRIu64 " written %" PRIu64 " bytes, %" PRIu64 " reads, %" PRIu64 " writes\n",
                    io->bytesRead, io->bytesWritten, io->readsCompleted, io->writesCompleted);
    else
        std::printf("physical disks -\n");

    LinuxNetworkSource net;
    auto primary = net.defaultRouteInterface();
    std::printf("\n[network]\ndefault route %s\n", show(primary).c_str());
    for (const auto& itf : net.interfaces()) {
        // Counters are looked up by name, separately from the list. An interface without them
        // still gets its line, ending after the flags.
        auto c = net.counters(itf.name);
        // "up" or "down" is always printed, while the other flags appear only when they hold: a
        // running loopback interface called lo gives "lo up running loopback". The line break
        // comes last, after the optional counters.
        std::printf("%s%s%s%s%s", itf.name.c_str(), itf.up ? " up" : " down", itf.running ? " running" : "",
                    itf.loopback ? " loopback" : "", isTunnelInterfaceName(itf.name) ? " tunnel" : "");
        if (c)
            std::printf(" rx %" PRIu64 " B %" PRIu64 " pkts %" PRIu64 " errs, tx %" PRIu64 " B %" PRIu64 " pkts %" PRIu64
                        " errs",
                        c->bytesIn, c->packetsIn, c->errorsIn, c->bytesOut, c->packetsOut, c->errorsOut);
        std::printf("\n");
    }

    LinuxGpuSource gpu;
    std::printf("\n[gpu]\n");
    auto gpus = gpu.devices();
    if (gpus.empty()) std::printf("none\n");
    for (const auto& g : gpus)
        std::printf("%s model=%s busy=%s vram_used=%s vram_total=%s gtt_used=%s\n", g.card.c_str(), show(g.model).c_str(),
                    show(g.busyPercent).c_str(), show(g.vramUsedBytes).c_str(), show(g.vramTotalBytes).c_str(),
                    show(g.gttUsedBytes).c_str());

    LinuxSystemInfoSource sys;
    LogindConsoleUser console;
    auto cores = sys.coreCounts();
    std::printf("\n[system]\nhost name %s\nboot time %s\nuptime %s s\nos version %s\nmodel %s\ncpu brand %s\n",
                hostName().c_str(), show(sys.bootTime()).c_str(), show(sys.uptimeSeconds()).c_str(),
                show(sys.osVersion()).c_str(), show(sys.hardwareModel()).c_str(), show(sys.cpuBrand()).c_str());
    // The lambda is called on the spot to reduce an optional user to one std::string, the name or
    // "-". That temporary also lasts until printf returns.
    std::printf("cores performance %s efficiency %s\nconsole user %s\n", show(cores.performance).c_str(),
                show(cores.efficiency).c_str(), [&] { auto u = console.consoleUser(); return u ? u->username : std::string("-"); }().c_str());

    LogindSleepInhibitors inhibitors;
    std::printf("\n[power]\n");
    // No list at all is reported apart from an empty one, so a count of 0 means that the list was
    // obtained and nothing in it counted.
    if (auto locks = inhibitors.inhibitors())
        std::printf("sleep-preventing inhibitors %" PRId64 "\n", countSleepPreventing(*locks));
    else
        std::printf("sleep-preventing inhibitors - (no logind)\n");
    return 0;
}
