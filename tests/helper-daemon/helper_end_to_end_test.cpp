// The real daemon and the real client as separate processes of one test
// installation, each checking the other.
#include "helper-daemon/privilege_bounds.h"
#include "platform/fs_util.h"
#include "platform/json_codec.h"
#include "platform/subprocess.h"
#include "support/helper_stress.h"
#include "support/helper_test_install.h"

#include <gtest/gtest.h>
#include <cerrno>
#include <fcntl.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <pwd.h>
#include <thread>

using namespace tavro;
using testsupport::ChildProcess;
using testsupport::TempInstall;

namespace {

class HelperEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string programs = TAVRO_TEST_PROGRAM_DIR;
        install.put(programs + "/tavro-helper-testdaemon", "tavro-endpoint-helper");
        client = install.put(programs + "/tavro-helper-testclient", "tavro-endpoint");
        daemonLog = install.root() + "/daemon.log";
        // A sanitizer build holds freed memory back (quarantine); the daemon runs without it.
        const char* asan = std::getenv("ASAN_OPTIONS");
        const std::string savedAsan = asan ? asan : "";
        ::setenv("ASAN_OPTIONS", (savedAsan + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0").c_str(), 1);
        daemon = std::make_unique<ChildProcess>(install.bin() + "/tavro-endpoint-helper",
                                                std::vector<std::string>{install.socketPath(), install.bin(), install.root()}, daemonLog);
        asan ? ::setenv("ASAN_OPTIONS", savedAsan.c_str(), 1) : ::unsetenv("ASAN_OPTIONS");
        ASSERT_TRUE(testsupport::waitUntil([&] {
            struct stat st {};
            return ::stat(install.socketPath().c_str(), &st) == 0;
        }));
    }

    platform::SubprocessResult call(const std::string& program, std::vector<std::string> options, std::vector<std::string> command) {
        std::vector<std::string> args{install.socketPath(), install.bin(), install.root()};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), command.begin(), command.end());
        platform::SubprocessOptions o;
        o.timeout = std::chrono::milliseconds(20000);
        o.captureStandardError = true;
        return platform::runSubprocess(program, args, o);
    }

    std::size_t daemonLogCount(const std::string& text) {
        std::ifstream in(daemonLog);
        std::string line;
        std::size_t n = 0;
        while (std::getline(in, line))
            if (line.find(text) != std::string::npos) ++n;
        return n;
    }

    TempInstall install;
    std::string client, daemonLog;
    std::unique_ptr<ChildProcess> daemon;
};

}  // namespace

TEST_F(HelperEndToEndTest, TheInstalledPairServesEveryCall) {
    EXPECT_EQ(call(client, {}, {"version"}).standardOutput, "1\n");

    auto five = call(client, {}, {"processes", "5"});
    ASSERT_EQ(five.exitCode, 0) << five.standardOutput << five.standardError;
    auto j = json::parse(five.standardOutput);
    EXPECT_LE(j["top_cpu_processes"].size(), 5u);
    EXPECT_LE(j["top_mem_processes"].size(), 5u);
    EXPECT_GT(j["process_count"].get<int>(), 0);

    std::vector<std::string> ids{"footprint"};
    for (int i = 1; i <= 10001; ++i) ids.push_back(std::to_string(i));
    auto tooMany = call(client, {}, ids);
    EXPECT_EQ(tooMany.exitCode, 1);
    EXPECT_EQ(tooMany.standardOutput, "error: TavroHelper -1 pid array too large\n");

    auto own = call(client, {}, {"footprint", std::to_string(daemon->pid())});
    EXPECT_NE(own.standardOutput.find("\"" + std::to_string(daemon->pid()) + "\":"), std::string::npos) << own.standardOutput;
    EXPECT_EQ(daemonLogCount("xpc|info|Accepted XPC connection pid="), 4u);
    EXPECT_EQ(daemonLogCount("security|"), 0u);
}

