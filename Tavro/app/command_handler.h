// The running instance's side of the command channel: takes checked command
// messages, keeps their values in the preferences, reloads and applies the
// settings, performs the command and answers it. The answer goes back to the
// caller as the reply to its call, sent once the command has been acted on.
#pragma once

#include "Tavro/app/command_channel.h"
#include "Tavro/model/configuration_manager.h"

#include <functional>
#include <optional>
#include <vector>
#include <string>

namespace tavro::engine {
class PerformanceMonitor;
}

namespace tavro::app {

// Local storage on, or upload on with an endpoint and a token.
bool hasValidDestination(const model::MonitorConfig& config);

class CommandHandler {
public:
    struct Actions {
        std::function<void()> quit;
        // Opens or re-shows the dashboard; false when there is none to show.
        std::function<bool()> openDashboard;
    };

    CommandHandler(model::ConfigurationManager& config, engine::PerformanceMonitor& monitor, Actions actions);

    // A message that passed the transport's checks; returns its answer.
    json::Json handle(const channel::CommandMessage& message);
    // A command left in the preferences by a command line: removed, logged, executed.
    void checkPendingCommand();
    json::Json executeCommand(const std::string& command);
    // Removes the one-capture settings (capture duration, watched processes) unless forced.
    void clearCLIOnlySettings();
    json::Json statusDictionary();
    // Headless for want of a display, whatever the setting says (reported by the status).
    void setRunningHeadless(bool headless) { runningHeadless_ = headless; }

    // The settings as the monitor is to run them: the loaded ones, with the
    // one-capture values that the running capture took at its start.
    model::MonitorConfig monitorConfig();

private:
    platform::Preferences& prefs() const { return config_.defaults(); }
    json::Json start();

    struct CaptureValues {
        std::int64_t durationMinutes = 0;
        std::vector<std::string> watchedProcesses;
    };
    std::optional<CaptureValues> capture_;

    model::ConfigurationManager& config_;
    engine::PerformanceMonitor& monitor_;
    Actions actions_;
    bool runningHeadless_ = false;
};

}  // namespace tavro::app
