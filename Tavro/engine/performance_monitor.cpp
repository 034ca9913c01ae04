#include "Tavro/engine/performance_monitor.h"
#include "Tavro/engine/performance_monitor_internal.h"

#include "Tavro/model/formatters.h"
#include "Tavro/model/configuration_manager.h"
#include "Tavro/model/logger.h"

#include <QMetaObject>
#include <QThread>

#include <algorithm>
#include <cstdio>

namespace tavro::engine {

using model::Logger;
using model::MonitorConfig;
using model::SystemMetrics;
using Category = model::Logger::Category;
using namespace std::chrono_literals;

namespace {

std::string boolText(bool b) { return b ? "true" : "false"; }

// A sample for the screen whose processes have no CPU ranking yet (the daemon
// had no baseline) keeps the ranking last shown; the memory list is its own.
model::SystemMetrics withLastCPURanking(model::SystemMetrics next, const std::optional<model::SystemMetrics>& shown) {
    if (next.processes && !next.processes->topCPU && shown && shown->processes && shown->processes->topCPU)
        next.processes->topCPU = shown->processes->topCPU;
    return next;
}

std::chrono::milliseconds seconds(const MonitorTiming& t, std::int64_t n) {
    return t.collectionSecond * std::max<std::int64_t>(n, 1);
}

}  // namespace

PerformanceMonitor::PerformanceMonitor(MonitorServices services, QObject* parent)
    : QObject(parent),
      services_(std::move(services)),
      life_(std::make_shared<Life>(this)),
      shared_(std::make_shared<Shared>()),
      source_(services_.sampleSource),
      storage_(services_.storage),
      alerts_(services_.alerts),
      helperState_(services_.helperState ? services_.helperState : std::make_shared<HelperStateTracker>()),
      collectionQueue_("com.tavro.collection"),
      timerQueue_(std::string(model::Constants::bundleIdentifier) + ".timers") {
    if (!services_.now) services_.now = [] { return Clock::now(); };
    if (!storage_) storage_ = std::make_shared<storage::MetricsStorage>(MonitorConfig{});

    auto life = life_;
    helperState_->setOnBannerChange([life](HelperBannerState state) {
        life->run([state](PerformanceMonitor& m) { m.setBannerState(state); });
    });
    auto registration = services_.registration;
    helperState_->setOnDebounceReached([registration]() -> std::optional<HelperBannerState> {
        if (!registration) return HelperBannerState::notRegistered;
        switch (registration->status()) {
        case HelperRegistration::Status::enabled: return std::nullopt;
        case HelperRegistration::Status::requiresApproval: return HelperBannerState::requiresApproval;
        case HelperRegistration::Status::notRegistered: return HelperBannerState::notRegistered;
        }
        return HelperBannerState::notRegistered;
    });

    registerHelperDaemon();
    if (services_.wake) {
        services_.wake->setHandler([life] { life->post([](PerformanceMonitor& m) { m.handleSystemWake(); }); });
    }
    loadPinnedProcesses();
    updateStorageStatus();
    preWarmMetrics();
}

PerformanceMonitor::~PerformanceMonitor() {
    {
        std::lock_guard lock(life_->mutex);
        life_->self = nullptr;
    }
    if (services_.wake) services_.wake->setHandler({});
    for (auto& w : wakeWaits_) {
        if (w) w->waiter->cancel();
    }
    collectionTimer_.reset();
    uiTimer_.reset();
    uploadTimer_.reset();
    durationTimer_.reset();
    backgroundAlertTimer_.reset();
    // Nothing queued may outlive the monitor.
    timerQueue_.sync([] {});
    collectionQueue_.sync([] {});
    storage_->close();
}

// --- settings ---------------------------------------------------------------

MonitorConfig PerformanceMonitor::config() const { return shared_->configCopy(); }

void PerformanceMonitor::setConfig(const MonitorConfig& config) {
    std::lock_guard lock(shared_->configLock);
    shared_->config = config;
}

PerformanceMonitor::TimePoint PerformanceMonitor::now() const { return services_.now(); }

void PerformanceMonitor::configure(const MonitorConfig& next) {
    const MonitorConfig old = config();
    const bool alertSettingsChanged =
        old.alertInBackground != next.alertInBackground || old.alertsEnabled != next.alertsEnabled;

    setConfig(next);
    storage_->updateConfig(next);
    configureHECClient();

    if (isRunning_ && old.intervalSeconds != next.intervalSeconds) {
        collectionTimer_.reset();
        startCollectionTimer();
    }
    if (isRunning_ &&
        (old.uploadEnabled != next.uploadEnabled || old.uploadIntervalMinutes != next.uploadIntervalMinutes)) {
        uploadTimer_.reset();
        if (next.uploadEnabled) startUploadTimer();
    }
    if (old.intervalSeconds != next.intervalSeconds && uiTimer_) {
        isPopupOpen_ = true;
        if (!isRunning_) startUITimer();
    }
    if (alertSettingsChanged) updateBackgroundAlertTimer();
    if (isRunning_ && old.captureDurationMinutes != next.captureDurationMinutes &&
        next.captureDurationMinutes >= 1) {
        configureDurationLimit();
    }
}

namespace {

// Why a configuration with upload on gets no collector client, before the
// client itself is asked.
std::optional<std::string> missingUploadSetting(const MonitorConfig& c) {
    auto blank = [](const std::string& s) { return s.find_first_not_of(" \t\r\n") == std::string::npos; };
    if (blank(c.hecEndpoint)) return std::string("HEC endpoint missing");
    if (blank(c.hecToken)) return std::string("HEC token missing");
    return std::nullopt;
}

}  // namespace

void PerformanceMonitor::configureHECClient() {
    const MonitorConfig c = config();
    uploadConfigProblem_.reset();
    if (c.uploadEnabled && !c.hecEndpoint.empty() && !c.hecToken.empty() && services_.makeUploadClient &&
        !missingUploadSetting(c)) {
        auto made = services_.makeUploadClient(c);
        if (auto* refused = std::get_if<storage::HECError>(&made)) {
            hecClient_.reset();
            uploadConfigProblem_ = refused->description();
            setLastError(refused->description());
        } else {
            hecClient_ = std::get<std::shared_ptr<UploadClient>>(std::move(made));
            setLastError(std::nullopt);
        }
    } else {
        hecClient_.reset();
        if (c.uploadEnabled) uploadConfigProblem_ = missingUploadSetting(c);
    }
}

std::string PerformanceMonitor::hecNotConfiguredText() const {
    return uploadConfigProblem_ ? "HEC not configured: " + *uploadConfigProblem_ : std::string("HEC not configured");
}

// --- start, stop, capture limit ----------------------------------------------

void PerformanceMonitor::start() {
    if (isRunning_) return;
    stopBackgroundAlertTimer();
    if (uiTimer_) {
        uiTimer_.reset();
        Logger::debug("UI timer stopped - collection timer will handle UI updates", Category::collection);
    }
    isRunning_ = true;
    stoppedByDurationLimit_ = false;
    captureStartTime_ = now();
    // A new capture without a limit has no end: one left by a capture stopped early would read as scheduled.
    if (config().captureDurationMinutes < 1) captureEndTime_.reset();
    emit runningChanged(true);
    emit captureChanged();
    updateStorageStatus();
    configureDurationLimit();
    logMonitorStart();
    collectAndStore();
    startCollectionTimer();
    if (config().uploadEnabled) startUploadTimer();
    Logger::info("Monitoring started (interval: " + std::to_string(config().intervalSeconds) + "s)",
                 Category::collection);
}

void PerformanceMonitor::stopTimersAndAudit() {
    collectionTimer_.reset();
    uploadTimer_.reset();
    durationTimer_.reset();
    const bool wasRunning = isRunning_;
    isRunning_ = false;
    if (wasRunning) emit runningChanged(false);
    audit("monitor_stop", {{"stopped_by_limit", boolText(stoppedByDurationLimit_)}});
}

void PerformanceMonitor::stop() {
    stopTimersAndAudit();
    if (shuttingDown_) return;
    updateBackgroundAlertTimer();
    if (isPopupOpen_) startUITimer();
    const TimerState t = timerState();
    Logger::debug("Timer state after stop - collection: " + boolText(t.collection) + ", upload: " +
                      boolText(t.upload) + ", duration: " + boolText(t.duration) + ", background: " +
                      boolText(t.background) + ", ui: " + boolText(t.ui),
                  Category::collection);
}

void PerformanceMonitor::shutdown() {
    // Nothing new starts once the process is ending: a background alert
    // check would wait on the helper daemon after shutdown began.
    shuttingDown_ = true;
    stopTimersAndAudit();
    backgroundAlertTimer_.reset();
    uiTimer_.reset();
}

void PerformanceMonitor::logMonitorStart() {
    const MonitorConfig c = config();
    audit("monitor_start", {{"interval_seconds", std::to_string(c.intervalSeconds)},
                            {"duration_minutes", std::to_string(c.captureDurationMinutes)}});
}

void PerformanceMonitor::configureDurationLimit() {
    // Bounded as the settings loader bounds it, so the end time cannot overflow.
    const std::int64_t minutes =
        std::min(config().captureDurationMinutes, model::ConfigurationManager::kMaxMinutes);
    if (minutes >= 1) {
        captureEndTime_ = now() + std::chrono::minutes(minutes);
        emit captureChanged();
        startDurationTimer();
        Logger::info("Duration limit set: " + std::to_string(minutes) + " minutes from now", Category::collection);
    } else if (durationTimer_) {
        durationTimer_.reset();
        captureEndTime_.reset();
        emit captureChanged();
        Logger::info("Duration limit cleared (unlimited)", Category::collection);
    }
}

void PerformanceMonitor::configureDurationLimitFromCLI(std::int64_t minutes) {
    MonitorConfig c = config();
    c.captureDurationMinutes = std::clamp<std::int64_t>(minutes, 0, model::ConfigurationManager::kMaxMinutes);
    setConfig(c);
    configureDurationLimit();
}

void PerformanceMonitor::startDurationTimer() {
    durationTimer_.reset();
    const auto period = services_.timing.durationCheck;
    auto life = life_;
    durationTimer_ = std::make_unique<platform::RepeatingTimer>(timerQueue_, period, period, [life] {
        life->post([](PerformanceMonitor& m) { m.checkDurationLimit(); });
    });
}

void PerformanceMonitor::checkDurationLimit() {
    if (!captureEndTime_ || now() < *captureEndTime_ || !isRunning_) return;
    Logger::info("Duration limit reached - stopping capture", Category::collection);
    stoppedByDurationLimit_ = true;
    emit captureChanged();
    stop();
}

std::int64_t PerformanceMonitor::activeDurationMinutes() const {
    if (!captureStartTime_ || !captureEndTime_) return 0;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(*captureEndTime_ - *captureStartTime_).count();
    return std::max<std::int64_t>(0, secs / 60);
}

void PerformanceMonitor::clearStorage() {
    storage_->clearAll();
    resetCounters();
    updateStorageStatus();
}

// --- timers -------------------------------------------------------------------

PerformanceMonitor::TimerState PerformanceMonitor::timerState() const {
    return {collectionTimer_ != nullptr, uploadTimer_ != nullptr, durationTimer_ != nullptr,
            backgroundAlertTimer_ != nullptr, uiTimer_ != nullptr};
}

void PerformanceMonitor::startCollectionTimer() {
    collectionTimer_.reset();
    const auto period = seconds(services_.timing, config().intervalSeconds);
    collectionTimer_ =
        std::make_unique<platform::RepeatingTimer>(timerQueue_, period, period, [this] { collectAndStore(); });
}

void PerformanceMonitor::startUITimer() {
    uiTimer_.reset();
    const auto period = seconds(services_.timing, config().intervalSeconds);
    // A fresh sample (at most 60 s old, or from the future) waits one period.
    const bool fresh = lastMetricsTimestamp_ && now() - *lastMetricsTimestamp_ <= 60s;
    const std::chrono::milliseconds first = fresh ? period : 100ms;
    uiTimer_ = std::make_unique<platform::RepeatingTimer>(timerQueue_, first, period, [this] { refreshUI(); });
}

void PerformanceMonitor::startUploadTimer() {
    uploadTimer_.reset();
    const std::int64_t minutes = std::max<std::int64_t>(config().uploadIntervalMinutes, 1);
    const auto period = services_.timing.uploadMinute * minutes;
    auto life = life_;
    uploadTimer_ = std::make_unique<platform::RepeatingTimer>(timerQueue_, period, period, [life] {
        life->post([](PerformanceMonitor& m) { m.performUpload(); });
    });
}

void PerformanceMonitor::updateBackgroundAlertTimer() {
    const MonitorConfig c = config();
    if (!isRunning_ && c.alertsEnabled && c.alertInBackground) startBackgroundAlertTimer();
    else stopBackgroundAlertTimer();
}

void PerformanceMonitor::startBackgroundAlertTimer() {
    backgroundAlertTimer_.reset();
    collectForAlertOnly();
    const auto period = services_.timing.backgroundAlert;
    backgroundAlertTimer_ =
        std::make_unique<platform::RepeatingTimer>(timerQueue_, period, period, [this] { collectForAlertOnly(); });
    Logger::info("Background alerts started (10s interval)", Category::collection);
}

void PerformanceMonitor::stopBackgroundAlertTimer() {
    if (!backgroundAlertTimer_) return;
    backgroundAlertTimer_.reset();
    Logger::info("Background alerts stopped", Category::collection);
}

void PerformanceMonitor::startPopupRefresh() {
    isPopupOpen_ = true;
    if (!isRunning_) startUITimer();
}

void PerformanceMonitor::stopPopupRefresh() {
    isPopupOpen_ = false;
    uiTimer_.reset();
}

// --- the collection road ----------------------------------------------------------

std::vector<std::string> PerformanceMonitor::pinnedCopy() const {
    std::lock_guard lock(shared_->pinnedLock);
    return shared_->pinned;
}

std::vector<core::WatchedProcessMetrics> PerformanceMonitor::watchedTotals(SampleSource& source,
                                                                          const MonitorConfig& config,
                                                                          const std::vector<std::string>& pinned) {
    if (pinned.empty() && config.watchedProcesses.empty()) return {};
    return source.aggregateWatched(pinned, config.watchedProcesses);
}

// Runs on the timer queue, or on the main thread for start() and wake.
// Collections overlap and finish in any order: each is numbered when it
// starts, the newest sample wins on screen, and the stored ones are saved in
// the order they were started.
void PerformanceMonitor::collectAndStore() {
    const MonitorConfig c = config();
    const std::vector<std::string> pinned = pinnedCopy();
    const std::uint64_t shown = ++shared_->shownSequence;
    const std::uint64_t stored = ++shared_->storedSequence;
    auto source = source_;
    auto life = life_;
    collectionQueue_.async([c, pinned, source, life, shown, stored] {
        platform::WorkerPool::shared().async([c, pinned, source, life, shown, stored] {
            SystemMetrics sample = source->collectAll(c, true);
            auto watched = watchedTotals(*source, c, pinned);
            life->post([c, sample = std::move(sample), watched = std::move(watched), shown, stored](PerformanceMonitor& m) mutable {
                m.storedInOrder(stored, {c, std::move(sample), std::move(watched), shown});
            });
        });
    });
}

void PerformanceMonitor::storedInOrder(std::uint64_t number, StoredCollection collection) {
    finishedCollections_.emplace(number, std::move(collection));
    // One that never comes back (it cannot: every collection returns a
    // sample) would hold the others only this long.
    constexpr std::size_t kMostHeld = 8;
    while (!finishedCollections_.empty()) {
        auto first = finishedCollections_.begin();
        if (first->first > nextStoredCollection_ && finishedCollections_.size() < kMostHeld) break;
        nextStoredCollection_ = std::max(nextStoredCollection_, first->first + 1);
        StoredCollection next = std::move(first->second);
        finishedCollections_.erase(first);
        finishStoredCollection(next);
    }
}

void PerformanceMonitor::finishStoredCollection(const StoredCollection& r) {
    if (showNewer(r.shown)) {
        lastMetrics_ = r.sample;
        emit lastMetricsChanged();
        watchedMetrics_ = r.watched;
        emit watchedMetricsChanged();
    }
    lastCollection_ = now();
    saveMetricsToStorage(r.sample);
    saveWatchedProcessEvents(r.watched, r.sample);
    if (r.config.alertsEnabled && alerts_) {
        auto events = alerts_->checkAndAlert(r.sample, r.config, *storage_);
        if (r.config.alertLogEvents) saveAlertEvents(events, "Failed to save alert event: ");
    }
    updateStorageStatus();
}

bool PerformanceMonitor::showNewer(std::uint64_t shown) {
    if (shown <= lastShown_) return false;
    lastShown_ = shown;
    return true;
}

void PerformanceMonitor::refreshUI() {
    const MonitorConfig c = config();
    const std::vector<std::string> pinned = pinnedCopy();
    const std::uint64_t shown = ++shared_->shownSequence;
    auto source = source_;
    auto life = life_;
    collectionQueue_.async([c, pinned, source, life, shown] {
        platform::WorkerPool::shared().async([c, pinned, source, life, shown] {
            SystemMetrics sample = source->collectAll(c, false);
            auto watched = watchedTotals(*source, c, pinned);
            life->post([sample = std::move(sample), watched = std::move(watched), shown](PerformanceMonitor& m) {
                if (!m.showNewer(shown)) return;
                m.lastMetrics_ = withLastCPURanking(std::move(sample), m.lastMetrics_);
                m.lastMetricsTimestamp_ = m.now();
                emit m.lastMetricsChanged();
                m.watchedMetrics_ = watched;
                emit m.watchedMetricsChanged();
            });
        });
    });
}

void PerformanceMonitor::collectForAlertOnly() {
    const MonitorConfig c = config();
    auto source = source_;
    auto life = life_;
    collectionQueue_.async([c, source, life] {
        platform::WorkerPool::shared().async([c, source, life] {
            SystemMetrics sample = source->collectAll(c, true);
            life->post([c, sample = std::move(sample)](PerformanceMonitor& m) {
                if (!c.alertsEnabled || !m.alerts_) return;
                auto events = m.alerts_->checkAndAlert(sample, c, *m.storage_);
                if (c.alertLogEvents) m.saveAlertEvents(events, "Failed to save background alert event: ");
            });
        });
    });
}

void PerformanceMonitor::preWarmMetrics() {
    const MonitorConfig c = config();
    auto source = source_;
    auto life = life_;
    if (!source) return;
    const std::uint64_t fastShown = ++shared_->shownSequence;
    const std::uint64_t fullShown = ++shared_->shownSequence;
    collectionQueue_.async([c, source, life, fastShown, fullShown] {
        SystemMetrics fast = source->collectFastMetrics(c);
        life->post([fast = std::move(fast), fastShown](PerformanceMonitor& m) {
            if (!m.showNewer(fastShown)) return;
            m.lastMetrics_ = fast;
            m.lastMetricsTimestamp_ = m.now();
            emit m.lastMetricsChanged();
        });
        platform::WorkerPool::shared().async([c, source, life, fullShown] {
            SystemMetrics full = source->collectAll(c, false);
            life->post([full = std::move(full), fullShown](PerformanceMonitor& m) {
                if (!m.showNewer(fullShown)) return;
                m.lastMetrics_ = withLastCPURanking(std::move(full), m.lastMetrics_);
                m.lastMetricsTimestamp_ = m.now();
                emit m.lastMetricsChanged();
            });
        });
    });
}

void PerformanceMonitor::saveMetricsToStorage(const SystemMetrics& metrics) {
    try {
        // Nothing written (storage off) counts neither way.
        if (storage_->save(metrics)) {
            ++successCount_;
            setLastError(std::nullopt);
            // Said where the failure was said: in the file log too.
            if (auto failed = sampleSaveFailure_.succeed(); failed > 0)
                Logger::warning("Storage working again after " + std::to_string(failed) +
                                    " failed saves; the samples held in memory meanwhile are stored",
                                Category::storage);
        }
    } catch (const std::exception& e) {
        ++errorCount_;
        setLastError("Storage error: " + std::string(e.what()));
        if (sampleSaveFailure_.fail(e.what())) Logger::error("Storage failed: " + std::string(e.what()), Category::storage);
    }
    emit countersChanged();
}

void PerformanceMonitor::noteEventSave(const std::optional<std::string>& failure, const std::string& failureText) {
    if (failure) {
        if (eventSaveFailure_.fail(*failure)) Logger::error(failureText + *failure, Category::storage);
    } else if (auto failed = eventSaveFailure_.succeed(); failed > 0) {
        Logger::info("Event lines stored again after " + std::to_string(failed) + " failed saves", Category::storage);
    }
}

void PerformanceMonitor::saveAlertEvents(const std::vector<storage::AlertEvent>& events, const char* failureText) {
    for (const auto& event : events) {
        try {
            storage_->saveAlertEvent(event);
            noteEventSave(std::nullopt, failureText);
        } catch (const std::exception& e) {
            noteEventSave(std::string(e.what()), failureText);
        }
    }
}

// --- status -----------------------------------------------------------------------

void PerformanceMonitor::updateStorageStatus() {
    storage::StorageHealth health = storage_->upkeep().health();
    storedRecordsCount_ = health.pendingRecords;
    storageSizeMB_ = health.pendingSizeMB;
    storageHealth_ = std::move(health);
    pendingUploadCount_ = storage_->uploadQueue().pendingCount();
    pendingUploadBytes_ = storage_->uploadQueue().pendingBytes();
    setAside_ = storage_->uploadQueue().setAsideSummary();
    emit storageStatusChanged();
}

void PerformanceMonitor::setLastError(std::optional<std::string> error) {
    lastError_ = std::move(error);
    emit lastErrorChanged();
}

void PerformanceMonitor::setBannerState(HelperBannerState state) {
    if (helperBannerState_ == state) return;
    helperBannerState_ = state;
    emit helperBannerStateChanged(state);
}

void PerformanceMonitor::audit(const std::string& action, const storage::AuditDetails& details) {
    storage_->logAudit(action, details);
}


void PerformanceMonitor::registerHelperDaemon() {
    if (!services_.registration) return;
    switch (services_.registration->registerIfNeeded()) {
    case HelperRegistration::Outcome::enabled: helperState_->recordSuccess(); break;
    case HelperRegistration::Outcome::requiresApproval:
        helperState_->recordFailure(HelperFailure::requiresApproval);
        break;
    case HelperRegistration::Outcome::notEnabled:
    case HelperRegistration::Outcome::failed: helperState_->recordFailure(HelperFailure::unavailable); break;
    }
}

void PerformanceMonitor::handleHelperBannerAction() {
    switch (helperBannerState_) {
    case HelperBannerState::ok:
    case HelperBannerState::unavailable:
    case HelperBannerState::refused: return;  // nothing here mends a refusal
    case HelperBannerState::requiresApproval:
        // Asking the service manager to enable the unit brings up the
        // administrator's approval (polkit); the registrar logs a refusal.
        registerHelperDaemon();
        return;
    case HelperBannerState::versionMismatch:
        if (services_.terminateApplication) services_.terminateApplication();
        return;
    case HelperBannerState::notRegistered: registerHelperDaemon(); return;
    }
}

}  // namespace tavro::engine
