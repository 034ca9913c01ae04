// Memory figures of a sample: physical memory, pressure level, page counts and
// swap (docs/linux-sources.md lists the Linux sources).
#pragma once

#include "Tavro/engine/metric_collector.h"
#include "Tavro/model/metrics.h"
#include "platform/host_memory.h"

#include <memory>

namespace tavro::engine {

class MemoryCollector {
public:
    using MetricType = model::MemoryMetrics;

    explicit MemoryCollector(
        std::shared_ptr<platform::MemorySource> source = std::make_shared<platform::LinuxMemorySource>());
    model::MemoryMetrics collect();

private:
    std::shared_ptr<platform::MemorySource> source_;
};

static_assert(MetricCollector<MemoryCollector>);

// "critical" for 4, "warning" for 2, "normal" for any other level.
const char* memoryPressureString(std::int64_t level);

}  // namespace tavro::engine
