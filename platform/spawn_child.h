// Starting a program as a child of ours: by absolute path with an argument
// list and this process's environment, standard input on /dev/null, no other
// descriptor of ours, default signal handling, and the open-file limit this
// process started with (the process passes raise ours to 16384; a program
// built on select() must not get it). Used by runSubprocess and launchDetached.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace tavro::platform {

struct ChildSetup {
    int standardOutput = -1;  // a descriptor the child gets as its output; -1: /dev/null
    int standardError = -1;   // likewise
    bool newSession = false;  // detached: a session of its own
};

// `argv` includes argv[0]. 0 once the program runs (`pid` is its pid), else
// the errno of what failed (fork, or the program's execve).
int spawnChild(const std::string& path, const std::vector<std::string>& argv, const ChildSetup& setup, pid_t& pid);

}  // namespace tavro::platform
