/*
 * Starts programs through spawnChild without waiting for them, and tells whether the file of the
 * running executable has been replaced.
 */
#include "platform/detached_launch.h"

#include "platform/fs_util.h"
#include "platform/spawn_child.h"

#include <sys/stat.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>


namespace tavro::platform {

std::string launchDetached(const std::string& path, const std::vector<std::string>& arguments, pid_t* pidOut) {
    if (path.empty() || path.front() != '/') return "not an absolute path: " + path;
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    pid_t pid = 0;
    // The result is an errno value, 0 for success; pidOut is written only in that case.
    const int rc = spawnChild(path, argv, {-1, -1, true}, pid);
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
    // Stat through /proc/self/exe reaches the running file even after its name is gone. Device and
    // inode together identify a file, so a difference means replacement; if either stat fails the
    // answer is false.
    struct stat running {}, installed {};
    if (path.empty() || ::stat("/proc/self/exe", &running) != 0 || ::stat(path.c_str(), &installed) != 0) return false;
    return running.st_dev != installed.st_dev || running.st_ino != installed.st_ino;
}

}  // namespace tavro::platform
