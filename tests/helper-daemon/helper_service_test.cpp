#include "helper-core/process_records.h"
#include "helper-daemon/helper_service.h"
#include "platform/json_codec.h"
#include "support/helper_test_install.h"
#include "support/proc_fixture.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

using namespace tavro;
using helperd::Caller;
using helperd::ConnectionState;
using helperd::TavroHelperService;
using testsupport::LogCapture;

namespace {

struct Reply {
    helper::HelperReply frame;
    core::ProcessMetrics metrics;
};

Reply ask(TavroHelperService& service, ConnectionState& state, std::int64_t limit, bool activity = false,
          Caller caller = Caller{0, 1, true}, std::optional<std::uint64_t> since = std::nullopt) {
    helper::HelperRequest request;
    request.call = helper::HelperCall::collectProcesses;
    request.limit = limit;
    request.activity = activity;
    request.since = since;
    Reply r;
    r.frame = service.collectProcesses(request, caller, state, helperd::CallControl());
    EXPECT_FALSE(r.frame.error);
    EXPECT_TRUE(r.frame.data);
    r.metrics = json::decode<core::ProcessMetrics>(r.frame.data.value_or("{}"));
    return r;
}

}  // namespace

TEST(HelperService, ProcessListIsCutPerListOnlyForAPositiveLimit) {
    TavroHelperService service;
    ConnectionState state;
    auto first = ask(service, state, 5);
    ASSERT_TRUE(first.metrics.topCPU && first.metrics.topMemory && first.metrics.processCount);
    EXPECT_LE(first.metrics.topCPU->size(), 5u);
    EXPECT_LE(first.metrics.topMemory->size(), 5u);
    EXPECT_GT(*first.metrics.processCount, 0);
    // The daemon's first pass has no earlier one: its CPU shares are not measured, and say so.
    EXPECT_FALSE(first.frame.cpuSeconds);
    ASSERT_TRUE(first.frame.pass);
    for (const auto& p : *first.metrics.topMemory) EXPECT_FALSE(p.cpuPercent);

    for (std::int64_t limit : {0, -1}) {
        auto all = ask(service, state, limit);
        EXPECT_GT(*all.frame.pass, *first.frame.pass);
        ASSERT_TRUE(all.frame.cpuSeconds);
        EXPECT_GT(*all.frame.cpuSeconds, 0.0);
        auto expected = std::min<std::size_t>(20, static_cast<std::size_t>(*all.metrics.processCount));
        EXPECT_EQ(all.metrics.topCPU->size(), expected) << limit;
        EXPECT_EQ(all.metrics.topMemory->size(), expected) << limit;
        EXPECT_FALSE(all.metrics.topNetwork) << "not asked for";
    }
}

TEST(HelperService, FootprintsOfLiveProcessesAndTheCapOf10000Ids) {
    LogCapture log;
    TavroHelperService service;
    pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);

    auto r = service.memoryFootprint({::getpid(), gone, ::getpid()}, 3, {});
    ASSERT_TRUE(r.data);
    auto j = json::parse(*r.data);
    EXPECT_EQ(j.size(), 1u);
    ASSERT_TRUE(j.contains(std::to_string(::getpid())));
    EXPECT_GT(j[std::to_string(::getpid())].get<std::uint64_t>(), 0u);

    EXPECT_EQ(service.memoryFootprint({}, 0, {}).data, "{}");
    std::vector<std::int32_t> many(10000, 1);
    EXPECT_TRUE(service.memoryFootprint(many, many.size(), {}).data);
    many.push_back(1);
    auto refused = service.memoryFootprint(many, many.size(), {});
    EXPECT_FALSE(refused.data);
    EXPECT_EQ(refused.error, helper::pidArrayTooLargeError());
    EXPECT_EQ(log.count("rpc", "memoryFootprint rejected: 10001 PIDs exceeds cap"), 1u);
}

