#include "platform/subprocess.h"

#include "platform/procfs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace tavro::platform;
using namespace std::chrono_literals;

namespace {
constexpr const char* kPython = "/usr/bin/python3";

double secondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}
}  // namespace

TEST(Subprocess, NormalRunsReportStatusAndOutput) {
    struct Case {
        const char* name;
        std::string path;
        std::vector<std::string> args;
        bool captureErr;
        bool exited;
        int code;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        // Arguments reach the child unchanged: no shell expands or splits them.
        {"argv verbatim", "/bin/echo", {"a b", "$HOME", "*", ";"}, false, true, 0, "a b $HOME * ;\n", ""},
        {"non-zero exit", "/bin/false", {}, false, true, 1, "", ""},
        {"exit code passes through", kPython, {"-c", "import sys; sys.exit(42)"}, false, true, 42, "", ""},
        // Standard input is /dev/null: cat sees its end at once instead of hanging.
        {"stdin is /dev/null", "/bin/cat", {}, false, true, 0, "", ""},
        {"stderr captured apart", kPython, {"-c", "import sys; print('o'); print('e', file=sys.stderr)"}, true,
         true, 0, "o\n", "e\n"},
        {"stderr dropped by default", kPython, {"-c", "import sys; print('e', file=sys.stderr)"}, false, true, 0,
         "", ""},
        {"killed by a signal", kPython, {"-c", "import os, signal; os.kill(os.getpid(), signal.SIGSEGV)"}, false,
         false, -1, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SubprocessOptions o;
        o.captureStandardError = c.captureErr;
        o.timeout = 20s;
        auto r = runSubprocess(c.path, c.args, o);
        ASSERT_TRUE(r.started) << r.startError;
        EXPECT_EQ(r.exited, c.exited);
        EXPECT_EQ(r.exitCode, c.code);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.standardOutput, c.out);
        EXPECT_EQ(r.standardError, c.err);
        EXPECT_EQ(r.succeeded(), c.exited && c.code == 0);
        if (!c.exited) {
            EXPECT_EQ(r.termSignal, SIGSEGV);
        }
    }
}

TEST(Subprocess, RefusesWhatCannotStart) {
    const std::string paths[] = {"/nonexistent/tavro-tool", "bin/echo", "", "/etc/hostname" /* not executable */};
    for (const auto& p : paths) {
        SCOPED_TRACE(p);
        auto r = runSubprocess(p, {"x"});
        EXPECT_FALSE(r.started);
        EXPECT_FALSE(r.startError.empty());
        if (!p.empty() && p[0] == '/') {  // the description alone; callers add the path
            EXPECT_EQ(r.startError.find(p), std::string::npos) << r.startError;
        }
        EXPECT_FALSE(r.succeeded());
    }
}

TEST(Subprocess, TimeOutTerminatesThenKillsAChildIgnoringTerm) {
    SubprocessOptions o;
    o.timeout = 300ms;
    o.killGrace = 300ms;

    // An ordinary child ends on SIGTERM.
    auto start = std::chrono::steady_clock::now();
    auto r = runSubprocess("/bin/sleep", {"30"}, o);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.termSignal, SIGTERM);
    EXPECT_FALSE(r.succeeded());
    EXPECT_LT(secondsSince(start), 5.0);

    // One that ignores SIGTERM still goes, by SIGKILL after the grace period;
    // what it printed before is kept. (A longer time-out so a slow interpreter
    // start cannot meet SIGTERM before it installs the ignore.)
    o.timeout = 2s;
    start = std::chrono::steady_clock::now();
    r = runSubprocess(kPython,
                      {"-c", "import signal, time\n"
                             "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                             "print('ready', flush=True)\n"
                             "while True: time.sleep(1)\n"},
                      o);
    double took = secondsSince(start);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.termSignal, SIGKILL);
    EXPECT_EQ(r.standardOutput, "ready\n");
    EXPECT_GE(took, 2.25);
    EXPECT_LT(took, 7.0);
}

