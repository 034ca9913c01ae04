#include "helper-core/process_collector.h"

#include "support/proc_fixture.h"
#include "support/scripted_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

using namespace tavro::core;
using tavro::platform::ProcSource;
using tavro::platform::SystemRoot;
using tavro::test::FakeProcess;
using tavro::test::ManualClock;
using tavro::test::ProcFixture;

namespace {

constexpr std::uint64_t kSecond = 1'000'000'000ULL;


// The kernel's socket table as a test sets it; a socket's cookie is its inode.
struct FakeSockets {
    std::mutex m;
    std::optional<tavro::platform::TcpSocketTable> table = tavro::platform::TcpSocketTable{};
    std::vector<tavro::platform::ClosedTcpSocket> closed;  // until the next call takes them
    std::function<void()> onRead;  // runs inside the read, outside the lock
    void set(std::uint64_t inode, std::uint64_t in, std::uint64_t out) {
        std::lock_guard l(m);
        if (!table) table.emplace();
        (*table)[inode] = {inode, {in, out}};
    }
    // The socket's last counters as the kernel destroys it: it leaves the table.
    void close(std::uint64_t inode, std::uint64_t in, std::uint64_t out) {
        std::lock_guard l(m);
        table->erase(inode);
        closed.push_back({inode, {in, out}});
    }
    std::optional<tavro::platform::TcpSocketTable> read() {
        if (onRead) onRead();
        std::lock_guard l(m);
        return table;
    }
    std::vector<tavro::platform::ClosedTcpSocket> takeClosed() {
        std::lock_guard l(m);
        return std::exchange(closed, {});
    }
};

struct DiskNetFixture : ::testing::Test {
    ProcFixture fx;
    ManualClock clock;
    std::shared_ptr<FakeSockets> sockets = std::make_shared<FakeSockets>();
    std::shared_ptr<ProcessCollector> make(ProcessCollector::Options o = {}) {
        o.source = ProcSource(SystemRoot(fx.root()), clock.fn());
        o.socketTable = [s = sockets] { return s->read(); };
        o.closedSockets = [s = sockets] { return s->takeClosed(); };
        return ProcessCollector::create(std::move(o));
    }
    static std::vector<ProcessDiskInfo> disk(ProcessCollector& c, std::int64_t limit) {
        return c.collectDiskStats(limit, c.snapshot(true));
    }
    // The network figures of a new pass; an empty list where they were not measured.
    static std::vector<ProcessNetworkInfo> network(ProcessCollector& c, std::int64_t limit) {
        return c.collectNetworkStats(limit, c.snapshot()).value_or(std::vector<ProcessNetworkInfo>{});
    }
    static WatchedProcessMetrics exact(ProcessCollector& c, const std::string& name) {
        return c.aggregateByExactName(name, c.collectionSnapshot());
    }
    void io(std::int32_t pid, const std::string& name, std::uint64_t read, std::uint64_t written) {
        fx.add({.pid = pid, .name = name, .io = std::make_pair(read, written)});
    }
};

// Whether a watched total names its network figures as leaving something out.
bool leavesOutNetwork(const WatchedProcessMetrics& w) {
    return std::count(w.unmeasured.begin(), w.unmeasured.end(), "network_bytes_in") == 1 &&
           std::count(w.unmeasured.begin(), w.unmeasured.end(), "network_bytes_out") == 1;
}

const ProcessNetworkInfo* entry(const std::vector<ProcessNetworkInfo>& list, std::int64_t pid) {
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.pid == pid; });
    return it == list.end() ? nullptr : &*it;
}

}  // namespace

