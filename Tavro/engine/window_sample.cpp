#include "Tavro/engine/window_sample.h"

#include <thread>

namespace tavro::engine {

model::SystemMetrics collectOverWindow(MetricsAggregator& aggregator, TavroHelperClientProtocol& helperClient,
                                       const model::MonitorConfig& config, std::chrono::milliseconds window) {
    const auto start = std::chrono::steady_clock::now();
    auto& processes = aggregator.processCollector();
    if (config.collectProcesses) {
        try {
            helperClient.collectProcesses(MetricsAggregator::processLimit);
        } catch (...) {
            // The sample's own request records why in its status.
        }
        if (config.collectDisk) processes->collectDiskStats(MetricsAggregator::topDiskLimit);
        if (config.collectNetwork) processes->collectNetworkStats(MetricsAggregator::topNetworkLimit);
    }
    aggregator.collectFastMetrics(config);  // the interface counters' first reading
    std::this_thread::sleep_until(start + window);
    return aggregator.collectAll(config, true);
}

}  // namespace tavro::engine
