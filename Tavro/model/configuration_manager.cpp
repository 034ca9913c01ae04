/*
 * Moves the settings between the preferences, the secret store and one MonitorConfig held in
 * memory. Loading fills a fresh config group by group, publishes it, corrects values out of range
 * and then reports what was skipped or adjusted; the read helpers and the validation collect those
 * keys in two shared lists. Saving sends the keys that are not forced to the preferences in one
 * update and treats the collector token apart. storedToken_ links the two directions: it records
 * what the secret store is taken to hold, so a save touches the store only when the token differs.
 */
#include "Tavro/model/configuration_manager.h"

#include "Tavro/model/logger.h"
#include "platform/qt/secret_service.h"

#include <algorithm>
#include <type_traits>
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

// Takes the values as they are, without a range check, and signals even when nothing differs. The
// new config is in place before the signal, so a slot that reads it back sees the new values.
void ConfigurationManager::setConfig(const MonitorConfig& config) {
    config_ = config;
    emit configChanged();
}

// ---------------------------------------------------------------------------
// Loading

void ConfigurationManager::load() {
    // Both lists describe one load only; without clearing them, a reload would report keys that
    // have been put right since.
    skippedKeys_.clear();
    adjustedKeys_.clear();
    // Starts from the defaults and not from the current config, so a key that was removed or
    // cannot be read goes back to its default on a reload.
    MonitorConfig c;
    loadCollectionSettings(c);
    loadUISettings(c);
    loadMetricToggles(c);
    loadStorageSettings(c);
    loadUploadSettings(c);
    loadAlertSettings(c);
    loadNotificationMessages(c);
    // Must come before the validation, which corrects config_ in place and not this local copy.
    setConfig(c);
    validateConfig();
    if (hasManagedPreferences()) Logger::info("Loaded configuration (MDM-managed)", Logger::Category::general);
    // Comes last because the validation still adds to the adjusted keys.
    reportLoadProblems();
}

// Gives entries such as "retentionDays (not above 0, managed file)"; the last part tells an
// administrator that the value to correct is in the managed file and not in the user's own.
void ConfigurationManager::note(std::vector<std::string>& list, std::string_view key, std::string_view why) {
    list.push_back(std::string(key) + " (" + std::string(why) + (defaults_.isForced(key) ? ", managed file" : "") +
                   ")");
}

// A missing key and an unusable value both give nullopt, but only the unusable one is noted, as a
// missing key is no problem.
std::optional<bool> ConfigurationManager::boolean(std::string_view key) {
    auto v = defaults_.object(key);
    if (!v) return std::nullopt;
    auto b = platform::preferenceBoolIfNamed(*v);
    if (!b) note(skippedKeys_, key, "not a boolean");
    return b;
}

void ConfigurationManager::readBool(std::string_view key, bool& field) {
    if (auto v = boolean(key)) field = *v;
}

// Integer keys: taken only when an object is stored and its integer reading
// meets the condition. A text without a number reads as 0 ("verbose" gives
// 0), as every preferences read coerces it, and is noted.
void ConfigurationManager::readInt(std::string_view key, std::int64_t& field, bool (*accept)(std::int64_t),
                                   std::string_view condition) {
    auto v = defaults_.object(key);
    if (!v) return;
    // Lists and objects are turned away before the integer reading, so they are never coerced to a
    // number.
    if (v->is_array() || v->is_object()) return note(skippedKeys_, key, "not a number");
    const std::int64_t n = platform::preferenceInteger(*v);
    // The type test must stand first: get_ref to a string throws on a value of another type.
    const bool noNumber = v->is_string() && !platform::textStartsWithInteger(v->get_ref<const std::string&>());
    // The condition is tested on the coerced number. For the text "abc", intervalSeconds reads 0,
    // which is refused, so the default stays and the key is listed as skipped;
    // captureDurationMinutes accepts the 0, so the field becomes 0 and the key is listed as
    // adjusted.
    if (!accept(n)) return note(skippedKeys_, key, noNumber ? "not a number" : condition);
    if (noNumber) note(adjustedKeys_, key, "not a number, read as 0");
    field = n;
}

void ConfigurationManager::readText(std::string_view key, std::string& field) {
    auto v = defaults_.object(key);
    if (!v) return;
    if (auto text = platform::preferenceString(*v)) field = std::move(*text);
    else note(skippedKeys_, key, "not a text");
}

