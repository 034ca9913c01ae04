// The real services of the performance monitor.
#include "Tavro/engine/performance_monitor.h"
#include "Tavro/engine/monitor_services.h"

#include "Tavro/engine/helper_backoff.h"
#include "Tavro/engine/helper_client.h"
#include "Tavro/engine/helper_registrar.h"
#include "Tavro/engine/metrics_aggregator.h"
#include "Tavro/engine/system_events.h"
#include "Tavro/engine/upload_source.h"
#include "Tavro/model/network_config.h"
#include "Tavro/storage/alert_manager.h"
#include "Tavro/storage/metrics_storage.h"
#include "platform/preferences.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace tavro::engine {

namespace {

// Translates the registrar's enumerations into those of the service interface, so the monitor does
// not depend on the registrar. A fresh HelperRegistrar is made for each call, so this class keeps
// no state between calls.
class SystemdRegistration : public HelperRegistration {
public:
    Outcome registerIfNeeded() override {
        switch (HelperRegistrar().registerIfNeeded()) {
        case HelperRegistrationOutcome::enabled: return Outcome::enabled;
        case HelperRegistrationOutcome::requiresApproval: return Outcome::requiresApproval;
        case HelperRegistrationOutcome::notEnabled: return Outcome::notEnabled;
        case HelperRegistrationOutcome::failed: return Outcome::failed;
        }
        // A value outside the enumerators counts as failed, which the monitor records as an
        // unavailable helper.
        return Outcome::failed;
    }
    Status status() override {
        switch (HelperRegistrar().status()) {
        case HelperServiceStatus::enabled: return Status::enabled;
        case HelperServiceStatus::requiresApproval: return Status::requiresApproval;
        case HelperServiceStatus::notRegistered: return Status::notRegistered;
        }
        // An unknown status is treated like a missing registration, the same fallback the monitor
        // uses.
        return Status::notRegistered;
    }
};

// Samples from the aggregator; watched totals and searches from its
// in-process process collector.
class AggregatorSampleSource : public SampleSource {
public:
    // The daemon is asked with a back-off while it cannot be reached.
    explicit AggregatorSampleSource(std::shared_ptr<HelperStateTracker> helperState)
        : aggregator_(std::make_shared<MetricsAggregator>(
              std::make_shared<BackoffHelperClient>(std::make_shared<TavroHelperClient>()), std::move(helperState))) {}

    model::SystemMetrics collectAll(const model::MonitorConfig& config, bool forStorage) override {
        return aggregator_->collectAll(config, forStorage);
    }
    model::SystemMetrics collectFastMetrics(const model::MonitorConfig& config) override {
        return aggregator_->collectFastMetrics(config);
    }
    std::vector<core::WatchedProcessMetrics> aggregateWatched(const std::vector<std::string>& prefixes,
                                                              const std::vector<std::string>& exactNames) override {
        // Watched totals are computed from the collector's collectionSnapshot(), whereas searches
        // use searchSnapshot(); keep the two apart when changing either.
        const auto& processes = aggregator_->processCollector();
        return processes->aggregateWatched(prefixes, exactNames, processes->collectionSnapshot());
    }
    std::vector<core::ProcessSearchResult> searchProcesses(const std::string& query, std::int64_t limit,
                                                           bool aggregate) override {
        const auto& processes = aggregator_->processCollector();
        return processes->searchProcesses(query, limit, aggregate, processes->searchSnapshot());
    }

private:
    // One aggregator serves full and fast collections, and its process collector serves watched
    // totals and searches, so they all work with the same collector.
    std::shared_ptr<MetricsAggregator> aggregator_;
};

// Holds no state of its own: every evaluator forwards to the one shared AlertManager, so making a
// second evaluator does not give a separate alert state.
class SharedAlertEvaluator : public AlertEvaluator {
public:
    std::vector<storage::AlertEvent> checkAndAlert(const model::SystemMetrics& metrics,
                                                   const model::MonitorConfig& config,
                                                   storage::MetricsStorage& storage) override {
        return storage::AlertManager::shared().checkAndAlert(metrics, config, &storage);
    }
};

// Used for both loading and saving. Changing it would leave the pins users have already stored
// unread.
constexpr const char* kPinnedKey = "pinnedProcesses";

}  // namespace

// Pass the tracker that the monitor's services also hold; with a different one, what the
// aggregator records about the helper would not reach the monitor's banner.
std::shared_ptr<SampleSource> makeStandardSampleSource(std::shared_ptr<HelperStateTracker> helperState) {
    return std::make_shared<AggregatorSampleSource>(std::move(helperState));
}

std::shared_ptr<AlertEvaluator> makeStandardAlertEvaluator() { return std::make_shared<SharedAlertEvaluator>(); }

// Assembles the services for the default constructor. Pointers are shared and the callbacks
// capture nothing, so the result can be moved into the monitor freely.
MonitorServices standardMonitorServices() {
    MonitorServices s;
    // Must come before the sample source, which receives this same tracker. The monitor creates
    // one itself only when this field is null, too late for a source already built.
    s.helperState = std::make_shared<HelperStateTracker>();
    s.sampleSource = makeStandardSampleSource(s.helperState);
    // Opened with default settings; the real ones reach the store when configure() calls
    // updateConfig().
    s.storage = std::make_shared<storage::MetricsStorage>(model::MonitorConfig{});
    s.alerts = makeStandardAlertEvaluator();
    s.makeUploadClient = makeStandardUploadClient;
    s.registration = std::make_shared<SystemdRegistration>();
    s.wake = std::make_shared<LogindWakeSource>();
    // Makes a new waiter on each call and hands its ownership to the caller.
    s.makePathWaiter = [] { return std::make_unique<PollingNetworkPathWaiter>(); };
    s.networkWaitTimeout = [] {
        // Converts seconds to milliseconds, so 30 becomes 30000. Multiplying before the cast keeps
        // fractions of a second, and the value is read again on each call.
        return std::chrono::milliseconds(static_cast<std::int64_t>(model::NetworkConfig::networkWaitTimeout() * 1000));
    };
    s.loadPinned = [] { return platform::Preferences::standard().stringList(kPinnedKey); };
    s.savePinned = [](const std::vector<std::string>& pinned) {
        // Writes the whole list each time, so an empty list replaces the stored one after the pins
        // are cleared.
        platform::Preferences::standard().set(kPinnedKey, platform::PrefValue(pinned));
    };
    s.terminateApplication = [] {
        // The quit is queued, so the banner action that asked for it returns before the event loop
        // ends. Without an application object, nothing happens.
        if (auto* app = QCoreApplication::instance()) QMetaObject::invokeMethod(app, &QCoreApplication::quit, Qt::QueuedConnection);
    };
    return s;
}

// Delegates to the constructor that takes services, so both paths share one set-up; the parent
// stays null.
PerformanceMonitor::PerformanceMonitor() : PerformanceMonitor(standardMonitorServices()) {}

}  // namespace tavro::engine
