#include "helper-daemon/helper_service.h"

#include "helper-daemon/log_throttle.h"
#include "platform/json_codec.h"

#include <unordered_set>

namespace tavro::helperd {

using namespace tavro::helper;

namespace {

// Every connection's collector reads the process files through one set of kept descriptors.
core::ProcessCollector::Options sharedFiles() {
    static const auto files = std::make_shared<platform::KeptProcFiles>(platform::ProcSource());
    core::ProcessCollector::Options options;
    options.files = files;
    return options;
}

}  // namespace

TavroHelperService::TavroHelperService() : TavroHelperService(sharedFiles()) {}

TavroHelperService::TavroHelperService(core::ProcessCollector::Options options)
    : logger_(std::string(TavroHelperMachServiceName::name), "rpc"), source_(options.source), options_(std::move(options)) {}

namespace {

// Lines any caller can cause, once per second each for the whole daemon.
LogThrottle& rejectedLines() {
    static const platform::UnifiedLog log(std::string(TavroHelperMachServiceName::name), "rpc");
    static LogThrottle throttle(log, platform::LogType::Error, "memoryFootprint rejected");
    return throttle;
}

LogThrottle& stoppedLines() {
    static const platform::UnifiedLog log(std::string(TavroHelperMachServiceName::name), "rpc");
    static LogThrottle throttle(log, platform::LogType::Warning, "memoryFootprint stopped");
    return throttle;
}

}  // namespace

std::string TavroHelperService::version() { return std::string(tavroHelperProtocolVersion); }

HelperCalls::Result TavroHelperService::collectProcesses(std::int64_t limit, bool activity) {
    if (!collector_) collector_ = core::ProcessCollector::create(options_);
    const auto pass = collector_->snapshot(activity);
    core::ProcessMetrics metrics = collector_->collect(pass);
    if (limit >= 1) {
        auto cut = [limit](auto& list) {
            if (list && list->size() > static_cast<std::uint64_t>(limit)) list->resize(static_cast<std::size_t>(limit));
        };
        cut(metrics.topCPU);
        cut(metrics.topMemory);
    }
    if (activity) {
        metrics.topDisk = collector_->collectDiskStats(static_cast<std::int64_t>(kMaxActivityEntries / 4), pass);
        // Absent where the network figures cannot be measured.
        if (auto network = collector_->collectNetworkStats(static_cast<std::int64_t>(kMaxActivityEntries), pass))
            metrics.topNetwork = std::move(*network);
    }
    try {
        std::string data = json::encode(metrics);
        // Names can be long: the busiest entries that fit in a frame (the reply
        // carries the data as one escaped string).
        auto networkSize = [&] { return metrics.topNetwork ? metrics.topNetwork->size() : 0; };
        while (activity && data.size() * 2 + 1024 > kMaxFrameBytes && (metrics.topDisk->size() > 1 || networkSize() > 1)) {
            metrics.topDisk->resize(metrics.topDisk->size() / 2);
            if (metrics.topNetwork) metrics.topNetwork->resize(metrics.topNetwork->size() / 2);
            data = json::encode(metrics);
        }
        return {std::move(data), {}};
    } catch (const std::exception& e) {
        logger_.error(std::string("collectProcesses failed: ") + e.what());
        return {{}, HelperErrorInfo{std::string(kHelperErrorDomain), -2, e.what()}};
    }
}

HelperCalls::Result TavroHelperService::memoryFootprint(const std::vector<std::int32_t>& pids, std::size_t count,
                                                       const CallControl& control) {
    if (count > kMaxFootprintPids) {
        rejectedLines().log("memoryFootprint rejected: " + std::to_string(count) + " PIDs exceeds cap");
        return {{}, pidArrayTooLargeError()};
    }
    json::Json out = json::Json::object();
    std::unordered_set<std::int32_t> seen;
    std::size_t measured = 0;
    const bool withSwap = source_.swapInUse();
    for (std::int32_t pid : pids) {
        if (pid < 1 || !seen.insert(pid).second) continue;  // a repeated id would only overwrite its own entry
        if (control.budgetExceeded()) {
            stoppedLines().log("memoryFootprint stopped: time budget exceeded after " + std::to_string(measured) + " of " +
                               std::to_string(count) + " PIDs");
            return {{}, timeBudgetExceededError()};
        }
        if (control.callerGone()) return {{}, timeBudgetExceededError()};  // nobody waits for the rest
        ++measured;
        if (auto bytes = source_.footprintBytes(pid, withSwap)) out[std::to_string(pid)] = *bytes;
    }
    try {
        return {json::dump(out), {}};
    } catch (const std::exception& e) {
        logger_.error(std::string("memoryFootprint failed: ") + e.what());
        return {{}, HelperErrorInfo{std::string(kHelperErrorDomain), -2, e.what()}};
    }
}

}  // namespace tavro::helperd
