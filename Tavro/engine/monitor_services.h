// The services the performance monitor drives, each behind a small interface
// so the monitor can be run against fakes: the sample source (aggregator and
// its process collector), the alert evaluator, the collector client, the
// helper registration, wake from sleep and the network path.
#pragma once

#include "Tavro/model/metrics.h"
#include "Tavro/model/monitor_config.h"
#include "Tavro/storage/alert_event.h"
#include "Tavro/storage/hec_types.h"
#include "helper-core/process_records.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tavro::storage {
class MetricsStorage;
}

namespace tavro::engine {

class HelperStateTracker;

// Builds samples. Every call may run on any thread, and calls overlap.
class SampleSource {
public:
    virtual ~SampleSource() = default;
    // One complete sample; blocks while the helper daemon answers.
    virtual model::SystemMetrics collectAll(const model::MonitorConfig& config, bool forStorage) = 0;
    // A quick sample without processes.
    virtual model::SystemMetrics collectFastMetrics(const model::MonitorConfig& config) = 0;
    // Totals of every pinned prefix and every watched exact name, from one sampling pass.
    virtual std::vector<core::WatchedProcessMetrics> aggregateWatched(const std::vector<std::string>& prefixes,
                                                                      const std::vector<std::string>& exactNames) = 0;
    virtual std::vector<core::ProcessSearchResult> searchProcesses(const std::string& query, std::int64_t limit,
                                                                   bool aggregate) = 0;
};

// Evaluates one sample against the alert settings; returns the alerts it raised.
class AlertEvaluator {
public:
    virtual ~AlertEvaluator() = default;
    virtual std::vector<storage::AlertEvent> checkAndAlert(const model::SystemMetrics& metrics,
                                                           const model::MonitorConfig& config,
                                                           storage::MetricsStorage& storage) = 0;
};

// A request to the collector on its way: ready() once it is answered, wait()
// blocks until then and gives the answer.
class PendingBatch {
public:
    PendingBatch(std::function<storage::BatchResult()> wait, std::function<bool()> ready)
        : wait_(std::move(wait)), ready_(std::move(ready)) {}
    storage::BatchResult wait() { return wait_(); }
    bool ready() const { return ready_(); }

private:
    std::function<storage::BatchResult()> wait_;
    std::function<bool()> ready_;
};

// The HTTP Event Collector as the upload road sees it. Blocking calls, made
// from worker threads.
class UploadClient {
public:
    virtual ~UploadClient() = default;
    virtual storage::BatchResult sendBatch(const storage::HECEvents& events) = 0;
    // Starts the request and returns while it is on its way (by default it
    // is sent before this returns).
    virtual PendingBatch startBatch(const storage::HECEvents& events) {
        return PendingBatch([r = sendBatch(events)] { return r; }, [] { return true; });
    }
    // startBatch() of events the caller leaves untouched while the request
    // holds them (a client may use them without a copy).
    virtual PendingBatch startSharedBatch(std::shared_ptr<const storage::HECEvents> events) {
        return startBatch(*events);
    }
    virtual storage::ConnectionResult testConnection() = 0;
    // Ends the requests under way and starts no more (the monitor's end).
    virtual void close() {}
};

// Builds the collector client of a configuration, or gives the refusal
// (invalidEndpoint, insecureEndpoint, ...).
using UploadClientFactory =
    std::function<std::variant<std::shared_ptr<UploadClient>, storage::HECError>(const model::MonitorConfig&)>;

// Registration of the helper daemon with the service manager.
class HelperRegistration {
public:
    enum class Outcome { enabled, requiresApproval, notEnabled, failed };
    enum class Status { enabled, requiresApproval, notRegistered };
    virtual ~HelperRegistration() = default;
    virtual Outcome registerIfNeeded() = 0;
    virtual Status status() = 0;
};

// Tells when the machine woke from sleep. The callback may run on any thread.
class WakeSource {
public:
    virtual ~WakeSource() = default;
    virtual void setHandler(std::function<void()> onWake) = 0;
};

// Waits for a usable network path: calls `ready` once the path is satisfied
// (at once when it already is). cancel() stops the wait; after it returns
// `ready` is not called.
class NetworkPathWaiter {
public:
    virtual ~NetworkPathWaiter() = default;
    virtual void start(std::function<void()> ready) = 0;
    virtual void cancel() = 0;
};
using NetworkPathWaiterFactory = std::function<std::unique_ptr<NetworkPathWaiter>()>;

// How long the monitor's slower timers wait; tests shorten them.
struct MonitorTiming {
    std::chrono::milliseconds durationCheck{60'000};
    std::chrono::milliseconds backgroundAlert{10'000};
    std::chrono::milliseconds uploadMinute{60'000};
    std::chrono::milliseconds collectionSecond{1'000};
};

// Everything a monitor is built from. PerformanceMonitor() fills it with the
// real services; tests give their own.
struct MonitorServices {
    std::shared_ptr<SampleSource> sampleSource;
    std::shared_ptr<storage::MetricsStorage> storage;
    std::shared_ptr<AlertEvaluator> alerts;
    UploadClientFactory makeUploadClient;
    std::shared_ptr<HelperRegistration> registration;
    std::shared_ptr<WakeSource> wake;
    NetworkPathWaiterFactory makePathWaiter;
    std::function<std::chrono::milliseconds()> networkWaitTimeout;
    // Where the pinned list is kept (the preferences key "pinnedProcesses").
    std::function<std::optional<std::vector<std::string>>()> loadPinned;
    std::function<void(const std::vector<std::string>&)> savePinned;
    // Asks the application to quit (helper version mismatch); the application
    // gives one that also starts it again.
    std::function<void()> terminateApplication;
    // The tracker the sample source reports to (shared with the aggregator).
    std::shared_ptr<HelperStateTracker> helperState;
    MonitorTiming timing;
    // The wall clock (tests move it).
    std::function<std::chrono::system_clock::time_point()> now;
};

// The machine's real services: the aggregator with its collectors and helper
// client, the store in the standard folders, the shared alert manager, systemd
// registration, logind wake and the machine's network path.
MonitorServices standardMonitorServices();
std::shared_ptr<SampleSource> makeStandardSampleSource(std::shared_ptr<HelperStateTracker> helperState);
std::shared_ptr<AlertEvaluator> makeStandardAlertEvaluator();

}  // namespace tavro::engine
