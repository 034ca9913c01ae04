#include "Tavro/engine/metrics_aggregator.h"

#include "Tavro/model/logger.h"
#include "platform/host_system.h"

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

    if (config.collectCPU) timings.step("cpu", [&] { sample.cpu = cpuCollector_->collect(forStorage); });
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
    std::optional<core::ProcessMetrics> reply;
    HelperFailure failure = HelperFailure::unavailable;
    try {
        auto measured = helperClient_->collectMeasuredProcesses(processLimit);
        reply = std::move(measured.metrics);
        // A sample for the screen has no CPU ranking without a baseline (stored ones keep the reply as it is).
        if (!forStorage && !measured.cpuMeasured) reply->topCPU.reset();
    } catch (const TavroHelperClientError& e) {
        failure = helperFailureFor(e);
    } catch (...) {
        failure = HelperFailure::unavailable;
    }
    if (!reply) {
        // The status comes back from the same critical section that recorded the failure.
        sample.processCollectionStatus = helperState_->recordFailure(failure);
        return;
    }
    sample.processCollectionStatus = helperState_->recordSuccess();
    if (forStorage) {
        // A failing per-process list keeps the reply's own list; it never ends the collection.
        // The disk list takes the collection's /proc pass, which the network names and
        // the watched totals that follow reuse.
        try {
            if (config.collectDisk) reply->topDisk = processCollector_->collectDiskStats(topDiskLimit);
        } catch (const std::exception& e) {
            model::Logger::warning(std::string("Per-process disk figures failed: ") + e.what(),
                                   model::Logger::Category::collection);
        }
        try {
            if (config.collectNetwork) reply->topNetwork = processCollector_->collectNetworkStats(topNetworkLimit);
        } catch (const std::exception& e) {
            model::Logger::warning(std::string("Per-process network figures failed: ") + e.what(),
                                   model::Logger::Category::collection);
        }
    }
    sample.processes = std::move(reply);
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

std::int64_t MetricsAggregator::collectCount() const {
    std::lock_guard lock(collectCountLock_);
    return collectCount_;
}

}  // namespace tavro::engine
