#include "platform/host_network.h"

#include "platform/host_parse.h"

#include <algorithm>
#include <charconv>
#include <dirent.h>
#include <iterator>
#include <net/if.h>

namespace tavro::platform {

namespace {

constexpr uint64_t kRouteUp = 0x0001;      // RTF_UP
constexpr uint64_t kRouteReject = 0x0200;  // RTF_REJECT

std::optional<uint64_t> parseHex(std::string_view text) {
    if (text.rfind("0x", 0) == 0) text.remove_prefix(2);
    uint64_t value = 0;
    if (text.empty()) return std::nullopt;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

bool validInterfaceName(std::string_view name) {
    return !name.empty() && name.size() < IFNAMSIZ && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos;
}

}  // namespace

std::optional<std::string> defaultRouteFromIpv4(std::string_view text) {
    std::optional<std::string> best;
    uint64_t bestMetric = 0;
    for (auto line : splitLines(text)) {
        // Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT
        auto f = splitFields(line);
        if (f.size() < 8 || !validInterfaceName(f[0])) continue;
        auto dest = parseHex(f[1]), flags = parseHex(f[3]), metric = parseUnsigned(f[6]), mask = parseHex(f[7]);
        if (!dest || !flags || !metric || !mask) continue;  // also skips the header
        if (*dest != 0 || *mask != 0 || !(*flags & kRouteUp) || (*flags & kRouteReject)) continue;
        if (!best || *metric < bestMetric) {
            best = std::string(f[0]);
            bestMetric = *metric;
        }
    }
    return best;
}

std::optional<std::string> defaultRouteFromIpv6(std::string_view text) {
    std::optional<std::string> best;
    uint64_t bestMetric = 0;
    for (auto line : splitLines(text)) {
        // dest plen src splen next-hop metric refcnt use flags iface
        auto f = splitFields(line);
        if (f.size() < 10 || !validInterfaceName(f[9]) || f[9] == "lo") continue;
        if (f[0] != std::string_view("00000000000000000000000000000000") || f[1] != "00") continue;
        auto metric = parseHex(f[5]), flags = parseHex(f[8]);
        if (!metric || !flags || !(*flags & kRouteUp) || (*flags & kRouteReject)) continue;
        if (!best || *metric < bestMetric) {
            best = std::string(f[9]);
            bestMetric = *metric;
        }
    }
    return best;
}

bool isTunnelInterfaceName(std::string_view name) {
    for (std::string_view prefix : {"tun", "tap", "wg", "ppp", "ipsec", "vti"})
        if (name.rfind(prefix, 0) == 0) return true;
    return false;
}

std::optional<std::string> LinuxNetworkSource::defaultRouteInterface() {
    if (auto text = readFile(root_.path("/proc/net/route")))
        if (auto name = defaultRouteFromIpv4(*text)) return name;
    if (auto text = readFile(root_.path("/proc/net/ipv6_route")))
        if (auto name = defaultRouteFromIpv6(*text)) return name;
    return std::nullopt;
}

namespace {

constexpr const char* kStatistics[] = {"rx_packets", "tx_packets", "rx_bytes", "tx_bytes", "rx_errors", "tx_errors"};

}  // namespace

std::vector<InterfaceState> LinuxNetworkSource::interfaces() {
    const std::string base = root_.path("/sys/class/net");
    std::vector<std::pair<std::string, std::uint64_t>> listed;  // name, entry
    if (DIR* dir = ::opendir(base.c_str())) {
        while (auto* e = ::readdir(dir))
            if (validInterfaceName(e->d_name)) listed.emplace_back(e->d_name, e->d_ino);
        ::closedir(dir);
    }
    std::sort(listed.begin(), listed.end());

    std::lock_guard lock(lock_);
    std::map<std::string, Kept> kept;
    std::vector<std::pair<uint64_t, InterfaceState>> found;
    for (const auto& [name, entry] : listed) {
        auto it = kept_.find(name);
        Kept& k = kept[name];
        if (it != kept_.end() && it->second.entry == entry) {
            k = std::move(it->second);
        } else {
            const std::string dir = base + "/" + name + "/";
            k.entry = entry;
            k.flags = KeptFile(dir + "flags");
            k.operstate = KeptFile(dir + "operstate");
            k.ifindex = KeptFile(dir + "ifindex");
        }
        auto flagsText = readTrimmedFile(k.flags);
        auto flags = flagsText ? parseHex(*flagsText) : std::nullopt;
        if (!flags) continue;
        InterfaceState state;
        state.name = name;
        state.up = *flags & IFF_UP;
        // The flags file holds no IFF_RUNNING; the operational state tells the carrier.
        auto oper = readTrimmedFile(k.operstate);
        state.running = state.up && oper && (*oper == "up" || *oper == "unknown");
        state.loopback = *flags & IFF_LOOPBACK;
        found.emplace_back(readUnsignedFile(k.ifindex).value_or(UINT64_MAX), std::move(state));
    }
    kept_ = std::move(kept);  // interfaces no longer listed close their files
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<InterfaceState> out;
    for (auto& entry : found) out.push_back(std::move(entry.second));
    return out;
}

std::optional<InterfaceCounters> LinuxNetworkSource::counters(const std::string& name) {
    if (!validInterfaceName(name)) return std::nullopt;
    const std::string dir = root_.path("/sys/class/net/" + name + "/statistics/");
    std::optional<uint64_t> v[std::size(kStatistics)];
    std::lock_guard lock(lock_);
    // Kept only for an interface of the last listing: for another, nothing tells
    // whether a kept file would still be this interface's.
    auto it = kept_.find(name);
    if (it != kept_.end() && it->second.statistics.empty())
        for (const char* file : kStatistics) it->second.statistics.emplace_back(dir + file);
    for (size_t i = 0; i < std::size(kStatistics); ++i) {
        v[i] = it != kept_.end() ? readUnsignedFile(it->second.statistics[i]) : readUnsignedFile(dir + kStatistics[i]);
        if (!v[i]) return std::nullopt;
    }
    return InterfaceCounters{*v[0], *v[1], *v[2], *v[3], *v[4], *v[5]};
}

}  // namespace tavro::platform