TEST(HelperService, FootprintMeasuresEachIdOnceAndStopsAtTheBudgetOrWhenTheCallerLeaves) {
    LogCapture log;
    TavroHelperService service;
    const auto self = static_cast<std::int32_t>(::getpid());
    // Each distinct id is measured once: the caller is asked about once per id measured.
    int asked = 0;
    helperd::CallControl counting(helper::Clock::now() + std::chrono::seconds(30), [&] {
        ++asked;
        return false;
    });
    std::vector<std::int32_t> repeated(9997, self);
    repeated.push_back(0);
    repeated.push_back(-5);
    repeated.push_back(1);
    auto r = service.memoryFootprint(repeated, repeated.size(), counting);
    ASSERT_TRUE(r.data) << (r.error ? r.error->description : "");
    EXPECT_EQ(asked, 2);  // self and 1; 0 and -5 are no process ids
    EXPECT_TRUE(json::parse(*r.data).contains(std::to_string(self)));

    // Out of budget: the error, and one line saying how far it got.
    helperd::CallControl spent(helper::Clock::now(), [] { return false; });
    auto late = service.memoryFootprint({self, 1}, 2, spent);
    EXPECT_FALSE(late.data);
    EXPECT_EQ(late.error, helper::timeBudgetExceededError());
    EXPECT_EQ(log.count("rpc", "memoryFootprint stopped: time budget exceeded after 0 of 2 PIDs"), 1u);

    // The caller has gone: nothing more is measured.
    int measuredAfterLeaving = 0;
    helperd::CallControl gone(helper::Clock::now() + std::chrono::seconds(30), [&] {
        ++measuredAfterLeaving;
        return true;
    });
    auto dropped = service.memoryFootprint({self, 1, 2}, 3, gone);
    EXPECT_FALSE(dropped.data);
    EXPECT_EQ(measuredAfterLeaving, 1);
}

namespace {

// Six processes of two users on a fixture /proc, each holding one TCP socket of
// a fake socket table, and writing to disk: what each caller is shown of them.
struct TwoUsers {
    static constexpr std::uint32_t alice = 1000, bob = 2000;
    test::ProcFixture fx;
    test::ManualClock clock;
    std::mutex tableLock;
    platform::TcpSocketTable table;
    std::unique_ptr<TavroHelperService> service;

    static std::uint64_t socketOf(std::int32_t pid) { return 5000 + static_cast<std::uint64_t>(pid); }
    static std::uint32_t ownerOf(std::int32_t pid) { return pid <= 103 ? alice : bob; }

