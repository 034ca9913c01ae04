/*
 * Runs the helper client against a daemon played by threads of this same process, over a real Unix
 * socket at the path of a temporary install. A script maps each decoded request to a reply
 * payload, silence or a closed connection; the test then checks what the client returns or throws,
 * which requests arrived and what was logged. A connection opens with a version request, and
 * process lists are asked for only once its answer is accepted. The fixture's client() leaves out
 * the check of the daemon's executable, which this test program would fail.
 */
#include "Tavro/engine/helper_backoff.h"
#include "Tavro/engine/helper_client.h"
#include "helper-protocol/frame_socket.h"
#include "helper-protocol/helper_protocol.h"
#include "support/helper_client_test_access.h"
#include "support/helper_test_install.h"
#include "support/thread_sleeps.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <set>
#include <thread>

using namespace tavro;
using namespace tavro::helper;
using engine::HelperClientTestAccess;
using engine::TavroHelperClientError;
using testsupport::LogCapture;
using testsupport::TempInstall;
using Err = TavroHelperClientError;

namespace {

// Compared before framing, so this text itself is never sent.
const std::string kCloseConnection = "<close>";

// A daemon stand-in in this process that answers each request as its script says:
// a reply payload, nothing (no reply), or kCloseConnection.
class ScriptedDaemon {
public:
    using Script = std::function<std::optional<std::string>(const HelperRequest&)>;

    // The old socket file is removed first, because bind() fails on an existing path and tests
    // start several daemons on the same one. The socket is listening before the constructor
    // returns, so a client may connect at once, even if the acceptor thread has not run yet.
    ScriptedDaemon(const std::string& path, Script script) : script_(std::move(script)) {
        ::unlink(path.c_str());
        listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_.get(), 16) != 0)
            throw std::runtime_error("bind failed");
        // Started in the body, not in the initialiser list: the mutex and the containers the
        // thread uses are declared after acceptor_ and must exist first.
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    // Starts listening on a socket bound earlier (a daemon that was slow to start).
    ScriptedDaemon(UniqueFd bound, Script script) : script_(std::move(script)), listener_(std::move(bound)) {
        if (::listen(listener_.get(), 16) != 0) throw std::runtime_error("listen failed");
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~ScriptedDaemon() { kill(); }

    // Closes the listener and every connection, as a daemon that died.
    void kill() {
        // The exchange makes a second call a no-op, so the destructor may follow an explicit
        // kill(). Shutting the listener down wakes the blocked accept4(), which ends acceptLoop().
        if (killed_.exchange(true)) return;
        ::shutdown(listener_.get(), SHUT_RDWR);
        {
            // Shut down, not closed: workers may still be using these descriptors, and a closed
            // number could be reused under them.
            std::lock_guard lock(mutex_);
            for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
        }
        // The acceptor goes first, as only it adds to workers_ and open_; after that both can be
        // walked without the lock. The lock must not be held during the joins, since workers take
        // it. A join also waits for a running script, so a script that blocks has to be released
        // before the daemon goes away.
        acceptor_.join();
        for (auto& t : workers_) t.join();
        for (int fd : open_) ::close(fd);
    }

    // Requests are counted before the script runs, so one that is never answered counts too.
    int count(HelperCall call) const {
        std::lock_guard lock(mutex_);
        auto it = counts_.find(call);
        return it == counts_.end() ? 0 : it->second;
    }

    // Waits until `n` replies to `call` have been written to their sockets.
    bool waitForReplies(HelperCall call, int n) {
        // The bound turns a reply that never comes into a false result instead of a hanging test.
        std::unique_lock lock(mutex_);
        return replied_.wait_for(lock, std::chrono::seconds(30), [&] { return replies_[call] >= n; });
    }

private:
    void acceptLoop() {
        for (;;) {
            // Non-blocking, so that reads and writes are limited by the deadlines serve() passes,
            // not by the socket.
            int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) return;
            std::lock_guard lock(mutex_);
            // kill() sets killed_ before it takes the lock. A connection accepted meanwhile is
            // therefore either in open_ when kill() walks it, or seen and closed here; none is
            // left open with a worker waiting on it.
            if (killed_) {
                ::close(fd);
                return;
            }
            open_.push_back(fd);
            workers_.emplace_back([this, fd] { serve(fd); });
        }
    }
    // Serves one connection until the peer closes, 30 s pass without a request, or the script asks
    // for a close. The descriptor is only shut down at the end; kill() closes it, since it stays
    // listed in open_.
    void serve(int fd) {
        FrameReader reader;
        for (;;) {
            std::string frame;
            if (receiveFrame(fd, reader, frame, Clock::now() + std::chrono::seconds(30)).status != IoStatus::ok) break;
            HelperRequest request = HelperRequest::decode(frame);
            {
                std::lock_guard lock(mutex_);
                ++counts_[request.call];
            }
            // Called without the lock, so a blocked script holds up its own connection only, and
            // count() and waitForReplies() still work.
            auto reply = script_(request);
            if (reply && *reply == kCloseConnection) break;
            if (reply) {
                sendAll(fd, encodeFrame(*reply), Clock::now() + std::chrono::seconds(5), true);
                // Counted after the send has returned, so a woken waiter knows the reply has
                // already gone out.
                std::lock_guard lock(mutex_);
                ++replies_[request.call];
                replied_.notify_all();
            }
        }
        ::shutdown(fd, SHUT_RDWR);
    }