TEST_F(DiskNetFixture, DiskRatesNeedABaselineAndMoreThanATenthOfASecond) {
    auto c = make();
    io(10, "writer", 0, 1000);
    io(11, "reader", 5000, 0);
    io(12, "quiet", 0, 0);
    io(13, "reused", 9000, 9000);
    EXPECT_TRUE(disk(*c, 5).empty());  // first call: baseline only

    clock.advance(kSecond / 20);
    io(10, "writer", 0, 2000);
    EXPECT_TRUE(disk(*c, 5).empty());  // 0.05 s: too close, but the baseline moves

    clock.advance(kSecond / 2);
    io(10, "writer", 0, 2123);    // 123 bytes in 0.5 s
    io(11, "reader", 6000, 0);    // read only
    io(12, "quiet", 0, 0);
    io(13, "reused", 10, 20);     // counters went down: not measured against the old ones
    auto rates = disk(*c, 5);
    ASSERT_EQ(rates.size(), 2u);
    EXPECT_EQ(rates[0].pid, 11);
    EXPECT_EQ(rates[0].readBytesPerSec, 2000.0);
    EXPECT_EQ(rates[0].writeBytesPerSec, 0.0);
    EXPECT_EQ(rates[1].pid, 10);
    EXPECT_EQ(rates[1].name, "writer");
    EXPECT_EQ(rates[1].writeBytesPerSec, 246.0);
}

TEST_F(DiskNetFixture, DiskLimitCutsOnlyTheAnswerAndBadProcessesAreSkipped) {
    auto c = make();
    for (int i = 0; i < 30; ++i) io(100 + i, "p" + std::to_string(i), 1, 1);
    io(200, "locked", 1, 1);
    io(201, "gone", 1, 1);
    disk(*c, 5);
    clock.advance(kSecond);
    for (int i = 0; i < 30; ++i) io(100 + i, "p" + std::to_string(i), 1 + 100 * (i + 1), 1);
    io(200, "locked", 500, 500);
    std::filesystem::remove(fx.dir(200) + "/io");
    std::filesystem::create_directories(fx.dir(200) + "/io");  // unreadable
    fx.remove(201);                                           // exited between passes
    auto top = disk(*c, 5);
    ASSERT_EQ(top.size(), 20u);
    EXPECT_EQ(top[0].pid, 129);  // busiest first
    // The full list stays for the watched totals, whatever the limit.
    EXPECT_EQ(c->aggregateByPrefix("p", c->collectionSnapshot()).diskReadBytesPerSec, 100.0 * (30 * 31 / 2));
    EXPECT_EQ(c->unmeasured().disk, (std::vector<std::int64_t>{200}));

    clock.advance(kSecond);
    for (int i = 0; i < 30; ++i) io(100 + i, "p" + std::to_string(i), 10000, 1);
    EXPECT_TRUE(disk(*c, 0).empty());
    EXPECT_TRUE(disk(*c, -3).empty());
    EXPECT_GT(exact(*c, "p0").diskReadBytesPerSec, 0.0);
}