namespace {

bool positive(std::int64_t v) { return v > 0; }
// For keys whose range is left to validateConfig(). A captureDurationMinutes of -5 is thus loaded
// and then raised to 0, while an intervalSeconds of -5 is refused by positive() and leaves the
// default.
bool any(std::int64_t) { return true; }
constexpr std::string_view kAbove0 = "not above 0";

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& i : items) out += (out.empty() ? "" : ", ") + i;
    return out;
}

}  // namespace

void ConfigurationManager::loadCollectionSettings(MonitorConfig& c) {
    // Only the lower bound is checked here. A stored 60 passes and validateConfig() lowers it to
    // 10; a stored 0 is skipped and the default stays.
    readInt("intervalSeconds", c.intervalSeconds, positive, kAbove0);
    readBool("autoStart", c.autoStart);
    readInt("captureDurationMinutes", c.captureDurationMinutes, any, {});
    if (auto v = defaults_.object("watchedProcesses")) {
        if (auto list = platform::preferenceStringList(*v)) c.watchedProcesses = std::move(*list);
        else note(skippedKeys_, "watchedProcesses", "not a list of texts");
    }
}

void ConfigurationManager::loadUISettings(MonitorConfig& c) {
    readBool("headlessMode", c.headlessMode);
    readBool("minimalUI", c.minimalUI);
    // -1 is no level, so it still stands after readInt() when the key is missing or refused, and
    // the lookup below then finds nothing.
    std::int64_t level = -1;
    readInt("logLevel", level, [](std::int64_t v) { return LogLevels::fromRawValue(v).has_value(); }, "not 0 to 3");
    if (auto known = LogLevels::fromRawValue(level)) {
        c.logLevel = *known;
        return;
    }
    // Reached only when logLevel gave no level. A text such as "abc" in logLevel reads as 0, which
    // is a level, so verboseLogging is not consulted then. A false here changes nothing and leaves
    // the default level.
    if (boolean("verboseLogging").value_or(false)) c.logLevel = LogLevel::debug;
}

void ConfigurationManager::loadMetricToggles(MonitorConfig& c) {
    readBool("collectCPU", c.collectCPU);
    readBool("collectMemory", c.collectMemory);
    readBool("collectDisk", c.collectDisk);
    readBool("collectNetwork", c.collectNetwork);
    readBool("collectProcesses", c.collectProcesses);
    readBool("aggregateProcesses", c.aggregateProcesses);
    readBool("showPIDsInUI", c.showPIDsInUI);
    readBool("collectPower", c.collectPower);
    readBool("collectGPU", c.collectGPU);
    readBool("collectSystem", c.collectSystem);
}

void ConfigurationManager::loadStorageSettings(MonitorConfig& c) {
    readBool("storageEnabled", c.storageEnabled);
    readInt("maxStorageMB", c.maxStorageMB, positive, kAbove0);
    readInt("retentionDays", c.retentionDays, positive, kAbove0);
    // Any text is taken here; validateConfig() turns everything but "daily" and "hourly" into
    // "daily".
    readText("rotationPolicy", c.rotationPolicy);
}

void ConfigurationManager::loadUploadSettings(MonitorConfig& c) {
    readBool("uploadEnabled", c.uploadEnabled);
    readText("hecEndpoint", c.hecEndpoint);
    // The token: a forced preference first, else the secret store, else a plain preference left from before.
    storedToken_.reset();
    // With a forced token storedToken_ stays unset, which does no harm because saveToDefaults()
    // tests for the forced key before it compares tokens.
    if (defaults_.isForced(kTokenAccount)) {
        readText(kTokenAccount, c.hecToken);
    } else {
        auto stored = secrets_.read(kTokenAccount);
        if (!stored.error.empty())
            Logger::warning("Cannot read the HEC token from the secret store: " + stored.error,
                            Logger::Category::general);
        if (stored.secret) {
            c.hecToken = *stored.secret;
            // Marks the token as already stored, so a save without an edit does not write it
            // again.
            storedToken_ = c.hecToken;
        } else {
            // When the store could be read but holds no token and a plain preference exists,
            // storedToken_ stays unset. An unset optional differs from every string, even an empty
            // one, so the next save moves the plain token into the secret store and then removes
            // the preference.
            readText(kTokenAccount, c.hecToken);
            // A store that could not be read is left alone until the token is edited:
            // saving the empty token read here would delete the one it holds.
            if (!stored.error.empty() || !defaults_.hasObject(kTokenAccount)) storedToken_ = c.hecToken;
        }
    }
    readText("splunkIndex", c.splunkIndex);
    readText("sourcetype", c.sourcetype);
    readBool("verifySSL", c.verifySSL);
    readInt("uploadIntervalMinutes", c.uploadIntervalMinutes, positive, kAbove0);
}