    Script script_;
    UniqueFd listener_;
    std::thread acceptor_;
    std::atomic<bool> killed_{false};
    mutable std::mutex mutex_;
    std::vector<int> open_;
    std::vector<std::thread> workers_;
    std::map<HelperCall, int> counts_;
    std::map<HelperCall, int> replies_;
    std::condition_variable replied_;
};

std::string versionReply(std::uint64_t id, std::string v) {
    HelperReply r;
    r.id = id;
    r.version = std::move(v);
    return r.encode();
}

// Carries neither version, data nor error, which is itself one of the malformed cases below.
HelperReply bareReply(std::uint64_t id) {
    HelperReply r;
    r.id = id;
    return r;
}

std::string dataReply(std::uint64_t id, std::string data) {
    HelperReply r;
    r.id = id;
    r.data = std::move(data);
    return r.encode();
}

// The lists stay the same; only process_count varies, and it tells a test which reply it was
// handed.
std::string processesJson(int count) {
    return R"({"top_cpu_processes":[{"pid":1,"ppid":0,"name":"init","cpu_percent":0.5}],"top_mem_processes":[],"process_count":)" +
           std::to_string(count) + "}";
}

// Version "1"; each process call answers with process_count = the call's number on this daemon.
ScriptedDaemon::Script healthy() {
    // The counter is shared by all copies of the script and atomic, since each connection is
    // served on its own thread. Every healthy() call starts again at 1, so a count of 1 after a
    // restart shows that the new daemon answered.
    auto n = std::make_shared<std::atomic<int>>(0);
    return [n](const HelperRequest& r) -> std::optional<std::string> {
        if (r.call == HelperCall::version) return versionReply(r.id, "1");
        return dataReply(r.id, processesJson(++*n));
    };
}

// Returns the client error that fn throws. Exceptions of other types pass through and fail the
// test; if nothing is thrown, the failure is recorded and a notConnected error returned, so that
// the caller still has a value to compare.
template <class Fn>
Err clientError(Fn fn) {
    try {
        fn();
    } catch (const Err& e) {
        return e;
    }
    ADD_FAILURE() << "no TavroHelperClientError";
    return Err::notConnected();
}

// Each test gets its own install and log capture. Both outlive the daemons and clients, which are
// locals of the test body.
class HelperClientTest : public ::testing::Test {
protected:
    std::unique_ptr<engine::TavroHelperClient> client(double timeout = 2.0) {
        return HelperClientTestAccess::withoutDaemonCheck(install.socketPath(), timeout);
    }
    TempInstall install;
    LogCapture log;
};

}  // namespace

