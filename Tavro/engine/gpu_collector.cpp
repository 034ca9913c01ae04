#include "Tavro/engine/gpu_collector.h"

#include <algorithm>
#include <cstdint>

namespace tavro::engine {

GPUCollector::GPUCollector(std::shared_ptr<platform::GpuSource> source, NowFn now)
    : source_(std::move(source)), now_(now ? std::move(now) : NowFn([] { return Clock::now(); })) {}

std::optional<model::GPUMetrics> GPUCollector::collect() {
    {
        std::lock_guard lock(cacheLock_);
        if (cachedMetrics_ &&
            std::chrono::duration<double>(now_() - cachedMetrics_->at).count() < kCacheValiditySeconds)
            return cachedMetrics_->data;
    }
    // The device walk runs outside the lock; overlapping stale collections both walk and the later store wins.
    std::optional<model::GPUMetrics> result;
    for (const auto& device : source_->devices()) {
        if (!result) result.emplace();
        collectModelInfo(*result, device);
        collectPerformanceStats(*result, device);
        if (result->deviceUtilization) break;
    }
    std::lock_guard lock(cacheLock_);
    cachedMetrics_ = Cached{result, now_()};
    return result;
}

void GPUCollector::collectModelInfo(model::GPUMetrics& m, const platform::GpuDevice& device) {
    if (!m.model && device.model) m.model = *device.model;
    // No driver tells its core count through sysfs, so coreCount stays absent.
}

void GPUCollector::collectPerformanceStats(model::GPUMetrics& m, const platform::GpuDevice& device) {
    if (device.busyPercent) m.deviceUtilization = std::clamp<std::int64_t>(*device.busyPercent, 0, 100);
    if (device.vramUsedBytes) {
        m.inUseMemoryBytes = *device.vramUsedBytes;
        // Allocated = device memory plus the system memory mapped for the GPU (GTT).
        std::int64_t gtt = device.gttUsedBytes.value_or(0);
        m.allocatedMemoryBytes = gtt > INT64_MAX - *device.vramUsedBytes ? INT64_MAX : *device.vramUsedBytes + gtt;
    }
}

}  // namespace tavro::engine