void ConfigurationManager::loadAlertSettings(MonitorConfig& c) {
    readBool("alertsEnabled", c.alertsEnabled);
    readBool("alertInBackground", c.alertInBackground);
    // A value out of range is skipped here and leaves the default, whereas validateConfig()
    // clamps: a stored 150 never reaches the config, but a 150 already in config_ when the
    // validation runs becomes 100.
    readInt("alertCPUThreshold", c.alertCPUThreshold, [](std::int64_t v) { return v >= 1 && v <= 100; },
            "not 1 to 100");
    readInt("alertSustainedSeconds", c.alertSustainedSeconds, any, {});
    readInt("alertMemoryPressureLevel", c.alertMemoryPressureLevel,
            [](std::int64_t v) { return v == 0 || v == 2 || v == 4; }, "not 0, 2 or 4");
    readInt("alertMemorySustainedSeconds", c.alertMemorySustainedSeconds, any, {});
    readInt("alertCooldownMinutes", c.alertCooldownMinutes, positive, kAbove0);
    readBool("alertShowNotification", c.alertShowNotification);
    readBool("alertLogEvents", c.alertLogEvents);
}

void ConfigurationManager::loadNotificationMessages(MonitorConfig& c) {
    readText("alertCPUNotificationTitle", c.alertCPUNotificationTitle);
    readText("alertCPUNotificationBody", c.alertCPUNotificationBody);
    readText("alertMemoryNotificationTitle", c.alertMemoryNotificationTitle);
    readText("alertMemoryNotificationBody", c.alertMemoryNotificationBody);
}

// ---------------------------------------------------------------------------
// Validation

