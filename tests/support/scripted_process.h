// A child process that a live test drives step by step: it runs its set-up,
// says it is ready, then waits on a pipe for one command byte at a time, runs
// the handler for it and says it is done. Between steps it sleeps in read(), so
// it does not run unless a command (or another process) makes it. Fresh
// readings of /proc to compare a collector's figures with.
#pragma once

#include "platform/procfs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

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
            while (::read(toChild[0], &c, 1) == 1) {
                if (step) step(c);
                if (::write(fromChild[1], &c, 1) != 1) break;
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

    // Runs the child's step for `c` and waits until it is done and asleep again.
    bool command(char c) {
        char done;
        return ::write(toChild_, &c, 1) == 1 && ::read(fromChild_, &done, 1) == 1 && waitAsleep();
    }

    // Until the child sleeps in read(): the kernel has then counted its last run
    // in its CPU clock. False when it does not within 5 s.
    bool waitAsleep() const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        platform::ProcSource fresh;
        while (std::chrono::steady_clock::now() < end) {
            auto st = fresh.stat(pid_);
            if (!st) return false;
            if (st->state == 'S') return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int error_ = 0;
    int toChild_ = -1;
    int fromChild_ = -1;
};

// A process's footprint as the kernel shows it now: statm's resident - shared,
// plus VmSwap of status, in MB rounded to 0.1.
inline std::optional<double> freshFootprintMB(pid_t pid) {
    platform::ProcSource fresh;
    auto bytes = fresh.footprintBytes(pid, true);
    if (!bytes) return std::nullopt;
    return std::round(static_cast<double>(*bytes) / 1048576.0 * 10.0) / 10.0;
}

}  // namespace tavro::test