// A process counts its own bytes: from 0 in the first pass after it started,
// and, over an interval in which it reaped a child (whose counters the kernel
// then adds to its io), only what its threads did, measured against their
// counters of the previous pass; where those were not read, its figure of
// that interval is not known, never the child's bytes.
TEST_F(DiskNetFixture, DiskBytesBelongToTheProcessThatMadeThem) {
    using Io = std::pair<std::uint64_t, std::uint64_t>;
    struct Case {
        const char* what;
        FakeProcess before;                  // at the first pass (pid 0: not there yet)
        FakeProcess after;                   // a second later
        std::optional<double> writeRate;     // nullopt: not known
        bool child = false;                  // it had a child at the first pass
    };
    const Case cases[] = {
        {"a process started since the previous pass counts from 0", {},
         {.pid = 20, .name = "dd", .startTime = 900, .io = Io{0, 4096}}, 4096.0},
        {"one that reaped a child since takes only its threads' bytes",
         {.pid = 21, .name = "make", .io = Io{0, 100}, .reapedFaults = 7},
         {.pid = 21, .name = "make", .io = Io{0, 100 + 1000 + 1'000'000}, .reapedFaults = 9,
          .threadIo = {{21, Io{0, 100 + 1000}}}},
         1000.0},
        {"a multi-threaded parent likewise, its threads read while it had a child",
         {.pid = 22, .name = "ide", .io = Io{0, 50}, .threads = 2, .threadIo = {{22, Io{0, 20}}, {23, Io{0, 30}}}},
         {.pid = 22, .name = "ide", .io = Io{0, 50 + 300 + 7'000'000}, .threads = 3, .reapedFaults = 4,
          .threadIo = {{22, Io{0, 20 + 100}}, {23, Io{0, 30 + 100}}, {24, Io{0, 100}}}},
         300.0, true},
        {"a first reaping without the threads' earlier counters is not known",
         {.pid = 25, .name = "daemon", .io = Io{0, 10}, .threads = 4},
         {.pid = 25, .name = "daemon", .io = Io{0, 10 + 5'000'000}, .threads = 4, .reapedFaults = 3,
          .threadIo = {{25, Io{0, 10}}, {26, Io{0, 0}}, {27, Io{0, 0}}, {28, Io{0, 0}}}},
         std::nullopt},
        {"a new process that has already reaped counts its threads' bytes",
         {},
         {.pid = 29, .name = "sh", .startTime = 900, .io = Io{0, 9'000'000}, .reapedFaults = 5,
          .threadIo = {{29, Io{0, 512}}}},
         512.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProcFixture procs;
        auto collector = ProcessCollector::create(ProcessCollector::Options{ProcSource(SystemRoot(procs.root()), clock.fn())});
        procs.add({.pid = 1, .name = "init", .io = Io{0, 0}});
        if (c.before.pid) procs.add(c.before);
        if (c.child)  // a child in the pass: its threads are read
            procs.add({.pid = 900, .ppid = c.before.pid, .name = "child", .io = Io{0, 0}});
        disk(*collector, 5);
        clock.advance(kSecond);
        procs.remove(900);
        procs.add(c.after);
        auto rates = disk(*collector, 5);
        auto it = std::find_if(rates.begin(), rates.end(), [&](const auto& d) { return d.pid == c.after.pid; });
        const auto unmeasured = collector->unmeasured().disk;
        const bool unknown = std::count(unmeasured.begin(), unmeasured.end(), c.after.pid) == 1;
        if (c.writeRate) {
            ASSERT_NE(it, rates.end());
            EXPECT_EQ(it->writeBytesPerSec, *c.writeRate);
            EXPECT_FALSE(unknown);
        } else {
            EXPECT_EQ(it, rates.end());
            EXPECT_TRUE(unknown);
        }
    }
}

// Each socket counts its growth since the previous call (from 0 when it is
// new), once, for the process found holding it, however many descriptors
// hold it.
TEST_F(DiskNetFixture, NetworkBytesSinceThePreviousCall) {
    fx.add({.pid = 812, .name = "firefox-esr", .fds = {"/dev/null", "socket:[1]", "socket:[1]", "socket:[2]"}});
    fx.add({.pid = 900, .name = "curl", .fds = {"socket:[3]", "pipe:[77]"}});
    fx.add({.pid = 901, .name = "upload", .fds = {"socket:[4]"}});
    fx.add({.pid = 902, .name = "shares", .fds = {"socket:[2]"}});
    auto c = make();
    sockets->set(1, 100, 200);
    sockets->set(2, 10, 0);
    sockets->set(3, 100, 200);
    sockets->set(4, 5000, 5000);
    sockets->set(9, 0, 0);  // a listening socket: no traffic, no one looked up for it
    EXPECT_TRUE(network(*c, 5).empty());  // the first call only sets the baseline

    clock.advance(kSecond);
    sockets->set(1, 150, 260);  // counted once, though open twice
    sockets->set(2, 15, 0);     // shared: counts once
    sockets->set(3, 130, 200);
    sockets->set(4, 5000, 5001);
    fx.add({.pid = 903, .name = "newcomer", .fds = {"socket:[5]"}});
    sockets->set(5, 70, 70);  // a new process's first bytes, on a new socket
    auto stats = network(*c, 10);
    ASSERT_GE(stats.size(), 4u);
    auto* ff = entry(stats, 812);
    ASSERT_TRUE(ff);
    EXPECT_EQ(ff->name, "firefox-esr");
    EXPECT_EQ(ff->bytesOut, 60);
    auto* shares = entry(stats, 902);
    EXPECT_EQ(ff->bytesIn + (shares ? shares->bytesIn : 0), 50 + 5);
    EXPECT_EQ(entry(stats, 900)->bytesIn, 30);
    EXPECT_EQ(entry(stats, 900)->bytesOut, 0);
    EXPECT_EQ(entry(stats, 901)->bytesIn, 0);
    EXPECT_EQ(entry(stats, 901)->bytesOut, 1);
    ASSERT_TRUE(entry(stats, 903));
    EXPECT_EQ(entry(stats, 903)->bytesIn, 70);
    EXPECT_EQ(stats[0].pid, 903);  // busiest first
    EXPECT_EQ(exact(*c, "firefox-esr").networkBytesIn, ff->bytesIn);

    clock.advance(kSecond);
    sockets->set(5, 100, 70);
    auto next = network(*c, 1);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].pid, 903);
    EXPECT_EQ(next[0].bytesIn, 30);
    EXPECT_TRUE(network(*c, 0).empty());
}

