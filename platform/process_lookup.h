// Stand-in for "pgrep -x <name>" that looks only at one user's processes:
// the pids under /proc whose command name is exactly `name` and whose real
// user id is `uid`; zombies do not count.
#pragma once

#include "platform/fs_util.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace tavro::platform {

std::vector<pid_t> processesOfUserNamed(const std::string& name, uid_t uid, const SystemRoot& root = SystemRoot());

}  // namespace tavro::platform
