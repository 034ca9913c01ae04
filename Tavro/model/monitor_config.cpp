/*
 * Holds the log level conversions and the table of preference keys. A raw number becomes a level
 * only after a range check, and the display text is chosen from the level.
 */
#include "Tavro/model/monitor_config.h"

namespace tavro::model {

std::optional<LogLevel> LogLevels::fromRawValue(std::int64_t raw) {
    // Checked before the cast, which would itself accept a number that names no level: 3 gives
    // error, 4 and -1 give no value.
    if (raw < 0 || raw > 3) return std::nullopt;
    return static_cast<LogLevel>(raw);
}

std::string_view displayName(LogLevel level) {
    switch (level) {
    case LogLevel::debug: return "Debug";
    case LogLevel::info: return "Info";
    case LogLevel::warning: return "Warning";
    case LogLevel::error: return "Errors Only";
    }
    return "Warning";
}

// The array is static, so the returned reference stays valid. Adding a key means raising 41 here
// and in the header; a size larger than the list would leave empty keys at the end.
const std::array<std::string_view, 41>& monitorConfigKeys() {
    static constexpr std::array<std::string_view, 41> keys{
        "intervalSeconds", "autoStart", "captureDurationMinutes", "headlessMode", "minimalUI", "logLevel",
        "collectCPU", "collectMemory", "collectDisk", "collectNetwork", "collectProcesses",
        "aggregateProcesses", "showPIDsInUI", "collectPower", "collectGPU", "collectSystem",
        "storageEnabled", "maxStorageMB", "retentionDays", "rotationPolicy",
        "uploadEnabled", "hecEndpoint", "hecToken", "splunkIndex", "sourcetype", "verifySSL",
        "uploadIntervalMinutes",
        "alertsEnabled", "alertInBackground", "alertCPUThreshold", "alertSustainedSeconds",
        "alertMemoryPressureLevel", "alertMemorySustainedSeconds", "alertCooldownMinutes",
        "alertShowNotification", "alertLogEvents",
        "alertCPUNotificationTitle", "alertCPUNotificationBody", "alertMemoryNotificationTitle",
        "alertMemoryNotificationBody",
        "watchedProcesses"};
    return keys;
}

}  // namespace tavro::model