// A socket that closes counts up to its last counters, for the process that
// held it, also once that process has ended; one that closes unannounced
// takes only its own last bytes along and hides nothing of the others.
// Processes whose descriptors cannot be read (another user's) are named in
// the watched totals' `unmeasured`, and so is every process while nothing was
// measured yet.
TEST_F(DiskNetFixture, ClosedSocketsCountToTheirCloseAndUnreadHoldersAreNamed) {
    fx.add({.pid = 40, .name = "srv", .fds = {"socket:[11]", "socket:[12]"}});
    fx.add({.pid = 41, .name = "locked"});
    std::filesystem::create_directories(fx.dir(41));
    std::ofstream(fx.dir(41) + "/fd") << "not a folder";  // its descriptors cannot be read
    fx.add({.pid = 42, .name = "fetch", .fds = {"socket:[13]"}});
    auto c = make();
    sockets->set(11, 1000, 10);
    sockets->set(12, 1, 1);
    sockets->set(13, 1, 1);
    network(*c, 5);
    EXPECT_TRUE(leavesOutNetwork(exact(*c, "srv"))) << "the first call measures nothing";

    clock.advance(kSecond);
    sockets->set(12, 2, 1);
    sockets->set(13, 100, 1);
    network(*c, 5);  // both placed

    clock.advance(kSecond);
    {
        std::lock_guard l(sockets->m);
        sockets->table->erase(12);  // gone, its last counters unannounced
    }
    sockets->set(11, 1100, 10);
    sockets->close(13, 100, 50'000'001);  // a last burst, then closed
    fx.remove(42);                        // and its process has ended
    auto stats = network(*c, 5);
    ASSERT_EQ(stats.size(), 2u);
    ASSERT_TRUE(entry(stats, 40));
    EXPECT_EQ(entry(stats, 40)->bytesIn, 100);
    EXPECT_EQ(entry(stats, 40)->bytesOut, 0);
    ASSERT_TRUE(entry(stats, 42)) << "the ended process's last burst";
    EXPECT_EQ(entry(stats, 42)->name, "fetch");
    EXPECT_EQ(entry(stats, 42)->bytesOut, 50'000'000);
    EXPECT_FALSE(leavesOutNetwork(exact(*c, "srv")));
    auto locked = exact(*c, "locked");
    EXPECT_EQ(locked.networkBytesIn, 0);
    EXPECT_TRUE(leavesOutNetwork(locked));
    EXPECT_TRUE(exact(*c, "nobody").unmeasured.empty()) << "no process: nothing left out";
}

// A process holding a socket whose traffic no counter shows (UDP, raw,
// packet) has network figures that leave it out: they say so.
TEST_F(DiskNetFixture, HoldersOfUncountedSocketsAreNamed) {
    fx.add({.pid = 50, .name = "quic", .fds = {"socket:[31]", "socket:[70]"}});
    fx.add({.pid = 51, .name = "plain", .fds = {"socket:[32]"}});
    std::filesystem::create_directories(fx.root() + "/proc/net");
    std::ofstream(fx.root() + "/proc/net/udp")
        << "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n"
        << "  1: 00000000:14E9 00000000:0000 07 00000000:00000000 00:00000000 00000000  1000        0 70 2 0000000000000000 0\n";
    auto c = make();
    sockets->set(31, 1, 1);
    sockets->set(32, 1, 1);
    network(*c, 5);
    clock.advance(kSecond);
    sockets->set(31, 5, 1);
    sockets->set(32, 9, 1);
    network(*c, 5);
    EXPECT_TRUE(leavesOutNetwork(exact(*c, "quic")));
    EXPECT_EQ(exact(*c, "quic").networkBytesIn, 4) << "its TCP bytes still count";
    EXPECT_FALSE(leavesOutNetwork(exact(*c, "plain")));
    EXPECT_EQ(c->unmeasured().network, (std::vector<std::int64_t>{50}));
}

