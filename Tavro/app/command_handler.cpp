/*
 * Carries out commands inside the running instance and builds the reply to each. handle() writes a
 * message's values to the preferences; executeCommand() then reloads the configuration, configures
 * the monitor and branches on the command name, so values take effect by way of the store and are
 * not passed along. Capture duration and watched names serve one capture: after a start they move
 * from the preferences into capture_, and monitorConfig() merges them back while that capture
 * runs. checkPendingCommand() joins the same path for a command stored before the instance came
 * up.
 */
#include "Tavro/app/command_handler.h"

#include "Tavro/engine/performance_monitor.h"
#include "Tavro/engine/monitor_status.h"
#include "Tavro/engine/process_pins.h"
#include "Tavro/engine/upload_bookkeeping.h"
#include "Tavro/model/logger.h"

#include <algorithm>

namespace tavro::app {
namespace {

using json::Json;
using model::Logger;
using model::MonitorConfig;

std::string lowered(std::string s) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values other
    // than EOF.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string joined(const std::vector<std::string>& items) {
    std::string s;
    for (const auto& i : items) s += (s.empty() ? "" : ", ") + i;
    return s;
}

}  // namespace

// Tests only that the endpoint and token are present; whether the endpoint can be reached is not
// examined, so a start may pass here and uploads still fail.
bool hasValidDestination(const model::MonitorConfig& c) {
    if (c.storageEnabled) return true;
    return c.uploadEnabled && !c.hecEndpoint.empty() && !c.hecToken.empty();
}

CommandHandler::CommandHandler(model::ConfigurationManager& config, engine::PerformanceMonitor& monitor,
                               Actions actions)
    : config_(config), monitor_(monitor), actions_(std::move(actions)) {}

Json CommandHandler::handle(const channel::CommandMessage& m) {
    // Values are stored as given; a forced key keeps reading as its managed value.
    // The capture duration and watched names hold for one capture: only a start takes them.
    const bool start = lowered(m.command) == "start";
    // Collected first and written in a single update(). A duration or watch list that comes with
    // another command, say "reload", is left out without an error, while the interval is stored
    // whatever the command.
    std::vector<std::pair<std::string, Json>> changes;
    if (m.durationMinutes && start) changes.emplace_back("captureDurationMinutes", *m.durationMinutes);
    if (m.intervalSeconds) changes.emplace_back("intervalSeconds", *m.intervalSeconds);
    if (m.watchedProcesses && start) changes.emplace_back("watchedProcesses", *m.watchedProcesses);
    // The instance that handles a command also takes it out of the pending key,
    // so the next launch does not run it again.
    if (auto pending = prefs().string(channel::commandName()); pending && lowered(*pending) == lowered(m.command))
        changes.emplace_back(channel::commandName(), Json());
    // A failed write is only logged. The command still runs, with whatever values the preferences
    // held before.
    if (!changes.empty()) {
        if (auto err = prefs().update(changes); !err.empty()) Logger::warning("Could not store command values: " + err);
    }
    Logger::info("Received command: " + m.command);
    return executeCommand(m.command);
}

void CommandHandler::checkPendingCommand() {
    auto pending = prefs().string(channel::commandName());
    if (!pending || pending->empty()) return;
    // Removed before it runs: a command that ends the process, such as "quit", would otherwise be
    // found again at the next launch.
    prefs().remove(channel::commandName());
    Logger::info("Found pending command: " + *pending);
    // The answer is dropped because no caller is waiting for it.
    executeCommand(*pending);
}

MonitorConfig CommandHandler::monitorConfig() {
    // Works on a copy, so the merged one-capture values do not get back into config_ and from
    // there into a later capture.
    MonitorConfig c = config_.config();
    // Covers captures that ended without a command, for instance at their duration limit: their
    // values are forgotten at the next call here.
    if (!monitor_.status().isRunning()) capture_.reset();
    // Values stored for a start (not yet taken over) come first.
    if (capture_) {
        // Example: a capture started with 60 minutes has had its setting cleared to 0. A later
        // "reload" reads 0, and the 60 is put back here; without this the reload would configure
        // the monitor with no limit. A forced key is left at its managed value.
        if (c.captureDurationMinutes < 1 && !prefs().isForced("captureDurationMinutes"))
            c.captureDurationMinutes = capture_->durationMinutes;
        if (c.watchedProcesses.empty() && !prefs().isForced("watchedProcesses"))
            c.watchedProcesses = capture_->watchedProcesses;
    }
    return c;
}