    TwoUsers() {
        fx.add({.pid = 1, .ppid = 0, .name = "init", .uid = 0, .rssPages = 100});
        // Alice's and Bob's processes whose disk counters cannot be read (nor init's).
        for (std::int32_t pid : {107, 108})
            fx.add({.pid = pid, .ppid = 1, .name = "unread" + std::to_string(pid), .uid = pid == 107 ? alice : bob,
                    .rssPages = 5});
        for (std::int32_t pid = 101; pid <= 106; ++pid) {
            add(pid, 0, 0);
            table[socketOf(pid)].inode = socketOf(pid);
        }
        core::ProcessCollector::Options options;
        options.source = platform::ProcSource(platform::SystemRoot(fx.root()), clock.fn());
        options.socketTable = [this] {
            std::lock_guard lock(tableLock);
            return std::optional<platform::TcpSocketTable>(table);
        };
        helperd::SharedPasses::Limits everyCall;  // every call a pass of its own
        everyCall.interval = std::chrono::milliseconds(0);
        service = std::make_unique<TavroHelperService>(options, everyCall);
    }
    // The process ran (its CPU clock moved) and has written `written` bytes so far.
    void add(std::int32_t pid, std::uint64_t ticks, std::uint64_t written) {
        fx.add({.pid = pid, .ppid = 1, .name = "talker" + std::to_string(pid), .uid = ownerOf(pid), .utimeTicks = ticks,
                .rssPages = 50, .io = std::make_pair(std::uint64_t{0}, written),
                .fds = {"socket:[" + std::to_string(socketOf(pid)) + "]"}});
    }
    // Over one second: process 10x writes 1000 x (pid - 100) bytes to disk, and
    // sends 100 x that over its socket, receiving 10 x that.
    // A call a moment after the previous one: every pass has a time of its own.
    Reply ask(ConnectionState& state, std::int64_t limit, const Caller& caller,
              std::optional<std::uint64_t> since = std::nullopt) {
        clock.advance(1'000'000);
        return ::ask(*service, state, limit, true, caller, since);
    }
    void oneSecondOfTraffic() {
        clock.advance(1'000'000'000);
        std::lock_guard lock(tableLock);
        for (std::int32_t pid = 101; pid <= 106; ++pid) {
            const std::uint64_t k = static_cast<std::uint64_t>(pid - 100);
            add(pid, 10, 1000 * k);
            table[socketOf(pid)].bytes.acked += 100'000 * k;
            table[socketOf(pid)].bytes.received += 10'000 * k;
        }
    }
};

template <class List>
std::set<std::int64_t> pidsOf(const List& list) {
    std::set<std::int64_t> out;
    for (const auto& e : list) out.insert(e.pid);
    return out;
}

}  // namespace

// Root and the console user see every process's disk rates and TCP bytes; any
// other user only its own processes', and the other users' summed in one entry.
// A limit bounds every list.
TEST(HelperService, OnlyRootAndTheConsoleUserSeeOtherUsersActivity) {
    TwoUsers users;
    const Caller everyone{0, 1, true}, alice{TwoUsers::alice, 7, false}, stranger{4242, 8, false};
    ConnectionState state;
    auto baseline = users.ask(state, 0, everyone);
    EXPECT_FALSE(baseline.frame.activitySeconds) << "the first pass takes the counters' baselines";
    EXPECT_FALSE(baseline.metrics.topDisk);
    const std::uint64_t since = *baseline.frame.pass;
    users.oneSecondOfTraffic();

    auto all = users.ask(state, 0, everyone, since);
    ASSERT_TRUE(all.metrics.topDisk && all.metrics.topNetwork) << *all.frame.data;
    EXPECT_EQ(all.frame.activityScope, helper::ActivityScope::everyone);
    EXPECT_EQ(pidsOf(*all.metrics.topNetwork), (std::set<std::int64_t>{101, 102, 103, 104, 105, 106}));
    EXPECT_EQ(pidsOf(*all.metrics.topDisk), (std::set<std::int64_t>{101, 102, 103, 104, 105, 106}));
    EXPECT_EQ(all.metrics.topNetwork->front().pid, 106);
    EXPECT_EQ(all.metrics.topNetwork->front().bytesOut, 600'000);
    EXPECT_EQ(all.metrics.topNetwork->front().bytesIn, 60'000);
    ASSERT_TRUE(all.frame.activitySeconds);
    EXPECT_NEAR(all.metrics.topDisk->front().writeBytesPerSec * *all.frame.activitySeconds, 6000.0, 1.0);

    // Alice: her three one by one, Bob's three in one entry.
    ConnectionState aliceState;
    auto own = users.ask(aliceState, 0, alice, since);
    ASSERT_TRUE(own.metrics.topDisk && own.metrics.topNetwork) << *own.frame.data;
    EXPECT_EQ(own.frame.activityScope, helper::ActivityScope::own);
    EXPECT_EQ(pidsOf(*own.metrics.topNetwork), (std::set<std::int64_t>{helper::kOtherUsersPid, 101, 102, 103}));
    EXPECT_EQ(pidsOf(*own.metrics.topDisk), (std::set<std::int64_t>{helper::kOtherUsersPid, 101, 102, 103}));
    const auto& others = own.metrics.topNetwork->front();  // 4 + 5 + 6 of them: the busiest
    EXPECT_EQ(others.pid, helper::kOtherUsersPid);
    EXPECT_EQ(others.name.view(), helper::kOtherUsersName);
    EXPECT_EQ(others.bytesOut, 1'500'000);
    EXPECT_EQ(others.bytesIn, 150'000);
    ASSERT_TRUE(own.frame.activitySeconds);
    EXPECT_NEAR(own.metrics.topDisk->front().writeBytesPerSec * *own.frame.activitySeconds, 15'000.0, 1.0);
    // Process names and ids of other users appear in no activity list.
    for (const auto& d : *own.metrics.topDisk) EXPECT_TRUE(d.pid == helper::kOtherUsersPid || d.pid <= 103) << d.pid;

    // Figures that leave something out are named for the processes the caller sees.
    ASSERT_TRUE(all.frame.unmeasured && own.frame.unmeasured);
    EXPECT_EQ(all.frame.unmeasured->disk, (std::vector<std::int64_t>{1, 107, 108}));
    EXPECT_EQ(own.frame.unmeasured->disk, (std::vector<std::int64_t>{107}));

    // A user with no process at all sees one entry.
    ConnectionState strangerState;
    auto none = users.ask(strangerState, 0, stranger, since);
    ASSERT_TRUE(none.metrics.topDisk && none.metrics.topNetwork);
    EXPECT_EQ(pidsOf(*none.metrics.topNetwork), (std::set<std::int64_t>{helper::kOtherUsersPid}));
    EXPECT_EQ(none.metrics.topNetwork->front().bytesOut, 2'100'000);
    EXPECT_FALSE(none.frame.unmeasured);

    // "limit" bounds every list of the reply.
    for (const Caller& caller : {everyone, alice}) {
        ConnectionState s;
        auto three = users.ask(s, 3, caller, since);
        ASSERT_TRUE(three.metrics.topDisk && three.metrics.topNetwork && three.metrics.topCPU && three.metrics.topMemory);
        EXPECT_EQ(three.metrics.topDisk->size(), 3u);
        EXPECT_EQ(three.metrics.topNetwork->size(), 3u);
        EXPECT_LE(three.metrics.topCPU->size(), 3u);
        EXPECT_EQ(three.metrics.topMemory->size(), 3u);
    }
}

// A caller's lists cover the time since its previous reply with activity,
// however many passes other callers made in between: no bytes are lost or
// counted twice.
TEST(HelperService, ActivityCoversTheTimeSinceTheCallersPreviousReplyAcrossSharedPasses) {
    TwoUsers users;
    const Caller everyone{0, 1, true};
    ConnectionState slow, fast;
    auto start = users.ask(slow, 0, everyone);
    users.ask(fast, 0, everyone);
    std::int64_t fastBytes = 0;
    for (int i = 0; i < 3; ++i) {
        users.oneSecondOfTraffic();
        auto r = users.ask(fast, 0, everyone);  // since the connection's own previous pass
        ASSERT_TRUE(r.metrics.topNetwork);
        for (const auto& n : *r.metrics.topNetwork) fastBytes += n.bytesOut;
    }
    auto r = users.ask(slow, 0, everyone);
    ASSERT_TRUE(r.metrics.topNetwork && r.frame.activitySeconds);
    std::int64_t slowBytes = 0;
    for (const auto& n : *r.metrics.topNetwork) slowBytes += n.bytesOut;
    EXPECT_EQ(slowBytes, 3 * 2'100'000);
    EXPECT_EQ(fastBytes, slowBytes);
    EXPECT_GE(*r.frame.activitySeconds, 3.0);
    EXPECT_GT(*r.frame.pass, *start.frame.pass);
}

// Callers share the passes: one asking while the newest pass is young gets it;
// one asking again before the next pass is due waits for it, so however many
// callers ask, and however fast, passes come at most once per interval.
TEST(HelperService, CallersShareOnePassAndAFastAskerGetsTheNextOne) {
    helperd::SharedPasses::Limits limits;
    limits.interval = std::chrono::milliseconds(300);
    TavroHelperService service(core::ProcessCollector::Options{}, limits);
    ConnectionState a, b;
    const auto t0 = std::chrono::steady_clock::now();
    auto first = ask(service, a, 20);
    auto shared = ask(service, b, 20);
    EXPECT_EQ(*shared.frame.pass, *first.frame.pass);
    EXPECT_EQ(service.passCount(), 1u);

    auto next = ask(service, a, 20);
    EXPECT_GT(*next.frame.pass, *first.frame.pass);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, limits.interval);
    EXPECT_EQ(service.passCount(), 2u);

    // Sixteen callers back to back.
    std::atomic<int> replies{0};
    std::atomic<bool> ordered{true};
    const auto start = std::chrono::steady_clock::now();
    const auto passesBefore = service.passCount();
    std::vector<std::thread> callers;
    for (int k = 0; k < 16; ++k)
        callers.emplace_back([&] {
            ConnectionState s;
            std::uint64_t last = 0;
            for (int i = 0; i < 4; ++i) {
                auto r = ask(service, s, 20, true);
                if (*r.frame.pass <= last) ordered = false;
                last = *r.frame.pass;
                ++replies;
            }
        });
    for (auto& t : callers) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(replies, 64);
    EXPECT_TRUE(ordered) << "a caller was given a pass it already had";
    EXPECT_LE(static_cast<double>(service.passCount() - passesBefore), seconds / 0.3 + 2) << seconds << " s";
}

// Callers given the same pass with the same view share one reply, made and
// encoded once, also without waiting or working (the connection's thread asks
// so); a caller of another view, or asking for other lists, is given its own.
TEST(HelperService, CallersOfOneViewShareOneReplyOfAPass) {
    helperd::SharedPasses::Limits limits;
    limits.interval = limits.otherUsersInterval = std::chrono::milliseconds(1500);
    TavroHelperService service(core::ProcessCollector::Options{}, limits);
    const Caller root{0, 1, true}, other{4242, 7, false};
    ConnectionState first;
    ask(service, first, 0, true);  // the counters' baselines
    ConnectionState a = first, b = first, c = first, o = first, o2 = first;
    auto ra = ask(service, a, 0, true);  // the next pass, made for root's view
    auto rb = ask(service, b, 0, true);
    EXPECT_EQ(*rb.frame.pass, *ra.frame.pass);
    ASSERT_TRUE(ra.frame.body);
    EXPECT_EQ(rb.frame.body, ra.frame.body) << "made twice";

    helper::HelperRequest request;
    request.call = helper::HelperCall::collectProcesses;
    request.activity = true;
    auto made = service.madeProcesses(request, root, c);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->body, ra.frame.body);
    EXPECT_EQ(c.lastPass, a.lastPass);
    EXPECT_EQ(c.lastActivityPass, a.lastActivityPass);
    // Not for another user's view, nor for other lists; their state stays as it was.
    EXPECT_FALSE(service.madeProcesses(request, other, o2));
    EXPECT_EQ(o2.lastPass, first.lastPass);
    request.limit = 3;
    EXPECT_FALSE(service.madeProcesses(request, root, o2));
    auto ro = ask(service, o, 0, true, other);
    EXPECT_EQ(*ro.frame.pass, *ra.frame.pass);
    EXPECT_EQ(ro.frame.activityScope, helper::ActivityScope::own);
    EXPECT_NE(ro.frame.body, ra.frame.body);
    // A caller holding the newest pass already waits for the next.
    request.limit = 0;
    EXPECT_FALSE(service.madeProcesses(request, root, a));
}

// Callers of other users take passes up to their own interval old: however
// many of them ask back to back, they alone cause one pass per that interval,
// while root or the console user asking meanwhile is served at its own pace.
TEST(HelperService, OtherUsersAloneCausePassesOncePerTheirInterval) {
    helperd::SharedPasses::Limits limits;
    limits.interval = std::chrono::milliseconds(100);
    limits.otherUsersInterval = std::chrono::milliseconds(400);
    TavroHelperService service(core::ProcessCollector::Options{}, limits);
    const Caller other{4242, 7, false}, everyone{0, 1, true};
    ConnectionState first;
    ask(service, first, 5, true, other);

    const auto start = std::chrono::steady_clock::now();
    const auto passesBefore = service.passCount();
    std::atomic<bool> ordered{true};
    std::vector<std::thread> callers;
    for (int k = 0; k < 8; ++k)
        callers.emplace_back([&] {
            ConnectionState s = first;
            for (int i = 0; i < 3; ++i) {
                const auto last = s.lastPass;
                auto r = ask(service, s, 5, true, other);
                if (*r.frame.pass <= last) ordered = false;
            }
        });
    for (auto& t : callers) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto passes = service.passCount() - passesBefore;
    EXPECT_TRUE(ordered) << "a caller was given a pass it already had";
    EXPECT_GE(passes, 3u);
    EXPECT_LE(static_cast<double>(passes), seconds / 0.4 + 1) << passes << " passes in " << seconds << " s";

    // Root asking while another user's caller waits for its next pass is not
    // held back to that user's interval.
    ConnectionState root;
    ask(service, root, 5, true, everyone);
    ConnectionState waiting = root;
    const auto had = root.lastPass;
    const auto asked = std::chrono::steady_clock::now();
    std::thread slow([&] { ask(service, waiting, 5, true, other); });
    auto r = ask(service, root, 5, true, everyone);
    const auto waited = std::chrono::steady_clock::now() - asked;
    slow.join();
    EXPECT_GT(*r.frame.pass, had);
    EXPECT_LT(waited, limits.otherUsersInterval) << "root waited for another user's interval";
}
