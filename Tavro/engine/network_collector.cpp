/*
 * Turns the interface counters of a network source into the network part of a sample. One collect
 * call reads the interface list and default route once, picks the primary interface from them and
 * reports its traffic as differences from the previous successful reading. Reachability and the
 * tunnel list are judged from that same interface list. The stored reading is the only state kept
 * between calls, and the lock guards it.
 */
#include "Tavro/engine/network_collector.h"

#include "Tavro/model/logger.h"

#include <cstdint>
#include <set>

namespace tavro::engine {

using model::Logger;
using Category = model::Logger::Category;

namespace {

// Caps at INT64_MAX, since a larger unsigned value would turn negative in the signed field.
std::int64_t asCount(uint64_t v) { return v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(v); }

// A counter that went back (reset, or another interface) counts 0 for the interval.
std::int64_t delta(uint64_t current, uint64_t previous) { return current >= previous ? asCount(current - previous) : 0; }

}  // namespace

// The source must not be null: collect uses it without a check.
NetworkCollector::NetworkCollector(std::shared_ptr<platform::NetworkSource> source) : source_(std::move(source)) {}

model::NetworkMetrics NetworkCollector::collect() {
    const auto interfaces = source_->interfaces();
    model::NetworkMetrics m;
    const auto route = source_->defaultRouteInterface();
    const std::string primary = getPrimaryInterface(route, interfaces);
    m.interface = primary;

    auto stats = source_->counters(primary);
    if (!stats) Logger::debug("Failed to read the counters of " + primary, Category::network);
    // A failed reading leaves the baseline alone, so the next good one counts across the gap.
    if (stats) {
        // Held across subtraction and replacement, so overlapping calls don't count from the same
        // baseline.
        std::lock_guard lock(lock_);
        // The first reading only sets the baseline. Later, bytesIn of 1000, 1500, 200 and 260 give
        // 500, 0 and 60.
        if (previousStats_) {
            const auto& p = *previousStats_;
            m.packetsIn = delta(stats->packetsIn, p.packetsIn);
            m.packetsOut = delta(stats->packetsOut, p.packetsOut);
            m.bytesIn = delta(stats->bytesIn, p.bytesIn);
            m.bytesOut = delta(stats->bytesOut, p.bytesOut);
            m.errorsIn = delta(stats->errorsIn, p.errorsIn);
            m.errorsOut = delta(stats->errorsOut, p.errorsOut);
        }
        previousStats_ = *stats;
    }
    m.internetConnected = checkInternetConnectivity(route, interfaces);
    m.tunnelInterfaces = collectTunnelInterfaces(interfaces, primary);
    return m;
}

std::string NetworkCollector::getPrimaryInterface(const std::optional<std::string>& route,
                                                  const std::vector<platform::InterfaceState>& interfaces) {
    // The route wins even when its interface is down or not in the list.
    if (route) return *route;
    if (auto name = findFirstActiveInterface(interfaces)) return *name;
    return kFallbackInterface;
}

std::optional<std::string> NetworkCollector::findFirstActiveInterface(
    const std::vector<platform::InterfaceState>& interfaces) {
    std::optional<std::string> other;
    for (const auto& i : interfaces) {
        if (!i.up || i.loopback) continue;
        if (i.name.rfind("en", 0) == 0 || i.name.rfind("eth", 0) == 0) return i.name;  // wired Ethernet first
        // Remembers the first other candidate but keeps looking: wlan0 followed by eth0 gives
        // eth0.
        if (!other && i.name.rfind("lo", 0) != 0) other = i.name;
    }
    return other;
}

bool NetworkCollector::checkInternetConnectivity(const std::optional<std::string>& route,
                                                 const std::vector<platform::InterfaceState>& interfaces) {
    // Judged from route and link flags alone; no traffic is sent.
    if (!route) return false;
    for (const auto& i : interfaces)
        if (i.name == *route) return i.up && i.running && !i.loopback;
    return false;
}

std::vector<model::TunnelInterfaceMetrics> NetworkCollector::collectTunnelInterfaces(
    const std::vector<platform::InterfaceState>& interfaces, const std::string& excluding) {
    std::vector<model::TunnelInterfaceMetrics> out;
    std::set<std::string> taken;
    for (const auto& i : interfaces) {
        // The primary is left out because its traffic is already reported above as differences.
        if (!platform::isTunnelInterfaceName(i.name) || !i.up || i.name == excluding || taken.count(i.name)) continue;
        auto c = source_->counters(i.name);
        if (!c) continue;
        // Marked before the idle check, so a repeated name is not read again, whereas one whose
        // counters failed may be retried.
        taken.insert(i.name);
        if (c->bytesIn == 0 && c->bytesOut == 0) continue;  // an idle tunnel is not listed
        model::TunnelInterfaceMetrics t;
        t.interface = i.name;
        t.packetsIn = asCount(c->packetsIn);
        t.packetsOut = asCount(c->packetsOut);
        t.bytesIn = asCount(c->bytesIn);
        t.bytesOut = asCount(c->bytesOut);
        out.push_back(std::move(t));
    }
    return out;
}

}  // namespace tavro::engine
