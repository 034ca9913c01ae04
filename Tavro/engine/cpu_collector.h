// CPU figures of a sample: load averages, usage percentages from the kernel's
// tick counters measured against a baseline, and the thermal state.
#pragma once

#include "Tavro/engine/metric_collector.h"
#include "Tavro/model/metrics.h"
#include "platform/host_cpu.h"

#include <memory>
#include <mutex>
#include <optional>

namespace tavro::engine {

class CPUCollector {
public:
    using MetricType = model::CPUMetrics;

    // Seeds the tick baseline.
    explicit CPUCollector(std::shared_ptr<platform::CpuSource> source = std::make_shared<platform::LinuxCpuSource>());

    void seed();
    model::CPUMetrics collect(bool updateBaseline);
    model::CPUMetrics collect() { return collect(true); }

private:
    void collectLoadAverages(model::CPUMetrics& m);
    void collectUsagePercentages(model::CPUMetrics& m, bool updateBaseline);
    void collectThermalState(model::CPUMetrics& m);

    std::shared_ptr<platform::CpuSource> source_;
    std::optional<platform::CpuTicks> lastTickSample_;
    std::mutex sampleLock_;
};

static_assert(StatefulCollector<CPUCollector>);

}  // namespace tavro::engine
