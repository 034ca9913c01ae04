#include "helper-daemon/helper_server.h"
#include "helper-daemon/helper_service.h"
#include "helper-protocol/frame_socket.h"
#include "platform/fs_util.h"
#include "platform/subprocess.h"
#include "support/helper_server_test_access.h"
#include "support/helper_test_install.h"

#include "support/helper_stress.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <thread>

using namespace tavro;
using namespace tavro::helper;
using namespace tavro::helperd;
using testsupport::LogCapture;
using testsupport::TempInstall;

namespace {

// Answers from fixed values; the real service is tested with the real collector.
class FakeService : public HelperCalls {
public:
    std::string version() override { return "1"; }
    HelperReply collectProcesses(const HelperRequest& request, const Caller&, ConnectionState&, const CallControl&) override {
        HelperReply r;
        r.data = R"({"process_count":)" + std::to_string(request.limit) + "}";
        return r;
    }
    HelperReply memoryFootprint(const std::vector<std::int32_t>& pids, std::size_t, const CallControl&) override {
        HelperReply r;
        r.data = "{\"" + std::to_string(pids.empty() ? 0 : pids[0]) + "\":1}";
        return r;
    }
};

// Burns about 300 ms of its thread's CPU per process list and reports the
// niceness the call ran at as the process count.
class BurningService : public FakeService {
public:
    HelperReply collectProcesses(const HelperRequest&, const Caller&, ConnectionState&, const CallControl&) override {
        timespec start{}, now{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
        do {
            ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        } while ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 < 300);
        errno = 0;
        int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
        HelperReply r;
        r.data = R"({"process_count":)" + std::to_string(nice) + "}";
        return r;
    }
};

// Every process list waits for a pass, which comes when the test says so
// (or never); answers only once the pass has come or the budget is spent.
class PassWaitingService : public FakeService {
public:
    HelperReply collectProcesses(const HelperRequest& request, const Caller&, ConnectionState&,
                                 const CallControl& control) override {
        HelperReply r;
        if (!passCame) r.error = timeBudgetExceededError();
        else r.data = R"({"process_count":)" + std::to_string(request.limit) + "}";
        (void)control;
        return r;
    }
    bool askPass(const HelperRequest&, const Caller&, const ConnectionState&) override {
        if (passCame) return false;  // the pass that came serves it
        ++asked;
        return true;
    }
    void whenPassDone(std::function<void()> done) override { passDone = std::move(done); }
    void finishPass() {
        passCame = true;
        passDone();
    }

    std::atomic<int> asked{0};
    std::atomic<bool> passCame{false};
    std::function<void()> passDone;
};

// Gives every list as one made for another caller already (so the
// connection's thread answers it) and makes the connection's next one due
// `every` later.
class PacedService : public FakeService {
public:
    explicit PacedService(std::chrono::milliseconds every) : every_(every) {
        HelperReply r;
        r.data = R"({"process_count":1})";
        r.body = std::make_shared<const std::string>(r.encodeBody());
        made_ = std::make_shared<const HelperReply>(std::move(r));
    }
    std::shared_ptr<const HelperReply> madeProcesses(const HelperRequest&, const Caller&, ConnectionState& state) override {
        state.nextPassDue = Clock::now() + every_;
        return made_;
    }

private:
    std::chrono::milliseconds every_;
    std::shared_ptr<const HelperReply> made_;
};

ServerLimits quickLimits() {
    ServerLimits l;
    l.firstRequestTimeout = std::chrono::milliseconds(300);
    l.idleTimeout = std::chrono::milliseconds(400);
    l.frameTimeout = std::chrono::milliseconds(300);
    l.writeTimeout = std::chrono::milliseconds(1000);
    return l;
}

class HelperServerTest : public ::testing::Test {
protected:
    void SetUp() override { client_ = install.put(std::string(TAVRO_TEST_PROGRAM_DIR) + "/tavro-helper-testclient", "tavro-endpoint"); }
    void TearDown() override { stop(); }

