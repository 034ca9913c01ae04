/*
 * Turns a root process into a program running as another user. execAsUser drives the rest in a
 * fixed order: descriptors are closed, the process moves to its own session, the ids are switched,
 * the folder changes, and execve replaces the image. Errors travel back as text, and an empty text
 * means to go on. Closed descriptors and switched ids are not restored on failure.
 */
#include "platform/privilege_drop.h"

#include "platform/fs_util.h"

#include <cerrno>
#include <dirent.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tavro::platform {
namespace {

// The pointers borrow the characters of `items`, so those strings must outlive the result
// unchanged. execve finds the end of the list by the closing null.
std::vector<char*> cVector(const std::vector<std::string>& items) {
    std::vector<char*> v;
    v.reserve(items.size() + 1);
    for (const auto& s : items) v.push_back(const_cast<char*>(s.c_str()));
    v.push_back(nullptr);
    return v;
}

// A new session needs a process that is not a group leader; a launcher run as
// a shell job is one, so it forks once and the parent waits for the child.
std::string enterNewSession() {
    // A process that already leads its session is done; setsid would fail with EPERM for it.
    if (::getsid(0) == ::getpid()) return {};
    if (::setsid() >= 0) return {};
    if (errno != EPERM) return errnoText("setsid", errno);
    pid_t child = ::fork();
    if (child < 0) return errnoText("fork", errno);
    // The parent does not return to the caller: it ends with the child's exit code, or with 128
    // plus the signal number, so SIGKILL (9) gives 137.
    if (child > 0) {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0));
    }
    // Only the child gets here. It has a new pid but its parent's group, so it leads no group and
    // setsid may succeed.
    if (::setsid() < 0) return errnoText("setsid", errno);
    return {};
}

}  // namespace

std::vector<std::string> sessionEnvironment(const ConsoleUser& user) {
    std::vector<std::string> env{
        "HOME=" + user.home,
        "USER=" + user.username,
        "LOGNAME=" + user.username,
    };
    if (!user.shell.empty()) env.push_back("SHELL=" + user.shell);
    env.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
    if (!user.runtimeDir.empty()) env.push_back("XDG_RUNTIME_DIR=" + user.runtimeDir);
    if (!user.sessionBusAddress.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + user.sessionBusAddress);
    if (!user.display.empty()) env.push_back("DISPLAY=" + user.display);
    if (!user.waylandDisplay.empty()) env.push_back("WAYLAND_DISPLAY=" + user.waylandDisplay);
    if (!user.xauthority.empty()) env.push_back("XAUTHORITY=" + user.xauthority);
    env.insert(env.end(), user.locale.begin(), user.locale.end());
    return env;
}

std::string dropPrivileges(const ConsoleUser& user) {
    if (user.uid == 0) return "refusing to run as root";
    // Both group calls need root, so they must come before setuid gives it away.
    if (::initgroups(user.username.c_str(), user.gid) != 0) return errnoText("initgroups", errno);
    if (::setgid(user.gid) != 0) return errnoText("setgid", errno);
    if (::setuid(user.uid) != 0) return errnoText("setuid", errno);

    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    if (::getresuid(&ru, &eu, &su) != 0 || ru != user.uid || eu != user.uid || su != user.uid)
        return "user ids did not change";
    if (::getresgid(&rg, &eg, &sg) != 0 || rg != user.gid || eg != user.gid || sg != user.gid)
        return "group ids did not change";
    if (::setuid(0) == 0 || ::seteuid(0) == 0) return "root could be regained";
    return {};
}

void closeDescriptorsFrom(int first) {
    if (::close_range(static_cast<unsigned>(first), ~0U, 0) == 0) return;
    // Kernels without close_range: walk the open descriptors.
    std::vector<int> open;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d)) {
            char* end = nullptr;
            long fd = std::strtol(e->d_name, &end, 10);
            // Numbers are gathered first and closed after the walk, so the listing does not change
            // under readdir; its own descriptor is left to closedir.
            if (end != e->d_name && *end == '\0' && fd >= first && fd != ::dirfd(d)) open.push_back(int(fd));
        }
        ::closedir(d);
    }
    for (int fd : open) ::close(fd);
}

std::string execAsUser(const ConsoleUser& user, const std::string& program, const std::vector<std::string>& argv) {
    if (program.empty() || program.front() != '/') return "not an absolute path: " + program;
    if (user.uid == 0) return "refusing to run as root";
    closeDescriptorsFrom(3);
    if (auto err = enterNewSession(); !err.empty()) return err;
    if (auto err = dropPrivileges(user); !err.empty()) return err;
    // The caller's folder may be closed to the user.
    if (::chdir(user.home.c_str()) != 0 && ::chdir("/") != 0) return errnoText("chdir", errno);

    // A named variable keeps alive the strings that cEnv points into until execve has copied them.
    auto env = sessionEnvironment(user);
    auto cArgv = cVector(argv);
    auto cEnv = cVector(env);
    ::execve(program.c_str(), cArgv.data(), cEnv.data());
    return errnoText("execv", errno);
}

}  // namespace tavro::platform