TEST_F(HelperClientTest, HandshakeRunsOncePerConnectionThenOnlyProcessCallsGo) {
    ScriptedDaemon daemon(install.socketPath(), healthy());
    auto c = client();
    auto first = c->collectProcesses(20);
    ASSERT_TRUE(first.topCPU);
    EXPECT_EQ(first.topCPU->at(0).name, "init");
    EXPECT_EQ(first.processCount, 1);
    EXPECT_EQ(c->collectProcesses(20).processCount, 2);
    EXPECT_EQ(daemon.count(HelperCall::version), 1);
    EXPECT_EQ(daemon.count(HelperCall::collectProcesses), 2);

    std::vector<std::string> lines;
    // Only the client's own subsystem and category are kept, so that unrelated lines cannot upset
    // the exact comparison of content and order.
    for (const auto& r : log.records())
        if (r.subsystem == "com.menix.tavro" && r.category == "xpc") lines.push_back(r.message);
    EXPECT_EQ(lines, (std::vector<std::string>{"Calling version() to spawn daemon + handshake",
                                               "Resumed XPC connection to com.menix.tavro.helper", "version() returned 1"}));
}

TEST_F(HelperClientTest, OverlappingCallsEachGetTheirOwnReply) {
    ScriptedDaemon daemon(install.socketPath(), healthy());
    auto c = client();
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    // healthy() numbers its replies, so six callers must see six different counts; a reply
    // delivered twice would leave the set smaller.
    std::set<std::int64_t> seen;
    std::mutex m;
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&] {
            auto r = c->collectProcesses(20);
            std::lock_guard lock(m);
            seen.insert(*r.processCount);
            ++ok;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok, 6);
    EXPECT_EQ(seen.size(), 6u);  // no reply was handed to two callers
}

TEST_F(HelperClientTest, AnotherVersionIsAMismatchAndTheHandshakeRepeats) {
    ScriptedDaemon daemon(install.socketPath(), [](const HelperRequest& r) -> std::optional<std::string> {
        if (r.call == HelperCall::version) return versionReply(r.id, "2");
        return dataReply(r.id, processesJson(1));
    });
    auto c = client();
    // The second call shows that a mismatch is not kept as a verdict: the version is asked for
    // again, and still no process request follows.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(clientError([&] { c->collectProcesses(20); }), Err::versionMismatch("1", "2"));
    EXPECT_EQ(daemon.count(HelperCall::version), 2);
    EXPECT_EQ(daemon.count(HelperCall::collectProcesses), 0);
}

TEST_F(HelperClientTest, MalformedVersionRepliesAreMismatchesAndOnlyTheirLengthIsLogged) {
    struct Case {
        std::function<std::string(std::uint64_t)> reply;
        std::size_t length;
    };
    // Lengths count characters, not bytes: the fifth text is v plus one two-byte character, 3
    // bytes in all, and is logged as 2. A reply without a version text counts as length 0.
    std::vector<Case> cases = {
        {[](std::uint64_t id) { return versionReply(id, std::string(40, 'a')); }, 40},
        {[](std::uint64_t id) { return versionReply(id, "1 "); }, 2},
        {[](std::uint64_t id) { return versionReply(id, ""); }, 0},
        {[](std::uint64_t id) { return versionReply(id, "1\n"); }, 2},
        {[](std::uint64_t id) { return versionReply(id, "v\xc3\xa9"); }, 2},
        {[](std::uint64_t id) { return dataReply(id, "1"); }, 0},  // no version text at all
    };
    // Clearing the log and starting a new daemon for each case keeps the counts of one case out of
    // the next.
    for (const auto& k : cases) {
        log.clear();
        ScriptedDaemon daemon(install.socketPath(), [&](const HelperRequest& r) -> std::optional<std::string> { return k.reply(r.id); });
        auto c = client();
        // The text received is replaced by a fixed word, so it reaches the caller no more than it
        // reaches the log.
        EXPECT_EQ(clientError([&] { c->collectProcesses(20); }), Err::versionMismatch("1", "<malformed>"));
        EXPECT_EQ(log.count("xpc", "version() reply rejected (length=" + std::to_string(k.length) + ")"), 1u);
        EXPECT_EQ(log.count("xpc", "version() returned"), 0u);
    }
}

