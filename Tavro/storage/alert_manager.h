// CPU and memory-pressure alerts: each evaluated sample moves a small state
// machine per kind (idle, exceeding, recovering) and may raise an alert, which
// is returned as an AlertEvent and, when the settings ask, shown as a desktop
// notification. One process-wide manager, AlertManager::shared().
#pragma once

#include "Tavro/model/metrics.h"
#include "Tavro/model/monitor_config.h"
#include "Tavro/storage/alert_event.h"
#include "platform/dispatch.h"
#include "platform/qt/desktop_notifications.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavro::storage {

class MetricsStorage;

class AlertManager {
public:
    using Clock = std::function<SystemTime()>;

    static AlertManager& shared();

    // Tests give their own clock and notification server.
    AlertManager(Clock clock, platform::qt::DesktopNotifications notifications);
    ~AlertManager();  // waits for notifications still being handed over
    AlertManager(const AlertManager&) = delete;
    AlertManager& operator=(const AlertManager&) = delete;

    // Evaluates one sample under the manager's lock and returns the alerts it
    // raised (CPU first, then memory). The store is not used.
    std::vector<AlertEvent> checkAndAlert(const model::SystemMetrics& metrics, const model::MonitorConfig& config,
                                          MetricsStorage* storage = nullptr);

    // Logs whether notifications can be shown (a notification server is present).
    void requestPermission();
    // Calls back on the Qt main thread (directly when there is no application object).
    void checkPermissionStatus(std::function<void(bool)> completion);
    // Shows "Tavro Test Alert" when notifications can be shown.
    void sendTestAlert();

    // Returns once every notification handed over so far has been sent (tests).
    void waitForNotifications();

    struct State {
        std::optional<SystemTime> lastCPUAlertTime;
        std::optional<SystemTime> lastMemoryAlertTime;
        std::optional<SystemTime> cpuThresholdExceededSince;
        std::optional<SystemTime> memoryPressureExceededSince;
        std::optional<SystemTime> cpuBelowThresholdSince;
        std::optional<SystemTime> memoryBelowThresholdSince;
    };
    State state() const;

private:
    void evaluateCPU(const model::SystemMetrics& m, const model::MonitorConfig& c, SystemTime now,
                     std::vector<AlertEvent>& out);
    void evaluateMemory(const model::SystemMetrics& m, const model::MonitorConfig& c, SystemTime now,
                        std::vector<AlertEvent>& out);
    void updatePeakCPUProcesses(const std::optional<core::RecordList<core::ProcessMetricInfo>>& list);
    std::optional<std::vector<AlertProcessInfo>> extractPeakCPUProcesses(size_t limit) const;
    static std::optional<std::vector<AlertProcessInfo>> extractTopProcesses(
        const std::optional<core::RecordList<core::ProcessMetricInfo>>& list, size_t limit);
    void sendNotification(std::string title, std::string body);

    Clock clock_;
    platform::qt::DesktopNotifications notifications_;
    mutable std::mutex stateLock_;
    State state_;
    // Highest-CPU entry per process name in the current CPU episode, in first-seen order.
    std::vector<std::pair<std::string, AlertProcessInfo>> peakCPUProcesses_;
    // Last member: destroyed first, so queued posts finish while the rest exists.
    platform::SerialQueue queue_{"com.tavro.notifications"};
};

// "{value}", "{threshold}", ... replaced literally, every occurrence, in the given order.
std::string replacePlaceholders(std::string text, const std::vector<std::pair<std::string, std::string>>& values);

}  // namespace tavro::storage
