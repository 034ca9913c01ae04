// One sample measured over a window, for tools that run once (tavro-sample):
// every baseline is taken first, then the stored-form sample after the wait,
// so rates and CPU shares cover the window.
#pragma once

#include "Tavro/engine/helper_client.h"
#include "Tavro/engine/metrics_aggregator.h"
#include "Tavro/model/metrics.h"
#include "Tavro/model/monitor_config.h"

#include <chrono>

namespace tavro::engine {

// `helperClient` must be the client the aggregator holds: the daemon keeps its
// CPU baseline per connection, so the first reading and the sample's own
// request go over the one connection that client keeps.
model::SystemMetrics collectOverWindow(MetricsAggregator& aggregator, TavroHelperClientProtocol& helperClient,
                                       const model::MonitorConfig& config, std::chrono::milliseconds window);

}  // namespace tavro::engine