Json CommandHandler::executeCommand(const std::string& command) {
    // Done ahead of the branches, even for "status" and unknown names. This is why an interval
    // sent along with any command takes effect, and why "reload" below has nothing left to do.
    config_.load();
    monitor_.configure(monitorConfig());

    const Json done{{"result", channel::kResultDone}};
    std::string c = lowered(command);
    if (c == "start") return start();
    if (c == "stop") {
        Logger::info("Executing stop command");
        // The answer is "stopped" even if nothing was running, so a repeated stop succeeds.
        if (monitor_.status().isRunning()) monitor_.stop();
        return {{"result", channel::kResultStopped}};
    }
    if (c == "quit") {
        Logger::info("Executing quit command");
        // The callback has to return for the answer to reach the caller, so it should ask for the
        // shutdown and not end the process on the spot.
        if (actions_.quit) actions_.quit();
        return done;
    }
    if (c == "upload") {
        Logger::info("Executing upload command");
        monitor_.uploads().uploadNow();
        return done;
    }
    if (c == "clear") {
        Logger::info("Executing clear command");
        monitor_.clearStorage();
        return done;
    }
    if (c == "reload") {
        Logger::info("Executing reload command");
        return done;
    }
    if (c == "status") {
        Logger::info("Executing status command");
        return statusDictionary();
    }
    if (c == "dashboard") {
        Logger::info("Executing dashboard command");
        // A missing callback and one that returns false are refused alike.
        if (actions_.openDashboard && actions_.openDashboard()) return done;
        return {{"result", channel::kResultRefused}, {"reason", channel::kReasonDashboardUnavailable}};
    }
    if (c == "clear-pins") {
        Logger::info("Executing clear-pins command");
        monitor_.pins().clearPinnedProcesses();
        return done;
    }
    Logger::warning("Unknown command: " + command);
    return {{"result", channel::kResultUnknownCommand}};
}

// Expects executeCommand() to have loaded the settings and configured the monitor just before.
// Each way out calls clearCLIOnlySettings(), so one-capture values do not outlive the request that
// brought them.
Json CommandHandler::start() {
    const model::MonitorConfig& cfg = config_.config();
    std::int64_t duration = cfg.captureDurationMinutes;
    std::vector<std::string> settings{"interval: " + std::to_string(cfg.intervalSeconds) + "s"};

    if (monitor_.status().isRunning()) {
        std::int64_t interval = cfg.intervalSeconds;
        // Below 1 means no duration was given: the limit of the running capture stays as it is and
        // settingsApplied is left out of the answer.
        bool applied = duration >= 1;
        if (applied) {
            monitor_.configureDurationLimitFromCLI(duration);
            settings.push_back("duration: " + std::to_string(duration) + "m");
        }
        // The running capture holds what it was given; nothing is left for a later one.
        clearCLIOnlySettings();
        // Read after the new limit has been applied, so the answer describes the one now in force:
        // "90m" for 90 minutes, "unlimited" when there is no end time.
        const auto& status = monitor_.status();
        std::string desc = status.captureEndTime() ? std::to_string(status.activeDurationMinutes()) + "m"
                                                   : std::string("unlimited");
        Logger::info("Start command received while running — settings: " + joined(settings));
        auto started = monitor_.status().captureStartTime();
        Json result{{"result", channel::kResultAlreadyRunning},
                    {"startedAt", started ? channel::mediumDateTime(*started) : std::string("unknown")},
                    {"intervalSeconds", interval},
                    {"durationMinutes", monitor_.status().activeDurationMinutes()},
                    {"durationDesc", desc},
                    {"recordsCollected", monitor_.status().successCount()}};
        if (applied) result["settingsApplied"] = settings;
        return result;
    }

    // By now executeCommand() has already configured the monitor with the values of this request,
    // which is why the refusal has to configure it a second time from the cleaned settings.
    if (!hasValidDestination(cfg)) {
        Logger::warning(
            "Start command ignored: No valid destination configured. Enable local storage or configure Splunk "
            "upload.");
        // Values given for this capture do not wait for a later one, here or in the monitor.
        clearCLIOnlySettings();
        capture_.reset();
        monitor_.configure(config_.config());
        // The command line reports the refusal instead of taking silence for a start.
        return {{"result", channel::kResultRefused}, {"reason", channel::kReasonNoDestination}};
    }
    if (duration >= 1) settings.push_back("duration: " + std::to_string(duration) + "m");
    Logger::info("Executing start command (" + joined(settings) + ")");
    // Must come before clearCLIOnlySettings(), which copies the values into capture_ only while a
    // capture is running. In the other order they would be erased and a later reload could not
    // restore them.
    monitor_.start();
    clearCLIOnlySettings();
    return {{"result", channel::kResultStarted}};
}

