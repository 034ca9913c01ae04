// GPU figures of a sample: model, utilisation and memory of the first
// graphics device that reports them, cached for 2.0 s. A machine without a
// graphics device has no GPU record.
#pragma once

#include "Tavro/engine/metric_collector.h"
#include "Tavro/model/metrics.h"
#include "platform/host_gpu.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace tavro::engine {

class GPUCollector {
public:
    using MetricType = std::optional<model::GPUMetrics>;
    using Clock = std::chrono::steady_clock;
    using NowFn = std::function<Clock::time_point()>;

    static constexpr double kCacheValiditySeconds = 2.0;

    explicit GPUCollector(std::shared_ptr<platform::GpuSource> source = std::make_shared<platform::LinuxGpuSource>(),
                          NowFn now = nullptr);

    // nullopt when the machine has no graphics device.
    std::optional<model::GPUMetrics> collect();

private:
    static void collectModelInfo(model::GPUMetrics& m, const platform::GpuDevice& device);
    static void collectPerformanceStats(model::GPUMetrics& m, const platform::GpuDevice& device);

    struct Cached {
        std::optional<model::GPUMetrics> data;
        Clock::time_point at;
    };
    std::shared_ptr<platform::GpuSource> source_;
    NowFn now_;
    std::optional<Cached> cachedMetrics_;
    std::mutex cacheLock_;
};

static_assert(MetricCollector<GPUCollector>);

}  // namespace tavro::engine
