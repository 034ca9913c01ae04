/*
 * Turns each metrics sample into at most one CPU alert and one memory alert. Each kind remembers
 * when its reading first went over, when it came back under and when it last alerted; an alert
 * needs the excess to have lasted long enough and the cooldown to have passed. checkAndAlert()
 * runs both evaluations under stateLock_, which guards state_ and peakCPUProcesses_. Notifications
 * and permission checks run as jobs on queue_ with their own copy of notifications_.
 */
#include "Tavro/storage/alert_manager.h"

#include "Tavro/model/logger.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>
#include <cstdio>
#include <future>

namespace tavro::storage {

namespace {

using model::Logger;
constexpr auto kGeneral = Logger::Category::general;

double secondsBetween(SystemTime from, SystemTime to) { return std::chrono::duration<double>(to - from).count(); }

std::string levelName(std::int64_t level) {
    if (level == 4) return "critical";
    if (level == 2) return "warning";
    return "normal";
}

AlertProcessInfo copyProcess(const core::ProcessMetricInfo& p) {
    return AlertProcessInfo{static_cast<decltype(AlertProcessInfo::pid)>(p.pid), p.name, p.cpuPercent, p.memoryMB};
}

std::string format(const char* fmt, double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, value);
    return buf;
}

}  // namespace

// Each pair makes one pass over the result of the pair before it, so a later key inside an
// inserted value is replaced too. Within a pass the search continues in the old text, so a value
// containing its own key cannot loop. Keys must not be empty, or pos would stop advancing.
std::string replacePlaceholders(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
    for (const auto& [key, value] : values) {
        std::string out;
        size_t pos = 0;
        while (true) {
            size_t hit = text.find(key, pos);
            if (hit == std::string::npos) break;
            out.append(text, pos, hit - pos);
            out += value;
            pos = hit + key.size();
        }
        out.append(text, pos, std::string::npos);
        text = std::move(out);
    }
    return text;
}

AlertManager& AlertManager::shared() {
    // Never destroyed: notifications may still be on their way at exit.
    static AlertManager* manager =
        new AlertManager([] { return std::chrono::system_clock::now(); }, platform::qt::DesktopNotifications());
    return *manager;
}

AlertManager::AlertManager(Clock clock, platform::qt::DesktopNotifications notifications)
    : clock_(std::move(clock)), notifications_(std::move(notifications)) {}

AlertManager::~AlertManager() = default;

AlertManager::State AlertManager::state() const {
    std::lock_guard lock(stateLock_);
    return state_;
}

std::vector<AlertEvent> AlertManager::checkAndAlert(const model::SystemMetrics& metrics,
                                                    const model::MonitorConfig& config, MetricsStorage*) {
    std::lock_guard lock(stateLock_);
    // Read once, so both evaluations and the timestamps of their events share one instant.
    const SystemTime now = clock_();
    std::vector<AlertEvent> events;
    evaluateCPU(metrics, config, now, events);
    evaluateMemory(metrics, config, now, events);
    return events;
}

