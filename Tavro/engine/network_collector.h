// Network figures of a sample: the primary interface's counts since the
// previous call, internet reachability and the running totals of the active
// tunnel interfaces.
#pragma once

#include "Tavro/engine/metric_collector.h"
#include "Tavro/model/metrics.h"
#include "platform/host_network.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tavro::engine {

class NetworkCollector {
public:
    using MetricType = model::NetworkMetrics;

    // Name used when no interface holds the default route and none is up.
    static constexpr const char* kFallbackInterface = "eth0";

    explicit NetworkCollector(
        std::shared_ptr<platform::NetworkSource> source = std::make_shared<platform::LinuxNetworkSource>());

    model::NetworkMetrics collect();

private:
    // The interface of the default route; else the first up interface, wired first.
    static std::string getPrimaryInterface(const std::optional<std::string>& route,
                                           const std::vector<platform::InterfaceState>& interfaces);
    static std::optional<std::string> findFirstActiveInterface(const std::vector<platform::InterfaceState>& interfaces);
    // A default route on an interface that is up with a carrier.
    static bool checkInternetConnectivity(const std::optional<std::string>& route,
                                          const std::vector<platform::InterfaceState>& interfaces);
    std::vector<model::TunnelInterfaceMetrics> collectTunnelInterfaces(
        const std::vector<platform::InterfaceState>& interfaces, const std::string& excluding);

    std::shared_ptr<platform::NetworkSource> source_;
    std::optional<platform::InterfaceCounters> previousStats_;
    std::mutex lock_;
};

static_assert(MetricCollector<NetworkCollector>);

}  // namespace tavro::engine
