// The daemon under a hostile local user: the load such a user runs (a
// connect/close loop, connections sending deeply nested frames, footprint calls
// of one pid repeated 10,000 times against a large process), and the measuring
// side (root's process calls, the daemon's resident size, CPU time and log).
// Used by the stress test (short form) and the stress benchmark (60 s).
#pragma once

#include "helper-protocol/frame_socket.h"
#include "helper-protocol/helper_protocol.h"
#include "platform/subprocess.h"
#include "support/helper_test_install.h"

#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tavro::testsupport::stress {

using helper::Clock;

// ---------------------------------------------------------------- the hostile side

struct HostileOptions {
    std::string socket;
    double seconds = 10;
    int connectLoops = 1;
    int nestedConnections = 8;
    std::size_t nestedBytes = 64 * 1024;
    int footprintConnections = 8;
    std::int32_t footprintPid = 1;
    std::size_t footprintRepeat = 10000;
};

struct HostileCounts {
    std::atomic<std::uint64_t> connects{0}, connectFailures{0}, nestedFrames{0}, footprintReplies{0}, footprintErrors{0},
        footprintDropped{0};
};

inline std::string footprintRequest(std::uint64_t id, std::int32_t pid, std::size_t repeat) {
    std::string p = std::to_string(pid);
    std::string body = "{\"id\":" + std::to_string(id) + ",\"call\":\"memoryFootprint\",\"pids\":[";
    body.reserve(body.size() + repeat * (p.size() + 1) + 2);
    for (std::size_t i = 0; i < repeat; ++i) {
        if (i) body += ',';
        body += p;
    }
    return body + "]}";
}

// Runs every part of the load at once until `seconds` have passed; returns the counts.
inline std::string runHostile(const HostileOptions& o) {
    HostileCounts c;
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
    std::vector<std::thread> threads;
    for (int i = 0; i < o.connectLoops; ++i)
        threads.emplace_back([&] {
            while (Clock::now() < end) {
                helper::UniqueFd fd = helper::connectUnixSocket(o.socket);
                ++(fd ? c.connects : c.connectFailures);
            }
        });
    const std::string nested = helper::encodeFrame(std::string(o.nestedBytes, '['));
    for (int i = 0; i < o.nestedConnections; ++i)
        threads.emplace_back([&] {
            while (Clock::now() < end) {
                helper::UniqueFd fd = helper::connectUnixSocket(o.socket);
                if (!fd) {
                    ++c.connectFailures;
                    continue;
                }
                ++c.connects;
                if (helper::sendAll(fd.get(), nested, std::min(end, Clock::now() + std::chrono::seconds(1)), false).status ==
                    helper::IoStatus::ok)
                    ++c.nestedFrames;
                helper::FrameReader reader;
                std::string frame;
                helper::receiveFrame(fd.get(), reader, frame, std::min(end, Clock::now() + std::chrono::seconds(1)));
            }
        });
    for (int i = 0; i < o.footprintConnections; ++i)
        threads.emplace_back([&] {
            std::uint64_t id = 1;
            while (Clock::now() < end) {
                helper::UniqueFd fd = helper::connectUnixSocket(o.socket);
                if (!fd) {
                    ++c.connectFailures;
                    continue;
                }
                ++c.connects;
                helper::FrameReader reader;
                while (Clock::now() < end) {
                    auto frame = helper::encodeFrame(footprintRequest(id++, o.footprintPid, o.footprintRepeat));
                    auto deadline = std::min(end, Clock::now() + std::chrono::seconds(5));
                    if (helper::sendAll(fd.get(), frame, deadline, false).status != helper::IoStatus::ok) break;
                    std::string reply;
                    auto r = helper::receiveFrame(fd.get(), reader, reply, deadline);
                    if (r.status == helper::IoStatus::timeout) continue;
                    if (r.status != helper::IoStatus::ok) {
                        ++c.footprintDropped;
                        break;
                    }
                    ++(reply.find("\"error\"") == std::string::npos ? c.footprintReplies : c.footprintErrors);
                }
            }
        });
    for (auto& t : threads) t.join();
    std::ostringstream out;
    out << "connects " << c.connects << " connect-failures " << c.connectFailures << " nested-frames " << c.nestedFrames
        << " footprint-replies " << c.footprintReplies << " footprint-errors " << c.footprintErrors << " footprint-dropped "
        << c.footprintDropped;
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    out << " cpu " << double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    return out.str();
}

// A large process: `mb` MiB allocated and touched, then held for `seconds`.
inline void runBallast(std::size_t mb, double seconds) {
    std::vector<char> block(mb * 1024 * 1024);
    for (std::size_t i = 0; i < block.size(); i += 4096) block[i] = static_cast<char>(i);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    std::fprintf(stderr, "%d\n", block[block.size() / 2]);
}

// ---------------------------------------------------------------- a private user

