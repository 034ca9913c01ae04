// tavro-sample: prints one sample of this machine as a JSON line, the way the
// application stores it: every sub-record on, the top processes from the root
// helper daemon when it runs ("process_collection_status" says why not).
// It measures over about two seconds so rates and percentages have an interval.
#include "Tavro/engine/metrics_aggregator.h"
#include "Tavro/model/line_codec.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <thread>

int main() {
    using namespace tavro;
    using namespace std::chrono_literals;
    try {
        auto tracker = std::make_shared<engine::HelperStateTracker>();
        engine::MetricsAggregator aggregator(std::make_shared<engine::TavroHelperClient>(), tracker);
        model::MonitorConfig config;  // every collector on
        auto& processes = aggregator.processCollector();
        // Baselines of the per-process lists, and the first network tool run.
        processes->collectDiskStats(engine::MetricsAggregator::topDiskLimit);
        processes->collectNetworkStats(engine::MetricsAggregator::topNetworkLimit);
        aggregator.collectFastMetrics(config);  // the network counters' first reading
        std::this_thread::sleep_for(1s);
        for (int i = 0; i < 50 && processes->isCollectingNetwork(); ++i) std::this_thread::sleep_for(100ms);
        auto sample = aggregator.collectAll(config, true);
        std::puts(model::lines::encode(sample).c_str());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tavro-sample: %s\n", e.what());
        return 1;
    }
}