    void start(ServerLimits limits = quickLimits(), std::shared_ptr<HelperCalls> service = std::make_shared<FakeService>(),
               std::optional<uid_t> consoleUid = {}) {
        std::string error;
        listener_ = bindListeningSocket(install.socketPath(), error);
        ASSERT_TRUE(listener_) << error;
        server_ = HelperServerTestAccess::make(std::move(service), install.policy(), limits, [consoleUid] { return consoleUid; });
        thread_ = std::thread([this] { stoppedByItself_ = !server_->serve(listener_.get()); });
    }

    // Stops the server and closes its socket, so that start can be called again.
    void stop() {
        if (!server_) return;
        server_->stop();
        thread_.join();
        server_.reset();
        listener_ = UniqueFd();
    }

    // Runs the test peer installed as the application, without its own daemon check
    // (the server runs inside this test program).
    platform::SubprocessResult call(std::vector<std::string> command, std::optional<uid_t> asUid = {}) {
        std::vector<std::string> args{install.socketPath(), install.bin(), install.root(), "--no-daemon-check"};
        if (asUid) args.insert(args.begin(), {"--as-uid", std::to_string(*asUid)});
        args.insert(args.end(), command.begin(), command.end());
        platform::SubprocessOptions o;
        o.timeout = std::chrono::milliseconds(20000);
        o.captureStandardError = true;
        return platform::runSubprocess(client_, args, o);
    }

    void expectStillServing() {
        auto r = call({"version"});
        EXPECT_EQ(r.standardOutput, "1\n") << r.standardError;
    }

    TempInstall install;
    LogCapture log;
    std::string client_;
    UniqueFd listener_;
    std::unique_ptr<HelperServer> server_;
    std::thread thread_;
    bool stoppedByItself_ = false;
};

}  // namespace

TEST_F(HelperServerTest, AdmittedCallerIsServedOverOneConnection) {
    start();
    auto r = call({"processes", "5"});
    EXPECT_EQ(r.standardOutput, "{\"process_count\":5}\n") << r.standardError;
    EXPECT_EQ(log.count("xpc", "Accepted XPC connection pid="), 1u);
    EXPECT_EQ(log.count("security", ""), 0u);
}

TEST_F(HelperServerTest, AServerThatCannotWatchItsConnectionsStopsInsteadOfTakingThemIn) {
    start();
    expectStillServing();
    stop();
    EXPECT_FALSE(stoppedByItself_);

    std::string error;
    listener_ = bindListeningSocket(install.socketPath(), error);
    ASSERT_TRUE(listener_) << error;
    auto server = HelperServerTestAccess::make(std::make_shared<FakeService>(), install.policy(), quickLimits());
    HelperServerTestAccess::failConnectionWatch(*server);
    auto served = std::async(std::launch::async, [&] { return server->serve(listener_.get()); });
    const bool ended = served.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!ended) server->stop();
    ASSERT_TRUE(ended) << "the server went on accepting connections nobody reads";
    EXPECT_FALSE(served.get());
    EXPECT_EQ(log.count("xpc", "epoll_create1 failed"), 1u);
}

TEST_F(HelperServerTest, UntrustedCallerIsRefusedAndLoggedOnceInTheSecurityCategory) {
    start();
    // This test program is not the installed application.
    UniqueFd fd = connectUnixSocket(install.socketPath());
    ASSERT_TRUE(fd);
    HelperRequest version;
    version.id = 1;
    sendAll(fd.get(), encodeFrame(version.encode()), Clock::now() + std::chrono::seconds(2), false);
    FrameReader reader;
    std::string frame;
    EXPECT_EQ(receiveFrame(fd.get(), reader, frame, Clock::now() + std::chrono::seconds(5)).status, IoStatus::closed);
    ASSERT_TRUE(testsupport::waitUntil([&] { return log.count("security", "") == 1; }));
    EXPECT_EQ(log.count("security", "Rejected caller pid=" + std::to_string(::getpid()) + " reason=validationFailed(1)"), 1u);
    for (const auto& rec : log.records())
        if (rec.category == "security") {
            EXPECT_EQ(rec.subsystem, "com.menix.tavro.helper");
            EXPECT_EQ(rec.type, platform::LogType::Error);
        }

    // The application copied into a folder others can write to.
    ::chmod(install.bin().c_str(), 0777);
    auto r = call({"version"});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_EQ(log.count("security", "reason=validationFailed(3)"), 1u);
    EXPECT_EQ(log.count("xpc", "Accepted XPC connection"), 0u);
}

