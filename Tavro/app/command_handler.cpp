#include "Tavro/app/command_handler.h"

#include "Tavro/model/logger.h"

#include <algorithm>

namespace tavro::app {
namespace {

using json::Json;
using model::Logger;

std::string lowered(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string joined(const std::vector<std::string>& items) {
    std::string s;
    for (const auto& i : items) s += (s.empty() ? "" : ", ") + i;
    return s;
}

}  // namespace

bool hasValidDestination(const model::MonitorConfig& c) {
    if (c.storageEnabled) return true;
    return c.uploadEnabled && !c.hecEndpoint.empty() && !c.hecToken.empty();
}

CommandHandler::CommandHandler(model::ConfigurationManager& config, Monitor& monitor, std::function<void()> quit)
    : config_(config), monitor_(monitor), quit_(std::move(quit)) {}

void CommandHandler::handle(const channel::CommandMessage& m) {
    // Values are stored as given; a forced key keeps reading as its managed value.
    std::vector<std::pair<std::string, Json>> changes;
    if (m.durationMinutes) changes.emplace_back("captureDurationMinutes", *m.durationMinutes);
    if (m.intervalSeconds) changes.emplace_back("intervalSeconds", *m.intervalSeconds);
    if (m.watchedProcesses) changes.emplace_back("watchedProcesses", *m.watchedProcesses);
    // The instance that handles a command also takes it out of the pending key,
    // so the next launch does not run it again.
    if (auto pending = prefs().string(channel::commandName()); pending && lowered(*pending) == lowered(m.command))
        changes.emplace_back(channel::commandName(), Json());
    if (!changes.empty()) {
        if (auto err = prefs().update(changes); !err.empty()) Logger::warning("Could not store command values: " + err);
    }
    Logger::info("Received command: " + m.command);
    executeCommand(m.command);
}

void CommandHandler::checkPendingCommand() {
    auto pending = prefs().string(channel::commandName());
    if (!pending || pending->empty()) return;
    prefs().remove(channel::commandName());
    Logger::info("Found pending command: " + *pending);
    executeCommand(*pending);
}

void CommandHandler::executeCommand(const std::string& command) {
    config_.load();
    monitor_.configure(config_.config());

    std::string c = lowered(command);
    if (c == "start") {
        start();
    } else if (c == "stop") {
        Logger::info("Executing stop command");
        if (monitor_.isRunning()) monitor_.stop();
        writeResult({{"result", channel::kResultStopped}});
    } else if (c == "quit") {
        Logger::info("Executing quit command");
        quit_();
    } else if (c == "upload") {
        Logger::info("Executing upload command");
        monitor_.uploadNow();
    } else if (c == "clear") {
        Logger::info("Executing clear command");
        monitor_.clearStorage();
    } else if (c == "reload") {
        Logger::info("Executing reload command");
    } else if (c == "status") {
        Logger::info("Executing status command");
        writeStatusToDefaults();
    } else if (c == "dashboard") {
        Logger::info("Executing dashboard command");
        Logger::warning("Dashboard is not available yet");
    } else if (c == "clear-pins") {
        Logger::info("Executing clear-pins command");
        monitor_.clearPinnedProcesses();
    } else {
        Logger::warning("Unknown command: " + command);
    }
}

void CommandHandler::start() {
    const model::MonitorConfig& cfg = config_.config();
    std::int64_t duration = cfg.captureDurationMinutes;
    std::vector<std::string> settings{"interval: " + std::to_string(cfg.intervalSeconds) + "s"};

    if (monitor_.isRunning()) {
        std::int64_t interval = cfg.intervalSeconds;
        bool applied = duration >= 1;
        if (applied) {
            monitor_.configureDurationLimitFromCLI(duration);
            settings.push_back("duration: " + std::to_string(duration) + "m");
            clearCLIOnlySettings();
        }
        std::string desc = monitor_.captureEndTime() ? std::to_string(monitor_.activeDurationMinutes()) + "m"
                                                     : std::string("unlimited");
        Logger::info("Start command received while running — settings: " + joined(settings));
        auto started = monitor_.captureStartTime();
        Json result{{"result", channel::kResultAlreadyRunning},
                    {"startedAt", started ? channel::mediumDateTime(*started) : std::string("unknown")},
                    {"intervalSeconds", interval},
                    {"durationMinutes", monitor_.activeDurationMinutes()},
                    {"durationDesc", desc},
                    {"recordsCollected", monitor_.successCount()}};
        if (applied) result["settingsApplied"] = settings;
        writeResult(result);
        return;
    }

    if (!hasValidDestination(cfg)) {
        Logger::warning(
            "Start command ignored: No valid destination configured. Enable local storage or configure Splunk "
            "upload.");
        // The command line reports the refusal instead of taking silence for a start.
        writeResult({{"result", channel::kResultRefused}, {"reason", channel::kReasonNoDestination}});
        return;
    }
    if (duration >= 1) settings.push_back("duration: " + std::to_string(duration) + "m");
    Logger::info("Executing start command (" + joined(settings) + ")");
    monitor_.start();
    writeResult({{"result", channel::kResultStarted}});
    clearCLIOnlySettings();
}

void CommandHandler::writeResult(const Json& result) {
    if (auto err = prefs().set(channel::commandResultKey(), result); !err.empty())
        Logger::warning("Could not write the command result: " + err);
}

void CommandHandler::clearCLIOnlySettings() {
    if (!prefs().isForced("captureDurationMinutes")) {
        prefs().remove("captureDurationMinutes");
        config_.modifyConfig([](model::MonitorConfig& c) { c.captureDurationMinutes = 0; });
    }
    if (!prefs().isForced("watchedProcesses")) {
        prefs().remove("watchedProcesses");
        config_.modifyConfig([](model::MonitorConfig& c) { c.watchedProcesses.clear(); });
    }
}

void CommandHandler::writeStatusToDefaults() {
    const model::MonitorConfig& cfg = config_.config();
    Json s{{"isRunning", monitor_.isRunning()},
           {"storageEnabled", cfg.storageEnabled},
           {"intervalSeconds", cfg.intervalSeconds},
           {"captureDurationMinutes", monitor_.activeDurationMinutes()},
           {"headlessMode", cfg.headlessMode || runningHeadless_},
           {"minimalUI", cfg.minimalUI},
           {"successCount", monitor_.successCount()},
           {"errorCount", monitor_.errorCount()},
           {"storedRecordsCount", monitor_.storedRecordsCount()},
           {"pendingUploadCount", monitor_.pendingUploadCount()},
           {"storageSizeMB", monitor_.storageSizeMB()},
           {"uploadEnabled", cfg.uploadEnabled},
           {"totalUploadedCount", monitor_.totalUploadedCount()},
           {"stoppedByDurationLimit", monitor_.stoppedByDurationLimit()},
           {"timestamp", channel::isoText(model::Clock::now())}};
    if (auto t = monitor_.captureStartTime()) s["captureStartTime"] = channel::isoText(*t);
    if (auto t = monitor_.captureEndTime()) s["captureEndTime"] = channel::isoText(*t);
    if (auto t = monitor_.lastCollection()) s["lastCollection"] = channel::isoText(*t);
    if (auto t = monitor_.lastUploadDate()) {
        s["lastUploadDate"] = channel::isoText(*t);
        s["lastUploadCount"] = monitor_.lastUploadCount();
    }
    if (auto problem = monitor_.uploadProblem(); problem && cfg.uploadEnabled) s["uploadProblem"] = *problem;
    if (auto err = prefs().set(channel::statusKey(), s); !err.empty())
        Logger::warning("Could not write the status: " + err);
}

}  // namespace tavro::app
