/*
 * Performs one command typed in a terminal, either by sending a message to the user's running
 * instance over link_ or by leaving a pending command in prefs_ and launching the application.
 * executeCommand() stores the session values first, so that a new instance finds them, and then
 * picks a single action; requestAndPrintStatus() is a separate entry that stores nothing. Actions
 * return 0 when the wish is met and 1 when it is refused or unconfirmed. The running instance uses
 * the same preferences, so the order of storing, quitting and launching matters.
 */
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

// Both the stored and the sent interval pass through here, and the confirmation prints the clamped
// figure, which may differ from the one typed.
std::int64_t runningInterval(std::int64_t requested) {
    return std::clamp(requested, CommandLine::kMinRunningInterval, CommandLine::kMaxRunningInterval);
}

// A missing or non-text result becomes an empty string. It equals none of the result constants, so
// callers that compare it end up at their "unexpected answer" message.
std::string resultOf(const Json& answer) {
    auto it = answer.find("result");
    return it != answer.end() && it->is_string() ? it->get<std::string>() : std::string();
}

CommandMessage bare(const char* command) { return {command, std::nullopt, std::nullopt, std::nullopt}; }

}  // namespace

bool CommandLine::waitUntilGone() {
    // Adds up the sleeps and does not read a clock, so slow lookups can make the real wait longer
    // than kQuitWait.
    for (auto waited = std::chrono::milliseconds(0); waited < kQuitWait; waited += kQuitPollInterval) {
        if (!link_.busInstance()) return true;
        link_.sleepFor(kQuitPollInterval);
    }
    // One more look after the last sleep, for an instance that left during it.
    return !link_.busInstance();
}

// The instance is returned even when refused is set, so callers must test refused before they use
// it. The flag is written on every call.
std::optional<pid_t> CommandLine::ownInstance(bool& refused) {
    std::optional<pid_t> instance = link_.busInstance();
    const std::string other = link_.otherUsersOwner();
    refused = !other.empty();
    if (refused) print("Error: " + other + "; nothing was sent");
    return instance;
}