TEST_F(HelperEndToEndTest, EachSideRefusesAnImpostor) {
    // The application copied outside the installation: the daemon refuses it, once, in "security".
    std::string elsewhere = install.root() + "/copy";
    ::mkdir(elsewhere.c_str(), 0777);
    std::string copy = install.put(client, "tavro-endpoint", 0755, elsewhere);
    auto refused = call(copy, {}, {"version"});
    EXPECT_NE(refused.exitCode, 0);
    ASSERT_TRUE(testsupport::waitUntil([&] { return daemonLogCount("security|error|Rejected caller pid=") == 1; }));
    EXPECT_EQ(daemonLogCount("security|"), 1u);

    // A daemon that does not run as the daemon user: the application refuses it.
    auto wrongUser = call(client, {"--daemon-uid", std::to_string(::geteuid() + 1)}, {"processes", "5"});
    EXPECT_EQ(wrongUser.standardOutput, "client-error: signatureValidationFailed\n");
}

namespace {

// Fields of a process's status file as numbers ("Threads", "VmRSS" in kB).
long statusNumber(pid_t pid, const std::string& name);

}  // namespace

// Sixteen connections asking for lists with activity back to back share the
// daemon's passes: they add no thread and no collector, each is answered once
// per pass at most, a user's connections in turn, and root (and, run as root,
// while another user floods) is served within a second of asking.
TEST_F(HelperEndToEndTest, ManyCallersShareOnePassAndRootIsServedWithinASecond) {
    ASSERT_EQ(call(client, {}, {"processes", "20"}).exitCode, 0);  // the first pass, the kept readings of this machine
    const pid_t pid = daemon->pid();
    const long threadsIdle = statusNumber(pid, "Threads");
    const long rssBefore = statusNumber(pid, "VmRSS");

    // Two users of 8 connections each (a user's cap); run as root, users other than root.
    std::vector<std::vector<std::string>> floods;
    if (::geteuid() == 0) {
        ::chmod(install.root().c_str(), 0755);  // the other users run the installed application
        const uid_t first = testsupport::stress::unusedUid();
        for (uid_t uid : {first, testsupport::stress::unusedUidAfter(first)})
            floods.push_back({"--as-uid", std::to_string(uid), install.socketPath(), install.bin(), install.root(),
                              "--no-daemon-check", "flood", "8", "4"});
    } else {
        floods.push_back({install.socketPath(), install.bin(), install.root(), "flood", "8", "4"});
    }
    std::vector<std::string> floodOutput(floods.size());
    std::vector<std::thread> flooding;
    for (std::size_t k = 0; k < floods.size(); ++k)
        flooding.emplace_back([&, k] {
            platform::SubprocessOptions o;
            o.timeout = std::chrono::milliseconds(30000);
            floodOutput[k] = platform::runSubprocess(client, floods[k], o).standardOutput;
        });
    long threadsMost = 0, rssMost = 0;
    std::string timed;
    std::thread sampling([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
        while (std::chrono::steady_clock::now() < until) {
            threadsMost = std::max(threadsMost, statusNumber(pid, "Threads"));
            rssMost = std::max(rssMost, statusNumber(pid, "VmRSS"));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    timed = call(client, {}, {"timed", "6", "20"}).standardOutput;
    sampling.join();
    for (auto& t : flooding) t.join();

    // Answered once per pass at most (2 a second), not as fast as asked; another
    // user's eight connections take turns for four lists a second in all.
    for (const auto& output : floodOutput) {
        long replies = -1, passes = -1, errors = -1, fewest = -1;
        std::sscanf(output.c_str(), "replies %ld passes %ld errors %ld fewest %ld", &replies, &passes, &errors, &fewest);
        EXPECT_EQ(errors, 0) << output;
        EXPECT_GT(replies, 8) << output;
        EXPECT_GE(fewest, 2) << output;
        EXPECT_LE(replies, ::geteuid() == 0 ? 8 + 4 * (4 + 1) : 8 * (4 * 2 + 2)) << output;
    }
    // A fixed set of threads whatever the number of connections: the one that
    // accepts, the one that watches the connections, two lanes of two workers,
    // the pass thread.
    EXPECT_LE(threadsMost, 7) << "idle: " << threadsIdle;
    // One collector, whatever the number of connections.
    EXPECT_LT(rssMost - rssBefore, 8 * 1024) << rssBefore << " kB before, " << rssMost << " kB at most";
    const auto calls = testsupport::stress::timedCalls(timed);
    for (const auto& c : calls) {
        EXPECT_EQ(c.outcome, "ok") << timed;
        EXPECT_LT(c.ms, 1000) << timed;
    }
    EXPECT_EQ(calls.size(), 6u) << timed;
}

namespace {

long statusNumber(pid_t pid, const std::string& name) {
    const std::string text = platform::readFile("/proc/" + std::to_string(pid) + "/status").value_or("");
    const auto at = text.find("\n" + name + ":");
    return at == std::string::npos ? 0 : std::strtol(text.c_str() + at + name.size() + 2, nullptr, 10);
}

// A field of /proc/<pid>/status ("CapEff", "NoNewPrivs"), as written there.
std::string statusField(pid_t pid, const std::string& name) {
    const std::string text = platform::readFile("/proc/" + std::to_string(pid) + "/status").value_or("");
    const auto at = text.find("\n" + name + ":");
    if (at == std::string::npos) return {};
    const auto begin = text.find_first_not_of(" \t", at + name.size() + 2);
    return text.substr(begin, text.find('\n', begin) - begin);
}

std::uint64_t capabilitySet(pid_t pid, const std::string& name) {
    return std::stoull(statusField(pid, name), nullptr, 16);
}

}  // namespace

// Once its socket is open the daemon holds only the two capabilities that
// read other users' /proc files, and can gain no other: it still measures
// another user's process.
TEST_F(HelperEndToEndTest, TheDaemonKeepsOnlyWhatReadsOtherUsersProcFiles) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const pid_t pid = daemon->pid();
    ASSERT_TRUE(testsupport::waitUntil([&] { return statusField(pid, "NoNewPrivs") == "1"; })) << statusField(pid, "NoNewPrivs");
    const std::uint64_t two = helperd::procReadingCapabilities();
    EXPECT_EQ(two, (std::uint64_t{1} << 2) | (std::uint64_t{1} << 19));  // CAP_DAC_READ_SEARCH, CAP_SYS_PTRACE
    for (const char* set : {"CapPrm", "CapEff", "CapBnd"}) EXPECT_EQ(capabilitySet(pid, set), two) << set;
    for (const char* set : {"CapInh", "CapAmb"}) EXPECT_EQ(capabilitySet(pid, set), 0u) << set;
    // And it filters system calls as its unit does, however it was started.
    EXPECT_TRUE(testsupport::waitUntil([&] { return statusField(pid, "Seccomp") == "2"; })) << statusField(pid, "Seccomp");

    // A process of another user: its footprint is read too.
    ChildProcess other("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/sleep", "30"});
    ASSERT_TRUE(testsupport::waitUntil([&] { return statusField(other.pid(), "Uid").starts_with("65534"); }));
    auto footprint = call(client, {}, {"footprint", std::to_string(other.pid())});
    EXPECT_NE(footprint.standardOutput.find("\"" + std::to_string(other.pid()) + "\":"), std::string::npos)
        << footprint.standardOutput << footprint.standardError;
}

// The filter refuses the unit's refused calls with EPERM and leaves the
// daemon's own calls alone (in a child, which the filter binds for good).
TEST(SystemCallFilter, RefusesTheUnitsRefusedCallsOnly) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int failures = 0;
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) ::_exit(100);
        if (!helperd::installSystemCallFilter().empty()) ::_exit(101);
        errno = 0;
        failures += !(::syscall(SYS_mount, "none", "/tmp", "tmpfs", 0, nullptr) == -1 && errno == EPERM);
        errno = 0;
        failures += !(::syscall(SYS_chroot, "/") == -1 && errno == EPERM);
        errno = 0;
        failures += !(::syscall(SYS_setuid, ::getuid()) == -1 && errno == EPERM);
        errno = 0;
        failures += !(::syscall(SYS_reboot, 0, 0, 0, nullptr) == -1 && errno == EPERM);
        // What the daemon does goes on.
        failures += ::syscall(SYS_getpid) != ::getpid();
        failures += ::setpriority(PRIO_PROCESS, 0, 10) != 0;
        failures += ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC) < 0;
        ::_exit(failures);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "calls that did not behave as the filter says";
}