TEST_F(DiskNetFixture, KernelThatCannotBeAskedIsNotMeasuredAndABusyCallChangesNothing) {
    fx.add({.pid = 50, .name = "app", .fds = {"socket:[21]"}});
    auto c = make();
    sockets->set(21, 10, 10);
    network(*c, 5);
    sockets->set(21, 30, 10);
    ASSERT_EQ(network(*c, 5).size(), 1u);

    // A call made while another one reads the table returns the previous result at once.
    sockets->set(21, 90, 10);
    std::promise<void> inside, release;
    auto released = release.get_future().share();
    std::atomic<bool> armed{true};
    sockets->onRead = [&, released] {
        if (!armed.exchange(false)) return;
        inside.set_value();
        released.wait();
    };
    std::thread first([&] { network(*c, 5); });
    inside.get_future().wait();
    auto during = c->collectNetworkStats(5, c->collectionSnapshot());
    ASSERT_TRUE(during);
    ASSERT_EQ(during->size(), 1u);
    EXPECT_EQ((*during)[0].bytesIn, 20);
    release.set_value();
    first.join();
    EXPECT_EQ(network(*c, 5).size(), 0u);  // 90 was the baseline of the first call

    {
        std::lock_guard l(sockets->m);
        sockets->table.reset();
    }
    EXPECT_FALSE(c->collectNetworkStats(5, c->snapshot())) << "not measured: not an empty list";
    EXPECT_TRUE(leavesOutNetwork(exact(*c, "app")));
}

// While no TCP segment arrives no socket's counters can move: the table is
// not read again and the list is empty; the next segment brings the reading back,
// measured against the table read last.
TEST_F(DiskNetFixture, TheTableIsReadOnlyAfterASegmentHasArrived) {
    fx.add({.pid = 60, .name = "sync", .fds = {"socket:[31]"}});
    std::atomic<int> reads{0};
    std::optional<std::uint64_t> segments = 100;
    sockets->onRead = [&] { ++reads; };
    ProcessCollector::Options o;
    o.tcpSegments = [&] { return segments; };
    auto c = make(std::move(o));
    sockets->set(31, 10, 10);
    network(*c, 5);
    segments = 101;
    sockets->set(31, 50, 10);
    ASSERT_EQ(network(*c, 5).size(), 1u);
    EXPECT_EQ(reads, 2);

    EXPECT_TRUE(network(*c, 5).empty());
    EXPECT_TRUE(network(*c, 5).empty());
    EXPECT_EQ(reads, 2);
    EXPECT_EQ(exact(*c, "sync").networkBytesIn, 0);

    segments = 104;
    sockets->set(31, 80, 12);
    auto stats = network(*c, 5);
    EXPECT_EQ(reads, 3);
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0].bytesIn, 30);
    EXPECT_EQ(stats[0].bytesOut, 2);

    segments.reset();  // the counter cannot be read: the table is read every time
    network(*c, 5);
    network(*c, 5);
    EXPECT_EQ(reads, 5);
}

