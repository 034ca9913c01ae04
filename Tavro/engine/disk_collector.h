// Disk figures of a sample: capacity of the root file system and the
// machine-wide read and write rates of the physical disks, measured against a
// baseline that moves only when the caller asks.
#pragma once

#include "Tavro/engine/metric_collector.h"
#include "Tavro/model/metrics.h"
#include "platform/host_disk.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace tavro::engine {

class DiskCollector {
public:
    using MetricType = model::DiskMetrics;
    using Clock = std::chrono::steady_clock;
    using NowFn = std::function<Clock::time_point()>;

    struct IOTotals {
        uint64_t bytesRead = 0;
        uint64_t bytesWritten = 0;
    };

    static constexpr double kCacheValiditySeconds = 1.5;

    // Seeds the byte-counter baseline.
    explicit DiskCollector(std::shared_ptr<platform::DiskSource> source = std::make_shared<platform::LinuxDiskSource>(),
                           NowFn now = nullptr);

    // Takes the baseline anew from a real reading of the counters.
    void seed();
    model::DiskMetrics collect(bool updateBaseline);
    model::DiskMetrics collect() { return collect(true); }
    // The byte counters of the physical disks, from a cache while it is younger than 1.5 s.
    std::optional<IOTotals> readDiskIOStats();

private:
    struct Sample {
        IOTotals totals;
        Clock::time_point at;  // when the counters were really read
    };
    // The counters with the time they were read. The cache answers only with a
    // reading taken after `notBefore` (the baseline's), so a rate always spans
    // two real reads.
    std::optional<Sample> readCounters(std::optional<Clock::time_point> notBefore);
    void collectDiskSpace(model::DiskMetrics& m);
    void collectDiskIO(model::DiskMetrics& m, bool updateBaseline);

    std::shared_ptr<platform::DiskSource> source_;
    NowFn now_;
    std::optional<Sample> lastIOSample_;
    std::mutex sampleLock_;
    std::optional<Sample> cachedIOStats_;
    std::mutex cacheLock_;
};

static_assert(StatefulCollector<DiskCollector>);

}  // namespace tavro::engine