TEST_F(HelperClientTest, MalformedProcessRepliesAreDecodeErrorsAndDaemonErrorsPassUnchanged) {
    struct Case {
        const char* name;
        std::function<std::string(std::uint64_t)> reply;
        std::optional<Err> error;  // empty: the daemon's own error
        // True where data arrived but could not be decoded. A reply with neither data nor error is
        // the same kind of error, yet leaves no decode line.
        bool logsDecode;
    };
    std::vector<Case> cases = {
        {"data that is not JSON", [](std::uint64_t id) { return dataReply(id, "{not json"); }, Err::decode(), true},
        {"entry without a name", [](std::uint64_t id) { return dataReply(id, R"({"top_cpu_processes":[{"pid":1}]})"); },
         Err::decode(), true},
        {"data that is an array", [](std::uint64_t id) { return dataReply(id, "[]"); }, Err::decode(), true},
        {"neither data nor error", [](std::uint64_t id) { return bareReply(id).encode(); }, Err::decode(), false},
        {"daemon error",
         [](std::uint64_t id) {
             HelperReply r = bareReply(id);
             r.error = HelperErrorInfo{"TavroHelper", -7, "boom"};
             return r.encode();
         },
         std::nullopt, false},
        {"frame that is no reply", [](std::uint64_t) { return std::string("garbage"); }, Err::transport("malformed reply: frame is not JSON: x"),
         false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        log.clear();
        ScriptedDaemon daemon(install.socketPath(), [&](const HelperRequest& r) -> std::optional<std::string> {
            if (r.call == HelperCall::version) return versionReply(r.id, "1");
            return k.reply(r.id);
        });
        auto c = client();
        try {
            c->collectProcesses(20);
            ADD_FAILURE() << "no error";
        } catch (const engine::HelperRemoteError& e) {
            // Only the case without an expected client error may end here, and its domain, code
            // and message must arrive as the daemon sent them.
            EXPECT_FALSE(k.error);
            EXPECT_EQ(e.info(), (HelperErrorInfo{"TavroHelper", -7, "boom"}));
        } catch (const Err& e) {
            ASSERT_TRUE(k.error);
            // Kinds only: the transport error's message includes the parser's own wording, which
            // the table does not try to match.
            EXPECT_EQ(e.kind(), k.error->kind());
        }
        EXPECT_EQ(log.count("xpc", "decode failed: "), k.logsDecode ? 1u : 0u);
    }
}

TEST_F(HelperClientTest, SlowReplyTimesOutAndItsLateReplyIsNeverTakenForTheNextOne) {
    auto n = std::make_shared<std::atomic<int>>(0);
    std::promise<void> release;
    // Shared, because the script is stored in a std::function, which needs a copyable callable,
    // and a plain future can only be moved.
    auto released = release.get_future().share();
    ScriptedDaemon daemon(install.socketPath(), [n, released](const HelperRequest& r) -> std::optional<std::string> {
        if (r.call == HelperCall::version) return versionReply(r.id, "1");
        int k = ++*n;
        if (k == 1) released.wait();  // answers only once the call has timed out
        return dataReply(r.id, processesJson(k));
    });
    auto c = client(0.3);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(clientError([&] { c->collectProcesses(20); }), Err::timeout());
    // Slightly below the 300 ms time-out to allow for timer slack, yet enough to show that the
    // client waited and did not fail early.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));

    release.set_value();
    ASSERT_TRUE(daemon.waitForReplies(HelperCall::collectProcesses, 1));  // the late reply waits on the socket
    // The late reply carries count 1 and the first request's id. Getting 2 over the same
    // connection shows it was skipped, not returned.
    EXPECT_EQ(c->collectProcesses(20).processCount, 2);
    EXPECT_EQ(daemon.count(HelperCall::version), 1);  // still the same, verified connection
}

// A reply that comes after the time-out costs that one collection its lists,
// no more: the next asks again at once (no back-off), and its activity covers
// the late reply's window too (it asks since the last pass it received).
TEST_F(HelperClientTest, ALateReplyCostsNoLaterListsAndItsWindowIsAskedForAgain) {
    // m and since are declared before the daemon because its worker uses them by reference until
    // the daemon is destroyed.
    std::mutex m;
    std::vector<std::optional<std::uint64_t>> since;
    std::promise<void> release;
    auto released = release.get_future().share();
    ScriptedDaemon daemon(install.socketPath(), [&, released](const HelperRequest& r) -> std::optional<std::string> {
        if (r.call == HelperCall::version) return versionReply(r.id, "1");
        std::size_t k;
        {
            std::lock_guard lock(m);
            since.push_back(r.since);
            k = since.size();
        }
        if (k == 2) released.wait();  // answers only once the call has timed out
        HelperReply reply;
        reply.id = r.id;
        reply.data = processesJson(static_cast<int>(k));
        // Passes are numbered 1000, 2000, 3000. The second reply comes too late to be received, so
        // the third request still names 1000 and its window includes the one that was lost.
        reply.pass = 1000 * k;
        // With both spans and the scope filled in, the first call's three flags are expected to be
        // true.
        reply.cpuSeconds = reply.activitySeconds = 1.0;
        reply.activityScope = ActivityScope::own;
        return reply.encode();
    });
    std::shared_ptr<engine::TavroHelperClient> inner = client(0.3);
    engine::BackoffHelperClient c(inner);

    auto first = c.collectMeasuredProcesses(0, true);
    EXPECT_TRUE(first.cpuMeasured && first.activityMeasured && first.othersSummed);
    EXPECT_EQ(clientError([&] { c.collectMeasuredProcesses(0, true); }), Err::timeout());
    EXPECT_FALSE(c.isBackingOff()) << "a slow answer is no absence";
    release.set_value();
    ASSERT_TRUE(daemon.waitForReplies(HelperCall::collectProcesses, 2));
    auto third = c.collectMeasuredProcesses(0, true);
    EXPECT_EQ(third.metrics.processCount, 3);
    std::lock_guard lock(m);
    EXPECT_EQ(since, (std::vector<std::optional<std::uint64_t>>{std::nullopt, 1000, 1000}));
}

TEST_F(HelperClientTest, DaemonKilledMidCallFailsThatCallAndTheNextReconnectsWithANewHandshake) {
    auto daemon = std::make_unique<ScriptedDaemon>(install.socketPath(), [](const HelperRequest& r) -> std::optional<std::string> {
        if (r.call == HelperCall::version) return versionReply(r.id, "1");
        return kCloseConnection;  // dies before answering
    });
    auto c = client();
    // This connection had already answered the version request, so its loss is a transport error;
    // a close before any answer is a refusal, as the next test shows.
    EXPECT_EQ(clientError([&] { c->collectProcesses(20); }).kind(), Err::Case::transport);
    EXPECT_EQ(log.count("xpc", "XPC connection interrupted"), 1u);
    daemon->kill();

    // Not running: the call fails with the transport error of the refused connection.
    daemon.reset();
    ::unlink(install.socketPath().c_str());
    EXPECT_EQ(clientError([&] { c->collectProcesses(20); }).kind(), Err::Case::transport);
    EXPECT_EQ(log.count("xpc", "XPC connection invalidated"), 1u);
    // Retried while it stays away: the same failure is not told again.
    const auto proxyErrors = log.count("xpc", "XPC proxy error");
    // The failure is still thrown on every call; only the log stays quiet.
    EXPECT_EQ(clientError([&] { c->collectProcesses(20); }).kind(), Err::Case::transport);
    EXPECT_EQ(log.count("xpc", "XPC connection invalidated"), 1u);
    EXPECT_EQ(log.count("xpc", "XPC proxy error"), proxyErrors);

    ScriptedDaemon restarted(install.socketPath(), healthy());
    // Count 1 comes from the new daemon's own counter, and its single version request shows a
    // fresh handshake.
    EXPECT_EQ(c->collectProcesses(20).processCount, 1);
    EXPECT_EQ(restarted.count(HelperCall::version), 1);
}

TEST_F(HelperClientTest, ADaemonThatClosesANewConnectionUnansweredRefusesThisProgram) {
    // As the daemon's caller check does: accept, then close before any reply.
    ScriptedDaemon daemon(install.socketPath(), [](const HelperRequest&) -> std::optional<std::string> {
        return kCloseConnection;
    });
    auto c = client();
    const auto e = clientError([&] { c->collectProcesses(20); });
    // No reply ever came over this connection, which is what makes the close a refusal.
    EXPECT_EQ(e.kind(), Err::Case::refused);
    EXPECT_EQ(engine::helperFailureFor(e), engine::HelperFailure::refused);
    EXPECT_EQ(log.count("xpc", "it refuses this program"), 1u);
}

TEST_F(HelperClientTest, ADaemonThatClosesAtAcceptRefusesThisProgramWhicheverSideSeesItFirst) {
    // Closed at once, before reading: the client's write meets a closed socket
    // (EPIPE) or its read meets the close or a reset. Each is a refusal.
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, install.socketPath().c_str(), sizeof addr.sun_path - 1);
    ::unlink(addr.sun_path);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener.get(), 16), 0);
    // Which side notices the close first depends on scheduling, so the call is repeated to give
    // the different orders a chance to occur.
    constexpr int kCalls = 12;
    std::thread closer([&] {
        // One accept for each call: a client that connected twice within a call would use up the
        // loop early, and later calls would find nobody to close their connection.
        for (int i = 0; i < kCalls; ++i) {
            int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            ::close(fd);
        }
    });
    auto c = client();
    for (int i = 0; i < kCalls; ++i) EXPECT_EQ(clientError([&] { c->collectProcesses(20); }).kind(), Err::Case::refused) << i;
    closer.join();
    EXPECT_EQ(log.count("xpc", "XPC proxy error"), 0u);
}