void ConfigurationManager::validateConfig() {
    // Each correction is its own change notification, and noted with the key.
    auto fix = [this](std::string_view key, auto MonitorConfig::*field, auto value) {
        // Composes the reason shown beside the key. A number names the old value too, as in
        // "intervalSeconds (60, using 10)"; a text names only the replacement, as in
        // "rotationPolicy (using "daily")".
        std::string why = "using ";
        // Has to be decided at compile time: std::to_string has no overload for a text, so the
        // other branch would not compile for rotationPolicy.
        if constexpr (std::is_same_v<decltype(value), std::string>) why += "\"" + value + "\"";
        else why = std::to_string(config_.*field) + ", " + why + std::to_string(value);
        // The reason has to be composed before the assignment below, which overwrites the old
        // value it quotes.
        note(adjustedKeys_, key, why);
        config_.*field = value;
        emit configChanged();
    };
    using C = MonitorConfig;
    // A reference and not a copy, so each later check sees the corrections already made. The
    // bounds themselves pass untouched, which makes a second run over a corrected config change
    // nothing.
    const auto& c = config_;
    if (c.intervalSeconds <= 0) fix("intervalSeconds", &C::intervalSeconds, std::int64_t{1});
    else if (c.intervalSeconds >= 11) fix("intervalSeconds", &C::intervalSeconds, std::int64_t{10});
    // Minutes are later multiplied by 60: keep them at most a year so nothing overflows.
    if (c.captureDurationMinutes < 0) fix("captureDurationMinutes", &C::captureDurationMinutes, std::int64_t{0});
    else if (c.captureDurationMinutes > kMaxMinutes)
        fix("captureDurationMinutes", &C::captureDurationMinutes, kMaxMinutes);
    if (c.maxStorageMB <= 0) fix("maxStorageMB", &C::maxStorageMB, std::int64_t{1});
    if (c.retentionDays <= 0) fix("retentionDays", &C::retentionDays, std::int64_t{1});
    // The comparison is exact, so "Daily" with a capital is replaced as well.
    if (c.rotationPolicy != "daily" && c.rotationPolicy != "hourly")
        fix("rotationPolicy", &C::rotationPolicy, std::string("daily"));
    if (c.uploadIntervalMinutes <= 0) fix("uploadIntervalMinutes", &C::uploadIntervalMinutes, std::int64_t{1});
    else if (c.uploadIntervalMinutes > kMaxMinutes)
        fix("uploadIntervalMinutes", &C::uploadIntervalMinutes, kMaxMinutes);
    if (c.alertCPUThreshold <= 0) fix("alertCPUThreshold", &C::alertCPUThreshold, std::int64_t{1});
    else if (c.alertCPUThreshold >= 101) fix("alertCPUThreshold", &C::alertCPUThreshold, std::int64_t{100});
    // The sustained times are held between 0 and 3600 seconds: -1 becomes 0 and 7200 becomes 3600.
    if (c.alertSustainedSeconds < 0) fix("alertSustainedSeconds", &C::alertSustainedSeconds, std::int64_t{0});
    else if (c.alertSustainedSeconds > 3600)
        fix("alertSustainedSeconds", &C::alertSustainedSeconds, std::int64_t{3600});
    if (c.alertMemorySustainedSeconds < 0)
        fix("alertMemorySustainedSeconds", &C::alertMemorySustainedSeconds, std::int64_t{0});
    else if (c.alertMemorySustainedSeconds > 3600)
        fix("alertMemorySustainedSeconds", &C::alertMemorySustainedSeconds, std::int64_t{3600});
    if (c.alertCooldownMinutes <= 0) fix("alertCooldownMinutes", &C::alertCooldownMinutes, std::int64_t{1});
    // The level is one of three separate values and not a range, so there is no nearest bound to
    // clamp to; 1 and 3 both become 4.
    if (c.alertMemoryPressureLevel != 0 && c.alertMemoryPressureLevel != 2 && c.alertMemoryPressureLevel != 4)
        fix("alertMemoryPressureLevel", &C::alertMemoryPressureLevel, std::int64_t{4});
}

// Files that could not be used, then the keys; each text is logged when it
// first appears, as one line.
void ConfigurationManager::reportLoadProblems() {
    std::vector<std::string> problems;
    if (auto p = defaults_.managedFileProblem(); !p.empty()) problems.push_back(p + "; managed settings ignored");
    if (auto p = defaults_.userFileProblem(); !p.empty()) problems.push_back(p);
    // Remembers where the file problems end, since the loop below logs entries before this index
    // as errors and the one after them as a warning.
    const std::size_t files = problems.size();
    // All keys share one text, for example "using defaults for retentionDays (not above 0);
    // adjusted intervalSeconds (60, using 10)". If one key changes between two loads the whole
    // text is new and is logged again.
    if (!skippedKeys_.empty() || !adjustedKeys_.empty()) {
        std::string keys;
        if (!skippedKeys_.empty()) keys = "using defaults for " + joined(skippedKeys_);
        if (!adjustedKeys_.empty()) keys += (keys.empty() ? "adjusted " : "; adjusted ") + joined(adjustedKeys_);
        problems.push_back(std::move(keys));
    }
    for (std::size_t i = 0; i < problems.size(); ++i) {
        // Compares with the list of the previous load, so repeated loads of the same faulty
        // settings do not fill the log.
        if (std::find(loadProblems_.begin(), loadProblems_.end(), problems[i]) != loadProblems_.end()) continue;
        if (i < files) Logger::error("Settings: " + problems[i], Logger::Category::general);
        else Logger::warning("Settings: " + problems[i], Logger::Category::general);
    }
    // Replaced only after the loop, which still needs the old list. A problem that goes away drops
    // out here and is logged again should it return.
    loadProblems_ = std::move(problems);
}

// ---------------------------------------------------------------------------
// Managed keys

bool ConfigurationManager::hasManagedPreferences() const {
    // One forced indicator key is enough; other forced keys do not count here.
    for (auto key : kManagedIndicatorKeys)
        if (defaults_.isForced(key)) return true;
    return false;
}

// ---------------------------------------------------------------------------
// Saving

void ConfigurationManager::save() { saveToDefaults(); }

