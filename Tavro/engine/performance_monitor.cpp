/*
 * Runs metric captures: settings live in a shared copy, timers call the collection road or the
 * upload room, and the outcome is published through the status object. During a capture the
 * collection timer does the work; outside one, a UI timer serves an open popup and a background
 * timer checks alerts when the settings ask for it. start() and stop() hand over between these two
 * modes. Settings have to be stored before a timer is armed, because its period is read from the
 * copy at that moment. Timer handlers reach the monitor through the shared handle, or hold a plain
 * pointer to the road.
 */
#include "Tavro/engine/performance_monitor.h"

#include "Tavro/engine/collection_road.h"
#include "Tavro/engine/monitor_services.h"
#include "Tavro/engine/monitor_shared.h"
#include "Tavro/engine/monitor_status.h"
#include "Tavro/engine/process_pins.h"
#include "Tavro/engine/upload_bookkeeping.h"
#include "Tavro/model/configuration_manager.h"
#include "Tavro/model/formatters.h"
#include "Tavro/model/logger.h"
#include "Tavro/storage/audit_log.h"
#include "Tavro/storage/metrics_storage.h"
#include "platform/dispatch.h"

#include <algorithm>

namespace tavro::engine {

using model::Logger;
using model::MonitorConfig;
using Category = model::Logger::Category;
using namespace std::chrono_literals;

namespace {

std::string boolText(bool b) { return b ? "true" : "false"; }

// Scales a count of seconds by the configured length of one collection second. Counts below 1 are
// raised to 1, so an interval of 0 gives one collectionSecond and not a zero period; 5 gives five
// of them.
std::chrono::milliseconds seconds(const MonitorTiming& t, std::int64_t n) {
    return t.collectionSecond * std::max<std::int64_t>(n, 1);
}

}  // namespace

// Members initialise in the order the header declares them, so services_ is filled before storage_
// reads from it. The body then fills gaps in the services, builds the rooms, installs the
// callbacks and only after that registers the helper.
PerformanceMonitor::PerformanceMonitor(MonitorServices services, QObject* parent)
    : QObject(parent),
      services_(std::make_unique<MonitorServices>(std::move(services))),
      handle_(makeHandle(this)),
      settings_(std::make_shared<SettingsCopy>()),
      storage_(services_->storage),
      collectionQueue_(std::make_unique<platform::SerialQueue>("com.tavro.collection")),
      timerQueue_(
          std::make_unique<platform::SerialQueue>(std::string(model::Constants::bundleIdentifier) + ".timers")) {
    auto& s = *services_;
    // Defaults go in before the rooms are built, because the rooms are handed s.now and storage_
    // as they stand at that point.
    if (!s.now) s.now = [] { return std::chrono::system_clock::now(); };
    if (!s.helperState) s.helperState = std::make_shared<HelperStateTracker>();
    if (!storage_) storage_ = std::make_shared<storage::MetricsStorage>(MonitorConfig{});

    status_ = std::make_unique<MonitorStatus>();
    // The rooms receive plain pointers to one another and to the collection queue. status_ must
    // therefore exist before uploads_ and road_, and pins_ before road_.
    pins_ = std::make_unique<ProcessPins>(
        ProcessPins::Parts{s.sampleSource, settings_, collectionQueue_.get(), s.loadPinned, s.savePinned});
    uploads_ = std::make_unique<UploadBookkeeping>(UploadBookkeeping::Parts{
        storage_, settings_, status_.get(), s.makeUploadClient, s.makePathWaiter, s.networkWaitTimeout, s.now});
    road_ = std::make_unique<CollectionRoad>(CollectionRoad::Parts{
        s.sampleSource, storage_, s.alerts, settings_, pins_.get(), status_.get(), collectionQueue_.get(), s.now});

    // The callbacks hold the shared handle instead of `this`, since the services that keep them
    // may live longer than the monitor; the destructor clears the handle.
    auto handle = handle_;
    s.helperState->setOnBannerChange([handle](HelperBannerState state) {
        handle->run([state](PerformanceMonitor& m) { m.status_->setBannerState(state); });
    });
    auto registration = s.registration;
    // Answers from the registration's status at the time of the call: nullopt when the helper is
    // enabled, otherwise the banner state to show. Having no registration service counts as
    // notRegistered.
    s.helperState->setOnDebounceReached([registration]() -> std::optional<HelperBannerState> {
        if (!registration) return HelperBannerState::notRegistered;
        switch (registration->status()) {
        case HelperRegistration::Status::enabled: return std::nullopt;
        case HelperRegistration::Status::requiresApproval: return HelperBannerState::requiresApproval;
        case HelperRegistration::Status::notRegistered: return HelperBannerState::notRegistered;
        }
        // Reached only for a value outside the enumerators. The switch has no default, so a
        // compiler can warn when a new status is left out.
        return HelperBannerState::notRegistered;
    });

    // Comes after the callbacks above, so that a banner change caused by this first registration
    // finds its handler in place.
    registerHelperDaemon();
    if (s.wake) {
        s.wake->setHandler([handle] { handle->post([](PerformanceMonitor& m) { m.handleSystemWake(); }); });
    }
    updateStorageStatus();
    road_->preWarm();
}

// The order matters: the handle is cleared first, then the timers go so that they queue nothing
// more, then both queues are drained, and the store closes last, after the work queued there has
// finished.
PerformanceMonitor::~PerformanceMonitor() {
    handle_->clear();
    if (services_->wake) services_->wake->setHandler({});
    collectionTimer_.reset();
    uiTimer_.reset();
    uploadTimer_.reset();
    durationTimer_.reset();
    backgroundAlertTimer_.reset();
    // Nothing queued may outlive the monitor.
    timerQueue_->sync([] {});
    collectionQueue_->sync([] {});
    storage_->close();
}

// --- settings ---------------------------------------------------------------

MonitorConfig PerformanceMonitor::config() const { return settings_->get(); }

// Stores the new settings, then re-arms just the timers whose settings differ from the old copy.
// An unchanged interval leaves its timer alone, so saving the same settings again does not put off
// the next tick.
void PerformanceMonitor::configure(const MonitorConfig& next) {
    const MonitorConfig old = config();
    const bool alertSettingsChanged =
        old.alertInBackground != next.alertInBackground || old.alertsEnabled != next.alertsEnabled;
    const bool running = status_->isRunning();

    // Must come before the restarts below: the start functions take their periods from config(),
    // not from `next`.
    settings_->set(next);
    storage_->updateConfig(next);
    uploads_->configureClient();

    if (running && old.intervalSeconds != next.intervalSeconds) {
        collectionTimer_.reset();
        startCollectionTimer();
    }
    // A change of either field drops the upload timer, and it comes back only if uploads are on. A
    // new upload interval thus counts from this moment.
    if (running &&
        (old.uploadEnabled != next.uploadEnabled || old.uploadIntervalMinutes != next.uploadIntervalMinutes)) {
        uploadTimer_.reset();
        if (next.uploadEnabled) startUploadTimer();
    }
    // The UI timer is armed only while the popup is open and no capture runs; startUITimer()
    // replaces it with one that has the new period.
    if (old.intervalSeconds != next.intervalSeconds && uiTimer_) {
        isPopupOpen_ = true;
        if (!running) startUITimer();
    }
    if (alertSettingsChanged) updateBackgroundAlertTimer();
    // A limit changed during a capture counts from now, not from the capture's start: after 50
    // minutes of running, a new limit of 60 ends the capture at minute 110.
    if (running && old.captureDurationMinutes != next.captureDurationMinutes && next.captureDurationMinutes >= 1) {
        configureDurationLimit();
    }
}

// --- start, stop, capture limit ----------------------------------------------

void PerformanceMonitor::start() {
    // A second start() is ignored, so the running capture keeps its start time, end time and
    // timers.
    if (status_->isRunning()) return;
    stopBackgroundAlertTimer();
    if (uiTimer_) {
        uiTimer_.reset();
        Logger::debug("UI timer stopped - collection timer will handle UI updates", Category::collection);
    }
    const MonitorConfig c = config();
    // A new capture without a limit has no end: one left by a capture stopped early would read as scheduled.
    const auto end = c.captureDurationMinutes < 1 ? std::nullopt : status_->captureEndTime();
    // Sets the start time and resets the stopped-by-limit flag. This precedes
    // configureDurationLimit(), which copies both from the status and replaces the end with now
    // plus the limit when there is one.
    status_->setCapture(services_->now(), end, false);
    status_->setRunning(true);
    updateStorageStatus();
    configureDurationLimit();
    storage::writeAuditLine("monitor_start", {{"interval_seconds", std::to_string(c.intervalSeconds)},
                                              {"duration_minutes", std::to_string(c.captureDurationMinutes)}});
    // The collection timer first fires after a full period, so the first sample is taken here at
    // once.
    road_->collectAndStore();
    startCollectionTimer();
    if (c.uploadEnabled) startUploadTimer();
    Logger::info("Monitoring started (interval: " + std::to_string(c.intervalSeconds) + "s)", Category::collection);
}

// Shared by stop() and shutdown(). The audit line reads the stopped-by-limit flag, so whoever
// stops because of the limit must set that flag beforehand.
void PerformanceMonitor::stopTimersAndAudit() {
    collectionTimer_.reset();
    uploadTimer_.reset();
    durationTimer_.reset();
    status_->setRunning(false);
    storage::writeAuditLine("monitor_stop", {{"stopped_by_limit", boolText(status_->stoppedByDurationLimit())}});
}

void PerformanceMonitor::stop() {
    stopTimersAndAudit();
    // After shutdown() a further stop() still ends the capture's timers, but it must not arm the
    // idle ones below.
    if (shuttingDown_) return;
    // Works only after setRunning(false), because the background timer is refused while a capture
    // is running. An open popup then gets its own UI timer again.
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
    // stopTimersAndAudit() leaves these two timers alone because they belong to the time outside a
    // capture; at shutdown they have to go as well.
    backgroundAlertTimer_.reset();
    uiTimer_.reset();
}

// Sets the end to now plus the limit and arms the check, keeping the start time and the flag. With
// a limit below 1, the end is cleared only if a duration timer was armed.
void PerformanceMonitor::configureDurationLimit() {
    // Bounded as the settings loader bounds it, so the end time cannot overflow.
    const std::int64_t minutes = std::min(config().captureDurationMinutes, model::ConfigurationManager::kMaxMinutes);
    auto& s = *status_;
    if (minutes >= 1) {
        const auto end = services_->now() + std::chrono::minutes(minutes);
        s.setCapture(s.captureStartTime(), end, s.stoppedByDurationLimit());
        startDurationTimer();
        Logger::info("Duration limit set: " + std::to_string(minutes) + " minutes from now", Category::collection);
    } else if (durationTimer_) {
        durationTimer_.reset();
        s.setCapture(s.captureStartTime(), std::nullopt, s.stoppedByDurationLimit());
        Logger::info("Duration limit cleared (unlimited)", Category::collection);
    }
}

// Clamps the value first: -5 becomes 0, which means no limit. If called before start(), the check
// is already armed but has no effect until a capture runs, and start() counts the limit again from
// its own time.
void PerformanceMonitor::configureDurationLimitFromCLI(std::int64_t minutes) {
    MonitorConfig c = config();
    c.captureDurationMinutes = std::clamp<std::int64_t>(minutes, 0, model::ConfigurationManager::kMaxMinutes);
    settings_->set(c);
    configureDurationLimit();
}

// Polls instead of firing once at the end time, so a capture can run over its limit by up to about
// one durationCheck period. The check is posted to the monitor because it can lead to stop(),
// which destroys this very timer.
void PerformanceMonitor::startDurationTimer() {
    durationTimer_.reset();
    const auto period = services_->timing.durationCheck;
    auto handle = handle_;
    durationTimer_ = std::make_unique<platform::RepeatingTimer>(*timerQueue_, period, period, [handle] {
        handle->post([](PerformanceMonitor& m) { m.checkDurationLimit(); });
    });
}

void PerformanceMonitor::checkDurationLimit() {
    auto& s = *status_;
    // A check posted earlier can arrive after the capture was stopped or its limit cleared, so all
    // conditions are tested again here.
    if (!s.captureEndTime() || services_->now() < *s.captureEndTime() || !s.isRunning()) return;
    Logger::info("Duration limit reached - stopping capture", Category::collection);
    // The flag is set before stop(), which writes it into the audit line.
    s.setCapture(s.captureStartTime(), s.captureEndTime(), true);
    stop();
}

void PerformanceMonitor::clearStorage() {
    storage_->clearAll();
    status_->resetCounters();
    updateStorageStatus();
}

void PerformanceMonitor::updateStorageStatus() { status_->refreshStorage(*storage_); }

// --- timers -------------------------------------------------------------------

PerformanceMonitor::TimerState PerformanceMonitor::timerState() const {
    return {collectionTimer_ != nullptr, uploadTimer_ != nullptr, durationTimer_ != nullptr,
            backgroundAlertTimer_ != nullptr, uiTimer_ != nullptr};
}

std::uint64_t PerformanceMonitor::collectionsStarted() const { return road_->started(); }

std::uint64_t PerformanceMonitor::collectionsEnded() const { return road_->ended(); }

// The empty block waits its turn on the serial queue, so handlers queued before it have finished
// when sync() returns.
void PerformanceMonitor::waitForTimerHandlers() { timerQueue_->sync([] {}); }

void PerformanceMonitor::startCollectionTimer() {
    collectionTimer_.reset();
    const auto period = seconds(services_->timing, config().intervalSeconds);
    // The plain pointer holds because road_ is declared before the timers and is therefore
    // destroyed after them.
    CollectionRoad* road = road_.get();
    // Its handler only hands the collection to the pool: run on the timer's own thread.
    collectionTimer_ = std::make_unique<platform::RepeatingTimer>(period, period, [road] { road->collectAndStore(); });
}

void PerformanceMonitor::startUITimer() {
    uiTimer_.reset();
    const auto period = seconds(services_->timing, config().intervalSeconds);
    // A fresh sample (at most 60 s old, or from the future) waits one period.
    const auto shownAt = road_->lastShownAt();
    // With a 5 s interval, a sample shown 20 s ago makes the first refresh wait 5 s, while one
    // shown 90 s ago, or none at all, is replaced after 100 ms. A time in the future gives a
    // negative age and so counts as fresh.
    const bool fresh = shownAt && services_->now() - *shownAt <= 60s;
    const std::chrono::milliseconds first = fresh ? period : 100ms;
    CollectionRoad* road = road_.get();
    uiTimer_ = std::make_unique<platform::RepeatingTimer>(*timerQueue_, first, period, [road] { road->refreshUI(); });
}

// The first upload comes one full period after arming, with minutes below 1 raised to 1. The
// upload run is started through the handle, not on the timer queue.
void PerformanceMonitor::startUploadTimer() {
    uploadTimer_.reset();
    const std::int64_t minutes = std::max<std::int64_t>(config().uploadIntervalMinutes, 1);
    const auto period = services_->timing.uploadMinute * minutes;
    auto handle = handle_;
    uploadTimer_ = std::make_unique<platform::RepeatingTimer>(*timerQueue_, period, period, [handle] {
        handle->post([](PerformanceMonitor& m) { m.uploads_->performUpload(); });
    });
}

// The one place that decides whether background alerts run: no capture, alerts on, and background
// alerts on. Call it after changing any of these three.
void PerformanceMonitor::updateBackgroundAlertTimer() {
    const MonitorConfig c = config();
    if (!status_->isRunning() && c.alertsEnabled && c.alertInBackground) startBackgroundAlertTimer();
    else stopBackgroundAlertTimer();
}

// Checks once straight away, since the timer's first tick comes a full period later.
void PerformanceMonitor::startBackgroundAlertTimer() {
    backgroundAlertTimer_.reset();
    road_->collectForAlertOnly();
    const auto period = services_->timing.backgroundAlert;
    CollectionRoad* road = road_.get();
    backgroundAlertTimer_ = std::make_unique<platform::RepeatingTimer>(*timerQueue_, period, period,
                                                                       [road] { road->collectForAlertOnly(); });
    Logger::info("Background alerts started (10s interval)", Category::collection);
}

void PerformanceMonitor::stopBackgroundAlertTimer() {
    // start() calls this whether or not the timer is armed; the test keeps the log line for real
    // stops.
    if (!backgroundAlertTimer_) return;
    backgroundAlertTimer_.reset();
    Logger::info("Background alerts stopped", Category::collection);
}

// During a capture only the flag is set, as collection already refreshes the display. stop() reads
// the flag later and arms the UI timer if the popup is still open.
void PerformanceMonitor::startPopupRefresh() {
    isPopupOpen_ = true;
    if (!status_->isRunning()) startUITimer();
}

void PerformanceMonitor::stopPopupRefresh() {
    isPopupOpen_ = false;
    uiTimer_.reset();
}

// --- wake, helper daemon -------------------------------------------------------------

void PerformanceMonitor::handleSystemWake() {
    // A wake matters only during a capture; the collection then happens at once instead of at the
    // next tick.
    if (!status_->isRunning()) return;
    Logger::info("System woke from sleep - collecting metrics", Category::collection);
    road_->collectAndStore();
    uploads_->uploadAfterWake();
}

// Feeds the registration outcome into the helper state, with notEnabled and failed both recorded
// as unavailable. Runs at construction and again from the banner action; without a registration
// service the state is left as it is.
void PerformanceMonitor::registerHelperDaemon() {
    auto& s = *services_;
    if (!s.registration) return;
    switch (s.registration->registerIfNeeded()) {
    case HelperRegistration::Outcome::enabled: s.helperState->recordSuccess(); break;
    case HelperRegistration::Outcome::requiresApproval:
        s.helperState->recordFailure(HelperFailure::requiresApproval);
        break;
    case HelperRegistration::Outcome::notEnabled:
    case HelperRegistration::Outcome::failed: s.helperState->recordFailure(HelperFailure::unavailable); break;
    }
}

void PerformanceMonitor::handleHelperBannerAction() {
    switch (status_->helperBannerState()) {
    case HelperBannerState::ok:
    case HelperBannerState::unavailable:
    case HelperBannerState::refused: return;  // nothing here mends a refusal
    case HelperBannerState::requiresApproval:
        // Asking the service manager to enable the unit brings up the
        // administrator's approval (polkit); the registrar logs a refusal.
        registerHelperDaemon();
        return;
    case HelperBannerState::versionMismatch:
        // A version mismatch is answered by ending the application, not by registering again;
        // without the callback nothing happens.
        if (services_->terminateApplication) services_->terminateApplication();
        return;
    case HelperBannerState::notRegistered: registerHelperDaemon(); return;
    }
}

}  // namespace tavro::engine