TEST(TcpSegments, InSegsOfTheTcpLines) {
    const std::string snmp =
        "Ip: Forwarding DefaultTTL\nIp: 1 64\n"
        "Tcp: RtoAlgorithm RtoMin RtoMax MaxConn ActiveOpens InSegs OutSegs\n"
        "Tcp: 1 200 120000 -1 1942 40888 40580\n"
        "Udp: InDatagrams\nUdp: 7\n";
    EXPECT_EQ(tavro::platform::parseTcpSegmentsReceived(snmp), 40888u);
    EXPECT_FALSE(tavro::platform::parseTcpSegmentsReceived("Tcp: RtoAlgorithm InSegs\n"));
    EXPECT_FALSE(tavro::platform::parseTcpSegmentsReceived("Tcp: RtoAlgorithm OutSegs\nTcp: 1 2\n"));
    EXPECT_FALSE(tavro::platform::parseTcpSegmentsReceived(""));
    struct Case {
        const char* text;
        std::optional<std::uint64_t> want;
    } cases[] = {
        {"Tcp: A InSegs\nTcp: 1\n", std::nullopt},                       // the value line stops short
        {"Tcp: A InSegs B\nTcp: 1 18446744073709551615 2", UINT64_MAX},  // no final line feed
        {"Tcp: A InSegs\nTcp: 1 18446744073709551616\n", std::nullopt},  // past 64 bits
        {"Tcp: A InSegs\nTcp: 1 -5\n", std::nullopt},
        {"Tcp:\tA\t\tInSegs\nTcp:\t1\t 7\n", 7u},
        {"Tcp: InSegs InSegs\nTcp: 3 4\n", 3u},                          // the first of two names
        {"Tcp: A InSegs\nUdp: x\nTcp: 1 9\nTcp: 1 8\n", 9u},             // the lines need not be adjacent
        {"TcpExt: A InSegs\nTcpExt: 1 9\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(tavro::platform::parseTcpSegmentsReceived(c.text), c.want) << c.text;
    auto real = tavro::platform::tcpSegmentsReceived();
    if (real) {
        EXPECT_GT(*real, 0u);
    }
}

// The kernel's socket table over a real local TCP transfer between two
// sockets of one child: its bytes grow by the transferred size and no more.
TEST(ProcessCollectorNetworkLive, LocalTransferIsCountedOnce) {
    std::string error;
    if (!tavro::platform::readTcpSocketTable(&error)) GTEST_SKIP() << "no socket diagnostics here: " << error;
    auto c = ProcessCollector::create();
    constexpr size_t kBytes = 1 << 20;
    int ends[2] = {-1, -1};
    tavro::test::ScriptedProcess child(tavro::test::uniqueName("transfer"), [&] {
        int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(server, 1) != 0 ||
            ::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            ::_exit(2);
        ends[0] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(ends[0], reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
        ends[1] = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
        if (ends[1] < 0) ::_exit(4);
    }, [&](char) {
        std::vector<char> data(65536, 'x');
        for (size_t sent = 0, got = 0; got < kBytes;) {
            if (sent < kBytes) {
                ssize_t n = ::write(ends[0], data.data(), std::min(data.size(), kBytes - sent));
                if (n <= 0) ::_exit(5);
                sent += static_cast<size_t>(n);
            }
            ssize_t n = ::read(ends[1], data.data(), data.size());
            if (n <= 0) ::_exit(6);
            got += static_cast<size_t>(n);
        }
    });
    ASSERT_TRUE(child.started() && child.waitStopped());
    ASSERT_TRUE(c->collectNetworkStats(5, c->snapshot()));  // baseline
    ASSERT_TRUE(child.command('t'));

    auto stats = c->collectNetworkStats(50, c->snapshot());
    ASSERT_TRUE(stats);
    auto* e = entry(*stats, child.pid());
    ASSERT_TRUE(e);
    EXPECT_GE(e->bytesIn, static_cast<std::int64_t>(kBytes));
    EXPECT_LT(e->bytesIn, static_cast<std::int64_t>(kBytes + kBytes / 10));
    EXPECT_GE(e->bytesOut, static_cast<std::int64_t>(kBytes));
    EXPECT_LT(e->bytesOut, static_cast<std::int64_t>(kBytes + kBytes / 10));
}

// With or without watched totals after it, a collection's disk list is the
// same, tick after tick.
TEST_F(DiskNetFixture, DiskListsAreTheSameWithOrWithoutWatchedTotals) {
    auto alone = make();
    auto withTotals = make();
    struct Tick {
        std::function<void()> change;
        std::vector<std::pair<std::int64_t, std::string>> listed;  // busiest first
    };
    const Tick ticks[] = {
        {[&] {
             io(10, "bash", 100, 100);
             io(11, "reader", 5000, 0);
             io(12, "idle", 0, 0);
             io(13, "reused", 9000, 9000);
         },
         {}},
        {[&] {
             io(10, "make", 100, 8292);  // the same process after an exec: listed under its new name
             io(11, "reader", 9000, 0);
         },
         {{10, "make"}, {11, "reader"}}},
        {[&] {
             io(12, "idle", 0, 512);    // its first traffic counts against its counters of 0
             io(13, "reused", 10, 20);  // counters that went down: nothing this tick
             fx.remove(11);
             io(14, "new", 7, 7);       // a new process: from 0
         },
         {{12, "idle"}, {14, "new"}}},
        {[&] {
             io(12, "idle", 0, 1024);
             io(13, "reused", 4106, 20);
             io(14, "new", 1031, 7);
         },
         {{13, "reused"}, {14, "new"}, {12, "idle"}}},
    };
    for (const auto& t : ticks) {
        t.change();
        auto a = disk(*alone, 5);
        auto b = disk(*withTotals, 5);
        withTotals->aggregateByPrefix("re", withTotals->collectionSnapshot());
        EXPECT_EQ(a, b);
        std::vector<std::pair<std::int64_t, std::string>> listed;
        for (const auto& d : a) listed.emplace_back(d.pid, d.name);
        EXPECT_EQ(listed, t.listed);
        clock.advance(kSecond);
    }
    EXPECT_TRUE(disk(*alone, 5).empty());  // nothing moved in the last second
}

// A one-shot tool's refresh: the lists, disk rates, watched totals and search
// all come from the pass handed over, however late they are asked for and
// whatever the processes do meanwhile.
TEST_F(DiskNetFixture, AHandedOverPassServesEveryFigureOfARefresh) {
    const auto hz = static_cast<std::uint64_t>(tavro::test::clockTicks());
    auto c = make();
    auto worker = [&](std::int32_t pid, std::uint64_t ticks, std::uint64_t written) {
        fx.add({.pid = pid, .name = "worker", .utimeTicks = ticks, .rssPages = 256, .io = std::make_pair(0, written)});
    };
    worker(10, 0, 500);
    worker(11, 0, 0);
    const auto first = c->snapshot(true);
    EXPECT_TRUE(c->collectDiskStats(5, first).empty());  // the disk baseline
    EXPECT_TRUE(c->collectNetworkStats(5, first));

    clock.advance(kSecond);
    worker(10, hz / 2, 1500);  // 50 % and 1000 B/s over the second
    worker(11, hz / 4, 0);     // 25 %
    const auto second = c->snapshot(true);
    auto lists = c->collect(second);
    ASSERT_TRUE(lists.topCPU);
    ASSERT_EQ(lists.topCPU->size(), 2u);
    EXPECT_EQ((*lists.topCPU)[0].cpuPercent, 50.0);
    EXPECT_EQ((*lists.topCPU)[1].cpuPercent, 25.0);

    // Printing the lists takes long on a loaded machine, and both workers spin meanwhile.
    clock.advance(3 * kSecond);
    worker(10, 3 * hz + hz / 2, 9000);
    worker(11, 3 * hz + hz / 4, 0);

    auto disk = c->collectDiskStats(5, second);
    ASSERT_EQ(disk.size(), 1u);
    EXPECT_EQ(disk[0].writeBytesPerSec, 1000.0);
    auto totals = c->aggregateWatched({"work"}, {"worker"}, second);
    ASSERT_EQ(totals.size(), 2u);
    for (const auto& w : totals) {
        EXPECT_EQ(w.processCount, 2) << w.pattern;
        EXPECT_EQ(w.cpuPercent, 75.0) << w.pattern;  // what the list shows, not a pass of its own
        EXPECT_EQ(w.diskWriteBytesPerSec, 1000.0) << w.pattern;
    }
    auto found = c->searchProcesses("ork", 20, false, second);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].cpuPercent, 75.0);
    EXPECT_EQ(found[0].instanceCount, 2);

    // None of them took a pass: the next refresh measures from the handed-over one.
    auto next = c->collect(c->snapshot());
    ASSERT_TRUE(next.topCPU);
    ASSERT_EQ(next.topCPU->size(), 2u);
    for (const auto& p : *next.topCPU) EXPECT_EQ(p.cpuPercent, 100.0);  // 3 s of CPU in the 3 s since

    const ProcessCollector::Snapshot none;
    EXPECT_FALSE(c->collect(none).topCPU);
    EXPECT_TRUE(c->aggregateWatched({"work"}, {}, none).empty());
    EXPECT_TRUE(c->searchProcesses("ork", 20, false, none).empty());
}
