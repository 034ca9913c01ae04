#include "Tavro/model/configuration_manager.h"

#include "Tavro/model/logger.h"
#include "platform/qt/secret_service.h"

#include <utility>

namespace tavro::model {

namespace {

const char* text(bool b) { return b ? "true" : "false"; }

}  // namespace

ConfigurationManager::ConfigurationManager(QObject* parent)
    : ConfigurationManager(platform::Preferences::standard(), platform::qt::standardSecretStore(), parent) {}

ConfigurationManager::ConfigurationManager(platform::Preferences& defaults, platform::SecretStore& secrets,
                                           QObject* parent)
    : QObject(parent), defaults_(defaults), secrets_(secrets) {}

void ConfigurationManager::setConfig(const MonitorConfig& config) {
    config_ = config;
    emit configChanged();
}

// ---------------------------------------------------------------------------
// Loading

void ConfigurationManager::load() {
    MonitorConfig c;
    loadCollectionSettings(c);
    loadUISettings(c);
    loadMetricToggles(c);
    loadStorageSettings(c);
    loadUploadSettings(c);
    loadAlertSettings(c);
    loadNotificationMessages(c);
    setConfig(c);
    validateConfig();
    if (hasManagedPreferences()) Logger::info("Loaded configuration (MDM-managed)", Logger::Category::general);
}

namespace {

// Integer keys: taken only when an object is stored and its integer reading meets the condition.
template <class Pred>
void readInt(const platform::Preferences& p, std::string_view key, std::int64_t& field, Pred ok) {
    if (auto v = p.integer(key); v && ok(*v)) field = *v;
}

bool positive(std::int64_t v) { return v > 0; }
bool any(std::int64_t) { return true; }

void readBool(const platform::Preferences& p, std::string_view key, bool& field) {
    if (auto v = p.boolean(key)) field = *v;
}

void readText(const platform::Preferences& p, std::string_view key, std::string& field) {
    if (auto v = p.string(key)) field = std::move(*v);
}

}  // namespace

void ConfigurationManager::loadCollectionSettings(MonitorConfig& c) const {
    readInt(defaults_, "intervalSeconds", c.intervalSeconds, positive);
    readBool(defaults_, "autoStart", c.autoStart);
    readInt(defaults_, "captureDurationMinutes", c.captureDurationMinutes, any);
    if (auto v = defaults_.stringList("watchedProcesses")) c.watchedProcesses = std::move(*v);
}

void ConfigurationManager::loadUISettings(MonitorConfig& c) const {
    readBool(defaults_, "headlessMode", c.headlessMode);
    readBool(defaults_, "minimalUI", c.minimalUI);
    if (auto v = defaults_.integer("logLevel")) {
        if (auto level = LogLevels::fromRawValue(*v)) {
            c.logLevel = *level;
            return;
        }
    }
    if (boolean("verboseLogging").value_or(false)) c.logLevel = LogLevel::debug;
}

void ConfigurationManager::loadMetricToggles(MonitorConfig& c) const {
    readBool(defaults_, "collectCPU", c.collectCPU);
    readBool(defaults_, "collectMemory", c.collectMemory);
    readBool(defaults_, "collectDisk", c.collectDisk);
    readBool(defaults_, "collectNetwork", c.collectNetwork);
    readBool(defaults_, "collectProcesses", c.collectProcesses);
    readBool(defaults_, "aggregateProcesses", c.aggregateProcesses);
    readBool(defaults_, "showPIDsInUI", c.showPIDsInUI);
    readBool(defaults_, "collectPower", c.collectPower);
    readBool(defaults_, "collectGPU", c.collectGPU);
    readBool(defaults_, "collectSystem", c.collectSystem);
}

void ConfigurationManager::loadStorageSettings(MonitorConfig& c) const {
    readBool(defaults_, "storageEnabled", c.storageEnabled);
    readInt(defaults_, "maxStorageMB", c.maxStorageMB, positive);
    readInt(defaults_, "retentionDays", c.retentionDays, positive);
    readText(defaults_, "rotationPolicy", c.rotationPolicy);
}

void ConfigurationManager::loadUploadSettings(MonitorConfig& c) {
    readBool(defaults_, "uploadEnabled", c.uploadEnabled);
    readText(defaults_, "hecEndpoint", c.hecEndpoint);
    // The token: a forced preference first, else the secret store, else a plain preference left from before.
    storedToken_.reset();
    if (defaults_.isForced(kTokenAccount)) {
        readText(defaults_, kTokenAccount, c.hecToken);
    } else {
        auto stored = secrets_.read(kTokenAccount);
        if (!stored.error.empty())
            Logger::warning("Cannot read the HEC token from the secret store: " + stored.error,
                            Logger::Category::general);
        if (stored.secret) {
            c.hecToken = *stored.secret;
            storedToken_ = c.hecToken;
        } else {
            readText(defaults_, kTokenAccount, c.hecToken);
            // A store that could not be read is left alone until the token is edited:
            // saving the empty token read here would delete the one it holds.
            if (!stored.error.empty() || !defaults_.hasObject(kTokenAccount)) storedToken_ = c.hecToken;
        }
    }
    readText(defaults_, "splunkIndex", c.splunkIndex);
    readText(defaults_, "sourcetype", c.sourcetype);
    readBool(defaults_, "verifySSL", c.verifySSL);
    readInt(defaults_, "uploadIntervalMinutes", c.uploadIntervalMinutes, positive);
}

void ConfigurationManager::loadAlertSettings(MonitorConfig& c) const {
    readBool(defaults_, "alertsEnabled", c.alertsEnabled);
    readBool(defaults_, "alertInBackground", c.alertInBackground);
    readInt(defaults_, "alertCPUThreshold", c.alertCPUThreshold, [](std::int64_t v) { return v >= 1 && v <= 100; });
    readInt(defaults_, "alertSustainedSeconds", c.alertSustainedSeconds, any);
    readInt(defaults_, "alertMemoryPressureLevel", c.alertMemoryPressureLevel,
            [](std::int64_t v) { return v == 0 || v == 2 || v == 4; });
    readInt(defaults_, "alertMemorySustainedSeconds", c.alertMemorySustainedSeconds, any);
    readInt(defaults_, "alertCooldownMinutes", c.alertCooldownMinutes, positive);
    readBool(defaults_, "alertShowNotification", c.alertShowNotification);
    readBool(defaults_, "alertLogEvents", c.alertLogEvents);
}

void ConfigurationManager::loadNotificationMessages(MonitorConfig& c) const {
    readText(defaults_, "alertCPUNotificationTitle", c.alertCPUNotificationTitle);
    readText(defaults_, "alertCPUNotificationBody", c.alertCPUNotificationBody);
    readText(defaults_, "alertMemoryNotificationTitle", c.alertMemoryNotificationTitle);
    readText(defaults_, "alertMemoryNotificationBody", c.alertMemoryNotificationBody);
}

// ---------------------------------------------------------------------------
// Validation

void ConfigurationManager::validateConfig() {
    auto fix = [this](auto MonitorConfig::*field, auto value) {
        config_.*field = value;
        emit configChanged();
    };
    const auto& c = config_;
    if (c.intervalSeconds <= 0) fix(&MonitorConfig::intervalSeconds, std::int64_t{1});
    else if (c.intervalSeconds >= 11) fix(&MonitorConfig::intervalSeconds, std::int64_t{10});
    // Minutes are later multiplied by 60: keep them at most a year so nothing overflows.
    if (c.captureDurationMinutes < 0) fix(&MonitorConfig::captureDurationMinutes, std::int64_t{0});
    else if (c.captureDurationMinutes > kMaxMinutes) fix(&MonitorConfig::captureDurationMinutes, kMaxMinutes);
    if (c.maxStorageMB <= 0) fix(&MonitorConfig::maxStorageMB, std::int64_t{1});
    if (c.retentionDays <= 0) fix(&MonitorConfig::retentionDays, std::int64_t{1});
    if (c.rotationPolicy != "daily" && c.rotationPolicy != "hourly")
        fix(&MonitorConfig::rotationPolicy, std::string("daily"));
    if (c.uploadIntervalMinutes <= 0) fix(&MonitorConfig::uploadIntervalMinutes, std::int64_t{1});
    else if (c.uploadIntervalMinutes > kMaxMinutes) fix(&MonitorConfig::uploadIntervalMinutes, kMaxMinutes);
    if (c.alertCPUThreshold <= 0) fix(&MonitorConfig::alertCPUThreshold, std::int64_t{1});
    else if (c.alertCPUThreshold >= 101) fix(&MonitorConfig::alertCPUThreshold, std::int64_t{100});
    if (c.alertSustainedSeconds < 0) fix(&MonitorConfig::alertSustainedSeconds, std::int64_t{0});
    else if (c.alertSustainedSeconds > 3600) fix(&MonitorConfig::alertSustainedSeconds, std::int64_t{3600});
    if (c.alertMemorySustainedSeconds < 0) fix(&MonitorConfig::alertMemorySustainedSeconds, std::int64_t{0});
    else if (c.alertMemorySustainedSeconds > 3600)
        fix(&MonitorConfig::alertMemorySustainedSeconds, std::int64_t{3600});
    if (c.alertCooldownMinutes <= 0) fix(&MonitorConfig::alertCooldownMinutes, std::int64_t{1});
    if (c.alertMemoryPressureLevel != 0 && c.alertMemoryPressureLevel != 2 && c.alertMemoryPressureLevel != 4)
        fix(&MonitorConfig::alertMemoryPressureLevel, std::int64_t{4});
}

// ---------------------------------------------------------------------------
// Managed keys

bool ConfigurationManager::hasManagedPreferences() const {
    for (auto key : kManagedIndicatorKeys)
        if (defaults_.isForced(key)) return true;
    return false;
}

// ---------------------------------------------------------------------------
// Saving

void ConfigurationManager::save() { saveToDefaults(); }

void ConfigurationManager::saveToDefaults() {
    using platform::PrefValue;
    const MonitorConfig& c = config_;
    std::vector<std::pair<std::string, PrefValue>> changes;
    auto put = [&](std::string_view key, PrefValue value) {
        if (!defaults_.isForced(key)) changes.emplace_back(std::string(key), std::move(value));
    };
    put("intervalSeconds", c.intervalSeconds);
    put("autoStart", c.autoStart);
    put("captureDurationMinutes", c.captureDurationMinutes);
    put("headlessMode", c.headlessMode);
    put("minimalUI", c.minimalUI);
    put("logLevel", rawValue(c.logLevel));
    put("collectCPU", c.collectCPU);
    put("collectMemory", c.collectMemory);
    put("collectDisk", c.collectDisk);
    put("collectNetwork", c.collectNetwork);
    put("collectProcesses", c.collectProcesses);
    put("aggregateProcesses", c.aggregateProcesses);
    put("showPIDsInUI", c.showPIDsInUI);
    put("collectPower", c.collectPower);
    put("collectGPU", c.collectGPU);
    put("collectSystem", c.collectSystem);
    put("storageEnabled", c.storageEnabled);
    put("maxStorageMB", c.maxStorageMB);
    put("retentionDays", c.retentionDays);
    put("rotationPolicy", c.rotationPolicy);
    put("uploadEnabled", c.uploadEnabled);
    put("hecEndpoint", c.hecEndpoint);
    // hecToken: kept in the secret store, below.
    put("splunkIndex", c.splunkIndex);
    put("sourcetype", c.sourcetype);
    put("verifySSL", c.verifySSL);
    put("uploadIntervalMinutes", c.uploadIntervalMinutes);
    put("alertsEnabled", c.alertsEnabled);
    put("alertInBackground", c.alertInBackground);
    put("alertCPUThreshold", c.alertCPUThreshold);
    put("alertSustainedSeconds", c.alertSustainedSeconds);
    put("alertMemoryPressureLevel", c.alertMemoryPressureLevel);
    put("alertMemorySustainedSeconds", c.alertMemorySustainedSeconds);
    put("alertCooldownMinutes", c.alertCooldownMinutes);
    put("alertShowNotification", c.alertShowNotification);
    put("alertLogEvents", c.alertLogEvents);
    put("alertCPUNotificationTitle", c.alertCPUNotificationTitle);
    put("alertCPUNotificationBody", c.alertCPUNotificationBody);
    put("alertMemoryNotificationTitle", c.alertMemoryNotificationTitle);
    put("alertMemoryNotificationBody", c.alertMemoryNotificationBody);
    PrefValue watched = PrefValue::array();
    for (const auto& w : c.watchedProcesses) watched.push_back(w);
    put("watchedProcesses", std::move(watched));
    if (auto err = defaults_.update(changes); !err.empty())
        Logger::error("Cannot save settings", err, Logger::Category::general);

    if (!defaults_.isForced(kTokenAccount) && storedToken_ != c.hecToken) saveToken(c.hecToken);
}

void ConfigurationManager::saveToken(const std::string& token) {
    // An empty token means none: remove the stored one.
    std::string err = token.empty() ? secrets_.remove(kTokenAccount) : secrets_.write(kTokenAccount, token);
    if (!err.empty()) {
        // The plain preference (if any) stays: it is the only copy until the secret store confirms one.
        lastTokenError_ = "Cannot store the HEC token in " + secrets_.description() + ": " + err;
        Logger::error(lastTokenError_, Logger::Category::general);
        emit tokenSaveFailed(QString::fromStdString(lastTokenError_));
        return;
    }
    lastTokenError_.clear();
    storedToken_ = token;
    if (defaults_.hasObject(kTokenAccount)) {
        if (auto removeErr = defaults_.remove(kTokenAccount); !removeErr.empty())
            Logger::error("Cannot remove the old plain HEC token preference", removeErr, Logger::Category::general);
    }
}

// ---------------------------------------------------------------------------
// Logging

void ConfigurationManager::logConfig() const {
    const MonitorConfig& c = config_;
    if (c.logLevel != LogLevel::debug) return;
    auto n = [](std::int64_t v) { return std::to_string(v); };
    const auto g = Logger::Category::general;
    Logger::debug("Config: interval=" + n(c.intervalSeconds) + "s, autoStart=" + text(c.autoStart) +
                      ", duration=" + n(c.captureDurationMinutes) + "m",
                  g);
    Logger::debug("Config: headless=" + std::string(text(c.headlessMode)) + ", minimalUI=" + text(c.minimalUI) +
                      ", logLevel=" + std::string(displayName(c.logLevel)),
                  g);
    Logger::debug("Config: collectCPU=" + std::string(text(c.collectCPU)) + ", collectMemory=" +
                      text(c.collectMemory) + ", collectDisk=" + text(c.collectDisk) +
                      ", collectNetwork=" + text(c.collectNetwork),
                  g);
    Logger::debug("Config: collectProcesses=" + std::string(text(c.collectProcesses)) + ", collectPower=" +
                      text(c.collectPower) + ", collectGPU=" + text(c.collectGPU) +
                      ", collectSystem=" + text(c.collectSystem),
                  g);
    Logger::debug("Config: storageEnabled=" + std::string(text(c.storageEnabled)) + ", maxStorage=" +
                      n(c.maxStorageMB) + "MB, retention=" + n(c.retentionDays) + "d",
                  g);
    Logger::debug("Config: uploadEnabled=" + std::string(text(c.uploadEnabled)) +
                      ", uploadInterval=" + n(c.uploadIntervalMinutes) + "m",
                  g);
    Logger::debug("Config: alertsEnabled=" + std::string(text(c.alertsEnabled)) + ", cpuThreshold=" +
                      n(c.alertCPUThreshold) + "%, memPressure=" + n(c.alertMemoryPressureLevel),
                  g);
}

}  // namespace tavro::model
