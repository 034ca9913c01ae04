// Starts a program detached from the caller: by absolute path with an
// argument list, in a new session, standard input, output and error on
// /dev/null, no other descriptor of ours, default signal handling. The
// caller does not wait for it.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace tavro::platform {

// `arguments` excludes argv[0], which is `executablePath`. Returns an error
// text, empty when the program was started; `pid` receives its pid.
std::string launchDetached(const std::string& executablePath, const std::vector<std::string>& arguments,
                           pid_t* pid = nullptr);

// This process's executable as installed, symbolic links resolved (from
// /proc/self/exe, less the " (deleted)" the kernel adds once a package
// upgrade has put a new file at that path).
std::string ownExecutablePath();

// True when another file now stands at ownExecutablePath() than the one this
// process runs (a package upgrade replaced it).
bool ownExecutableReplaced();

}  // namespace tavro::platform
