// CPU figures of a sample: load averages, usage percentages from the kernel's
// tick counters measured against a baseline, and the thermal state.
#pragma once

#include "Tavro/engine/metric_collector.h"
#include "Tavro/model/metrics.h"
#include "platform/host_cpu.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace tavro::engine {

class CPUCollector {
public:
    using MetricType = model::CPUMetrics;

    using Clock = std::chrono::steady_clock;

    // Seeds the tick baseline. `now` replaces the steady clock (tests).
    explicit CPUCollector(std::shared_ptr<platform::CpuSource> source = std::make_shared<platform::LinuxCpuSource>(),
                          std::function<Clock::time_point()> now = {});

    void seed();
    // The usage shares cover the time since the baseline; they are left out when
    // that is shorter than `minimumWindow` (a stored sample right after the
    // collector was made, or right after another one, would show a few ticks).
    model::CPUMetrics collect(bool updateBaseline, Clock::duration minimumWindow = Clock::duration::zero());
    model::CPUMetrics collect() { return collect(true); }

private:
    void collectLoadAverages(model::CPUMetrics& m);
    void collectUsagePercentages(model::CPUMetrics& m, bool updateBaseline, Clock::duration minimumWindow);
    void collectThermalState(model::CPUMetrics& m);

    std::shared_ptr<platform::CpuSource> source_;
    std::function<Clock::time_point()> now_;
    std::optional<platform::CpuTicks> lastTickSample_;
    Clock::time_point lastTickTime_{};
    std::mutex sampleLock_;
};

static_assert(StatefulCollector<CPUCollector>);

}  // namespace tavro::engine