TEST_F(HelperServerTest, BadInputIsDroppedAndEveryoneElseIsStillServed) {
    start();
    HelperRequest version;
    version.id = 5;
    const std::string okFrame = encodeFrame(version.encode());
    struct Case {
        const char* name;
        std::string bytes;
        std::string output;  // what the raw peer saw
    };
    std::vector<Case> cases = {
        {"garbage frame", encodeFrame("garbage"), "eof\n"},
        {"frame that is not an object", encodeFrame("[1,2,3]"), "eof\n"},
        {"unknown call", encodeFrame(R"({"id":1,"call":"reboot"})"), "eof\n"},
        {"valid object, a NUL byte and junk", encodeFrame(std::string(R"({"id":1,"call":"version"})") + '\0' + "junk"), "eof\n"},
        {"valid object and a trailing NUL byte", encodeFrame(std::string(R"({"id":1,"call":"version"})") + '\0'), "eof\n"},
        {"a second object after the first", encodeFrame(R"({"id":1,"call":"version"}{"id":2,"call":"version"})"), "eof\n"},
        {"oversized length", std::string("\xff\xff\xff\xff", 4) + "xx", "eof\n"},
        {"request just past the request cap", encodeFrame(std::string(kMaxRequestFrameBytes + 1, ' ')), "eof\n"},
        {"deeply nested request", encodeFrame(std::string(64 * 1024, '[')), "eof\n"},
        {"length just past the cap", encodeFrame("x").replace(0, 4, std::string("\x00\x10\x00\x01", 4)), "eof\n"},
        {"zero length", std::string(4, '\0'), "eof\n"},
        {"truncated frame", encodeFrame(std::string(100, 'x')).substr(0, 20), "eof\n"},
        {"silent client", "", "eof\n"},
        {"good request then garbage", okFrame + encodeFrame("{oops"), "reply {\"id\":5,\"version\":\"1\"}\neof\n"},
        {"idle after a request", okFrame, "reply {\"id\":5,\"version\":\"1\"}\neof\n"},
        {"two requests in one go", okFrame + encodeFrame(R"({"id":6,"call":"version"})"),
         "reply {\"id\":5,\"version\":\"1\"}\nreply {\"id\":6,\"version\":\"1\"}\neof\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytesFile = install.root() + "/bytes";
        ASSERT_EQ(platform::writeFileAtomic(bytesFile, c.bytes, 0644), "");
        auto r = call({"raw", "@" + bytesFile, "3000"});
        EXPECT_EQ(r.standardOutput, c.output) << r.standardError;
        expectStillServing();
    }
    EXPECT_GE(log.count("rpc", "frame length out of range"), 3u);
    EXPECT_GE(log.count("rpc", "malformed request"), 6u);
    EXPECT_EQ(log.count("rpc", "malformed request (frame is not JSON: NUL byte in JSON text)"), 2u);
    EXPECT_EQ(log.count("rpc", "malformed request (nesting too deep)"), 1u);
    EXPECT_GE(log.count("xpc", "Dropped idle connection"), 3u);
}

TEST_F(HelperServerTest, FloodOfConnectionsIsCappedPerUserAndTheDaemonKeepsServing) {
    ServerLimits limits = quickLimits();
    limits.maxConnectionsPerUid = 3;
    limits.idleTimeout = std::chrono::milliseconds(5000);
    start(limits);

    // Admitted connections beyond the per-user cap are closed at once.
    auto held = call({"hold", "5", "100"});
    EXPECT_EQ(held.standardOutput, "ok 3\n") << held.standardError;
    EXPECT_GE(log.count("xpc", "connection limit reached"), 1u);

    // A flood of connections that send nothing or garbage.
    std::vector<std::thread> threads;
    std::atomic<int> opened{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 40; ++i) {
                UniqueFd fd = connectUnixSocket(install.socketPath());
                if (!fd) continue;
                ++opened;
                if (i % 2) sendAll(fd.get(), "\x00\x00\x00\x05junk", Clock::now() + std::chrono::milliseconds(100), false);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_GT(opened, 0);
    ASSERT_TRUE(testsupport::waitUntil([&] { return call({"version"}).standardOutput == "1\n"; }, std::chrono::milliseconds(10000)));
}

// The tests below run the peer as other users, which needs root.
TEST_F(HelperServerTest, OtherUsersShareAPoolThatNeverHoldsBackRootOrTheConsoleUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run peers as other users";
    ::chmod(install.root().c_str(), 0755);
    const uid_t someone = testsupport::stress::unusedUid();
    const uid_t console = testsupport::stress::unusedUidAfter(someone);
    ServerLimits limits = quickLimits();
    limits.maxConnections = 2;
    limits.maxConnectionsPerUid = 3;
    limits.firstRequestTimeout = limits.idleTimeout = std::chrono::milliseconds(5000);
    limits.logInterval = std::chrono::milliseconds(0);
    start(limits, std::make_shared<FakeService>(), console);

    // Another user takes the shared pool (2 of its 3 connections) and holds it.
    std::thread holder([&] { EXPECT_EQ(call({"hold", "3", "3000"}, someone).standardOutput, "ok 2\n"); });
    ASSERT_TRUE(testsupport::waitUntil([&] { return log.count("xpc", "uid=" + std::to_string(someone) + ": connection limit reached") == 1; }));
    // The console user is served beyond the pool, up to its own cap; root too.
    EXPECT_EQ(call({"hold", "4", "100"}, console).standardOutput, "ok 3\n");
    EXPECT_EQ(call({"version"}).standardOutput, "1\n");
    holder.join();
}

TEST_F(HelperServerTest, AUserOutOfCpuCreditIsRefusedWithinTheBudgetWhileRootAndTheConsoleUserAreNot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run peers as other users";
    ::chmod(install.root().c_str(), 0755);
    const uid_t someone = testsupport::stress::unusedUid();
    const uid_t console = testsupport::stress::unusedUidAfter(someone);
    ServerLimits limits = quickLimits();
    limits.idleTimeout = std::chrono::milliseconds(5000);
    limits.cpuSharePerUid = 0.05;  // 300 ms of CPU takes 6 s to earn back ...
    limits.cpuBurst = std::chrono::milliseconds(100);
    limits.callBudget = std::chrono::milliseconds(500);  // ... far past one call's budget
    start(limits, std::make_shared<BurningService>(), console);

    // A user's first list spends its credit; the next one is refused at once, as
    // that credit cannot be back within the budget.
    // Its calls run niced; root's do not and never wait.
    // (Niced, its 300 ms of CPU can take long on a busy machine: a generous time-out.)
    EXPECT_EQ(call({"--timeout", "30", "calls", "2", "5"}, someone).standardOutput,
              "ok {\"process_count\":10}\nerror: TavroHelper -3 time budget exceeded\n");
    const std::string twice = "ok {\"process_count\":0}\nok {\"process_count\":0}\n";
    EXPECT_EQ(call({"calls", "2", "5"}).standardOutput, twice);
    EXPECT_EQ(call({"--timeout", "30", "calls", "2", "5"}, console).standardOutput, twice);
    EXPECT_EQ(log.count("rpc", "collectProcesses pid="), 1u);
    EXPECT_EQ(log.count("rpc", "stopped: time budget exceeded waiting for its turn"), 1u);
}

// A process list waiting for the next pass holds no worker: it is worked on
// once the pass is done, and answered at the end of its budget when the pass
// has not come by then.
TEST_F(HelperServerTest, AListWaitingForAPassIsServedWhenItComesOrAtTheEndOfItsBudget) {
    ServerLimits limits = quickLimits();
    limits.callBudget = std::chrono::milliseconds(1500);
    struct Case {
        const char* name;
        int passesNotServing;  // passes done first that do not serve the list (it asks for the next)
        bool comes;
    };
    for (const Case& c : {Case{"the pass comes", 0, true}, Case{"a pass that does not serve it, then one that does", 2, true},
                          Case{"no pass", 0, false}}) {
        SCOPED_TRACE(c.name);
        const bool comes = c.comes;
        auto service = std::make_shared<PassWaitingService>();
        start(limits, service);
        std::string output;
        std::thread caller([&] { output = call({"timed", "1", "5"}).standardOutput; });
        ASSERT_TRUE(testsupport::waitUntil([&] { return service->asked == 1; }));
        const auto asked = std::chrono::steady_clock::now();
        for (int i = 0; i < c.passesNotServing; ++i) {
            service->passDone();
            EXPECT_EQ(service->asked, 2 + i) << "the list asks for the next pass and waits on";
        }
        if (comes) service->finishPass();
        caller.join();
        const auto waited = std::chrono::steady_clock::now() - asked;
        long ms = -1;
        char outcome[64] = {};
        ASSERT_EQ(std::sscanf(output.c_str(), "ms %ld %63s", &ms, outcome), 2) << output;
        if (comes) {
            EXPECT_STREQ(outcome, "ok") << output;
            EXPECT_LT(waited, limits.callBudget) << output;
        } else {
            // Told by the daemon, not by the client's own time-out.
            EXPECT_NE(output.find("time budget exceeded"), std::string::npos) << output;
            EXPECT_GE(ms, 1400) << output;
        }
        stop();
    }
}

// A user without a seat session (not the console user) asking for real process
// lists over one connection, back to back and so far more often than an
// application at interval 1, is served every time within its CPU share.
TEST_F(HelperServerTest, AUserWithoutASeatIsServedEveryProcessListWithinItsShare) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run peers as other users";
    ::chmod(install.root().c_str(), 0755);
    const uid_t someone = testsupport::stress::unusedUid();
    ServerLimits limits;  // the shipped share, burst and budget
    limits.firstRequestTimeout = limits.idleTimeout = std::chrono::milliseconds(5000);
    start(limits, std::make_shared<TavroHelperService>());

    auto r = call({"--timeout", "30", "calls", "8", "5"}, someone);
    int served = 0;
    for (size_t at = 0; (at = r.standardOutput.find("ok {\"top_cpu_processes\":", at)) != std::string::npos; ++at) ++served;
    EXPECT_EQ(served, 8) << r.standardOutput << r.standardError;
    EXPECT_EQ(log.count("rpc", "time budget exceeded"), 0u);
}

// Another user asking back to back on many connections is given a few lists
// per interval in all, its connections in turn and none refused, while a
// third user's application at that interval and root are never held back.
TEST_F(HelperServerTest, AUsersConnectionsTakeTurnsForItsListsAndNobodyElseWaits) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run peers as other users";
    ::chmod(install.root().c_str(), 0755);
    const uid_t flooder = testsupport::stress::unusedUid();
    const uid_t other = testsupport::stress::unusedUidAfter(flooder);
    ServerLimits limits = quickLimits();
    limits.firstRequestTimeout = limits.idleTimeout = std::chrono::milliseconds(5000);
    limits.listsPerUid = 2;
    limits.listInterval = std::chrono::milliseconds(500);
    // The fake answers every list at once: only the turns hold a caller back.
    start(limits);

    std::string flood;
    std::thread flooding([&] { flood = call({"flood", "6", "3"}, flooder).standardOutput; });
    const std::string paced = call({"paced", "2", "500"}, other).standardOutput;
    const std::string timed = call({"timed", "4", "5"}).standardOutput;
    flooding.join();

    long replies = -1, passes = -1, errors = -1, fewest = -1;
    ASSERT_EQ(std::sscanf(flood.c_str(), "replies %ld passes %ld errors %ld fewest %ld", &replies, &passes, &errors, &fewest), 4)
        << flood;
    // Two lists every 490 ms for 3 s, and the six calls asked last answered
    // after: 20 at most, where six connections would have had thousands.
    EXPECT_LE(replies, 6 + 2 * (3000 / 490 + 1)) << flood;
    EXPECT_GE(fewest, 2) << "every connection has its turns: " << flood;
    EXPECT_EQ(errors, 0) << flood;
    EXPECT_EQ(log.count("rpc", "time budget exceeded"), 0u) << "the wait for a turn is not counted in the budget";

    long pacedReplies = -1, pacedErrors = -1, worst = -1;
    ASSERT_EQ(std::sscanf(paced.c_str(), "replies %ld errors %ld worst_ms %ld", &pacedReplies, &pacedErrors, &worst), 3) << paced;
    EXPECT_EQ(pacedReplies, 4) << paced;
    EXPECT_EQ(pacedErrors, 0) << paced;
    EXPECT_LT(worst, 250) << paced;
    const auto calls = testsupport::stress::timedCalls(timed);
    for (const auto& c : calls) {
        EXPECT_EQ(c.outcome, "ok") << timed;
        EXPECT_LT(c.ms, 250) << timed;
    }
    EXPECT_EQ(calls.size(), 4u) << timed;
}