void AlertManager::evaluateCPU(const model::SystemMetrics& m, const model::MonitorConfig& c, SystemTime now,
                               std::vector<AlertEvent>& out) {
    if (!m.cpu || !m.cpu->userPercent || !m.cpu->systemPercent) return;  // no figures: state untouched
    const double M = *m.cpu->userPercent + *m.cpu->systemPercent;
    const auto T = c.alertCPUThreshold;
    const double cooldown = static_cast<double>(c.alertCooldownMinutes) * 60.0;

    // Inside an episode, a dip ends it only after lasting the recovery time. Until then
    // cpuThresholdExceededSince stands, so a short dip does not restart the sustained time but
    // counts towards it.
    if (!(M > static_cast<double>(T))) {
        if (!state_.cpuThresholdExceededSince) return;
        if (!state_.cpuBelowThresholdSince) state_.cpuBelowThresholdSince = now;
        // Half the sustained time, at least 1 s: 60 gives 30 s, 0 gives 1 s. The first sample
        // below measures 0 s, so ending an episode takes at least two samples.
        const double recovery = std::max(static_cast<double>(c.alertSustainedSeconds) * 0.5, 1.0);
        if (secondsBetween(*state_.cpuBelowThresholdSince, now) >= recovery) {
            // lastCPUAlertTime is kept, so a new episode soon after this one still waits out the
            // cooldown.
            state_.cpuThresholdExceededSince.reset();
            state_.cpuBelowThresholdSince.reset();
            peakCPUProcesses_.clear();
        }
        return;
    }

    state_.cpuBelowThresholdSince.reset();
    if (!state_.cpuThresholdExceededSince) {
        state_.cpuThresholdExceededSince = now;
        peakCPUProcesses_.clear();
    }
    const std::optional<core::RecordList<core::ProcessMetricInfo>> none;
    // Comes before the sustained check, so that processes busy early in the episode can still be
    // named when the alert is raised.
    updatePeakCPUProcesses(m.processes ? m.processes->topCPU : none);

    // With 60 s sustained and a 15 min cooldown, an episode starting at 0 s alerts at the first
    // sample from 60 s on. The start time is kept, so after an alert at 60 s a lasting load alerts
    // again from 960 s on.
    const bool sustained = secondsBetween(*state_.cpuThresholdExceededSince, now) >=
                           static_cast<double>(c.alertSustainedSeconds);
    const bool cooled = !state_.lastCPUAlertTime || secondsBetween(*state_.lastCPUAlertTime, now) >= cooldown;
    if (!sustained || !cooled) return;

    state_.lastCPUAlertTime = now;
    auto peaks = extractPeakCPUProcesses(5);
    auto memory = extractTopProcesses(m.processes ? m.processes->topMemory : none, 5);
    // Starts a fresh collection, so a second alert in the same episode names the peaks since this
    // one.
    peakCPUProcesses_.clear();

    // M was compared unrounded: 80.04 over a threshold of 80 alerts and reads "80.0%".
    const std::string valueText = format("%.1f%%", M);
    const std::string thresholdText = std::to_string(T) + "%";
    AlertEvent event;
    event.timestamp = now;
    event.hostname = m.hostname;
    event.eventType = "alert";
    event.alert = AlertDetails{"cpu_high", "CPU usage exceeded threshold", valueText, thresholdText,
                               std::move(peaks), std::move(memory)};
    out.push_back(std::move(event));

    // The event is returned and the cooldown started whatever this setting says; it governs only
    // the desktop notification.
    if (c.alertShowNotification) {
        std::string title = c.alertCPUNotificationTitle.empty() ? "High CPU Usage" : c.alertCPUNotificationTitle;
        std::string body;
        if (!c.alertCPUNotificationBody.empty()) {
            body = replacePlaceholders(c.alertCPUNotificationBody, {{"{value}", valueText}, {"{threshold}", thresholdText}});
        } else {
            char buf[128];
            std::snprintf(buf, sizeof buf, "CPU usage is at %.1f%% (threshold: %lld%%)", M, static_cast<long long>(T));
            body = buf;
        }
        sendNotification(std::move(title), std::move(body));
    }
}

void AlertManager::evaluateMemory(const model::SystemMetrics& m, const model::MonitorConfig& c, SystemTime now,
                                  std::vector<AlertEvent>& out) {
    const auto L = c.alertMemoryPressureLevel;
    const std::optional<std::int64_t> P = m.memory ? m.memory->pressureLevel : std::nullopt;
    const double cooldown = static_cast<double>(c.alertCooldownMinutes) * 60.0;

    // A missing pressure reading counts as below the level and lets an episode recover, while
    // missing CPU figures leave theirs as it was. A configured level under 1 turns the alert off.
    // With level 2, readings of 2 and 4 exceed and 1 does not.
    if (!(L >= 1 && P && *P >= L)) {
        if (!state_.memoryPressureExceededSince) return;
        if (!state_.memoryBelowThresholdSince) state_.memoryBelowThresholdSince = now;
        // The floor here is 5 s: a sustained time of 30 s needs 15 s below, one of 4 s needs 5 s.
        const double recovery = std::max(static_cast<double>(c.alertMemorySustainedSeconds) * 0.5, 5.0);
        if (secondsBetween(*state_.memoryBelowThresholdSince, now) >= recovery) {
            state_.memoryPressureExceededSince.reset();
            state_.memoryBelowThresholdSince.reset();
        }
        return;
    }

    state_.memoryBelowThresholdSince.reset();
    if (!state_.memoryPressureExceededSince) state_.memoryPressureExceededSince = now;
    const bool sustained = secondsBetween(*state_.memoryPressureExceededSince, now) >=
                           static_cast<double>(c.alertMemorySustainedSeconds);
    const bool cooled = !state_.lastMemoryAlertTime || secondsBetween(*state_.lastMemoryAlertTime, now) >= cooldown;
    if (!sustained || !cooled) return;

    state_.lastMemoryAlertTime = now;
    const std::optional<core::RecordList<core::ProcessMetricInfo>> none;
    // Both lists come from the alerting sample alone; no peaks are collected during a memory
    // episode.
    auto cpuList = extractTopProcesses(m.processes ? m.processes->topCPU : none, 5);
    auto memList = extractTopProcesses(m.processes ? m.processes->topMemory : none, 5);

    const std::string level = levelName(*P);
    const std::string threshold = levelName(L);
    AlertEvent event;
    event.timestamp = now;
    event.hostname = m.hostname;
    event.eventType = "alert";
    // Type and message follow the reading, not the configured level: reading 4 with level 2 gives
    // "memory_critical", value "critical" and threshold "warning".
    event.alert = AlertDetails{*P == 4 ? "memory_critical" : "memory_warning", "Memory pressure is " + level, level,
                               threshold, std::move(cpuList), std::move(memList)};
    out.push_back(std::move(event));

    if (c.alertShowNotification) {
        const std::vector<std::pair<std::string, std::string>> values = {
            {"{value}", level}, {"{threshold}", threshold}, {"{level}", level}};
        const bool critical = *P == 4;
        std::string title = c.alertMemoryNotificationTitle.empty()
                                ? (critical ? "Critical Memory Pressure" : "Warning: Memory Pressure")
                                : replacePlaceholders(c.alertMemoryNotificationTitle, values);
        std::string body =
            c.alertMemoryNotificationBody.empty()
                ? (critical ? "Linux is reporting critical memory pressure. Close some applications to free memory."
                            : "Linux is reporting elevated memory pressure. Consider closing some applications.")
                : replacePlaceholders(c.alertMemoryNotificationBody, values);
        sendNotification(std::move(title), std::move(body));
    }
}

