// A child process that a live test drives step by step: it runs its set-up,
// says it is ready and stops itself (SIGSTOP); each command continues it, it
// reads one command byte, runs the handler for it, says it is done and stops
// again. Between steps it is stopped, so it does not run unless a command (or
// another process) makes it, and the parent learns of each stop from the
// kernel (waitpid) rather than by looking. Fresh readings of /proc to compare
// a collector's figures with.
#pragma once

#include "platform/procfs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tavro::test {

class ScriptedProcess {
public:
    using Step = std::function<void(char)>;

    // Forks (or, with `atPid`, makes the child under that very process id, which
    // needs CAP_CHECKPOINT_RESTORE or CAP_SYS_ADMIN: started() is false where it
    // cannot). The child names itself `name` (at most 15 bytes are kept), runs
    // `setUp`, and then `step` for every command.
    ScriptedProcess(std::string name, std::function<void()> setUp, Step step = {}, pid_t atPid = 0) {
        int toChild[2], fromChild[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) return;
        pid_t pid;
        if (atPid > 0) {
            struct {  // struct clone_args, up to set_tid_size
                std::uint64_t flags, pidfd, childTid, parentTid, exitSignal, stack, stackSize, tls, setTid, setTidSize;
            } args{};
            args.exitSignal = SIGCHLD;
            args.setTid = reinterpret_cast<std::uint64_t>(&atPid);
            args.setTidSize = 1;
            pid = static_cast<pid_t>(::syscall(SYS_clone3, &args, sizeof args));
        } else {
            pid = ::fork();
        }
        if (pid == 0) {
            ::close(toChild[1]);
            ::close(fromChild[0]);
            ::prctl(PR_SET_NAME, name.c_str());
            if (setUp) setUp();
            char c = 'r';
            if (::write(fromChild[1], &c, 1) != 1) ::_exit(1);
            ::raise(SIGSTOP);
            while (::read(toChild[0], &c, 1) == 1) {
                if (step) step(c);
                if (::write(fromChild[1], &c, 1) != 1) break;
                ::raise(SIGSTOP);
            }
            ::_exit(0);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        toChild_ = toChild[1];
        fromChild_ = fromChild[0];
        if (pid < 0) {
            error_ = errno;
            return;
        }
        pid_ = pid;
        char c;
        if (::read(fromChild_, &c, 1) != 1) stop();
    }
    ~ScriptedProcess() {
        stop();
        if (toChild_ >= 0) ::close(toChild_);
        if (fromChild_ >= 0) ::close(fromChild_);
    }
    ScriptedProcess(const ScriptedProcess&) = delete;
    ScriptedProcess& operator=(const ScriptedProcess&) = delete;

    bool started() const { return pid_ > 0; }
    int error() const { return error_; }
    pid_t pid() const { return pid_; }

    // Runs the child's step for `c` and waits until it is done and stopped again.
    bool command(char c) {
        if (!waitStopped() || ::kill(pid_, SIGCONT) != 0) return false;
        stopped_ = false;
        char done;
        return ::write(toChild_, &c, 1) == 1 && ::read(fromChild_, &done, 1) == 1 && waitStopped();
    }

    // Until the child has stopped itself: it then runs no more, and the kernel
    // has counted its last run in its CPU clock. False when it has ended.
    bool waitStopped() {
        if (stopped_) return true;
        if (pid_ <= 0) return false;
        int status = 0;
        pid_t got;
        while ((got = ::waitpid(pid_, &status, WUNTRACED)) < 0 && errno == EINTR) {}
        if (got != pid_) return false;
        if (WIFSTOPPED(status)) return stopped_ = true;
        pid_ = -1;  // ended, and reaped
        return false;
    }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {}
        pid_ = -1;
        stopped_ = false;
    }

private:
    pid_t pid_ = -1;
    bool stopped_ = false;
    int error_ = 0;
    int toChild_ = -1;
    int fromChild_ = -1;
};

// A child's name for tests that find it by name: `stem` and this process's id,
// within the kernel's 15 bytes, so suites running side by side on one machine
// never count each other's child.
inline std::string uniqueName(const std::string& stem) {
    const std::string id = "-" + std::to_string(::getpid());
    return stem.substr(0, 15 - id.size()) + id;
}

// A process's footprint as the kernel shows it now: statm's resident - shared,
// plus VmSwap of status, in MB rounded to 0.1.
inline std::optional<double> freshFootprintMB(pid_t pid) {
    platform::ProcSource fresh;
    auto bytes = fresh.footprintBytes(pid, true);
    if (!bytes) return std::nullopt;
    return std::round(static_cast<double>(*bytes) / 1048576.0 * 10.0) / 10.0;
}

}  // namespace tavro::test