// Another user's connection that has its list is not read again until its
// next one is due: a list asked sooner is answered then, and a caller that
// hangs up meanwhile is noticed at once and frees its place.
TEST_F(HelperServerTest, AConnectionWaitingForItsNextListIsAnsweredWhenDueAndItsHangUpIsSeenAtOnce) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run peers as other users";
    ::chmod(install.root().c_str(), 0755);
    const uid_t someone = testsupport::stress::unusedUid();
    struct Case {
        const char* name;
        std::chrono::milliseconds every;
    };
    for (const Case& c : {Case{"lists asked back to back", std::chrono::milliseconds(400)},
                          Case{"callers leaving while their next list is far off", std::chrono::milliseconds(8000)}}) {
        SCOPED_TRACE(c.name);
        ServerLimits limits = quickLimits();
        limits.firstRequestTimeout = limits.idleTimeout = std::chrono::milliseconds(20000);
        limits.maxConnectionsPerUid = 1;
        limits.logInterval = std::chrono::milliseconds(0);
        start(limits, std::make_shared<PacedService>(c.every));
        if (c.every < std::chrono::seconds(1)) {
            const std::string timed = call({"timed", "3", "5"}, someone).standardOutput;
            const auto calls = testsupport::stress::timedCalls(timed);
            ASSERT_EQ(calls.size(), 3u) << timed;
            for (const auto& call : calls) EXPECT_EQ(call.outcome, "ok") << timed;
            EXPECT_LT(calls[0].ms, 300) << timed;
            for (std::size_t k = 1; k < calls.size(); ++k) {
                EXPECT_GE(calls[k].ms, 350) << timed;
                EXPECT_LT(calls[k].ms, 1000) << timed;
            }
        } else {
            // One place for the user: each caller, leaving a while after its
            // list, is admitted only once the one before it is seen to have
            // gone, long before that one's next list or its idle time-out.
            for (int k = 0; k < 3; ++k) {
                std::string out;
                EXPECT_TRUE(testsupport::waitUntil(
                    [&] {
                        out = call({"list-then-hold", "300"}, someone).standardOutput;
                        return out == "ok\n";
                    },
                    std::chrono::milliseconds(3000)))
                    << out;
            }
        }
        stop();
    }
}