// Entries are matched by name, not pid, so processes sharing a name keep one entry. The whole
// record is replaced, so pid and memory belong to the moment of the peak: 40, 75, then 60 percent
// keeps the record seen at 75. A missing list leaves the collection as it is.
void AlertManager::updatePeakCPUProcesses(const std::optional<core::RecordList<core::ProcessMetricInfo>>& list) {
    if (!list) return;
    for (const auto& p : *list) {
        const double cpu = p.cpuPercent.value_or(0);
        auto it = std::find_if(peakCPUProcesses_.begin(), peakCPUProcesses_.end(),
                               [&](const auto& e) { return e.first == p.name; });
        if (it == peakCPUProcesses_.end()) peakCPUProcesses_.emplace_back(p.name, copyProcess(p));
        else if (it->second.cpuPercent.value_or(0) < cpu) it->second = copyProcess(p);
    }
}

// Sorts a copy, highest CPU first, with equal values left in first-seen order.
std::optional<std::vector<AlertProcessInfo>> AlertManager::extractPeakCPUProcesses(size_t limit) const {
    if (peakCPUProcesses_.empty()) return std::nullopt;
    std::vector<AlertProcessInfo> all;
    for (const auto& e : peakCPUProcesses_) all.push_back(e.second);
    std::stable_sort(all.begin(), all.end(), [](const AlertProcessInfo& a, const AlertProcessInfo& b) {
        return a.cpuPercent.value_or(0) > b.cpuPercent.value_or(0);
    });
    if (all.size() > limit) all.resize(limit);
    return all;
}

// Takes the first entries without sorting, so the list must arrive ranked. An empty list, like a
// missing one, gives no value.
std::optional<std::vector<AlertProcessInfo>> AlertManager::extractTopProcesses(
    const std::optional<core::RecordList<core::ProcessMetricInfo>>& list, size_t limit) {
    if (!list || list->empty()) return std::nullopt;
    std::vector<AlertProcessInfo> out;
    for (size_t i = 0; i < list->size() && i < limit; ++i) out.push_back(copyProcess((*list)[i]));
    return out;
}

// Hands the notification to the manager's queue, which posts in order off the caller's thread.
void AlertManager::sendNotification(std::string title, std::string body) {
    // The job owns its texts and its copy of notifications_, so it needs neither this nor the
    // lock.
    queue_.async([notes = notifications_, title = std::move(title), body = std::move(body)] {
        auto result = notes.post(title, body);
        if (result.error) Logger::error("Failed to send notification: " + *result.error, kGeneral);
    });
}

void AlertManager::requestPermission() {
    queue_.async([notes = notifications_] {
        if (!notes.busConnected()) {
            Logger::error("Notification permission error: " + notes.authorizationError().value_or("No session bus"),
                          kGeneral);
        } else if (auto why = notes.authorizationError()) {
            // Nobody refused: there is nobody to show them.
            Logger::warning("Notifications cannot be shown: " + *why, kGeneral);
        } else {
            Logger::info("Notification permission granted", kGeneral);
        }
    });
}

void AlertManager::checkPermissionStatus(std::function<void(bool)> completion) {
    queue_.async([notes = notifications_, completion = std::move(completion)] {
        const bool granted = notes.isAuthorized();
        // Looked up when the job runs. The queued call waits for the application's event loop;
        // without an application, completion runs inside this job.
        if (auto* app = QCoreApplication::instance())
            QMetaObject::invokeMethod(app, [completion, granted] { completion(granted); }, Qt::QueuedConnection);
        else
            completion(granted);
    });
}

// Goes past checkAndAlert(), so it changes no alert state and starts no cooldown; either failed
// check returns before posting.
void AlertManager::sendTestAlert() {
    queue_.async([notes = notifications_] {
        if (!notes.busConnected()) {
            Logger::error("Notification permission error: " + notes.authorizationError().value_or("No session bus"),
                          kGeneral);
            return;
        }
        if (auto why = notes.authorizationError()) {
            Logger::warning("Notifications cannot be shown: " + *why, kGeneral);
            return;
        }
        auto result = notes.post("Tavro Test Alert", "This is a test notification. Alerts are working correctly.");
        if (result.error) Logger::error("Failed to send notification: " + *result.error, kGeneral);
    });
}

void AlertManager::waitForNotifications() {
    // The queue is serial, so this empty job runs only after those queued before it.
    queue_.sync([] {});
}

}  // namespace tavro::storage