void CommandHandler::clearCLIOnlySettings() {
    // The running capture keeps what it took (values given now replace those of its start);
    // a later capture starts without them.
    if (monitor_.status().isRunning()) {
        // Created only when absent, so a second start that brings just a new duration replaces
        // that and keeps the watched names of the first.
        if (!capture_) capture_.emplace();
        const MonitorConfig& c = config_.config();
        if (c.captureDurationMinutes >= 1) capture_->durationMinutes = c.captureDurationMinutes;
        if (!c.watchedProcesses.empty()) capture_->watchedProcesses = c.watchedProcesses;
    }
    // Both copies are cleared: the stored key, so that the next load does not bring it back, and
    // the loaded configuration, which would otherwise hold it until then. A forced value belongs
    // to the profile and stays.
    if (!prefs().isForced("captureDurationMinutes")) {
        prefs().remove("captureDurationMinutes");
        config_.modifyConfig([](model::MonitorConfig& c) { c.captureDurationMinutes = 0; });
    }
    if (!prefs().isForced("watchedProcesses")) {
        prefs().remove("watchedProcesses");
        config_.modifyConfig([](model::MonitorConfig& c) { c.watchedProcesses.clear(); });
    }
}

Json CommandHandler::statusDictionary() {
    const model::MonitorConfig& cfg = config_.config();
    // The duration comes from the monitor's status because the setting itself is cleared once a
    // capture has taken it. Keys added further down appear only when there is something to tell,
    // and formatStatusReport() takes their absence as a reason to omit or reword a line.
    Json s{{"isRunning", monitor_.status().isRunning()},
           {"storageEnabled", cfg.storageEnabled},
           {"intervalSeconds", cfg.intervalSeconds},
           {"captureDurationMinutes", monitor_.status().activeDurationMinutes()},
           {"headlessMode", cfg.headlessMode || runningHeadless_},
           {"minimalUI", cfg.minimalUI},
           {"successCount", monitor_.status().successCount()},
           {"errorCount", monitor_.status().errorCount()},
           {"storedRecordsCount", monitor_.status().storedRecordsCount()},
           {"pendingUploadCount", monitor_.status().pendingUploadCount()},
           {"storageSizeMB", monitor_.status().storageSizeMB()},
           {"uploadEnabled", cfg.uploadEnabled},
           {"totalUploadedCount", monitor_.uploads().totalUploadedCount()},
           {"stoppedByDurationLimit", monitor_.status().stoppedByDurationLimit()},
           {"timestamp", channel::isoText(model::Clock::now())}};
    if (auto t = monitor_.status().captureStartTime()) s["captureStartTime"] = channel::isoText(*t);
    if (auto t = monitor_.status().captureEndTime()) s["captureEndTime"] = channel::isoText(*t);
    if (auto t = monitor_.status().lastCollection()) s["lastCollection"] = channel::isoText(*t);
    // The count is sent only together with the date, and the report reads it only then.
    if (auto t = monitor_.uploads().lastUploadDate()) {
        s["lastUploadDate"] = channel::isoText(*t);
        s["lastUploadCount"] = monitor_.uploads().lastUploadCount();
    }
    // Upload trouble is left out while uploading is off, even if the uploader still holds a
    // problem or refusal.
    if (auto problem = monitor_.uploads().uploadConfigProblem(); problem && cfg.uploadEnabled)
        s["uploadProblem"] = *problem;
    if (const auto& refusal = monitor_.uploads().collectorRefusal(); refusal && cfg.uploadEnabled)
        s["collectorRefusal"] = *refusal;
    if (auto problem = monitor_.status().storageProblem()) s["storageProblem"] = *problem;
    if (const auto aside = monitor_.status().setAside(); aside.events > 0) {
        s["setAsideEvents"] = aside.events;
        s["setAsideFolder"] = aside.folder;
    }
    if (const auto& problems = config_.loadProblems(); !problems.empty()) s["settingsProblems"] = problems;
    return s;
}

}  // namespace tavro::app
