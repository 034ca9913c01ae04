// Network figures of this machine: the interface that holds the default route,
// interface counters from /sys/class/net/<if>/statistics, reachability and the
// tunnel interfaces.
#pragma once

#include "platform/fs_util.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::platform {

struct InterfaceCounters {
    uint64_t packetsIn = 0, packetsOut = 0;
    uint64_t bytesIn = 0, bytesOut = 0;
    uint64_t errorsIn = 0, errorsOut = 0;
};

struct InterfaceState {
    std::string name;
    bool up = false;        // IFF_UP
    bool running = false;   // up with a carrier (operstate "up", or "unknown" for tunnels and lo)
    bool loopback = false;  // IFF_LOOPBACK
};

class NetworkSource {
public:
    virtual ~NetworkSource() = default;
    // Interface of the IPv4 default route with the lowest metric, else of the IPv6 one.
    virtual std::optional<std::string> defaultRouteInterface() = 0;
    // Every interface in ifindex order.
    virtual std::vector<InterfaceState> interfaces() = 0;
    virtual std::optional<InterfaceCounters> counters(const std::string& name) = 0;
};

// Default-route interface of a /proc/net/route or /proc/net/ipv6_route text.
std::optional<std::string> defaultRouteFromIpv4(std::string_view routeText);
std::optional<std::string> defaultRouteFromIpv6(std::string_view ipv6RouteText);

// Tunnel interfaces by name: tun, tap, wg, ppp, ipsec and vti devices.
bool isTunnelInterfaceName(std::string_view name);

struct LinkRow;

// This machine's interfaces come from rtnetlink; those under another root
// (a test's tree) from its sys/class/net.
class LinuxNetworkSource : public NetworkSource {
public:
    explicit LinuxNetworkSource(SystemRoot root = SystemRoot());
    ~LinuxNetworkSource() override;
    LinuxNetworkSource(const LinuxNetworkSource&) = delete;
    LinuxNetworkSource& operator=(const LinuxNetworkSource&) = delete;
    std::optional<std::string> defaultRouteInterface() override;
    std::vector<InterfaceState> interfaces() override;
    std::optional<InterfaceCounters> counters(const std::string& name) override;

private:
    // The files read of each listed interface, kept open while the interface's
    // entry in /sys/class/net stays the same (an interface renamed, or removed
    // and created again under its name, has a new entry).
    struct Kept {
        std::uint64_t entry = 0;
        KeptFile flags, operstate, ifindex;
        std::vector<KeptFile> statistics;  // opened by counters()
    };

    // Every link (`name` empty) or the one named into linkRows_; false when
    // the kernel did not answer.
    bool askLinks(const std::string& name);

    SystemRoot root_;
    std::mutex lock_;
    std::map<std::string, Kept> kept_;
    int linkSocket_ = -1;  // the rtnetlink socket, opened at the first question
    std::uint32_t linkSequence_ = 0;
    std::vector<char> linkBuffer_;
    std::vector<LinkRow> linkRows_;  // the last answer's rows, their room kept
};

}  // namespace tavro::platform
