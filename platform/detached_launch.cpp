#include "platform/detached_launch.h"

#include "platform/fs_util.h"

#include <sys/stat.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

extern char** environ;

namespace tavro::platform {

std::string launchDetached(const std::string& path, const std::vector<std::string>& arguments, pid_t* pidOut) {
    if (path.empty() || path.front() != '/') return "not an absolute path: " + path;
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::strerror(rc);
    if (pidOut) *pidOut = pid;
    return {};
}

std::string ownExecutablePath() {
    char buf[4096] = {};
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? withoutDeletedMark(std::string(buf, static_cast<std::size_t>(n))) : std::string();
}

bool ownExecutableReplaced() {
    const std::string path = ownExecutablePath();
    struct stat running {}, installed {};
    if (path.empty() || ::stat("/proc/self/exe", &running) != 0 || ::stat(path.c_str(), &installed) != 0) return false;
    return running.st_dev != installed.st_dev || running.st_ino != installed.st_ino;
}

}  // namespace tavro::platform
