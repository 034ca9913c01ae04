#include "helper-daemon/helper_service.h"

#include "platform/json_codec.h"

namespace tavro::helperd {

using namespace tavro::helper;

namespace {

// Every connection's collector reads footprints into one cache, so the daemon
// reads a footprint at most once per interval whoever asks.
core::ProcessCollector::Options sharedFootprints() {
    static const auto cache = std::make_shared<core::ProcessCollector::FootprintCache>();
    core::ProcessCollector::Options options;
    options.footprints = cache;
    return options;
}

}  // namespace

TavroHelperService::TavroHelperService() : TavroHelperService(sharedFootprints()) {}

TavroHelperService::TavroHelperService(core::ProcessCollector::Options options)
    : logger_(std::string(TavroHelperMachServiceName::name), "rpc"),
      source_(options.source),
      collector_(core::ProcessCollector::create(std::move(options))) {}

std::string TavroHelperService::version() { return std::string(tavroHelperProtocolVersion); }

HelperCalls::Result TavroHelperService::collectProcesses(std::int64_t limit) {
    core::ProcessMetrics metrics = collector_->collect();
    if (limit >= 1) {
        auto cut = [limit](auto& list) {
            if (list && list->size() > static_cast<std::uint64_t>(limit)) list->resize(static_cast<std::size_t>(limit));
        };
        cut(metrics.topCPU);
        cut(metrics.topMemory);
    }
    try {
        return {json::encode(metrics), {}};
    } catch (const std::exception& e) {
        logger_.error(std::string("collectProcesses failed: ") + e.what());
        return {{}, HelperErrorInfo{std::string(kHelperErrorDomain), -2, e.what()}};
    }
}

HelperCalls::Result TavroHelperService::memoryFootprint(const std::vector<std::int32_t>& pids, std::size_t count) {
    if (count > kMaxFootprintPids) {
        logger_.error("memoryFootprint rejected: " + std::to_string(count) + " PIDs exceeds cap");
        return {{}, pidArrayTooLargeError()};
    }
    json::Json out = json::Json::object();
    for (std::int32_t pid : pids) {
        if (pid < 1) continue;
        if (auto bytes = source_.footprintBytes(pid)) out[std::to_string(pid)] = *bytes;
    }
    try {
        return {json::dump(out), {}};
    } catch (const std::exception& e) {
        logger_.error(std::string("memoryFootprint failed: ") + e.what());
        return {{}, HelperErrorInfo{std::string(kHelperErrorDomain), -2, e.what()}};
    }
}

}  // namespace tavro::helperd
