#include "platform/spawn_child.h"

#include "platform/procfs.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tavro::platform {

int spawnChild(const std::string& path, const std::vector<std::string>& argv, const ChildSetup& setup, pid_t& pid) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const rlimit limit = openFileLimitForChildren();
    // The child reports a failed execve through this pipe; a successful one closes it.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return errno;
    // No handler of ours may run in the child before it has reset them all.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t child = ::fork();
    if (child == 0) {
        // Only async-signal-safe calls from here to execve.
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
        if (setup.newSession) ::setsid();
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, STDIN_FILENO);
            ::dup2(setup.standardOutput >= 0 ? setup.standardOutput : null, STDOUT_FILENO);
            ::dup2(setup.standardError >= 0 ? setup.standardError : null, STDERR_FILENO);
        }
        // Every other descriptor goes, but the report pipe (closed by execve).
        const unsigned keep = static_cast<unsigned>(report[1]);
        if (keep > 3) ::close_range(3, keep - 1, 0);
        ::close_range(keep + 1, ~0U, 0);
        if (keep < 3) ::close_range(3, ~0U, 0);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(path.c_str(), args.data(), environ);
        const int error = errno;
        (void)!::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    const int forkError = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(report[1]);
    if (child < 0) {
        ::close(report[0]);
        return forkError;
    }
    int execError = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &execError, sizeof execError);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof execError)) {
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        return execError;
    }
    pid = child;
    return 0;
}

}  // namespace tavro::platform
