// Who is logged in at the console: the user of seat0's active logind session,
// with what that user's programs need to reach the session (runtime folder,
// session bus, display). Behind an interface so tests can give a fixture user.
#pragma once

#include "platform/fs_util.h"

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tavro::platform {

struct ConsoleUser {
    std::string username;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;
    std::string shell;
    // Found for the session; empty when not found.
    std::string runtimeDir;          // XDG_RUNTIME_DIR
    std::string sessionBusAddress;   // DBUS_SESSION_BUS_ADDRESS
    std::string display;             // DISPLAY (X11)
    std::string waylandDisplay;      // WAYLAND_DISPLAY
    std::string xauthority;          // XAUTHORITY, from the session's processes
    std::vector<std::string> locale; // "LANG=…", "LC_*=…", "LANGUAGE=…", from the session's processes
};

class ConsoleUserSource {
public:
    virtual ~ConsoleUserSource() = default;
    // Absent when nobody is logged in at the console (or only the greeter is),
    // or the user has no entry in the user database.
    virtual std::optional<ConsoleUser> consoleUser() const = 0;
    // The console user's name alone, absent in the same cases: for a caller
    // that asks every collection and needs nothing more.
    virtual std::optional<std::string> consoleUserName() const {
        auto user = consoleUser();
        return user ? std::optional<std::string>(user->username) : std::nullopt;
    }
};

// logind: seat0's active session, greeter and lock-screen sessions excluded.
class LogindConsoleUser : public ConsoleUserSource {
public:
    std::optional<ConsoleUser> consoleUser() const override;
    // Without the walk of every process and the reading of their
    // environments that the whole description needs.
    std::optional<std::string> consoleUserName() const override;
};

// Fills name, ids, home and shell from the user database, and the session
// pieces found under `runtimeRoot` + "/<uid>" (runtime folder, "bus",
// "wayland-0"). `display` is kept as given. Absent when the user is unknown.
std::optional<ConsoleUser> describeUser(uid_t uid, const std::string& display = "",
                                        const std::string& runtimeRoot = "/run/user");

// Takes XAUTHORITY and the locale variables from the environments of the
// session's processes (`sessionPids`, in order; logind tells which belong to
// the session): the first XAUTHORITY that names a regular file of the user,
// and the locale variables of the first process that has any. Values that do
// not read as a path or a locale name are passed over.
void addSessionVariables(ConsoleUser& user, const std::vector<pid_t>& sessionPids,
                         const SystemRoot& root = SystemRoot());

}  // namespace tavro::platform
