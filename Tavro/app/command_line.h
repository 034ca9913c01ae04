// The command line's side of a command: writes the given settings, finds the
// running instance by its bus name, sends the command as a call that the
// instance answers once it has acted, and prints what really happened. Exit
// status 0 when the command took effect (or there was nothing to do), 1 when
// it did not.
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
    struct Answer {
        enum Outcome { answered, noInstance, failed } outcome = failed;
        json::Json values;  // the instance's answer
        std::string error;  // why it failed
    };

    virtual ~InstanceLink() = default;
    // The interactive instance of this session: the pid of the bus name's
    // owner, when it is another process. The name alone decides.
    virtual std::optional<pid_t> busInstance() = 0;
    // Why the bus name's owner, found by the last busInstance(), is no
    // instance of this user's (it runs as another user); empty when it is
    // one or nobody owns the name. Nothing is sent to such an owner.
    virtual std::string otherUsersOwner() { return {}; }
    // Sends a command and waits for the instance's answer.
    virtual Answer send(const channel::CommandMessage& message) = 0;
    // Starts a new instance detached; an error text, empty on success.
    virtual std::string launchApplication() = 0;
    virtual void sleepFor(std::chrono::milliseconds duration) = 0;
};

class CommandLine {
public:
    // How long a quitting instance may take to give up its name.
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
    bool waitUntilGone();
    // The running instance of this user, or nothing; `refused` when the
    // name is held by another user's process (said, and nothing is sent).
    std::optional<pid_t> ownInstance(bool& refused);
    void storeSessionValues(const CLIArguments& a, bool checkForced);
    channel::CommandMessage startMessage(const CLIArguments& a) const;
    int launch(const std::string& pending, const std::string& message);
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
