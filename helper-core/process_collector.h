// The per-process sampler: CPU percent from CPU-time deltas, resident memory
// replaced by a footprint cache that refreshes on its own queue and timer,
// the owning user, and the top-20 lists of one collection.
#pragma once

#include "helper-core/core_metric_collector.h"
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
#include <unordered_set>
#include <utility>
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
        // The network tool; empty means "tavro-nettop" beside the running executable.
        std::string networkToolPath;
        std::vector<std::string> networkToolArguments = {"-P", "-L", "2", "-n"};
        double networkToolTimeout = 10.0;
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

    // Disk read and write rates since the previous call (from /proc/<pid>/io),
    // busiest first, at most 4 x limit entries.
    std::vector<ProcessDiskInfo> collectDiskStats(std::int64_t limit);
    // The last completed network tool run's bytes per process, busiest first, at
    // most limit entries; starts the next run in the background when none is in flight.
    std::vector<ProcessNetworkInfo> collectNetworkStats(std::int64_t limit);
    bool isCollectingNetwork() const;

    // Totals of the processes whose name starts with the pattern (any case) or
    // equals the name exactly.
    WatchedProcessMetrics aggregateByPrefix(const std::string& pattern);
    WatchedProcessMetrics aggregateByExactName(const std::string& name);
    // Every pattern of one refresh totalled from one and the same sampling pass:
    // the prefixes first, then the exact names, in the order given.
    std::vector<WatchedProcessMetrics> aggregateWatched(const std::vector<std::string>& prefixes,
                                                        const std::vector<std::string>& exactNames);
    // Processes (or, with aggregate, applications) whose names contain the query.
    // Measured against the CPU baseline without moving it.
    std::vector<ProcessSearchResult> searchProcesses(const std::string& query, std::int64_t limit, bool aggregate);

    // One run of the network tool (normally on the shared worker pool).
    void runNettopCollection();
    // Runs a program with a time-out; its standard output, or nothing on a
    // start failure or time-out (logged).
    static std::optional<std::string> runSubprocessWithTimeout(const std::string& executablePath,
                                                               const std::vector<std::string>& arguments,
                                                               double timeoutSeconds);
    // Parses the tool's output against the previous run's baseline and stores
    // the new baseline and result. Returns false when the output was unusable.
    bool applyNettopOutput(const std::string& output);

    static std::string defaultNetworkToolPath();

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
    std::vector<CollectedProcessInfo> watchedRows();
    static WatchedProcessMetrics totals(const std::string& pattern, const std::vector<CollectedProcessInfo>& rows,
                                        bool byPrefix, const std::vector<ProcessNetworkInfo>& network,
                                        const std::vector<ProcessDiskInfo>& disk);
    void startMemoryCollection();
    void collectMemoryAsync();
    std::unordered_map<std::int32_t, double> collectMemoryFootprints();

    platform::ProcSource source_;
    std::string networkToolPath_;
    std::vector<std::string> networkToolArguments_;
    double networkToolTimeout_;

    struct DiskCounters {
        std::uint64_t bytesRead;
        std::uint64_t bytesWritten;
    };
    std::mutex diskIOLock_;
    std::unordered_map<std::int32_t, DiskCounters> diskIOBaseline_;
    std::optional<std::uint64_t> diskIOBaselineTime_;  // monotonic ns

    mutable std::mutex cachedStatsLock_;
    std::vector<ProcessNetworkInfo> lastNetworkStats_;
    std::vector<ProcessDiskInfo> lastDiskStats_;

    struct NetworkCounters {
        std::int64_t bytesIn;
        std::int64_t bytesOut;
    };
    std::mutex networkBaselineLock_;
    std::unordered_map<std::int64_t, NetworkCounters> networkBaseline_;

    mutable std::mutex isCollectingNetworkLock_;
    bool isCollectingNetwork_ = false;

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