// Whether no user and no group has this id, so no file or process of anyone else has it.
inline bool isUnusedUid(uid_t uid) { return !::getpwuid(uid) && !::getgrgid(uid); }

// A uid no account uses.
inline uid_t unusedUid() {
    for (uid_t uid = 200000 + static_cast<uid_t>(::getpid() % 40000);; ++uid)
        if (isUnusedUid(uid)) return uid;
}

// The next uid after `uid` no account uses: a second user for tests that need two.
inline uid_t unusedUidAfter(uid_t uid) {
    do ++uid;
    while (!isUnusedUid(uid));
    return uid;
}

// Becomes `uid` (group `uid`, no supplementary groups) for good. False on failure.
inline bool becomeUser(uid_t uid) {
    return ::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0 && ::getuid() == uid &&
           ::geteuid() == uid && ::setuid(0) != 0;
}

// ---------------------------------------------------------------- the measuring side

struct ProcessSample {
    double rssMB = 0, peakMB = 0;
    double cpuSeconds = 0;
};

inline ProcessSample sampleProcess(pid_t pid) {
    ProcessSample s;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) s.rssMB = std::strtod(line.c_str() + 6, nullptr) / 1024;
        if (line.rfind("VmHWM:", 0) == 0) s.peakMB = std::strtod(line.c_str() + 6, nullptr) / 1024;
    }
    std::ifstream statFile("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), {});
    auto close = stat.rfind(')');
    if (close != std::string::npos) {
        std::istringstream fields(stat.substr(close + 2));
        std::string f;
        std::uint64_t utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> f; ++i) {
            if (i == 14) utime = std::stoull(f);
            if (i == 15) stime = std::stoull(f);
        }
        s.cpuSeconds = double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
    }
    return s;
}

inline std::size_t lineCount(const std::string& path) {
    std::ifstream in(path);
    std::size_t n = 0;
    std::string line;
    while (std::getline(in, line)) ++n;
    return n;
}

// The lines of the test client's "timed" command: each call's milliseconds
// and the first word of its outcome.
struct TimedCall {
    long ms = 0;
    std::string outcome;
};

inline std::vector<TimedCall> timedCalls(const std::string& output) {
    std::vector<TimedCall> calls;
    std::istringstream lines(output);
    std::string word;
    TimedCall call;
    while (lines >> word >> call.ms >> call.outcome) calls.push_back(call);
    return calls;
}

struct ScenarioOptions {
    pid_t daemonPid = 0;
    std::string daemonLog;                   // one line per log record
    std::string hostileProgram;              // started for the load, ends by itself
    std::vector<std::string> hostileArguments;
    std::string loopProgram;                 // a second part of the load (optional), ends by itself
    std::vector<std::string> loopArguments;
    std::string rootProgram;                 // one process list per run
    std::vector<std::string> rootArguments;
    double seconds = 10;
    int rootCalls = 20;
    int quietCalls = 3;  // root's calls before the load, for comparison
    // After the load, the daemon's CPU is read second by second until a second
    // under quietCpuSeconds, from the 2nd on, for at most settleSeconds.
    double quietCpuSeconds = 0.05;
    int settleSeconds = 10;
};

struct ScenarioReport {
    int rootCalls = 0, rootOk = 0;
    double rootQuietMedianSeconds = 0;  // before the load
    double rootMaxSeconds = 0, rootMedianSeconds = 0;
    std::vector<std::string> rootFailures;
    double rssBeforeMB = 0, rssMaxMB = 0, peakMB = 0;
    double cpuDuringSeconds = 0;     // daemon CPU time while the load ran
    std::vector<double> cpuEachSecondAfter;  // ... in each second after the load and root's calls ended, as read
    int secondsUntilQuiet = -1;      // end of the first quiet second after the load, from the 2nd; -1: none came
    std::size_t logLines = 0;        // lines the daemon wrote while the load ran
    double stressSeconds = 0;
    std::string hostileOutput, loopOutput;

    // The daemon's CPU seconds in the n-th second after the load (from 1); 0 where not read.
    double cpuInSecondAfter(std::size_t n) const {
        return n >= 1 && n <= cpuEachSecondAfter.size() ? cpuEachSecondAfter[n - 1] : 0;
    }

    std::string describe() const {
        std::ostringstream o;
        o << "root calls " << rootOk << "/" << rootCalls << " ok, median " << rootMedianSeconds << " s, max " << rootMaxSeconds
          << " s (quiet median " << rootQuietMedianSeconds << " s); daemon RSS " << rssBeforeMB << " MB before, max " << rssMaxMB << " MB, peak (VmHWM) " << peakMB
          << " MB; daemon CPU " << cpuDuringSeconds << " s in " << stressSeconds << " s of load (each second after:";
        for (double c : cpuEachSecondAfter) o << " " << c;
        o << "; quiet ";
        if (secondsUntilQuiet > 0) o << "by " << secondsUntilQuiet << " s";
        else o << "never";
        o << "); log " << logLines << " lines ("
          << (stressSeconds > 0 ? double(logLines) / stressSeconds : 0) << "/s, " << rootCalls
          << " of them root's own accepted lines); hostile: " << hostileOutput;
        if (!loopOutput.empty()) o << "; loop: " << loopOutput;
        for (const auto& f : rootFailures) o << "\n  root failure: " << f;
        return o.str();
    }
};

