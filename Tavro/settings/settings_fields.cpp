/*
 * Holds the table that describes the editable settings, and the code that moves values between a
 * table entry and the configuration. Small builder functions fill one entry each, pairing a key
 * with a pointer to a configuration member, an editor kind and a change action. readField() and
 * writeField() follow that pointer, so pages and controller handle a setting without naming its
 * member. The formatting functions word numbers for choices and steppers. The table is built on
 * first use and then stays fixed.
 */
#include "Tavro/settings/settings_fields.h"

#include <cstdlib>
#include <stdexcept>

namespace tavro::settings {

namespace {

using M = MonitorConfig;
using E = Editor;
using A = ChangeAction;

// Sets the parts that the editor kinds share. Choices, limits, unit and placeholder keep their
// defaults until the more specific builder fills them.
SettingField base(std::string_view key, FieldMember member, Editor editor, A action, std::string title,
                  std::string help) {
    SettingField f;
    f.key = key;
    f.member = member;
    f.editor = editor;
    f.action = action;
    f.title = std::move(title);
    f.help = std::move(help);
    return f;
}

// Takes a pointer to a bool member instead of the general FieldMember, so a switch tied to a
// number or a text does not compile.
SettingField toggle(std::string_view key, bool M::*member, A action, std::string title, std::string help) {
    return base(key, member, E::toggle, action, std::move(title), std::move(help));
}

// The general picker, for choices with hand-written labels. Each choice value must have the type
// readField() returns for the member, or choiceIndex() will not find it.
SettingField picker(std::string_view key, FieldMember member, A action, std::string title, std::string help,
                    std::vector<Choice> choices) {
    SettingField f = base(key, member, E::picker, action, std::move(title), std::move(help));
    f.choices = std::move(choices);
    return f;
}

// The title is expected to end in ": ", because stepperText() puts the number straight after it.
// Limits and step are in the same unit as the stored value.
SettingField stepper(std::string_view key, std::int64_t M::*member, A action, std::string title, std::string help,
                     std::int64_t min, std::int64_t max, std::int64_t step, std::string unit) {
    SettingField f = base(key, member, E::stepper, action, std::move(title), std::move(help));
    f.min = min;
    f.max = max;
    f.step = step;
    f.unit = std::move(unit);
    return f;
}

// Text settings use the save action throughout, so change() stores an edit without configuring the
// engine. The new text reaches the engine with Done, Test Connection or the next setting that
// applies.
SettingField text(std::string_view key, std::string M::*member, Editor editor, std::string title, std::string help,
                  std::string placeholder) {
    SettingField f = base(key, member, editor, A::save, std::move(title), std::move(help));
    f.placeholder = std::move(placeholder);
    return f;
}

// Carries the finished choices together with the function that worded them, so one argument can
// hand both to picker().
struct Numbers {
    std::vector<Choice> choices;
    std::string (*label)(std::int64_t);
};

// Labels are made here, while the table is built: numbers({1, 5}, formatMinutes) gives "1 minute"
// and "5 minutes", paired with 1 and 5.
Numbers numbers(std::initializer_list<std::int64_t> values, std::string (*label)(std::int64_t)) {
    Numbers out{{}, label};
    for (auto v : values) out.choices.push_back({label(v), v});
    return out;
}

// Passing the choice vector on selects the general overload above. The label function is kept in
// the field too, so a number that is not among the choices can be worded in the same style.
SettingField picker(std::string_view key, std::int64_t M::*member, A action, std::string title, std::string help,
                    Numbers numbers) {
    SettingField f = picker(key, member, action, std::move(title), std::move(help), std::move(numbers.choices));
    f.label = numbers.label;
    return f;
}

// Shows that the threshold itself does not count as exceeded: 80 becomes ">80%".
std::string percentAbove(std::int64_t v) { return ">" + std::to_string(v) + "%"; }

// Where the file log lives, written with "~" for the home folder.
std::string logFileForHelp() {
    const char* home = std::getenv("HOME");
    const char* state = std::getenv("XDG_STATE_HOME");
    // XDG_STATE_HOME counts only when it is an absolute path. With HOME=/home/u and
    // XDG_STATE_HOME=state, the folder is /home/u/.local/state; with XDG_STATE_HOME=/var/s it is
    // /var/s.
    std::string folder = state && *state == '/' ? std::string(state) : std::string(home ? home : "") + "/.local/state";
    std::string path = folder + "/Tavro Endpoint/tavro.log";
    // An unset or empty HOME skips the shortening, since an empty prefix would match the start of
    // every path.
    if (home && *home) {
        std::string h = home;
        // The character after the prefix must be a slash, so only a whole folder name matches.
        // With HOME=/home/u, a path under /home/u becomes "~/...", while one under /home/user2
        // stays as it is.
        if (path.compare(0, h.size(), h) == 0 && path.size() > h.size() && path[h.size()] == '/')
            path = "~" + path.substr(h.size());
    }
    return path;
}

// Entries are grouped by page for the reader only; lookups go by key, and the pages choose their
// own row order.
std::vector<SettingField> buildFields() {
    std::vector<SettingField> f;
    // General
    f.push_back(toggle("autoStart", &M::autoStart, A::save, "Start monitoring on launch",
                       "Automatically begin collecting metrics when the app starts."));
    f.push_back(toggle("minimalUI", &M::minimalUI, A::save, "Minimal UI",
                       "Minimal UI: Shows the tray icon with collection status only — hides CPU, memory, and process "
                       "metrics. Ideal for endpoints where users don't need to see system details."));
    f.push_back(toggle("aggregateProcesses", &M::aggregateProcesses, A::save, "Combine Related Processes",
                       "Groups helper processes under their parent app in the popup (e.g., Chrome helpers shown as "
                       "one entry). Logs always contain individual processes."));
    f.push_back(toggle("showPIDsInUI", &M::showPIDsInUI, A::save, "Show Process IDs (PIDs)",
                       "Display process IDs next to process names in the popup."));
    // The member is an enumeration but the choices are numbers, because readField() hands out the
    // raw value. They are written as std::int64_t so that they compare equal to it. The help text
    // includes the log path as worked out when the table is first built.
    f.push_back(picker("logLevel", &M::logLevel, A::save, "Log Level",
                       "Controls which messages are written to " + logFileForHelp() +
                           ". Debug includes all details, Warning (default) shows only issues.",
                       {{"Debug", std::int64_t{0}},
                        {"Info", std::int64_t{1}},
                        {"Warning", std::int64_t{2}},
                        {"Errors Only", std::int64_t{3}}}));
    // Collection
    f.push_back(picker("intervalSeconds", &M::intervalSeconds, A::apply, "Collection Interval",
                       "How often Tavro Endpoint samples system metrics. Applies to the tray icon display, local "
                       "storage, and Splunk uploads.",
                       numbers({1, 2, 3, 5, 10}, formatSeconds)));
    f.push_back(toggle("collectCPU", &M::collectCPU, A::save, "CPU", "Load averages, user/system/idle %, thermal state"));
    f.push_back(toggle("collectMemory", &M::collectMemory, A::save, "Memory",
                       "Pressure level, total/used/available RAM, swap, page activity"));
    f.push_back(toggle("collectDisk", &M::collectDisk, A::save, "Disk",
                       "Root volume capacity/usage, read/write KB/s, I/O ops"));
    f.push_back(toggle("collectNetwork", &M::collectNetwork, A::save, "Network",
                       "Interface name, bytes/packets in/out, errors, connectivity"));
    // The helper daemon serves (and a sample stores) at most 20 processes a list.
    f.push_back(toggle("collectProcesses", &M::collectProcesses, A::save, "Processes",
                       "Top 20 by CPU, top 20 by memory, total process count"));
    f.push_back(toggle("collectPower", &M::collectPower, A::save, "Power",
                       "Battery %, charging state, power source, sleep assertions"));
    f.push_back(toggle("collectGPU", &M::collectGPU, A::save, "GPU",
                       "GPU model, utilization %, VRAM in-use, top GPU processes"));
    f.push_back(toggle("collectSystem", &M::collectSystem, A::save, "System Info",
                       "Linux version, hardware model, chip type, uptime, console user"));
    // Storage
    f.push_back(toggle("storageEnabled", &M::storageEnabled, A::save, "Enable Local Storage",
                       "Store metrics in JSONL files locally for later analysis or upload to Splunk. Required for "
                       "remote upload."));
    // Shown as "Max Storage: 100 MB" for 100: title, number and unit are joined without extra
    // spaces, so title and unit bring their own.
    f.push_back(stepper("maxStorageMB", &M::maxStorageMB, A::save, "Max Storage: ",
                        "Maximum disk space for stored metrics. Oldest records are deleted when exceeded.", 10, 500, 10,
                        " MB"));
    // A stored value outside this list, such as 10, is still read and kept; it just matches no
    // choice.
    f.push_back(picker("retentionDays", &M::retentionDays, A::save, "Retention",
                       "Days to keep metrics before automatic deletion.", numbers({1, 3, 7, 14, 30, 60, 90}, formatDays)));
    // The values are spelled as std::string because the member is text, and a choice holding
    // another type would never compare equal to it.
    f.push_back(picker("rotationPolicy", &M::rotationPolicy, A::save, "File Rotation",
                       "How often to create new storage files. Daily = one file per day, Hourly = one file per hour.",
                       {{"Daily", std::string("daily")}, {"Hourly", std::string("hourly")}}));
    // Upload
    f.push_back(toggle("uploadEnabled", &M::uploadEnabled, A::apply, "Enable Remote Upload",
                       "Send collected metrics to a remote server (Splunk HEC). Metrics are batched and uploaded "
                       "periodically."));
    f.push_back(text("hecEndpoint", &M::hecEndpoint, E::text, "HEC Endpoint",
                     "Full URL of your Splunk HTTP Event Collector endpoint.",
                     "https://splunk.example.com:8088/services/collector/event"));
    // The secret editor is the only difference in kind from the other text rows; textProblem()
    // also has a message of its own for this key.
    f.push_back(text("hecToken", &M::hecToken, E::secret, "HEC Token",
                     "Authentication token for the HEC endpoint. Generated in Splunk Settings > Data Inputs > HTTP "
                     "Event Collector.",
                     "Token"));
    f.push_back(text("splunkIndex", &M::splunkIndex, E::text, "Index", "Splunk index where metrics will be stored.",
                     "main"));
    f.push_back(text("sourcetype", &M::sourcetype, E::text, "Sourcetype",
                     "Sourcetype tag for the uploaded events. Used for searching in Splunk.", "macos:tavro"));
    f.push_back(toggle("verifySSL", &M::verifySSL, A::save, "Verify SSL Certificate",
                       "Validate SSL certificate. Disable for self-signed certificates in dev/test environments."));
    // Worded by formatMinutes(), so the last choice reads "1 hour".
    f.push_back(picker("uploadIntervalMinutes", &M::uploadIntervalMinutes, A::apply, "Upload Interval",
                       "How often to upload pending metrics to Splunk. Shorter = more real-time, longer = fewer API "
                       "calls.",
                       numbers({1, 5, 15, 30, 60}, formatMinutes)));
    // Alerts
    f.push_back(toggle("alertsEnabled", &M::alertsEnabled, A::apply, "Enable Alerts",
                       "Get notified when CPU usage or memory pressure exceeds thresholds."));
    f.push_back(toggle("alertInBackground", &M::alertInBackground, A::apply, "Alert When Not Monitoring",
                       "Check thresholds even when 'Start Monitoring' is not active. Uses minimal resources "
                       "(10-second checks)."));
    f.push_back(picker("alertCPUThreshold", &M::alertCPUThreshold, A::apply, "CPU Alert Threshold",
                       "Alert when total CPU usage (user + system) exceeds this percentage.",
                       numbers({50, 60, 70, 80, 90, 95}, percentAbove)));
    // 0 is a real value here, meaning no waiting time, so the lower limit is not 1.
    f.push_back(stepper("alertSustainedSeconds", &M::alertSustainedSeconds, A::apply, "CPU Sustained Duration: ",
                        "Seconds CPU must exceed threshold before alerting. 0 = immediate. Set 30-120s to avoid "
                        "alerts from brief spikes.",
                        0, 300, 5, "s"));
    // The levels are 0, 2 and 4, not a running index. 0 also makes the alerts page hide the memory
    // duration row, so "Disabled" has to keep that value.
    f.push_back(picker("alertMemoryPressureLevel", &M::alertMemoryPressureLevel, A::apply, "Memory Pressure Alert",
                       "Alert when Linux reports this memory pressure level. Warning = starting to compress, "
                       "Critical = swapping to disk.",
                       {{"Disabled", std::int64_t{0}},
                        {"Warning or Critical", std::int64_t{2}},
                        {"Critical Only", std::int64_t{4}}}));
    f.push_back(stepper("alertMemorySustainedSeconds", &M::alertMemorySustainedSeconds, A::apply,
                        "Memory Sustained Duration: ",
                        "Seconds memory pressure must persist before alerting. 0 = immediate.", 0, 300, 5, "s"));
    // Worded by formatCooldown(), so 60 reads "60 minutes" here and not "1 hour" as in the upload
    // interval.
    f.push_back(picker("alertCooldownMinutes", &M::alertCooldownMinutes, A::apply, "Cooldown Period",
                       "Minimum time between repeated alerts for the same condition. Prevents alert fatigue.",
                       numbers({1, 2, 3, 5, 10, 15, 30, 60}, formatCooldown)));
    f.push_back(toggle("alertShowNotification", &M::alertShowNotification, A::apply, "Show Notification",
                       "Display a Linux notification banner when an alert fires."));
    f.push_back(toggle("alertLogEvents", &M::alertLogEvents, A::apply, "Log Events to Storage",
                       "Save alert events to storage for upload to Splunk. Disable for notification-only alerts."));
    // The message rows have no help text of their own; the footers on the alerts page explain the
    // placeholders in braces and what a blank text does.
    f.push_back(text("alertCPUNotificationTitle", &M::alertCPUNotificationTitle, E::text, "CPU Alert Title", "",
                     "High CPU Usage"));
    f.push_back(text("alertCPUNotificationBody", &M::alertCPUNotificationBody, E::text, "CPU Alert Body", "",
                     "CPU usage is at {value} (threshold: {threshold})"));
    f.push_back(text("alertMemoryNotificationTitle", &M::alertMemoryNotificationTitle, E::text, "Memory Alert Title",
                     "", "Memory Pressure Alert"));
    f.push_back(text("alertMemoryNotificationBody", &M::alertMemoryNotificationBody, E::text, "Memory Alert Body", "",
                     "Memory pressure is {level}. Close some applications."));
    return f;
}

}  // namespace

// The static is initialised once, on the first call, even if threads race for it. The vector is
// never changed afterwards, so references to its entries stay valid until the program ends.
const std::vector<SettingField>& settingFields() {
    static const std::vector<SettingField> fields = buildFields();
    return fields;
}

// A linear search that returns the first match, so keys must be unique. The reference points into
// the static table and may be kept.
const SettingField& settingField(std::string_view key) {
    for (const auto& f : settingFields())
        if (f.key == key) return f;
    // An unknown key is a mistake in the calling code, and a function returning a reference has no
    // empty result to give, so it throws.
    throw std::out_of_range("no settings row for " + std::string(key));
}

// std::visit compiles the lambda once for each kind of member pointer, and T is the type of the
// member it points to. The result is a copy, so later changes to the configuration do not reach
// it.
FieldValue readField(const MonitorConfig& config, const SettingField& field) {
    return std::visit(
        [&](auto member) -> FieldValue {
            using T = std::decay_t<decltype(config.*member)>;
            // A log level leaves as its raw number, which lets it share the integer alternative
            // with the numeric settings and match the picker's choices.
            if constexpr (std::is_same_v<T, model::LogLevel>) return std::int64_t{model::rawValue(config.*member)};
            else return config.*member;
        },
        field.member);
}

// The reverse of readField(). It returns false, with the configuration untouched, when the value
// has the wrong type or names no log level. It checks type only: limits, choices and forced keys
// are not looked at here.
bool writeField(MonitorConfig& config, const SettingField& field, const FieldValue& value) {
    return std::visit(
        [&](auto member) -> bool {
            using T = std::decay_t<decltype(config.*member)>;
            if constexpr (std::is_same_v<T, model::LogLevel>) {
                const auto* raw = std::get_if<std::int64_t>(&value);
                if (!raw) return false;
                auto level = model::LogLevels::fromRawValue(*raw);
                // A number without a matching level is refused rather than forced into the
                // enumeration.
                if (!level) return false;
                config.*member = *level;
                return true;
            } else {
                // get_if matches the exact alternative and converts nothing: the integer 1 offered
                // to a bool member gives null, and the write is refused.
                const auto* v = std::get_if<T>(&value);
                if (!v) return false;
                config.*member = *v;
                return true;
            }
        },
        field.member);
}

// Compares type and value together. No index means the stored value is not on offer, for example
// 20 for the retention days, and the caller has to cope with that.
std::optional<std::size_t> choiceIndex(const SettingField& field, const FieldValue& value) {
    for (std::size_t i = 0; i < field.choices.size(); ++i)
        if (field.choices[i].value == value) return i;
    return std::nullopt;
}

// Whole hours only, as the division drops the rest: 45 gives "45 minutes", 60 to 119 give "1
// hour", and 150 gives 150 / 60 = 2, so "2 hours".
std::string formatMinutes(std::int64_t m) {
    if (m == 1) return "1 minute";
    if (m < 60) return std::to_string(m) + " minutes";
    if (m < 120) return "1 hour";
    return std::to_string(m / 60) + " hours";
}

std::string formatSeconds(std::int64_t s) { return std::to_string(s) + (s > 1 ? " seconds" : " second"); }

std::string formatDays(std::int64_t d) { return d == 1 ? "1 day" : std::to_string(d) + " days"; }

// Stays in minutes whatever the size, unlike formatMinutes(): 60 gives "60 minutes".
std::string formatCooldown(std::int64_t m) { return m == 1 ? "1 minute" : std::to_string(m) + " minutes"; }

// Gives the title without the ending a stepper needs: "Max Storage: " loses the space, then the
// colon, and becomes "Max Storage". The empty test comes first because back() on an empty string
// is undefined.
std::string fieldName(const SettingField& field) {
    std::string name = field.title;
    while (!name.empty() && (name.back() == ' ' || name.back() == ':')) name.pop_back();
    return name;
}

// Uses the raw title, not fieldName(), since the ": " is wanted here: 30 gives "CPU Sustained
// Duration: 30s".
std::string stepperText(const SettingField& field, std::int64_t value) {
    return field.title + std::to_string(value) + field.unit;
}

}  // namespace tavro::settings
