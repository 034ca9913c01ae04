// The per-process sampler: CPU percent from CPU-time deltas, resident memory
// replaced by a footprint cache that refreshes on its own queue and timer,
// the owning user, and the top-20 lists of one collection.
#pragma once

#include "helper-core/collector_protocols.h"
#include "helper-core/process_records.h"
#include "platform/dispatch.h"
#include "platform/procfs.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tavro::core {

// One row of a sampling pass.
struct CollectedProcessInfo {
    std::int32_t pid = 0;
    std::int32_t ppid = 0;
    std::string name;
    double cpuPercent = 0;  // of one CPU: two busy cores show about 200
    double memoryMB = 0;
    std::string user;  // login name, or the decimal uid when it has none

    bool operator==(const CollectedProcessInfo&) const = default;
};

class ProcessCollector : public CoreMetricCollector<ProcessMetrics>,
                         public std::enable_shared_from_this<ProcessCollector> {
public:
    struct Options {
        platform::ProcSource source;  // the real /proc unless a test gives a fixture root
        double memoryUpdateInterval = 2.0;
    };

    static constexpr size_t topLimit = 20;
    static constexpr const char* memoryQueueLabel = "com.tavro.memory-collection";

    // Builds the collector and starts its footprint refresh (at once, then every 2 s).
    static std::shared_ptr<ProcessCollector> create(Options options);
    static std::shared_ptr<ProcessCollector> create() { return create(Options{}); }
    ~ProcessCollector() override;

    ProcessMetrics collect() override;
    // Applied on the memory queue; at least 1 s; every call refreshes at once.
    void setMemoryUpdateInterval(std::int64_t seconds);

    // Rows of one pass with cached footprints applied. With updateBaseline
    // false the pass measures against the stored CPU baseline but leaves it.
    std::vector<CollectedProcessInfo> collectProcessInfo(bool updateBaseline = true);

    // Test support: run one footprint refresh now, on the caller's thread.
    void refreshFootprintsNow() { collectMemoryAsync(); }
    std::unordered_map<std::int32_t, double> memoryCacheSnapshot() const;

private:
    struct CPUSample {
        std::uint64_t totalNs;      // utime + stime
        std::uint64_t timestampNs;  // monotonic clock of the pass
        std::uint64_t startTime;    // process start, tells a reused pid apart
    };

    explicit ProcessCollector(Options options);
    std::vector<CollectedProcessInfo> samplingPass(bool updateBaseline);
    void startMemoryCollection();
    void collectMemoryAsync();
    std::unordered_map<std::int32_t, double> collectMemoryFootprints();

    platform::ProcSource source_;

    mutable std::mutex processInfoCacheLock_;
    std::vector<CollectedProcessInfo> lastCollectedProcessInfos_;

    mutable std::mutex memoryCacheLock_;
    std::unordered_map<std::int32_t, double> memoryCache_;

    std::mutex isCollectingMemoryLock_;
    bool isCollectingMemory_ = false;

    std::mutex cpuSamplesLock_;
    std::unordered_map<std::int32_t, CPUSample> previousCPUSamples_;

    // Confined to the memory queue (and teardown).
    std::shared_ptr<platform::SerialQueue> memoryCollectionQueue_;
    std::unique_ptr<platform::RepeatingTimer> memoryUpdateTimer_;
    double memoryUpdateInterval_;
};

}  // namespace tavro::core
