#include "Tavro/engine/window_sample.h"

#include <thread>

namespace tavro::engine {

model::SystemMetrics collectOverWindow(MetricsAggregator& aggregator, TavroHelperClientProtocol& helperClient,
                                       const model::MonitorConfig& config, std::chrono::milliseconds window) {
    using namespace std::chrono_literals;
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

    // The network tool runs in the background: its first run is the baseline,
    // the second, started once that one is done, gives the counts.
    auto waitForNetworkRun = [&] {
        for (int i = 0; i < 150 && processes->isCollectingNetwork(); ++i) std::this_thread::sleep_for(100ms);
    };
    if (config.collectProcesses && config.collectNetwork) {
        waitForNetworkRun();
        processes->collectNetworkStats(MetricsAggregator::topNetworkLimit);
    }
    std::this_thread::sleep_until(start + window);
    if (config.collectProcesses && config.collectNetwork) waitForNetworkRun();
    return aggregator.collectAll(config, true);
}

}  // namespace tavro::engine
