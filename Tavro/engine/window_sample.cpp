#include "Tavro/engine/window_sample.h"

#include <thread>

namespace tavro::engine {

model::SystemMetrics collectOverWindow(MetricsAggregator& aggregator, TavroHelperClientProtocol& helperClient,
                                       const model::MonitorConfig& config, std::chrono::milliseconds window) {
    const auto start = std::chrono::steady_clock::now();
    if (config.collectProcesses) {
        try {
            // The daemon's CPU, disk and network baselines of this connection.
            helperClient.collectMeasuredProcesses(MetricsAggregator::processLimit,
                                                  config.collectDisk || config.collectNetwork);
        } catch (...) {
            // The sample's own request records why in its status.
        }
    }
    aggregator.collectFastMetrics(config);  // the interface counters' first reading
    std::this_thread::sleep_until(start + window);
    return aggregator.collectAll(config, true);
}

}  // namespace tavro::engine
