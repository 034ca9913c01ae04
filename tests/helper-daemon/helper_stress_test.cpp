// The real daemon of a test installation under a hostile normal user (a private
// uid, no account) running the application with its own code, and a connect/close
// loop from a program the daemon refuses, in a short form of the stress benchmark: root's process list
// is served every time within its time-out, memory stays bounded, CPU goes back
// to idle once the user leaves, and the log grows by a few lines a second.
#include "support/helper_stress.h"
#include "support/helper_test_install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>

using namespace tavro;
using namespace tavro::testsupport;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

}  // namespace

TEST(HelperStress, AHostileUserNeverKeepsRootFromItsProcessList) {
    if (::geteuid() != 0) GTEST_SKIP() << "runs the load as a private user, which needs root";
    const std::string programs = TAVRO_TEST_PROGRAM_DIR;
    TempInstall install;
    ::chmod(install.root().c_str(), 0755);  // the private user runs the installed application
    install.put(programs + "/tavro-helper-testdaemon", "tavro-endpoint-helper");
    const std::string app = install.put(programs + "/tavro-helper-testclient", "tavro-endpoint");
    const std::string tool = install.put(programs + "/tavro-helper-testclient", "tavro-helperctl");
    const std::string untrusted = install.put(programs + "/tavro-helper-testclient", "connect-loop");
    const std::string daemonLog = install.root() + "/daemon.log";
    // A sanitizer build holds freed memory back (quarantine); the daemon runs without it.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string savedAsan = asan ? asan : "";
    if (kSanitized) ::setenv("ASAN_OPTIONS", (savedAsan + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0").c_str(), 1);
    ChildProcess daemon(install.bin() + "/tavro-endpoint-helper", {install.socketPath(), install.bin(), install.root()}, daemonLog);
    if (kSanitized) asan ? ::setenv("ASAN_OPTIONS", savedAsan.c_str(), 1) : ::unsetenv("ASAN_OPTIONS");
    ASSERT_TRUE(waitUntil([&] {
        struct stat st {};
        return ::stat(install.socketPath().c_str(), &st) == 0;
    }));

    // The large process the footprint calls name.
    const std::size_t ballastMB = 256;
    ChildProcess ballast(app, {install.socketPath(), install.bin(), install.root(), "ballast", std::to_string(ballastMB), "60"});
    ASSERT_TRUE(waitUntil([&] { return stress::sampleProcess(ballast.pid()).rssMB > ballastMB * 0.9; },
                          std::chrono::milliseconds(20000)));

    const uid_t user = stress::unusedUid();
    stress::ScenarioOptions o;
    o.daemonPid = daemon.pid();
    o.daemonLog = daemonLog;
    o.seconds = 8;
    o.rootCalls = 16;
    o.hostileProgram = app;
    o.hostileArguments = {"--as-uid", std::to_string(user), install.socketPath(), install.bin(), install.root(),
                          "--no-daemon-check", "hostile", "8", std::to_string(ballast.pid()), "0"};
    // The connect/close loop, from a program the daemon does not serve (each refusal a
    // log line). The benchmark adds a second one from the application.
    o.loopProgram = untrusted;
    o.loopArguments = {"--as-uid", std::to_string(user), install.socketPath(), install.bin(), install.root(), "connect-loop", "8"};
    o.rootProgram = tool;
    o.rootArguments = {install.socketPath(), install.bin(), install.root(), "--timeout", "3", "processes", "20"};
    const auto report = stress::runScenario(o);
    std::cout << report.describe() << std::endl;

    // The load really ran, as the private user, and the footprint calls were served.
    EXPECT_NE(report.hostileOutput.find("footprint-replies"), std::string::npos) << report.hostileOutput;
    EXPECT_EQ(report.hostileOutput.find("footprint-replies 0 "), std::string::npos) << report.hostileOutput;
    EXPECT_EQ(report.hostileOutput.find("nested-frames 0 "), std::string::npos) << report.hostileOutput;
    EXPECT_EQ(report.loopOutput.find("connects 0 "), std::string::npos) << report.loopOutput;

    EXPECT_EQ(report.rootOk, report.rootCalls) << report.describe();
    // A sanitizer build starts larger (shadow memory); there the growth is what counts.
    EXPECT_LT(report.peakMB - (kSanitized ? report.rssBeforeMB : 0.0), 32.0) << report.describe();
    // CPU goes back to idle once the user has left: calls still under way finish
    // niced, which on a busy machine takes longer than on a quiet one.
    EXPECT_GT(report.secondsUntilQuiet, 0) << report.describe();
    // Root's own accepted lines are one per call; what the user caused is a few a second.
    double userLinesPerSecond = (double(report.logLines) - report.rootCalls) / report.stressSeconds;
    EXPECT_LT(userLinesPerSecond, 6.0) << report.describe();
}
