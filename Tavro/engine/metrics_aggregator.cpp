#include "Tavro/engine/metrics_aggregator.h"

#include "Tavro/model/logger.h"
#include "platform/host_system.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tavro::engine {

namespace {

using SteadyClock = std::chrono::steady_clock;

double millisecondsSince(SteadyClock::time_point start) {
    return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

// The (name, milliseconds) list of one call; records nothing unless timing is on.
class Timings {
public:
    explicit Timings(bool on) : on_(on), start_(on ? SteadyClock::now() : SteadyClock::time_point{}) {}

    template <class Fn>
    void step(const char* name, Fn&& fn) {
        if (!on_) {
            fn();
            return;
        }
        auto t0 = SteadyClock::now();
        fn();
        entries_.emplace_back(name, millisecondsSince(t0));
    }

    bool on() const { return on_; }

    // "Metrics collected in 12.3ms [cpu=0.1ms, mem=0.2ms, ...]"
    std::string line() const {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.1f", millisecondsSince(start_));
        std::string text = "Metrics collected in " + std::string(buf) + "ms [";
        for (size_t i = 0; i < entries_.size(); ++i) {
            std::snprintf(buf, sizeof buf, "%.1f", entries_[i].second);
            if (i) text += ", ";
            text += entries_[i].first + "=" + buf + "ms";
        }
        return text + "]";
    }

private:
    bool on_;
    SteadyClock::time_point start_;
    std::vector<std::pair<std::string, double>> entries_;
};

template <class T>
std::vector<T> firstOf(std::vector<T> list, size_t n) {
    if (list.size() > n) list.resize(n);
    return list;
}

template <class T>
std::unique_ptr<T> orMake(std::unique_ptr<T> given) {
    return given ? std::move(given) : std::make_unique<T>();
}

std::shared_ptr<core::ProcessCollector> machineProcessCollector() {
    // Its passes keep the stat and io files of every process open.
    platform::raiseOpenFileLimit(16384);
    return core::ProcessCollector::create();
}

}  // namespace

MetricsAggregator::MetricsAggregator(std::shared_ptr<TavroHelperClientProtocol> helperClient,
                                     std::shared_ptr<HelperStateTracker> helperState)
    : MetricsAggregator(std::move(helperClient), std::move(helperState), Parts{}) {}

MetricsAggregator::MetricsAggregator(std::shared_ptr<TavroHelperClientProtocol> helperClient,
                                     std::shared_ptr<HelperStateTracker> helperState, Parts parts)
    : cpuCollector_(orMake(std::move(parts.cpu))),
      memoryCollector_(orMake(std::move(parts.memory))),
      diskCollector_(orMake(std::move(parts.disk))),
      networkCollector_(orMake(std::move(parts.network))),
      processCollector_(parts.process ? std::move(parts.process) : machineProcessCollector()),
      powerCollector_(orMake(std::move(parts.power))),
      helperClient_(std::move(helperClient)),
      helperState_(std::move(helperState)),
      gpuCollector_(orMake(std::move(parts.gpu))),
      systemInfoCollector_(orMake(std::move(parts.systemInfo))),
      hostName_(parts.hostName ? std::move(parts.hostName) : [] { return platform::hostName(); }) {
    if (!helperClient_ || !helperState_) throw std::invalid_argument("MetricsAggregator needs a helper client and tracker");
}

model::SystemMetrics MetricsAggregator::startSample() const {
    model::SystemMetrics sample;
    sample.timestamp = isoFormatter_.string(model::Clock::now());
    sample.hostname = hostName_();
    sample.processCollectionStatus = model::ProcessCollectionStatus::ok;
    return sample;
}

model::SystemMetrics MetricsAggregator::collectAll(const model::MonitorConfig& config, bool forStorage) {
    Timings timings(config.logLevel == model::LogLevel::debug);
    model::SystemMetrics sample = startSample();

    // A stored sample's CPU shares cover the time since the previous stored
    // collection: the first one, or one that follows another by less than
    // half the interval, covers a few ticks and leaves them out.
    const auto minimumWindow = forStorage ? std::chrono::duration_cast<CPUCollector::Clock::duration>(
                                                std::chrono::milliseconds(500) * std::max<std::int64_t>(config.intervalSeconds, 1))
                                          : CPUCollector::Clock::duration::zero();
    if (config.collectCPU) timings.step("cpu", [&] { sample.cpu = cpuCollector_->collect(forStorage, minimumWindow); });
    if (config.collectMemory) timings.step("mem", [&] { sample.memory = memoryCollector_->collect(); });
    if (config.collectDisk) timings.step("disk", [&] { sample.disk = diskCollector_->collect(forStorage); });
    if (config.collectNetwork) timings.step("net", [&] { sample.network = networkCollector_->collect(); });
    if (config.collectProcesses) timings.step("proc", [&] { collectProcesses(sample, config, forStorage); });
    if (config.collectPower) timings.step("power", [&] { sample.power = powerCollector_->collect(); });
    if (config.collectGPU) timings.step("gpu", [&] { sample.gpu = gpuCollector_->collect(); });
    if (config.collectSystem) timings.step("sys", [&] { sample.system = systemInfoCollector_->collect(); });

    if (timings.on()) {
        bool logNow = false;
        {
            std::lock_guard lock(collectCountLock_);
            if (++collectCount_ >= collectLogInterval) {
                collectCount_ = 0;
                logNow = true;
            }
        }
        if (logNow) model::Logger::debug(timings.line(), model::Logger::Category::collection);
    }
    return sample;
}

void MetricsAggregator::collectProcesses(model::SystemMetrics& sample, const model::MonitorConfig& config,
                                         bool forStorage) {
    // Stored collections ask the daemon for the processes' disk and network
    // figures too (this process may not read other users' counters), all of
    // them (no limit) for the watched totals that follow.
    const bool activity = forStorage && (config.collectDisk || config.collectNetwork);
    std::optional<TavroHelperClientProtocol::MeasuredProcesses> measured;
    HelperFailure failure = HelperFailure::unavailable;
    try {
        measured = helperClient_->collectMeasuredProcesses(activity ? 0 : processLimit, activity);
    } catch (const TavroHelperClientError& e) {
        failure = helperFailureFor(e);
    } catch (...) {
        failure = HelperFailure::unavailable;
    }
    if (!measured) {
        // The status comes back from the same critical section that recorded the failure.
        sample.processCollectionStatus = helperState_->recordFailure(failure);
        // The watched totals that follow take what this process can read itself.
        if (forStorage) measureOwnActivity(config);
        return;
    }
    sample.processCollectionStatus = helperState_->recordSuccess();
    core::ProcessMetrics reply = std::move(measured->metrics);
    // A reply from a pass without a CPU baseline ranks every process at 0 %: no ranking.
    if (!measured->cpuMeasured) reply.topCPU.reset();
    for (auto* list : {&reply.topCPU, &reply.topMemory})
        if (*list && (*list)->size() > static_cast<size_t>(processLimit)) (*list)->resize(static_cast<size_t>(processLimit));
    std::optional<std::vector<core::ProcessDiskInfo>> disk;
    std::optional<std::vector<core::ProcessNetworkInfo>> network;
    if (reply.topDisk && measured->activityMeasured && config.collectDisk)
        disk = std::vector<core::ProcessDiskInfo>(reply.topDisk->begin(), reply.topDisk->end());
    if (reply.topNetwork && measured->activityMeasured && config.collectNetwork)
        network = std::vector<core::ProcessNetworkInfo>(reply.topNetwork->begin(), reply.topNetwork->end());
    reply.topDisk.reset();
    reply.topNetwork.reset();
    if (!forStorage) {
        sample.processes = std::move(reply);
        return;
    }
    const bool noLists = !disk && !network;
    if (activity && measured->activityMeasured && ((!measured->networkMeasured && config.collectNetwork) || noLists)) {
        // The daemon cannot see the host's sockets (or measures neither list):
        // this process measures what it may read itself (its own processes),
        // disk and network alike.
        auto own = measureOwnActivity(config);
        reply.topDisk = std::move(own.disk);
        reply.topNetwork = std::move(own.network);
    } else if (activity) {
        // The daemon's figures; those of the daemon's first pass measure nothing.
        if (disk) reply.topDisk = firstOf(*disk, static_cast<size_t>(4 * topDiskLimit));
        if (network) reply.topNetwork = firstOf(*network, static_cast<size_t>(topNetworkLimit));
        processCollector_->takeActivity(std::move(disk), std::move(network),
                                        {measured->unmeasured.disk, measured->unmeasured.network});
    }
    sample.processes = std::move(reply);
}

MetricsAggregator::OwnActivity MetricsAggregator::measureOwnActivity(const model::MonitorConfig& config) {
    // A failing per-process list is left out; it never ends the collection. The
    // disk list takes the collection's /proc pass, which the network figures and
    // the watched totals that follow reuse.
    OwnActivity own;
    processCollector_->clearActivity();
    core::ProcessCollector::Snapshot pass;
    try {
        if (config.collectDisk || config.collectNetwork) pass = processCollector_->snapshot(config.collectDisk);
        if (config.collectDisk) own.disk = processCollector_->collectDiskStats(topDiskLimit, pass);
    } catch (const std::exception& e) {
        model::Logger::warning(std::string("Per-process disk figures failed: ") + e.what(),
                               model::Logger::Category::collection);
    }
    try {
        if (config.collectNetwork) own.network = processCollector_->collectNetworkStats(topNetworkLimit, pass);
    } catch (const std::exception& e) {
        model::Logger::warning(std::string("Per-process network figures failed: ") + e.what(),
                               model::Logger::Category::collection);
    }
    return own;
}

model::SystemMetrics MetricsAggregator::collectFastMetrics(const model::MonitorConfig& config) {
    model::SystemMetrics sample = startSample();
    if (config.collectCPU) sample.cpu = cpuCollector_->collect(false);
    if (config.collectMemory) sample.memory = memoryCollector_->collect();
    if (config.collectDisk) sample.disk = diskCollector_->collect(false);
    if (config.collectNetwork) sample.network = networkCollector_->collect();
    if (config.collectPower) sample.power = powerCollector_->collect();
    if (config.collectGPU) sample.gpu = gpuCollector_->collect();
    if (config.collectSystem) sample.system = systemInfoCollector_->collect();
    return sample;
}

void MetricsAggregator::takeBaselines(const model::MonitorConfig& config) {
    if (config.collectCPU) cpuCollector_->seed();
    if (config.collectDisk) diskCollector_->seed();
    if (config.collectNetwork) networkCollector_->collect();
}

std::int64_t MetricsAggregator::collectCount() const {
    std::lock_guard lock(collectCountLock_);
    return collectCount_;
}

}  // namespace tavro::engine
