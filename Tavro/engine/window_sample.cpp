#include "Tavro/engine/window_sample.h"

#include <thread>

namespace tavro::engine {

model::SystemMetrics collectOverWindow(MetricsAggregator& aggregator, TavroHelperClientProtocol& helperClient,
                                       const model::MonitorConfig& config, std::chrono::milliseconds window) {
    if (config.collectProcesses) {
        try {
            // The daemon's CPU, disk and network baselines of this connection.
            helperClient.collectMeasuredProcesses(MetricsAggregator::processLimit,
                                                  config.collectDisk || config.collectNetwork);
        } catch (...) {
            // The sample's own request records why in its status.
        }
    }
    // The host baselines open the window. The disk counters' cache answers
    // only with a reading newer than the baseline, so the end reads them anew.
    aggregator.takeBaselines(config);
    std::this_thread::sleep_for(window);
    return aggregator.collectAll(config, true);
}

}  // namespace tavro::engine
