// tavrocli: starts the application executable that sits beside the launcher,
// passing every argument on unchanged. Run as root it starts the application
// as the user logged in at the console instead, and refuses when there is none.
#pragma once

#include "platform/console_user.h"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace tavro::launcher {

inline constexpr const char* kAppFileName = "tavro-endpoint";

// The application path for a resolved launcher path: its folder + "/tavro-endpoint".
std::string appPathBeside(const std::string& resolvedSelf);

// The launcher's own executable with symbolic links resolved; on failure the
// error line is written to `err` and nothing is returned.
std::optional<std::string> resolvedSelfPath(std::FILE* err);

// Why a launcher installed at `self` must not run: set-user-ID or set-group-ID
// (anyone could start the application with raised rights through it), or
// started with raised rights at all (`secureExecution`). Empty when it may run.
std::string unsafeInstallProblem(const std::string& self, bool secureExecution);

// Why root must not start `app` as the console user: the file, or a folder
// above it up to `trustRoot`, is not root's, is writable by group or others,
// or is not a plain file or folder. Empty when it is trusted.
std::string untrustedAppProblem(const std::string& app, const std::string& trustRoot = "/");

// Everything after finding `app`: the access test, then the direct exec (not
// root) or the console user's start (root, only for an application that
// only root can change). Returns only on failure, with exit status 1, its
// lines written to `err`. Tests give their own trust root.
int launch(const std::string& app, const std::vector<std::string>& args, bool runAsRoot,
           const platform::ConsoleUserSource& console, std::FILE* err, const std::string& trustRoot = "/");

}  // namespace tavro::launcher
