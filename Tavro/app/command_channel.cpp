/*
 * Checks command messages before they are acted on and turns the running instance's answers into
 * text for the terminal. The two formatters read a loosely typed dictionary through small typed
 * readers, so an absent key or a value of another kind falls back to a default or drops its line
 * and the rest of the report still prints. Times in the status dictionary travel as ISO text and
 * are parsed back before being shown in local time. Nothing here keeps state between calls.
 */
#include "Tavro/app/command_channel.h"

#include "Tavro/engine/upload_bookkeeping.h"

#include <cstdio>
#include <ctime>

namespace tavro::app::channel {
namespace {

std::string bundle() { return std::string(model::Constants::bundleIdentifier); }

// Typed reads of a dictionary written by the other side; wrong kinds take the default.
bool boolOr(const Json& d, const char* key, bool fallback) {
    auto it = d.find(key);
    return it != d.end() && it->is_boolean() ? it->get<bool>() : fallback;
}
// A fractional number counts as a wrong kind here: 2.5 gives the fallback and is not rounded.
std::int64_t intOr(const Json& d, const char* key, std::int64_t fallback) {
    auto it = d.find(key);
    if (it == d.end()) return fallback;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_number_unsigned()) {
        auto v = it->get<std::uint64_t>();
        return v <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(v) : fallback;
    }
    return fallback;
}
// Integers are accepted too, so a size sent as 3 is read as 3.0.
double doubleOr(const Json& d, const char* key, double fallback) {
    auto it = d.find(key);
    return it != d.end() && it->is_number() ? it->get<double>() : fallback;
}
std::string stringOr(const Json& d, const char* key, const std::string& fallback) {
    auto it = d.find(key);
    return it != d.end() && it->is_string() ? it->get<std::string>() : fallback;
}
// A missing key, a value that is not text and text that does not parse give the same nullopt, so
// callers need only one test.
std::optional<Time> dateOf(const Json& d, const char* key) {
    auto it = d.find(key);
    if (it == d.end() || !it->is_string()) return std::nullopt;
    return readIsoText(it->get<std::string>());
}

bool hasControl(const std::string& s) {
    // The unsigned type matters: as signed char, UTF-8 bytes from 0x80 up would be negative, count
    // as below 0x20 and get accented names refused.
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

}  // namespace

std::string commandName() { return bundle() + ".command"; }

// The checks run in field order and the first failure is returned, so a message with several
// faults names one. Absent values are skipped, and limits are inclusive: a duration of 7200
// passes, 7201 does not. Whether the command is a known one is not decided here but in
// CommandHandler::executeCommand().
std::string CommandMessage::problem() const {
    if (command.empty() || command.size() > kMaxCommandBytes || hasControl(command)) return "bad command text";
    if (durationMinutes && (*durationMinutes < 1 || *durationMinutes > kMaxDurationMinutes))
        return "durationMinutes out of range";
    if (intervalSeconds && (*intervalSeconds < 1 || *intervalSeconds > kMaxIntervalSeconds))
        return "intervalSeconds out of range";
    if (watchedProcesses) {
        if (watchedProcesses->size() > kMaxWatchedNames) return "too many watchedProcesses";
        for (const auto& name : *watchedProcesses)
            if (name.empty() || name.size() > kMaxWatchedNameBytes || hasControl(name))
                return "bad name in watchedProcesses";
    }
    return {};
}

std::string isoText(Time time) { return model::Formatters::iso8601().string(time); }

std::optional<Time> readIsoText(const std::string& text) { return model::Formatters::iso8601().date(text); }

std::string mediumDateTime(Time time) {
    std::time_t t = model::Clock::to_time_t(time);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[64];
    // strftime returns the length without the terminator, or 0 when the text does not fit, which
    // gives an empty string. The "-" in %-d and %-I is a C library extension that drops the
    // padding.
    std::size_t n = std::strftime(buf, sizeof buf, "%b %-d, %Y at %-I:%M:%S %p", &tm);
    return std::string(buf, n);
}

std::string formatStatusReport(const Json& s) {
    bool running = boolOr(s, "isRunning", false);
    bool byLimit = boolOr(s, "stoppedByDurationLimit", false);
    bool storage = boolOr(s, "storageEnabled", true);
    bool upload = boolOr(s, "uploadEnabled", false);
    // The instance fills this from the limit of its capture, not from the stored setting. 0 stands
    // for no limit and prints as "Unlimited"; 90 prints as "90 minutes".
    std::int64_t minutes = intOr(s, "captureDurationMinutes", 0);
    std::string out;
    auto line = [&](const std::string& l) { out += l + "\n"; };
    line("Tavro Endpoint Status");
    line("==================");
    line("App: Running");
    // A running capture wins over the limit flag, which only explains why a stopped one ended.
    line(std::string("Collection: ") + (running ? "Collecting" : byLimit ? "Stopped (duration limit reached)" : "Stopped"));
    const std::string storageProblem = stringOr(s, "storageProblem", "");
    // Order of precedence: disabled hides a problem, and a problem hides "Writing", so a failing
    // store is not reported as working.
    line(std::string("Storage: ") + (!storage                 ? "Disabled"
                                     : !storageProblem.empty() ? "failing: " + storageProblem
                                     : running                 ? "Writing"
                                                               : "Enabled"));
    if (auto problems = s.find("settingsProblems"); problems != s.end() && problems->is_array())
        for (const auto& p : *problems)
            if (p.is_string()) line("Settings: " + p.get<std::string>());
    if (auto d = dateOf(s, "captureStartTime")) line("Started: " + mediumDateTime(*d));
    // The instance sends lastCollection whenever it has one, so the test on running is what keeps
    // the line out of a stopped report.
    if (running)
        if (auto d = dateOf(s, "lastCollection")) line("Last collected: " + mediumDateTime(*d));
    if (auto d = dateOf(s, "captureEndTime")) line("Scheduled Stop: " + mediumDateTime(*d));
    if (byLimit) line("Stopped by duration limit: Yes");
    line("Collection interval: " + std::to_string(intOr(s, "intervalSeconds", 5)) + "s");
    line("Duration limit: " + (minutes == 0 ? std::string("Unlimited") : std::to_string(minutes) + " minutes"));
    line(std::string("UI Mode: ") + (boolOr(s, "headlessMode", false) ? "Headless (no UI)"
                                     : boolOr(s, "minimalUI", false)  ? "Minimal (status only)"
                                                                      : "Full"));
    line("Records collected: " + std::to_string(intOr(s, "successCount", 0)));
    line("Errors: " + std::to_string(intOr(s, "errorCount", 0)));
    line("Stored records: " + std::to_string(intOr(s, "storedRecordsCount", 0)));
    char size[64];
    // One decimal is kept, so 12.34 shows as 12.3; snprintf cuts an overlong number to the buffer
    // instead of writing past it.
    std::snprintf(size, sizeof size, "%.1f", doubleOr(s, "storageSizeMB", 0));
    line(std::string("Storage size: ") + size + " MB");
    line(std::string("Upload enabled: ") + (upload ? "Yes" : "No"));
    if (upload) {
        if (auto problem = s.find("uploadProblem"); problem != s.end() && problem->is_string())
            line("Upload problem: " + problem->get<std::string>());
        line("Total uploaded: " + std::to_string(intOr(s, "totalUploadedCount", 0)));
        line("Pending upload: " + std::to_string(intOr(s, "pendingUploadCount", 0)));
        if (auto refusal = s.find("collectorRefusal"); refusal != s.end() && refusal->is_string())
            line("Collector: " + engine::collectorRefusalText(refusal->get<std::string>()));
        // The handler adds the two set-aside keys only when events were refused; the default of 0
        // therefore hides the line.
        if (const auto events = intOr(s, "setAsideEvents", 0); events > 0)
            line("Set aside: " + std::to_string(events) + " events refused by the collector, in " +
                 stringOr(s, "setAsideFolder", "the upload folder") + " (rejected-*.jsonl, reasons in *.reason)");
        if (auto d = dateOf(s, "lastUploadDate"))
            line("Last upload: " + mediumDateTime(*d) + " (" + std::to_string(intOr(s, "lastUploadCount", 0)) +
                 " records)");
        else
            line("Last upload: Never");
    }
    out.pop_back();  // the caller ends the text with its own newline
    return out;
}

// Unlike the ISO times of the status dictionary, startedAt arrives already formatted for display
// and is printed as it is.
std::string formatAlreadyRunning(const Json& r) {
    std::string out = "Collection already running\n";
    out += "  Started: " + stringOr(r, "startedAt", "unknown") + "\n";
    out += "  Interval: " + std::to_string(intOr(r, "intervalSeconds", 0)) + "s\n";
    out += "  Duration: " + stringOr(r, "durationDesc", "unlimited") + "\n";
    out += "  Records collected: " + std::to_string(intOr(r, "recordsCollected", 0));
    auto it = r.find("settingsApplied");
    if (it != r.end() && it->is_array()) {
        std::string joined;
        // All or nothing: one entry that is not text drops the whole "Settings updated" line,
        // whereas the status report skips just the odd entry.
        bool allText = true;
        for (const auto& e : *it) {
            if (!e.is_string()) {
                allText = false;
                break;
            }
            joined += (joined.empty() ? "" : ", ") + e.get<std::string>();
        }
        if (allText) out += "\nSettings updated: " + joined;
    }
    return out;
}

}  // namespace tavro::app::channel