// Starts the load, calls as root meanwhile (evenly spread), samples the daemon,
// and measures its CPU once the load and root's calls are over.
inline ScenarioReport runScenario(const ScenarioOptions& o) {
    ScenarioReport report;
    std::vector<double> quiet;
    for (int i = 0; i < o.quietCalls; ++i) {
        platform::SubprocessOptions so;
        so.timeout = std::chrono::milliseconds(20000);
        auto t0 = Clock::now();
        platform::runSubprocess(o.rootProgram, o.rootArguments, so);
        quiet.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    std::sort(quiet.begin(), quiet.end());
    if (!quiet.empty()) report.rootQuietMedianSeconds = quiet[quiet.size() / 2];
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the quiet calls' connections wind down
    report.rssBeforeMB = sampleProcess(o.daemonPid).rssMB;
    const std::size_t linesBefore = lineCount(o.daemonLog);
    const ProcessSample cpuBefore = sampleProcess(o.daemonPid);
    const auto start = Clock::now();

    std::atomic<bool> sampling{true};
    std::atomic<double> rssMax{report.rssBeforeMB};
    std::thread sampler([&] {
        while (sampling) {
            double rss = sampleProcess(o.daemonPid).rssMB;
            if (rss > rssMax) rssMax = rss;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    auto runLoad = [&](const std::string& program, const std::vector<std::string>& arguments, std::string& out) {
        platform::SubprocessOptions so;
        so.timeout = std::chrono::milliseconds(static_cast<long>(o.seconds * 1000) + 30000);
        so.captureStandardError = true;
        auto r = platform::runSubprocess(program, arguments, so);
        out = r.standardOutput + r.standardError;
        if (!r.succeeded()) out += " (exit " + std::to_string(r.exitCode) + ")";
    };
    std::string hostileOut, loopOut;
    std::thread hostile([&] { runLoad(o.hostileProgram, o.hostileArguments, hostileOut); });
    std::thread loop([&] {
        if (!o.loopProgram.empty()) runLoad(o.loopProgram, o.loopArguments, loopOut);
    });

    std::vector<double> times;
    const double pace = o.seconds / std::max(1, o.rootCalls);
    for (int i = 0; i < o.rootCalls; ++i) {
        std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(pace * i)));
        platform::SubprocessOptions so;
        so.timeout = std::chrono::milliseconds(20000);
        so.captureStandardError = true;
        auto t0 = Clock::now();
        auto r = platform::runSubprocess(o.rootProgram, o.rootArguments, so);
        double took = std::chrono::duration<double>(Clock::now() - t0).count();
        times.push_back(took);
        ++report.rootCalls;
        if (r.succeeded() && r.standardOutput.find("\"process_count\"") != std::string::npos)
            ++report.rootOk;
        else
            report.rootFailures.push_back(std::to_string(took) + " s: " + r.standardOutput + r.standardError);
    }
    hostile.join();
    loop.join();
    const auto loadEnded = Clock::now();
    report.stressSeconds = std::chrono::duration<double>(loadEnded - start).count();
    report.logLines = lineCount(o.daemonLog) - linesBefore;
    const ProcessSample cpuAtEnd = sampleProcess(o.daemonPid);
    // Calls the load left behind finish at their own (lower) priority: on a busy
    // machine that takes a while, so the reading goes on until a quiet second.
    ProcessSample last = cpuAtEnd;
    for (int second = 1; second <= o.settleSeconds; ++second) {
        std::this_thread::sleep_until(loadEnded + std::chrono::seconds(second));
        const ProcessSample now = sampleProcess(o.daemonPid);
        report.cpuEachSecondAfter.push_back(now.cpuSeconds - last.cpuSeconds);
        last = now;
        if (second >= 2 && report.cpuEachSecondAfter.back() < o.quietCpuSeconds) {
            report.secondsUntilQuiet = second;
            break;
        }
    }
    sampling = false;
    sampler.join();

    report.hostileOutput = hostileOut;
    report.loopOutput = loopOut;
    report.rssMaxMB = rssMax;
    report.peakMB = last.peakMB;
    report.cpuDuringSeconds = cpuAtEnd.cpuSeconds - cpuBefore.cpuSeconds;
    std::sort(times.begin(), times.end());
    if (!times.empty()) {
        report.rootMaxSeconds = times.back();
        report.rootMedianSeconds = times[times.size() / 2];
    }
    return report;
}

}  // namespace tavro::testsupport::stress