TEST(Subprocess, LargeOutputIsDrainedWithoutDeadlockAndCapped) {
    // Both streams well past a pipe's buffer at once: reading one while the
    // child blocks on the other would hang.
    const char* both =
        "import sys\n"
        "chunk = 'x' * 65536\n"
        "for _ in range(64):\n"
        "    sys.stdout.write(chunk); sys.stderr.write(chunk)\n";
    SubprocessOptions o;
    o.captureStandardError = true;
    o.timeout = 30s;
    auto r = runSubprocess(kPython, {"-c", both}, o);
    ASSERT_TRUE(r.succeeded());
    EXPECT_EQ(r.standardOutput.size(), 64u * 65536u);
    EXPECT_EQ(r.standardError.size(), 64u * 65536u);
    EXPECT_FALSE(r.outputTruncated);

    // Past the cap the rest is read and dropped; the child still runs to its end.
    o.maxOutputBytes = 100000;
    o.captureStandardError = false;
    r = runSubprocess("/usr/bin/head", {"-c", "5000000", "/dev/zero"}, o);
    ASSERT_TRUE(r.succeeded());
    EXPECT_EQ(r.standardOutput.size(), 100000u);
    EXPECT_TRUE(r.outputTruncated);
}

TEST(Subprocess, ChildGetsNoStrayDescriptorsAndCleanSignalState) {
    int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(leaky, 3);
    // An ignored signal and a blocked one in the parent would otherwise be inherited.
    auto oldUsr1 = ::signal(SIGUSR1, SIG_IGN);
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR2);
    ::pthread_sigmask(SIG_BLOCK, &block, &old);
    auto r = runSubprocess(kPython, {"-c",
                                     "import os, signal\n"
                                     "fds = sorted(int(f) for f in os.listdir('/proc/self/fd'))\n"
                                     "print(','.join(map(str, fds)))\n"
                                     "print(signal.getsignal(signal.SIGUSR1) == signal.SIG_DFL)\n"
                                     "print(len(signal.pthread_sigmask(signal.SIG_BLOCK, [])))\n"});
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::signal(SIGUSR1, oldUsr1);
    ::close(leaky);
    ASSERT_TRUE(r.succeeded());
    // 0..2 plus the one listdir opened; never ours.
    auto lines = r.standardOutput;
    EXPECT_EQ(lines.rfind("0,1,2,3\n", 0), 0u) << lines;
    EXPECT_NE(lines.find("\nTrue\n0\n"), std::string::npos) << lines;
}

TEST(Subprocess, ReturnsWhenTheChildExitsEvenIfADescendantHoldsThePipe) {
    auto start = std::chrono::steady_clock::now();
    auto r = runSubprocess(kPython, {"-c",
                                     "import subprocess\n"
                                     "subprocess.Popen(['/bin/sleep', '3'])\n"
                                     "print('parent done', flush=True)\n"});
    EXPECT_TRUE(r.succeeded());
    EXPECT_EQ(r.standardOutput, "parent done\n");
    EXPECT_LT(secondsSince(start), 2.5);
}

// The process passes raise this process's open-file limit; the programs it
// starts get the limit it started with (a select() program past descriptor
// 1023 corrupts its memory), detached ones too.
TEST(Subprocess, ChildrenGetTheOpenFileLimitThisProcessStartedWith) {
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    // Started with the usual 1024 (lowering the soft limit is always allowed).
    rlimit before = original;
    before.rlim_cur = std::min<rlim_t>(1024, original.rlim_max);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
    raiseOpenFileLimit(16384);
    rlimit raised{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
    ASSERT_GT(raised.rlim_cur, before.rlim_cur);
    auto r = runSubprocess(kPython, {"-c", "import resource; print(resource.getrlimit(resource.RLIMIT_NOFILE)[0])"});
    ::setrlimit(RLIMIT_NOFILE, &original);
    ASSERT_TRUE(r.succeeded()) << r.standardError;
    EXPECT_EQ(r.standardOutput, std::to_string(before.rlim_cur) + "\n");
}