TEST_F(HelperClientTest, ADaemonNotYetListeningIsWaitedForWithinTheTimeOut) {
    // The daemon's socket exists but nobody listens yet (a daemon starting): refused.
    UniqueFd bound(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, install.socketPath().c_str(), sizeof addr.sun_path - 1);
    // Bound but not listening: connect() is refused, just as with a socket file left behind by a
    // dead daemon.
    ASSERT_EQ(::bind(bound.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    auto c = client(1.5);
    // Nobody starts listening during this call, so it ends with the socket's own error and not
    // with a time-out.
    EXPECT_EQ(clientError([&] { c->collectProcesses(20); }), Err::transport(std::strerror(ECONNREFUSED)));

    // It starts listening once the next call has been refused and pauses to
    // try again: that call is served.
    std::unique_ptr<ScriptedDaemon> daemon;
    // Taken here, on the thread that makes the call; inside the lambda it would name the helper
    // thread instead.
    const pid_t caller = ::gettid();
    // Declared after daemon, so it is joined before daemon is destroyed, and the assignment made
    // in the thread has finished by then.
    std::jthread starting([&] {
        EXPECT_TRUE(test::waitUntilThreadSleeps(caller)) << "the call never paused to try again";
        daemon = std::make_unique<ScriptedDaemon>(std::move(bound), healthy());
    });
    EXPECT_EQ(c->collectProcesses(20).processCount, 1);
}

TEST_F(HelperClientTest, DaemonRestartedBetweenCallsIsNoticedBeforeTheNextCall) {
    auto daemon = std::make_unique<ScriptedDaemon>(install.socketPath(), healthy());
    auto c = client();
    EXPECT_EQ(c->collectProcesses(20).processCount, 1);
    // The client still holds its end of the old connection, now closed by the daemon.
    daemon.reset();
    ScriptedDaemon restarted(install.socketPath(), healthy());
    EXPECT_EQ(c->collectProcesses(20).processCount, 1);  // succeeds on a new connection
    EXPECT_EQ(restarted.count(HelperCall::version), 1);
    // The loss shows in the log alone; the caller gets its list without an error.
    EXPECT_EQ(log.count("xpc", "XPC connection interrupted"), 1u);
}

TEST_F(HelperClientTest, ADaemonThatIsNotTheInstalledHelperFailsTheSignatureCheck) {
    // The scripted daemon is this test program, not bin/tavro-endpoint-helper.
    ScriptedDaemon daemon(install.socketPath(), healthy());
    // Built with the install's policy, so the check that client() leaves out is made here.
    auto c = HelperClientTestAccess::make(install.socketPath(), install.policy(), 2.0);
    EXPECT_EQ(clientError([&] { c->collectProcesses(20); }), Err::signatureValidationFailed());
    EXPECT_EQ(log.count("xpc", "DR check: audit_token non-zero = true"), 1u);
    EXPECT_EQ(log.count("xpc", "DR check: validationFailed(1)"), 1u);
    EXPECT_EQ(log.count("xpc", "DR check: daemon executable path and ownership validated"), 0u);
    // The check comes before any list is asked for, so a daemon that fails it sees no process
    // request.
    EXPECT_EQ(daemon.count(HelperCall::collectProcesses), 0);
}

TEST(HelperClientError, EqualityDescriptionAndFailureKind) {
    EXPECT_EQ(Err::versionMismatch("1", "2"), Err::versionMismatch("1", "2"));
    // Equality covers the arguments as well as the kind, so a differing version or message makes
    // two errors unequal.
    EXPECT_NE(Err::versionMismatch("1", "2"), Err::versionMismatch("1", "3"));
    EXPECT_EQ(Err::timeout(), Err::timeout());
    EXPECT_NE(Err::transport("a"), Err::transport("b"));
    EXPECT_STREQ(Err::versionMismatch("1", "2").what(), "versionMismatch(expected: \"1\", actual: \"2\")");
    EXPECT_EQ(engine::helperFailureFor(Err::versionMismatch("1", "<malformed>")), engine::HelperFailure::versionMismatch);
    // These four kinds share one failure, as does an error sent by the daemon; a version mismatch
    // and a refusal each keep their own.
    for (const auto& e : {Err::timeout(), Err::decode(), Err::transport("x"), Err::signatureValidationFailed()})
        EXPECT_EQ(engine::helperFailureFor(e), engine::HelperFailure::unavailable);
    EXPECT_EQ(engine::helperFailureFor(engine::HelperRemoteError({"TavroHelper", -1, "x"})), engine::HelperFailure::unavailable);
}

TEST(HelperClientVersionText, WellFormedIsOneTo32PlainCharacters) {
    // The last text is exactly 32 characters, 26 letters and 6 digits; the same with one more
    // digit is rejected below. Dot, hyphen and underscore are accepted, while a space, line break,
    // slash or accented letter is not.
    for (const char* ok : {"1", "1.0-beta_2", "abcdefghijklmnopqrstuvwxyz012345"}) EXPECT_TRUE(engine::TavroHelperClient::isWellFormedVersion(ok)) << ok;
    for (const char* bad : {"", "1 ", " 1", "1\n", "abcdefghijklmnopqrstuvwxyz0123456", "v\xc3\xa9", "1/2"})
        EXPECT_FALSE(engine::TavroHelperClient::isWellFormedVersion(bad)) << bad;
}
