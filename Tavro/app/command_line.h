// The command line's side of a command: writes the given settings, finds the
// running instance, sends the command over the channel, waits for its answer
// and prints what really happened. Exit status 0 when the command took
// effect (or there was nothing to do), 1 when it did not.
#pragma once

#include "Tavro/app/cli_arguments.h"
#include "Tavro/app/command_channel.h"
#include "platform/preferences.h"

#include <chrono>
#include <optional>
#include <ostream>
#include <sys/types.h>

namespace tavro::app {

// How the command line reaches the instance and the system; tests give a fake.
class InstanceLink {
public:
    virtual ~InstanceLink() = default;
    // The interactive instance: the pid of the bus name's owner, when it is another process.
    virtual std::optional<pid_t> busInstance() = 0;
    // Another process of this user running the application executable ("pgrep").
    virtual std::optional<pid_t> otherAppProcess() = 0;
    // Whether a process of this user with that pid still runs the application.
    virtual bool processAlive(pid_t pid) = 0;
    virtual bool post(const channel::CommandMessage& message) = 0;
    // Starts a new instance detached; an error text, empty on success.
    virtual std::string launchApplication() = 0;
    virtual void sleepFor(std::chrono::milliseconds duration) = 0;
};

class CommandLine {
public:
    static constexpr int kAnswerPolls = 20;
    static constexpr std::chrono::milliseconds kAnswerPollInterval{100};
    // How long a quitting instance may take before the command line gives up.
    static constexpr std::chrono::milliseconds kQuitWait{5000};
    static constexpr std::chrono::milliseconds kQuitPollInterval{200};
    // The settings' own bounds for the interval: the value that will run.
    static constexpr std::int64_t kMinRunningInterval = 1, kMaxRunningInterval = 10;

    CommandLine(platform::Preferences& prefs, InstanceLink& link, std::ostream& out)
        : prefs_(prefs), link_(link), out_(out) {}

    int executeCommand(const CLIArguments& arguments);
    int requestAndPrintStatus();

private:
    void print(const std::string& line) { out_ << line << "\n" << std::flush; }
    std::optional<json::Json> pollDictionary(const std::string& key);
    bool waitUntilGone(pid_t pid);
    void storeSessionValues(const CLIArguments& a, bool checkForced);
    channel::CommandMessage startMessage(const CLIArguments& a) const;
    int launch(const std::string& message);
    int start(const CLIArguments& a, std::optional<pid_t> instance);
    int stop(std::optional<pid_t> instance);
    int quit(std::optional<pid_t> instance);
    int dashboard(std::optional<pid_t> instance);
    int clearPins(std::optional<pid_t> instance);
    int headlessSwitch(const CLIArguments& a, std::optional<pid_t> instance);

    platform::Preferences& prefs_;
    InstanceLink& link_;
    std::ostream& out_;
};

}  // namespace tavro::app
