#include "Tavro/app/command_line.h"

#include <algorithm>

namespace tavro::app {
namespace {

using channel::CommandMessage;
using json::Json;

std::string joined(const std::vector<std::string>& items) {
    std::string s;
    for (const auto& i : items) s += (s.empty() ? "" : ", ") + i;
    return s;
}

std::int64_t runningInterval(std::int64_t requested) {
    return std::clamp(requested, CommandLine::kMinRunningInterval, CommandLine::kMaxRunningInterval);
}

}  // namespace

std::optional<Json> CommandLine::pollDictionary(const std::string& key) {
    for (int i = 0; i < kAnswerPolls; ++i) {
        link_.sleepFor(kAnswerPollInterval);
        if (auto v = prefs_.object(key); v && v->is_object()) return v;
    }
    return std::nullopt;
}

bool CommandLine::waitUntilGone(pid_t pid) {
    for (auto waited = std::chrono::milliseconds(0); waited < kQuitWait; waited += kQuitPollInterval) {
        link_.sleepFor(kQuitPollInterval);
        if (!link_.processAlive(pid) && !link_.busInstance()) return true;
    }
    return !link_.processAlive(pid) && !link_.busInstance();
}

void CommandLine::storeSessionValues(const CLIArguments& a, bool checkForced) {
    if (a.intervalSeconds) {
        std::int64_t interval = runningInterval(*a.intervalSeconds);
        if (checkForced && prefs_.isForced("intervalSeconds")) {
            print("Warning: intervalSeconds is managed by MDM and cannot be changed via CLI");
        } else {
            prefs_.set("intervalSeconds", interval);
            if (checkForced) print("Collection interval set to " + std::to_string(interval) + " seconds");
        }
    }
    if (a.durationMinutes) {
        prefs_.set("captureDurationMinutes", *a.durationMinutes);
        if (checkForced) print("Duration limit set to " + std::to_string(*a.durationMinutes) + " minutes");
    }
    if (!a.watchProcesses.empty()) {
        if (checkForced && prefs_.isForced("watchedProcesses")) {
            print("Warning: watchedProcesses is managed by MDM and cannot be changed via CLI");
        } else {
            prefs_.set("watchedProcesses", a.watchProcesses);
            if (checkForced) print("Watched processes: " + joined(a.watchProcesses));
        }
    }
}

CommandMessage CommandLine::startMessage(const CLIArguments& a) const {
    CommandMessage m{"start", a.durationMinutes, std::nullopt, std::nullopt};
    if (a.intervalSeconds) m.intervalSeconds = runningInterval(*a.intervalSeconds);
    if (!a.watchProcesses.empty()) m.watchedProcesses = a.watchProcesses;
    return m;
}

int CommandLine::launch(const std::string& message) {
    std::string error = link_.launchApplication();
    if (!error.empty()) {
        print("Warning: Could not launch app: " + error);
        return 1;
    }
    if (!message.empty()) print(message);
    return 0;
}

int CommandLine::executeCommand(const CLIArguments& a) {
    storeSessionValues(a, true);

    std::optional<pid_t> instance = link_.busInstance();
    if (!instance) instance = link_.otherAppProcess();

    if (a.setHeadless) return headlessSwitch(a, instance);
    if (a.shouldStart) return start(a, instance);
    if (a.shouldStop) return stop(instance);
    if (a.shouldQuit) return quit(instance);
    if (a.showDashboard) return dashboard(instance);
    if (a.clearPins) return clearPins(instance);
    return 0;
}

int CommandLine::start(const CLIArguments& a, std::optional<pid_t> instance) {
    prefs_.set(channel::commandName(), "start");
    if (!instance) return launch("App launched - monitoring will start shortly");

    prefs_.remove(channel::commandResultKey());
    if (!link_.post(startMessage(a))) {
        print("Failed to send the start command to the running app");
        return 1;
    }
    auto result = pollDictionary(channel::commandResultKey());
    prefs_.remove(channel::commandResultKey());
    if (!result) {
        print("No answer from the running app - monitoring was not confirmed as started");
        return 1;
    }
    std::string outcome = result->value("result", Json()).is_string() ? (*result)["result"].get<std::string>() : "";
    if (outcome == channel::kResultAlreadyRunning) {
        print(channel::formatAlreadyRunning(*result));
        return 0;
    }
    if (outcome == channel::kResultStarted) {
        print("Monitoring started");
        return 0;
    }
    if (outcome == channel::kResultRefused) {
        print("Monitoring not started: No valid destination configured. Enable local storage or configure Splunk "
              "upload.");
        return 1;
    }
    print("Monitoring not started: unexpected answer from the running app");
    return 1;
}

int CommandLine::stop(std::optional<pid_t> instance) {
    if (!instance) {
        print("App is not running");
        return 0;
    }
    prefs_.remove(channel::commandResultKey());
    bool sent = link_.post({"stop", std::nullopt, std::nullopt, std::nullopt});
    auto result = sent ? pollDictionary(channel::commandResultKey()) : std::nullopt;
    prefs_.remove(channel::commandResultKey());
    if (result && result->value("result", Json()) == channel::kResultStopped) {
        print("Stop command sent — collection stopped (app stays running)");
        return 0;
    }
    print("Stop command not confirmed: the running app did not answer");
    return 1;
}

int CommandLine::quit(std::optional<pid_t> instance) {
    if (!instance) {
        print("App is not running");
        return 0;
    }
    if (!link_.post({"quit", std::nullopt, std::nullopt, std::nullopt}) || !waitUntilGone(*instance)) {
        print("Quit command sent, but the app is still running");
        return 1;
    }
    print("Quit command sent");
    return 0;
}

int CommandLine::dashboard(std::optional<pid_t> instance) {
    // Pending as well: an instance still starting up opens it when it reads the pending command.
    prefs_.set(channel::commandName(), "dashboard");
    if (!instance) return launch(std::string());
    if (!link_.post({"dashboard", std::nullopt, std::nullopt, std::nullopt})) {
        print("Failed to send the dashboard command to the running app");
        return 1;
    }
    return 0;
}

int CommandLine::clearPins(std::optional<pid_t> instance) {
    std::string error = prefs_.remove("pinnedProcesses");
    if (!error.empty()) {
        print("Failed to clear pinned processes: " + error);
        return 1;
    }
    print("Pinned processes cleared");
    if (instance) link_.post({"clear-pins", std::nullopt, std::nullopt, std::nullopt});
    return 0;
}

int CommandLine::headlessSwitch(const CLIArguments& a, std::optional<pid_t> instance) {
    if (prefs_.isForced("headlessMode")) {
        print("Warning: headlessMode is managed by MDM and cannot be changed via CLI");
        return 1;
    }
    bool headless = *a.setHeadless;
    prefs_.set("headlessMode", headless);
    print(std::string("Headless mode ") + (headless ? "enabled" : "disabled"));
    if (a.shouldStart) {
        prefs_.set(channel::commandName(), "start");
        storeSessionValues(a, false);
    }
    if (instance) {
        // The new mode needs a new instance; never launch before the old one is gone.
        if (!link_.post({"quit", std::nullopt, std::nullopt, std::nullopt}) || !waitUntilGone(*instance)) {
            print("The running app did not quit; headless mode takes effect at its next start");
            return 1;
        }
    }
    std::string message = std::string("App ") + (instance ? "restarted" : "launched") + " with headless mode " +
                          (headless ? "enabled" : "disabled") +
                          (a.shouldStart ? "; monitoring will start shortly" : "");
    return launch(message);
}

int CommandLine::requestAndPrintStatus() {
    if (!link_.busInstance()) {
        print("Tavro Endpoint is not running");
        return 0;
    }
    prefs_.remove(channel::statusKey());
    bool sent = link_.post({"status", std::nullopt, std::nullopt, std::nullopt});
    auto status = sent ? pollDictionary(channel::statusKey()) : std::nullopt;
    prefs_.remove(channel::statusKey());
    if (!status) {
        print("Failed to get status from running app");
        return 1;
    }
    print(channel::formatStatusReport(*status));
    return 0;
}

}  // namespace tavro::app
