// tavro-proclist: prints one ProcessMetrics JSON object for this machine,
// taken after two sampling passes a second apart.
#include "helper-core/process_collector.h"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

int main() {
    using namespace tavro::core;
    try {
        auto collector = ProcessCollector::create();
        collector->refreshFootprintsNow();
        collector->collect();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        auto metrics = collector->collect();
        std::cout << metrics.toJson().dump(2) << std::endl;
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tavro-proclist: %s\n", e.what());
        return 1;
    }
}
