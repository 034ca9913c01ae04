// Starting a program as another user from root, in-process: a clean
// environment for that user's session, descriptors above 2 closed, a new
// session, then initgroups, setgid and setuid (each checked, and checked
// again afterwards), then execve by absolute path. No shell is involved.
#pragma once

#include "platform/console_user.h"

#include <string>
#include <vector>

namespace tavro::platform {

// "KEY=value" entries: HOME, USER, LOGNAME, SHELL, PATH, then XDG_RUNTIME_DIR,
// DBUS_SESSION_BUS_ADDRESS, DISPLAY, WAYLAND_DISPLAY, XAUTHORITY and the
// session's locale variables where found.
std::vector<std::string> sessionEnvironment(const ConsoleUser& user);

// Switches every user and group id of the process to the user's, with the
// user's supplementary groups. Refuses uid 0. Verifies the result, including
// that root cannot be regained. Returns an error text, empty on success.
std::string dropPrivileges(const ConsoleUser& user);

// Closes every descriptor from `first` on.
void closeDescriptorsFrom(int first);

// Replaces the process with `program` (absolute path) run as `user`, with
// `argv` as its argument vector (argv[0] included) and the session
// environment. Returns only on failure, with the error text; the process may
// then have dropped some privileges already and should exit.
std::string execAsUser(const ConsoleUser& user, const std::string& program, const std::vector<std::string>& argv);

}  // namespace tavro::platform
