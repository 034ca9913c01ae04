#include "platform/subprocess.h"

#include "platform/fs_util.h"
#include "platform/spawn_child.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>


namespace tavro::platform {
namespace {

using Clock = std::chrono::steady_clock;

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

// A pidfd turns "the child exited" into a readable descriptor, so one poll()
// waits for output and exit together. Kernels without it get a short tick.
int openPidfd(pid_t pid) {
    long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd < 0) return -1;
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
}

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Keeps our ends of the pipes off 0..2, so the child's dup2 onto 0..2 never
// clobbers a descriptor it still needs (possible when our own 0..2 are closed).
bool liftAboveStdio(int& fd) {
    if (fd > 2) return true;
    int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (lifted < 0) return false;
    ::close(fd);
    fd = lifted;
    return true;
}

bool makePipe(int fds[2]) {
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    if (!liftAboveStdio(fds[0]) || !liftAboveStdio(fds[1])) {
        closeFd(fds[0]);
        closeFd(fds[1]);
        return false;
    }
    return true;
}

struct Stream {
    int fd = -1;
    std::string* sink = nullptr;
};

// Reads what is there now. Returns false once the stream reached its end.
bool readAvailable(Stream& s, std::size_t cap, bool& truncated) {
    char buf[16384];
    for (int rounds = 0; rounds < 1024; ++rounds) {
        ssize_t n = ::read(s.fd, buf, sizeof buf);
        if (n > 0) {
            std::size_t room = cap > s.sink->size() ? cap - s.sink->size() : 0;
            std::size_t take = std::min(room, static_cast<std::size_t>(n));
            s.sink->append(buf, take);
            if (take < static_cast<std::size_t>(n)) truncated = true;
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        return false;  // read error: treat as end of stream
    }
    return true;
}

void recordStatus(SubprocessResult& r, int status) {
    if (WIFEXITED(status)) {
        r.exited = true;
        r.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        r.termSignal = WTERMSIG(status);
    }
}

}  // namespace

SubprocessResult runSubprocess(const std::string& executablePath, const std::vector<std::string>& arguments,
                               const SubprocessOptions& options) {
    SubprocessResult result;
    if (executablePath.empty() || executablePath.front() != '/') {
        result.startError = "not an absolute path: " + executablePath;
        return result;
    }

    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    if (!makePipe(outPipe) || (options.captureStandardError && !makePipe(errPipe))) {
        result.startError = errnoText("pipe", errno);
        closeFd(outPipe[0]);
        closeFd(outPipe[1]);
        return result;
    }

    std::vector<std::string> argv{executablePath};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    pid_t pid = -1;
    const int rc = spawnChild(executablePath, argv,
                              {outPipe[1], options.captureStandardError ? errPipe[1] : -1, false}, pid);
    closeFd(outPipe[1]);
    closeFd(errPipe[1]);
    if (rc != 0) {
        result.startError = std::strerror(rc);
        closeFd(outPipe[0]);
        closeFd(errPipe[0]);
        return result;
    }
    result.started = true;

    Stream streams[2] = {{outPipe[0], &result.standardOutput}, {errPipe[0], &result.standardError}};
    for (auto& s : streams)
        if (s.fd >= 0) ::fcntl(s.fd, F_SETFL, ::fcntl(s.fd, F_GETFL) | O_NONBLOCK);
    int pidfd = openPidfd(pid);

    enum class Phase { Running, Terminating, Killed } phase = Phase::Running;
    // When to escalate next (a plain pair: GCC misreads an optional time point here).
    bool haveNextStep = options.timeout.has_value();
    Clock::time_point nextStep = haveNextStep ? Clock::now() + *options.timeout : Clock::time_point{};

    bool reaped = false;
    bool statusKnown = true;
    int status = 0;
    auto tryReap = [&](int flags) {
        for (;;) {
            pid_t r = ::waitpid(pid, &status, flags);
            if (r == pid) return true;
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 && errno == ECHILD) {  // reaped behind our back (SIGCHLD ignored)
                statusKnown = false;
                return true;
            }
            return false;
        }
    };

    while (!reaped) {
        if (pidfd < 0 && tryReap(WNOHANG)) {
            reaped = true;
            break;
        }
        // Escalate when a deadline has passed.
        auto now = Clock::now();
        if (haveNextStep && now >= nextStep) {
            if (phase == Phase::Running) {
                result.timedOut = true;
                ::kill(pid, SIGTERM);
                phase = Phase::Terminating;
                nextStep = now + options.killGrace;
            } else if (phase == Phase::Terminating) {
                ::kill(pid, SIGKILL);
                phase = Phase::Killed;
                haveNextStep = false;
            }
        }

        pollfd fds[3];
        int count = 0;
        int streamAt[2] = {-1, -1};
        for (int i = 0; i < 2; ++i)
            if (streams[i].fd >= 0) {
                streamAt[i] = count;
                fds[count++] = {streams[i].fd, POLLIN, 0};
            }
        int pidfdAt = -1;
        if (pidfd >= 0) {
            pidfdAt = count;
            fds[count++] = {pidfd, POLLIN, 0};
        }

        int waitMs = -1;
        if (haveNextStep) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextStep - Clock::now()).count();
            waitMs = static_cast<int>(std::clamp<long long>(left + 1, 0, 60'000));
        }
        if (pidfd < 0) waitMs = waitMs < 0 ? 10 : std::min(waitMs, 10);

        int n = ::poll(fds, static_cast<nfds_t>(count), waitMs);
        if (n < 0) {
            if (errno == EINTR) continue;
            // poll itself failed: stop watching output and just wait for the child.
            for (auto& s : streams) closeFd(s.fd);
            if (pidfd >= 0) closeFd(pidfd);
            continue;
        }
        for (int i = 0; i < 2; ++i)
            if (streamAt[i] >= 0 && fds[streamAt[i]].revents != 0 &&
                !readAvailable(streams[i], options.maxOutputBytes, result.outputTruncated))
                closeFd(streams[i].fd);
        if (pidfdAt >= 0 && fds[pidfdAt].revents != 0) reaped = tryReap(0);
    }

    // The child is gone; take what it wrote but do not wait for descendants
    // that may still hold the pipes open.
    for (auto& s : streams)
        if (s.fd >= 0) {
            readAvailable(s, options.maxOutputBytes, result.outputTruncated);
            closeFd(s.fd);
        }
    closeFd(pidfd);
    if (statusKnown) recordStatus(result, status);
    return result;
}

}  // namespace tavro::platform
