/*
 * Builds one text report from a loaded configuration manager. It opens with where the settings
 * come from: the user file, the managed file and its state, the forced keys, the secret store and
 * the problems met while loading. After a blank line it lists the settings as "key = value" lines.
 * Values are read from the manager's config, so they are the corrected ones: a stored
 * intervalSeconds of 60 appears as 10. Whether a key is forced is asked of the preferences, by the
 * same key name.
 */
#include "Tavro/model/config_dump.h"

#include "platform/json_codec.h"

namespace tavro::model {

namespace {

// Writing the text as a JSON string keeps a value on one line and its ends visible: a line break
// comes out as \n and an empty value as "". The JSON library throws on bytes that are not UTF-8,
// and the placeholder keeps one such value from ending the whole report.
std::string quoted(const std::string& s) {
    try {
        return json::Json(s).dump();
    } catch (const std::exception&) {
        return "<not valid UTF-8>";
    }
}

std::string yesNo(bool b) { return b ? "yes" : "no"; }
std::string boolText(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string describeConfiguration(const ConfigurationManager& manager) {
    const auto& prefs = manager.defaults();
    const MonitorConfig& c = manager.config();
    std::string out;
    auto line = [&](const std::string& s) { out += s + "\n"; };

    line("User preferences: " + prefs.userFile());
    std::string managedState;
    // The order matters: a file in force is reported as such before any problem is asked for, and
    // "none" is left for a file that neither applies nor has a problem.
    if (prefs.managedFileInForce()) managedState = "in force";
    else if (auto problem = prefs.managedFileProblem(); !problem.empty()) managedState = "ignored: " + problem;
    else managedState = "none";
    line("Managed settings: " + prefs.managedFile() + " (" + managedState + ")");
    line("Managed machine: " + yesNo(manager.isManagedByMDM()));
    auto forced = prefs.forcedKeys();
    std::string list;
    for (const auto& k : forced) list += (list.empty() ? "" : ", ") + k;
    line("Forced keys: " + (list.empty() ? std::string("none") : list));
    line("Secret store: " + manager.secrets().description());
    for (const auto& problem : manager.loadProblems()) line("Settings: " + problem);
    line("");

    // The key text serves both as the label and for the forced lookup, so it must match the
    // preference key exactly; a misspelt key would lose its "(forced)" mark without any error.
    auto setting = [&](std::string_view key, const std::string& value) {
        std::string s = std::string(key) + " = " + value;
        if (prefs.isForced(key)) s += "  (forced)";
        line(s);
    };
    auto n = [](std::int64_t v) { return std::to_string(v); };
    setting("intervalSeconds", n(c.intervalSeconds));
    setting("autoStart", boolText(c.autoStart));
    setting("captureDurationMinutes", n(c.captureDurationMinutes));
    setting("headlessMode", boolText(c.headlessMode));
    setting("minimalUI", boolText(c.minimalUI));
    setting("logLevel", n(rawValue(c.logLevel)) + " (" + std::string(displayName(c.logLevel)) + ")");
    setting("collectCPU", boolText(c.collectCPU));
    setting("collectMemory", boolText(c.collectMemory));
    setting("collectDisk", boolText(c.collectDisk));
    setting("collectNetwork", boolText(c.collectNetwork));
    setting("collectProcesses", boolText(c.collectProcesses));
    setting("aggregateProcesses", boolText(c.aggregateProcesses));
    setting("showPIDsInUI", boolText(c.showPIDsInUI));
    setting("collectPower", boolText(c.collectPower));
    setting("collectGPU", boolText(c.collectGPU));
    setting("collectSystem", boolText(c.collectSystem));
    setting("storageEnabled", boolText(c.storageEnabled));
    setting("maxStorageMB", n(c.maxStorageMB));
    setting("retentionDays", n(c.retentionDays));
    setting("rotationPolicy", quoted(c.rotationPolicy));
    setting("uploadEnabled", boolText(c.uploadEnabled));
    setting("hecEndpoint", quoted(c.hecEndpoint));
    // The token does not go through quoted(), so its text never enters the report.
    setting("hecToken", c.hecToken.empty() ? "<not set>" : "<set>");
    setting("splunkIndex", quoted(c.splunkIndex));
    setting("sourcetype", quoted(c.sourcetype));
    setting("verifySSL", boolText(c.verifySSL));
    setting("uploadIntervalMinutes", n(c.uploadIntervalMinutes));
    setting("alertsEnabled", boolText(c.alertsEnabled));
    setting("alertInBackground", boolText(c.alertInBackground));
    setting("alertCPUThreshold", n(c.alertCPUThreshold));
    setting("alertSustainedSeconds", n(c.alertSustainedSeconds));
    setting("alertMemoryPressureLevel", n(c.alertMemoryPressureLevel));
    setting("alertMemorySustainedSeconds", n(c.alertMemorySustainedSeconds));
    setting("alertCooldownMinutes", n(c.alertCooldownMinutes));
    setting("alertShowNotification", boolText(c.alertShowNotification));
    setting("alertLogEvents", boolText(c.alertLogEvents));
    setting("alertCPUNotificationTitle", quoted(c.alertCPUNotificationTitle));
    setting("alertCPUNotificationBody", quoted(c.alertCPUNotificationBody));
    setting("alertMemoryNotificationTitle", quoted(c.alertMemoryNotificationTitle));
    setting("alertMemoryNotificationBody", quoted(c.alertMemoryNotificationBody));
    // Created as an array so that an empty list prints as [] and not as null.
    json::Json watched = json::Json::array();
    for (const auto& w : c.watchedProcesses) watched.push_back(w);
    std::string watchedText;
    // The list is written as a whole, so one name that is not valid UTF-8 replaces the entire list
    // with the placeholder.
    try {
        watchedText = watched.dump();
    } catch (const std::exception&) {
        watchedText = "<not valid UTF-8>";
    }
    setting("watchedProcesses", watchedText);
    return out;
}

}  // namespace tavro::model
