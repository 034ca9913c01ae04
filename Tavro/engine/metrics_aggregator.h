// Builds one sample (SystemMetrics) from the settings of the moment: time and
// host name, the enabled host collectors in a fixed order, the top processes
// from the root helper daemon, completed for stored samples with the
// per-process network and disk lists, and the helper status. The daemon
// measures those lists for every process (a desktop user may not read other
// users' counters); where it does not, this process's own collector does, for
// what it may read. Either way they serve the watched totals that follow.
//
// Threads: collectAll is synchronous and blocks while the helper answers
// (bounded by the helper client's time-out). The performance monitor runs it
// as a task on platform::WorkerPool::shared(); calls may overlap freely (each
// collector guards its own baselines and caches, the helper client its
// connection, the tracker its state). collectFastMetrics never waits on
// another process and runs on the monitor's collection queue.
#pragma once

#include "Tavro/engine/cpu_collector.h"
#include "Tavro/engine/disk_collector.h"
#include "Tavro/engine/gpu_collector.h"
#include "Tavro/engine/helper_client.h"
#include "Tavro/engine/helper_state_tracker.h"
#include "Tavro/engine/memory_collector.h"
#include "Tavro/engine/network_collector.h"
#include "Tavro/engine/power_collector.h"
#include "Tavro/engine/system_info_collector.h"
#include "Tavro/model/formatters.h"
#include "Tavro/model/metrics.h"
#include "Tavro/model/monitor_config.h"
#include "helper-core/process_collector.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace tavro::engine {

class MetricsAggregator {
public:
    // What the aggregator measures with. Anything left empty is made for this
    // machine; tests give collectors over fixtures or fakes.
    struct Parts {
        std::unique_ptr<CPUCollector> cpu;
        std::unique_ptr<MemoryCollector> memory;
        std::unique_ptr<DiskCollector> disk;
        std::unique_ptr<NetworkCollector> network;
        std::shared_ptr<core::ProcessCollector> process;
        std::unique_ptr<PowerCollector> power;
        std::unique_ptr<GPUCollector> gpu;
        std::unique_ptr<SystemInfoCollector> systemInfo;
        std::function<std::string()> hostName;  // default: the pretty host name, else gethostname
    };

    static constexpr std::int64_t processLimit = 20;       // of every list (a request with activity asks for no limit)
    static constexpr std::int64_t collectLogInterval = 30;  // timing line on every 30th debug-level call
    static constexpr std::int64_t topNetworkLimit = 5;
    static constexpr std::int64_t topDiskLimit = 5;

    // Seeds the CPU and disk baselines. The process collector runs nothing in
    // the background: the process lists come from the daemon. Neither pointer may be null.
    MetricsAggregator(std::shared_ptr<TavroHelperClientProtocol> helperClient,
                      std::shared_ptr<HelperStateTracker> helperState);
    MetricsAggregator(std::shared_ptr<TavroHelperClientProtocol> helperClient,
                      std::shared_ptr<HelperStateTracker> helperState, Parts parts);
    MetricsAggregator(const MetricsAggregator&) = delete;
    MetricsAggregator& operator=(const MetricsAggregator&) = delete;

    // A full sample; never throws. With forStorage the CPU and disk baselines
    // move and, when the helper answered, the per-process network and disk
    // lists are added; the CPU shares are left out when the baseline is younger
    // than half the interval. Only logLevel, intervalSeconds and the eight
    // collect toggles are read.
    model::SystemMetrics collectAll(const model::MonitorConfig& config, bool forStorage);

    // The enabled host figures at once: no helper request, baselines left,
    // status "ok". The network collector's previous counters still move.
    model::SystemMetrics collectFastMetrics(const model::MonitorConfig& config);

    // For a sample measured over a window from now: the CPU and disk baselines
    // taken anew and the interface counters' first reading, of the enabled
    // collectors. The next stored collection's rates and shares span from here.
    void takeBaselines(const model::MonitorConfig& config);

    const std::shared_ptr<core::ProcessCollector>& processCollector() const { return processCollector_; }

    // Debug-level calls since the last timing line (0..29).
    std::int64_t collectCount() const;

private:
    struct OwnActivity {
        std::optional<std::vector<core::ProcessDiskInfo>> disk;
        std::optional<std::vector<core::ProcessNetworkInfo>> network;
    };
    model::SystemMetrics startSample() const;
    void collectProcesses(model::SystemMetrics& sample, const model::MonitorConfig& config, bool forStorage);
    // The disk and network lists from this process's own readings (its own
    // processes, or every process when it runs as root), for when the daemon
    // gives none; they serve the watched totals that follow.
    OwnActivity measureOwnActivity(const model::MonitorConfig& config);

    std::unique_ptr<CPUCollector> cpuCollector_;
    std::unique_ptr<MemoryCollector> memoryCollector_;
    std::unique_ptr<DiskCollector> diskCollector_;
    std::unique_ptr<NetworkCollector> networkCollector_;
    std::shared_ptr<core::ProcessCollector> processCollector_;
    std::unique_ptr<PowerCollector> powerCollector_;
    std::shared_ptr<TavroHelperClientProtocol> helperClient_;
    std::shared_ptr<HelperStateTracker> helperState_;
    mutable std::mutex collectCountLock_;
    std::int64_t collectCount_ = 0;
    std::unique_ptr<GPUCollector> gpuCollector_;
    std::unique_ptr<SystemInfoCollector> systemInfoCollector_;
    std::function<std::string()> hostName_;
    // Local zone as of construction, milliseconds.
    model::Iso8601Formatter isoFormatter_{true, model::Iso8601Formatter::Zone::localAtConstruction};
};

}  // namespace tavro::engine
