// The root daemon under a hostile normal user for 60 s (the stress test's full
// form): a connect/close loop from a program the daemon refuses, and from the
// application run with the user's own code a second connect/close loop, eight
// connections sending nested 64 KiB frames and eight footprint calls of 10,000
// repeated pids against a 1 GB process, all at once from a private uid, while
// root runs `processes` 100 times.
//
// Counters: root calls served (of 100) and their median and worst time, next to
// the same call on a quiet daemon (ratio); the daemon's peak resident size; the
// daemon's CPU seconds during the load against the hostile client's own (what
// one user-second of CPU buys of root's), in the 2nd second after the user
// left and the seconds until its first quiet one; log lines a second caused by
// the user.
//
// Needs root (to become the private user). TAVRO_STRESS_SECONDS and
// TAVRO_STRESS_BALLAST_MB shorten a trial run; TAVRO_STRESS_DAEMON names another
// build's test daemon to compare against.
#include "support/helper_stress.h"
#include "support/helper_test_install.h"

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>

namespace {

using namespace tavro::testsupport;

double envNumber(const char* name, double fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtod(v, nullptr) : fallback;
}

double hostileCpu(const std::string& output) {
    auto at = output.find(" cpu ");
    return at == std::string::npos ? 0 : std::strtod(output.c_str() + at + 5, nullptr);
}

void BM_HostileUserAgainstTheDaemon(benchmark::State& state) {
    if (::geteuid() != 0) {
        state.SkipWithError("needs root to run the load as a private user");
        return;
    }
    const double seconds = envNumber("TAVRO_STRESS_SECONDS", 60);
    const auto ballastMB = static_cast<std::size_t>(envNumber("TAVRO_STRESS_BALLAST_MB", 1024));
    const int rootCalls = 100;
    for (auto _ : state) {
        const std::string programs = TAVRO_TEST_PROGRAM_DIR;
        TempInstall install;
        ::chmod(install.root().c_str(), 0755);
        const char* otherDaemon = std::getenv("TAVRO_STRESS_DAEMON");
        install.put(otherDaemon && *otherDaemon ? otherDaemon : programs + "/tavro-helper-testdaemon", "tavro-endpoint-helper");
        const std::string app = install.put(programs + "/tavro-helper-testclient", "tavro-endpoint");
        const std::string tool = install.put(programs + "/tavro-helper-testclient", "tavro-helperctl");
        const std::string untrusted = install.put(programs + "/tavro-helper-testclient", "connect-loop");
        const std::string daemonLog = install.root() + "/daemon.log";
        ChildProcess daemon(install.bin() + "/tavro-endpoint-helper", {install.socketPath(), install.bin(), install.root()},
                            daemonLog);
        waitUntil([&] {
            struct stat st {};
            return ::stat(install.socketPath().c_str(), &st) == 0;
        });
        ChildProcess ballast(app, {install.socketPath(), install.bin(), install.root(), "ballast", std::to_string(ballastMB),
                                   std::to_string(seconds + 60)});
        waitUntil([&] { return stress::sampleProcess(ballast.pid()).rssMB > ballastMB * 0.9; }, std::chrono::milliseconds(60000));

        stress::ScenarioOptions o;
        o.daemonPid = daemon.pid();
        o.daemonLog = daemonLog;
        o.seconds = seconds;
        o.rootCalls = rootCalls;
        o.quietCalls = 5;
        o.hostileProgram = app;
        const std::string user = std::to_string(stress::unusedUid());
        o.hostileArguments = {"--as-uid", user, install.socketPath(), install.bin(), install.root(),
                              "--no-daemon-check", "hostile", std::to_string(seconds), std::to_string(ballast.pid())};
        o.loopProgram = untrusted;
        o.loopArguments = {"--as-uid", user, install.socketPath(), install.bin(), install.root(), "connect-loop",
                           std::to_string(seconds)};
        o.rootProgram = tool;
        o.rootArguments = {install.socketPath(), install.bin(), install.root(), "--timeout", "3", "processes", "20"};
        auto r = stress::runScenario(o);
        std::cerr << r.describe() << std::endl;

        state.counters["root_ok"] = r.rootOk;
        state.counters["root_calls"] = r.rootCalls;
        state.counters["root_median_s"] = r.rootMedianSeconds;
        state.counters["root_max_s"] = r.rootMaxSeconds;
        state.counters["root_quiet_s"] = r.rootQuietMedianSeconds;
        state.counters["root_slowdown"] = r.rootQuietMedianSeconds > 0 ? r.rootMedianSeconds / r.rootQuietMedianSeconds : 0;
        state.counters["rss_peak_MB"] = r.peakMB;
        state.counters["daemon_cpu_s"] = r.cpuDuringSeconds;
        double hostile = hostileCpu(r.hostileOutput) + hostileCpu(r.loopOutput);
        state.counters["hostile_cpu_s"] = hostile;
        state.counters["daemon_per_hostile_cpu"] = hostile > 0 ? r.cpuDuringSeconds / hostile : 0;
        state.counters["cpu_2nd_s_after"] = r.cpuInSecondAfter(2);
        state.counters["s_until_quiet"] = r.secondsUntilQuiet;
        state.counters["user_log_lines_per_s"] = (double(r.logLines) - r.rootCalls) / r.stressSeconds;
    }
}
BENCHMARK(BM_HostileUserAgainstTheDaemon)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
