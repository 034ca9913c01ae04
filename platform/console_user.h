// Who is logged in at the console: the user of seat0's active logind session,
// with what that user's programs need to reach the session (runtime folder,
// session bus, display). Behind an interface so tests can give a fixture user.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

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
};

class ConsoleUserSource {
public:
    virtual ~ConsoleUserSource() = default;
    // Absent when nobody is logged in at the console (or only the greeter is),
    // or the user has no entry in the user database.
    virtual std::optional<ConsoleUser> consoleUser() const = 0;
};

// logind: seat0's active session, greeter and lock-screen sessions excluded.
class LogindConsoleUser : public ConsoleUserSource {
public:
    std::optional<ConsoleUser> consoleUser() const override;
};

// Fills name, ids, home and shell from the user database, and the session
// pieces found under `runtimeRoot` + "/<uid>" (runtime folder, "bus",
// "wayland-0"). `display` is kept as given. Absent when the user is unknown.
std::optional<ConsoleUser> describeUser(uid_t uid, const std::string& display = "",
                                        const std::string& runtimeRoot = "/run/user");

}  // namespace tavro::platform
