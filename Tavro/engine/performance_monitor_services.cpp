// The real services of the performance monitor.
#include "Tavro/engine/performance_monitor.h"

#include "Tavro/engine/helper_backoff.h"
#include "Tavro/engine/helper_client.h"
#include "Tavro/engine/helper_registrar.h"
#include "Tavro/engine/metrics_aggregator.h"
#include "Tavro/engine/system_events.h"
#include "Tavro/model/network_config.h"
#include "Tavro/storage/alert_manager.h"
#include "Tavro/storage/splunk_hec_client.h"
#include "platform/preferences.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace tavro::engine {

namespace {

UploadError uploadErrorOf(const storage::HECError& e) {
    using K = storage::HECError::Kind;
    using T = storage::HECError::Transport;
    UploadError out;
    out.description = e.description();
    switch (e.kind()) {
    case K::httpError:
        out.kind = UploadError::Kind::http;
        out.code = e.code();
        break;
    case K::hecRejected:
        out.kind = UploadError::Kind::rejected;
        out.code = e.code();
        break;
    case K::transport:
        switch (e.transport()) {
        case T::timedOut: out.kind = UploadError::Kind::timedOut; break;
        case T::unreachable: out.kind = UploadError::Kind::unreachable; break;
        case T::certificateUntrusted: out.kind = UploadError::Kind::certificateUntrusted; break;
        default: out.kind = UploadError::Kind::other; break;
        }
        break;
    default: out.kind = UploadError::Kind::other; break;
    }
    return out;
}

// The collector client on its own network thread; the monitor calls it from
// worker threads and waits for each answer there.
class HECUploadClient : public UploadClient {
public:
    explicit HECUploadClient(const model::MonitorConfig& c)
        : client_(std::make_shared<storage::SplunkHECClient>(c.hecEndpoint, c.hecToken, c.splunkIndex, c.sourcetype,
                                                             c.verifySSL)) {}

    Result sendBatch(std::vector<UploadRecord> records) override {
        std::vector<storage::HECRecord> batch;
        batch.reserve(records.size());
        for (auto& r : records) batch.push_back({std::move(r.event), std::move(r.timestamp), std::move(r.host)});
        storage::BatchResult result = client_->sendBatch(std::move(batch)).result();
        if (result.error) return {0, uploadErrorOf(*result.error)};
        return {result.sent, std::nullopt};
    }

    std::optional<UploadError> testConnection() override {
        storage::ConnectionResult result = client_->testConnection().result();
        if (result) return uploadErrorOf(*result);
        return std::nullopt;
    }

private:
    std::shared_ptr<storage::SplunkHECClient> client_;
};

class SystemdRegistration : public HelperRegistration {
public:
    Outcome registerIfNeeded() override {
        switch (HelperRegistrar().registerIfNeeded()) {
        case HelperRegistrationOutcome::enabled: return Outcome::enabled;
        case HelperRegistrationOutcome::requiresApproval: return Outcome::requiresApproval;
        case HelperRegistrationOutcome::notEnabled: return Outcome::notEnabled;
        case HelperRegistrationOutcome::failed: return Outcome::failed;
        }
        return Outcome::failed;
    }
    Status status() override {
        switch (HelperRegistrar().status()) {
        case HelperServiceStatus::enabled: return Status::enabled;
        case HelperServiceStatus::requiresApproval: return Status::requiresApproval;
        case HelperServiceStatus::notRegistered: return Status::notRegistered;
        }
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
        return aggregator_->processCollector()->aggregateWatched(prefixes, exactNames);
    }
    std::vector<core::ProcessSearchResult> searchProcesses(const std::string& query, std::int64_t limit,
                                                           bool aggregate) override {
        return aggregator_->processCollector()->searchProcesses(query, limit, aggregate);
    }
    void setMemoryUpdateInterval(std::int64_t seconds) override {
        aggregator_->processCollector()->setMemoryUpdateInterval(seconds);
    }

private:
    std::shared_ptr<MetricsAggregator> aggregator_;
};

class SharedAlertEvaluator : public AlertEvaluator {
public:
    std::vector<storage::AlertEvent> checkAndAlert(const model::SystemMetrics& metrics,
                                                   const model::MonitorConfig& config,
                                                   storage::MetricsStorage& storage) override {
        return storage::AlertManager::shared().checkAndAlert(metrics, config, &storage);
    }
};

constexpr const char* kPinnedKey = "pinnedProcesses";

}  // namespace

std::shared_ptr<SampleSource> makeStandardSampleSource(std::shared_ptr<HelperStateTracker> helperState) {
    return std::make_shared<AggregatorSampleSource>(std::move(helperState));
}

std::shared_ptr<AlertEvaluator> makeStandardAlertEvaluator() { return std::make_shared<SharedAlertEvaluator>(); }

MonitorServices standardMonitorServices() {
    MonitorServices s;
    s.helperState = std::make_shared<HelperStateTracker>();
    s.sampleSource = makeStandardSampleSource(s.helperState);
    s.storage = std::make_shared<storage::MetricsStorage>(model::MonitorConfig{});
    s.alerts = makeStandardAlertEvaluator();
    s.makeUploadClient = [](const model::MonitorConfig& c) -> std::shared_ptr<UploadClient> {
        return std::make_shared<HECUploadClient>(c);
    };
    s.registration = std::make_shared<SystemdRegistration>();
    s.wake = std::make_shared<LogindWakeSource>();
    s.makePathWaiter = [] { return std::make_unique<PollingNetworkPathWaiter>(); };
    s.networkWaitTimeout = [] {
        return std::chrono::milliseconds(static_cast<std::int64_t>(model::NetworkConfig::networkWaitTimeout() * 1000));
    };
    s.loadPinned = [] { return platform::Preferences::standard().stringList(kPinnedKey); };
    s.savePinned = [](const std::vector<std::string>& pinned) {
        platform::Preferences::standard().set(kPinnedKey, platform::PrefValue(pinned));
    };
    s.terminateApplication = [] {
        if (auto* app = QCoreApplication::instance()) QMetaObject::invokeMethod(app, &QCoreApplication::quit, Qt::QueuedConnection);
    };
    return s;
}

PerformanceMonitor::PerformanceMonitor() : PerformanceMonitor(standardMonitorServices()) {}

}  // namespace tavro::engine
