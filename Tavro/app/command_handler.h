// The running instance's side of the command channel: takes checked command
// messages, keeps their values in the preferences, reloads and applies the
// settings, performs the command and writes its answer (start result, stop
// answer, status dictionary) into the shared preferences.
#pragma once

#include "Tavro/app/command_channel.h"
#include "Tavro/app/monitor.h"
#include "Tavro/model/configuration_manager.h"

#include <functional>
#include <string>

namespace tavro::app {

// Local storage on, or upload on with an endpoint and a token.
bool hasValidDestination(const model::MonitorConfig& config);

class CommandHandler {
public:
    CommandHandler(model::ConfigurationManager& config, Monitor& monitor, std::function<void()> quit);

    // A message that passed the transport's checks.
    void handle(const channel::CommandMessage& message);
    // A command left in the preferences by a command line: removed, logged, executed.
    void checkPendingCommand();
    void executeCommand(const std::string& command);
    // Removes the one-capture settings (capture duration, watched processes) unless forced.
    void clearCLIOnlySettings();
    void writeStatusToDefaults();
    // Headless for want of a display, whatever the setting says (reported by the status).
    void setRunningHeadless(bool headless) { runningHeadless_ = headless; }
    // Opens (or raises) the dashboard window.
    void setDashboardOpener(std::function<void()> open) { openDashboard_ = std::move(open); }

private:
    platform::Preferences& prefs() const { return config_.defaults(); }
    void start();
    void writeResult(const json::Json& result);

    model::ConfigurationManager& config_;
    Monitor& monitor_;
    std::function<void()> quit_;
    bool runningHeadless_ = false;
    std::function<void()> openDashboard_;
};

}  // namespace tavro::app