// The interval is a lasting setting. The capture duration and the watched
// names hold for one capture: they are stored only for a start.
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
    // Without a start the two one-capture values are dropped with a warning. Stored, they would
    // wait in the preferences and be picked up by some later, unrelated start.
    if (!a.shouldStart) {
        std::vector<std::string> ignored;
        if (a.durationMinutes) ignored.push_back("--duration");
        if (!a.watchProcesses.empty()) ignored.push_back("--watch");
        if (!ignored.empty() && checkForced)
            print("Warning: " + (ignored.size() == 1 ? ignored[0] + " requires" : ignored[0] + " and " + ignored[1] + " require") +
                  " --start; not stored");
        return;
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

// Carries the same clamped interval that storeSessionValues() wrote, so the instance stores an
// equal value again. What was not given stays nullopt, an empty watch list included, and the
// instance then leaves its stored setting alone.
CommandMessage CommandLine::startMessage(const CLIArguments& a) const {
    CommandMessage m{"start", a.durationMinutes, std::nullopt, std::nullopt};
    if (a.intervalSeconds) m.intervalSeconds = runningInterval(*a.intervalSeconds);
    if (!a.watchProcesses.empty()) m.watchedProcesses = a.watchProcesses;
    return m;
}

// A new instance finds `pending` in the preferences when it starts.
int CommandLine::launch(const std::string& pending, const std::string& message) {
    // With an empty pending text the application is just opened and gets no command from this run.
    if (!pending.empty()) prefs_.set(channel::commandName(), pending);
    std::string error = link_.launchApplication();
    if (!error.empty()) {
        print("Warning: Could not launch app: " + error);
        return 1;
    }
    if (!message.empty()) print(message);
    return 0;
}

int CommandLine::executeCommand(const CLIArguments& a) {
    // A command for another user's process goes nowhere and changes nothing.
    bool foreign = false;
    // Looked up once and handed to the action. The instance may still go away before the message
    // is sent, which the actions see as the noInstance outcome.
    std::optional<pid_t> instance = ownInstance(foreign);
    if (foreign) return 1;
    // A headless switch that a profile forbids performs nothing of this run, a start included.
    bool refusedSwitch = a.setHeadless && prefs_.isForced("headlessMode");
    if (!refusedSwitch) storeSessionValues(a, true);

    // Tested before shouldStart because headlessSwitch() does the start itself, after the restart.
    // Below it the first matching flag wins: with shouldStop and shouldQuit both set, only the
    // stop is performed.
    if (a.setHeadless) return headlessSwitch(a, instance);
    if (a.shouldStart) return start(a, instance);
    if (a.shouldStop) return stop(instance);
    if (a.shouldQuit) return quit(instance);
    if (a.showDashboard) return dashboard(instance);
    if (a.clearPins) return clearPins(instance);
    return 0;
}

int CommandLine::start(const CLIArguments& a, std::optional<pid_t> instance) {
    static const std::string launched = "App launched - monitoring will start shortly";
    if (!instance) return launch("start", launched);

    auto answer = link_.send(startMessage(a));
    // The instance left between the lookup and the call. The session values are already stored, so
    // a launch works just as if none had been running.
    if (answer.outcome == InstanceLink::Answer::noInstance) return launch("start", launched);
    // A failed call leaves open whether the instance acted, so no second one is launched; the user
    // gets the error instead.
    if (answer.outcome == InstanceLink::Answer::failed) {
        print("Monitoring not started: the running app did not confirm the start (" + answer.error + ")");
        return 1;
    }
    std::string outcome = resultOf(answer.values);
    // Counts as success, since monitoring is on as the user wished; the printed lines show which
    // settings were taken.
    if (outcome == channel::kResultAlreadyRunning) {
        print(channel::formatAlreadyRunning(answer.values));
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
    // A made-up noInstance answer lets "none found" and "gone before the call" share one branch.
    // Either way nothing is collecting, so the result is 0.
    auto answer = instance ? link_.send(bare("stop")) : InstanceLink::Answer{InstanceLink::Answer::noInstance, {}, {}};
    if (answer.outcome == InstanceLink::Answer::noInstance) {
        print("App is not running");
        return 0;
    }
    if (answer.outcome == InstanceLink::Answer::answered && resultOf(answer.values) == channel::kResultStopped) {
        print("Stop command sent — collection stopped (app stays running)");
        return 0;
    }
    // The error text is empty when an answer did arrive but was not "stopped".
    print("Stop command not confirmed: " +
          (answer.error.empty() ? std::string("unexpected answer from the running app") : answer.error));
    return 1;
}

int CommandLine::quit(std::optional<pid_t> instance) {
    auto answer = instance ? link_.send(bare("quit")) : InstanceLink::Answer{InstanceLink::Answer::noInstance, {}, {}};
    if (answer.outcome == InstanceLink::Answer::noInstance) {
        print("App is not running");
        return 0;
    }
    if (answer.outcome == InstanceLink::Answer::failed) {
        print("Quit command not confirmed: " + answer.error);
        return 1;
    }
    // The reply shows only that the command was received. The proof of quitting is that the
    // instance's name disappears from the bus, so the reply's result is not examined.
    if (!waitUntilGone()) {
        print("Quit command sent, but the app is still running");
        return 1;
    }
    print("Quit command sent");
    return 0;
}

int CommandLine::dashboard(std::optional<pid_t> instance) {
    auto answer = instance ? link_.send(bare("dashboard")) : InstanceLink::Answer{InstanceLink::Answer::noInstance, {}, {}};
    // The empty message makes this launch silent; the new instance opens the dashboard from the
    // pending command.
    if (answer.outcome == InstanceLink::Answer::noInstance) return launch("dashboard", "");
    if (answer.outcome == InstanceLink::Answer::answered && resultOf(answer.values) == channel::kResultDone) return 0;
    if (answer.outcome == InstanceLink::Answer::answered && resultOf(answer.values) == channel::kResultRefused) {
        print("Dashboard not opened: the running app has no display to show it on");
        return 1;
    }
    print("Dashboard command not confirmed: " +
          (answer.error.empty() ? std::string("unexpected answer from the running app") : answer.error));
    return 1;
}

int CommandLine::clearPins(std::optional<pid_t> instance) {
    // The preferences first, so an instance that starts meanwhile loads none.
    std::string error = prefs_.remove("pinnedProcesses");
    if (!error.empty()) {
        print("Failed to clear pinned processes: " + error);
        return 1;
    }
    auto answer =
        instance ? link_.send(bare("clear-pins")) : InstanceLink::Answer{InstanceLink::Answer::noInstance, {}, {}};
    // Only a failed call is an error. With no instance running the preferences were the only copy
    // to clear, so that case falls through to the success message.
    if (answer.outcome == InstanceLink::Answer::failed) {
        print("Pinned processes cleared in the preferences, but the running app did not confirm: " + answer.error);
        return 1;
    }
    print("Pinned processes cleared");
    return 0;
}

int CommandLine::headlessSwitch(const CLIArguments& a, std::optional<pid_t> instance) {
    // executeCommand() has stored no session values in this case, so there is nothing to take
    // back.
    if (prefs_.isForced("headlessMode")) {
        print("Warning: headlessMode is managed by MDM and cannot be changed via CLI");
        return 1;
    }
    bool headless = *a.setHeadless;
    // Written before the quit is sent, so the choice holds for the next start even if the running
    // app does not leave in time.
    prefs_.set("headlessMode", headless);
    print(std::string("Headless mode ") + (headless ? "enabled" : "disabled"));
    if (instance) {
        // The new mode needs a new instance; never launch before the old one has let go of its name.
        auto answer = link_.send(bare("quit"));
        // A noInstance answer passes as well: the app was already leaving, and waitUntilGone()
        // confirms that its name is free.
        if (answer.outcome == InstanceLink::Answer::failed || !waitUntilGone()) {
            // No start follows: the values given for it do not wait for a later one.
            if (a.shouldStart) {
                // Takes back only what this run was given. The interval stays, being a lasting
                // setting.
                if (a.durationMinutes) prefs_.remove("captureDurationMinutes");
                if (!a.watchProcesses.empty() && !prefs_.isForced("watchedProcesses")) prefs_.remove("watchedProcesses");
            }
            print("The running app did not quit; headless mode takes effect at its next start");
            return 1;
        }
    }
    // Written again now that the old instance is gone: it shares these preferences, and its
    // clearCLIOnlySettings() removes both one-capture keys, so the first copy may no longer be
    // there.
    if (a.shouldStart) storeSessionValues(a, false);
    std::string message = std::string("App ") + (instance ? "restarted" : "launched") + " with headless mode " +
                          (headless ? "enabled" : "disabled") +
                          (a.shouldStart ? "; monitoring will start shortly" : "");
    // Without a start the new instance comes up in the chosen mode and no command is left for it.
    return launch(a.shouldStart ? "start" : "", message);
}

int CommandLine::requestAndPrintStatus() {
    bool foreign = false;
    std::optional<pid_t> instance = ownInstance(foreign);
    if (foreign) return 1;
    auto answer = instance ? link_.send(bare("status")) : InstanceLink::Answer{InstanceLink::Answer::noInstance, {}, {}};
    // Not running is a valid status, so it is reported with 0, unlike a call that failed.
    if (answer.outcome == InstanceLink::Answer::noInstance) {
        print("Tavro Endpoint is not running");
        return 0;
    }
    if (answer.outcome == InstanceLink::Answer::failed) {
        print("Failed to get status from running app");
        return 1;
    }
    // The reply to "status" is the dictionary itself, without a result key to check; missing keys
    // are handled by the formatter.
    print(channel::formatStatusReport(answer.values));
    return 0;
}

}  // namespace tavro::app
