// The settings record: every setting of the application as one plain value.
// Each field is stored in the preferences under a key equal to its name
// (the collector token aside, which lives in the secret store).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::model {

// Least severe level worth logging; severity grows with the raw value.
enum class LogLevel : int { debug = 0, info = 1, warning = 2, error = 3 };

struct LogLevels {
    // Succeeds for 0..3 only.
    static std::optional<LogLevel> fromRawValue(std::int64_t raw);
    static constexpr std::array<LogLevel, 4> allCases{LogLevel::debug, LogLevel::info, LogLevel::warning,
                                                      LogLevel::error};
};

constexpr int rawValue(LogLevel level) { return static_cast<int>(level); }
// "Debug", "Info", "Warning", "Errors Only".
std::string_view displayName(LogLevel level);

struct MonitorConfig {
    // Collection
    std::int64_t intervalSeconds = 2;
    bool autoStart = false;
    std::int64_t captureDurationMinutes = 0;
    // Interface
    bool headlessMode = false;
    bool minimalUI = false;
    LogLevel logLevel = LogLevel::warning;
    // Metric toggles
    bool collectCPU = true;
    bool collectMemory = true;
    bool collectDisk = true;
    bool collectNetwork = true;
    bool collectProcesses = true;
    bool aggregateProcesses = false;
    bool showPIDsInUI = true;
    bool collectPower = true;
    bool collectGPU = true;
    bool collectSystem = true;
    // Storage
    bool storageEnabled = true;
    std::int64_t maxStorageMB = 500;
    std::int64_t retentionDays = 7;
    std::string rotationPolicy = "daily";
    // Upload
    bool uploadEnabled = false;
    std::string hecEndpoint;
    std::string hecToken;
    std::string splunkIndex = "main";
    std::string sourcetype = "macos:tavro";
    bool verifySSL = true;
    std::int64_t uploadIntervalMinutes = 5;
    // Alerts
    bool alertsEnabled = false;
    bool alertInBackground = false;
    std::int64_t alertCPUThreshold = 90;
    std::int64_t alertSustainedSeconds = 0;
    std::int64_t alertMemoryPressureLevel = 4;
    std::int64_t alertMemorySustainedSeconds = 0;
    std::int64_t alertCooldownMinutes = 15;
    bool alertShowNotification = true;
    bool alertLogEvents = true;
    // Notification texts (empty = built-in text)
    std::string alertCPUNotificationTitle;
    std::string alertCPUNotificationBody;
    std::string alertMemoryNotificationTitle;
    std::string alertMemoryNotificationBody;
    // Set only by the command line
    std::vector<std::string> watchedProcesses;

    bool operator==(const MonitorConfig&) const = default;
};

// The 41 preference keys, in field order ("intervalSeconds" first, "watchedProcesses" last).
const std::array<std::string_view, 41>& monitorConfigKeys();

// The keys whose forcing makes the configuration as a whole count as managed, in test order.
inline constexpr std::array<std::string_view, 5> kManagedIndicatorKeys{
    "storageEnabled", "uploadEnabled", "autoStart", "intervalSeconds", "headlessMode"};

}  // namespace tavro::model