// Collects all changes first and passes them to the preferences in a single update. The token is
// handled after it, on its own.
void ConfigurationManager::saveToDefaults() {
    using platform::PrefValue;
    const MonitorConfig& c = config_;
    std::vector<std::pair<std::string, PrefValue>> changes;
    // Leaves out forced keys, so a value that a managed file imposes is not saved as if the user
    // had chosen it.
    auto put = [&](std::string_view key, PrefValue value) {
        if (!defaults_.isForced(key)) changes.emplace_back(std::string(key), std::move(value));
    };
    put("intervalSeconds", c.intervalSeconds);
    put("autoStart", c.autoStart);
    put("captureDurationMinutes", c.captureDurationMinutes);
    put("headlessMode", c.headlessMode);
    put("minimalUI", c.minimalUI);
    // Stored as the number that loadUISettings() reads back. Once it is saved, the next load finds
    // a level here and no longer looks at verboseLogging.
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
    // Starts as an array so that an empty list is saved as an empty list and not as null.
    PrefValue watched = PrefValue::array();
    for (const auto& w : c.watchedProcesses) watched.push_back(w);
    put("watchedProcesses", std::move(watched));
    // A failure is logged but does not end the save: the token has its own store and is still
    // handled below.
    if (auto err = defaults_.update(changes); !err.empty())
        Logger::error("Cannot save settings", err, Logger::Category::general);

    // Compares with what the store is taken to hold. After a load on which the store could not be
    // read and no plain token exists, both sides are empty, so the store is left untouched until
    // someone enters a token.
    if (!defaults_.isForced(kTokenAccount) && storedToken_ != c.hecToken) saveToken(c.hecToken);
}

void ConfigurationManager::saveToken(const std::string& token) {
    // An empty token means none: remove the stored one.
    std::string err = token.empty() ? secrets_.remove(kTokenAccount) : secrets_.write(kTokenAccount, token);
    // On failure storedToken_ keeps its old value, so the token still counts as unsaved and the
    // next save tries again.
    if (!err.empty()) {
        // The plain preference (if any) stays: it is the only copy until the secret store confirms one.
        lastTokenError_ = "Cannot store the HEC token in " + secrets_.description() + ": " + err;
        Logger::error(lastTokenError_, Logger::Category::general);
        emit tokenSaveFailed(QString::fromStdString(lastTokenError_));
        return;
    }
    // Reached only on success, so an error text from an earlier attempt does not outlive the save
    // that put it right.
    lastTokenError_.clear();
    storedToken_ = token;
    // The plain copy goes only after the store has accepted the change; the other order could lose
    // the token if the store then failed. When the removal fails, the error is logged and the
    // token still counts as stored.
    if (defaults_.hasObject(kTokenAccount)) {
        if (auto removeErr = defaults_.remove(kTokenAccount); !removeErr.empty())
            Logger::error("Cannot remove the old plain HEC token preference", removeErr, Logger::Category::general);
    }
}

// ---------------------------------------------------------------------------
// Logging

void ConfigurationManager::logConfig() const {
    const MonitorConfig& c = config_;
    // Returns before any of the texts below are built, so other log levels do not pay for them.
    if (c.logLevel != LogLevel::debug) return;
    auto n = [](std::int64_t v) { return std::to_string(v); };
    const auto g = Logger::Category::general;
    Logger::debug("Config: interval=" + n(c.intervalSeconds) + "s, autoStart=" + text(c.autoStart) +
                      ", duration=" + n(c.captureDurationMinutes) + "m",
                  g);
    // text() gives a plain character pointer, and two of those cannot be joined with +; the first
    // operand pair of a line therefore needs a std::string. The line above does without because
    // n() already returns one.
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
    // Names neither the endpoint nor the token, so both stay out of the debug log; keep it that
    // way when adding fields.
    Logger::debug("Config: uploadEnabled=" + std::string(text(c.uploadEnabled)) +
                      ", uploadInterval=" + n(c.uploadIntervalMinutes) + "m",
                  g);
    Logger::debug("Config: alertsEnabled=" + std::string(text(c.alertsEnabled)) + ", cpuThreshold=" +
                      n(c.alertCPUThreshold) + "%, memPressure=" + n(c.alertMemoryPressureLevel),
                  g);
}

}  // namespace tavro::model
