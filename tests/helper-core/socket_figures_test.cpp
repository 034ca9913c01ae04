// The network figures against the kernel's own, in the same collection, for
// children that scripted steps drive: a connection that closes with a last
// burst (its process staying or ending), a socket passed to another process
// and one left to a child by a holder that ended, a UDP sender, a collector
// in a network namespace of its own; and what finding the holders costs
// beside a process with many descriptors.
#include "helper-core/process_collector.h"

#include "platform/tcp_socket_stats.h"
#include "support/proc_fixture.h"
#include "support/scripted_process.h"
#include "support/tcp_loopback.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>

using namespace tavro::core;
using tavro::platform::ProcSource;
using tavro::test::ConfirmingServer;
using tavro::test::ScriptedProcess;
using tavro::test::Sender;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kMiB = 1 << 20;

// A collector over the real /proc whose passes lie one second apart, as the timer's would.
struct Collection {
    tavro::test::ManualClock clock;
    std::shared_ptr<ProcessCollector> collector;
    explicit Collection(ProcessCollector::Options o = {}) {
        o.source = ProcSource(tavro::platform::SystemRoot(), clock.fn());
        collector = ProcessCollector::create(std::move(o));
    }
    std::optional<std::vector<ProcessNetworkInfo>> network() {
        clock.advance(1'000'000'000);
        return collector->collectNetworkStats(1000, collector->snapshot());
    }
    // Collections as tavro::test::creditUntil makes them.
    auto collecting() {
        return [this] { return network().value_or(std::vector<ProcessNetworkInfo>{}); };
    }
};

std::int64_t bytesOutOf(const std::optional<std::vector<ProcessNetworkInfo>>& list, pid_t pid) {
    if (!list) return -1;
    auto it = std::find_if(list->begin(), list->end(), [&](const auto& e) { return e.pid == pid; });
    return it == list->end() ? 0 : it->bytesOut;
}

// The cookies of the TCP sockets a child holds of its own (not those it
// inherited from this process, such as a server's), as the kernel tells now.
std::vector<std::uint64_t> cookiesHeldBy(pid_t pid) {
    std::vector<std::uint64_t> out;
    const tavro::platform::SystemRoot root;
    auto inodes = tavro::platform::processSocketInodes(root, pid);
    auto ours = tavro::platform::processSocketInodes(root, ::getpid());
    auto table = tavro::platform::readTcpSocketTable();
    if (!inodes || !ours || !table) return out;
    for (const auto& [cookie, socket] : *table)
        if (std::binary_search(inodes->begin(), inodes->end(), socket.inode) &&
            !std::binary_search(ours->begin(), ours->end(), socket.inode))
            out.push_back(cookie);
    return out;
}

// Waits for the kernel's notification that the socket `cookie` was destroyed; its last counters.
std::optional<tavro::platform::TcpSocketBytes> lastCountersOf(tavro::platform::TcpSocketCloses& closes,
                                                             std::uint64_t cookie) {
    while (closes.wait(10s))
        for (const auto& c : closes.take())
            if (c.cookie == cookie) return c.bytes;
    return std::nullopt;
}

// Passes `fd` over the local socket `over` (SCM_RIGHTS); with `fd` -1,
// takes one passed the other way and returns it (-1 when none came).
int passDescriptor(int over, int fd = -1) {
    char one = 1;
    iovec iov{&one, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (fd >= 0) {
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
        return ::sendmsg(over, &msg, 0) == 1;
    }
    if (::recvmsg(over, &msg, 0) != 1 || !CMSG_FIRSTHDR(&msg)) return -1;
    int taken = -1;
    std::memcpy(&taken, CMSG_DATA(CMSG_FIRSTHDR(&msg)), sizeof(int));
    return taken;
}

// The descriptor numbers open in a process now, ascending.
std::vector<int> descriptorsOf(pid_t pid) {
    std::vector<int> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
        out.push_back(std::stoi(e.path().filename().string()));
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// A connection that sends a last burst and closes: the bytes it moved up to
// its close count, for the process that held it, whether that process lives
// on or has ended by the next collection (a short-lived client).
TEST(SocketFigures, AClosingConnectionsLastBurstCounts) {
    tavro::platform::TcpSocketCloses closes;
    if (!closes.listening()) GTEST_SKIP() << "no socket destroy notifications here: " << closes.error();
    ConfirmingServer server;
    for (bool ends : {false, true}) {
        SCOPED_TRACE(ends ? "its process ends" : "its process lives on");
        Collection c;
        ASSERT_TRUE(c.network());  // the baseline
        int sock = -1;
        ScriptedProcess client(tavro::test::uniqueName("burst"), {}, [&](char step) {
            if (step == 'c') {
                sock = Sender::connectTo(server.address());
                Sender::send(sock, 1 * kMiB);
            } else {
                // 50 MiB written and closed at once: the kernel goes on sending after the close.
                static char block[1 << 16];
                const std::uint64_t bytes = 50 * kMiB;
                Sender::write(sock, reinterpret_cast<const char*>(&bytes), sizeof bytes);
                for (std::uint64_t left = bytes; left > 0; left -= sizeof block) Sender::write(sock, block, sizeof block);
                ::close(sock);
            }
        });
        ASSERT_TRUE(client.started() && client.command('c'));
        const auto cookies = cookiesHeldBy(client.pid());
        ASSERT_EQ(cookies.size(), 1u);
        const auto first = tavro::test::creditUntil(c.collecting(), client.pid(), kMiB + Sender::kHeader).second;
        ASSERT_GE(first, static_cast<std::int64_t>(kMiB + Sender::kHeader)) << "its connection is placed";

        ASSERT_TRUE(client.command('b'));
        const pid_t pid = client.pid();
        if (ends) client.stop();
        const auto last = lastCountersOf(closes, cookies[0]);
        ASSERT_TRUE(last) << "no notification for the closed connection";
        const auto second = tavro::test::creditUntil(c.collecting(), pid, last->acked - static_cast<std::uint64_t>(first)).second;
        EXPECT_EQ(static_cast<std::uint64_t>(first + second), last->acked)
            << "the kernel's last count of the socket's bytes acknowledged";
        EXPECT_GE(second, static_cast<std::int64_t>(50 * kMiB));
    }
}

// A socket passed to another process (and closed by the one that passed it)
// counts for its new holder, also when the one that passed it puts another
// socket at the same descriptor at once (its table keeps its size and its
// numbers: only the descriptor's link tells); one left to a child by a holder
// that has ended counts for the child.
TEST(SocketFigures, TheHolderFollowsAPassedSocketAndAnEndedHolder) {
    std::string error;
    if (!tavro::platform::readTcpSocketTable(&error)) GTEST_SKIP() << "no socket diagnostics here: " << error;
    ConfirmingServer server;
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    int results[2];
    ASSERT_EQ(::pipe2(results, O_CLOEXEC), 0);
    int sock = -1;
    ScriptedProcess passer(tavro::test::uniqueName("passer"), {}, [&](char step) {
        if (step == 'c') {
            sock = Sender::connectTo(server.address());
            Sender::send(sock, 64 * 1024);
            return;
        }
        if (!passDescriptor(pair[0], sock)) ::_exit(7);
        const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (other < 0 || ::dup3(other, sock, O_CLOEXEC) != sock) ::_exit(7);
        ::close(other);
    });
    int held = -1;
    ScriptedProcess taker(tavro::test::uniqueName("taker"), {}, [&](char step) {
        if (step == 'r') {
            held = passDescriptor(pair[1]);
            if (held < 0) ::_exit(8);
        } else if (step == 's') {
            Sender::send(held, 3 * kMiB);
        } else {
            // A child that keeps the socket, stops until let go, then sends and stops again.
            pid_t child = ::fork();
            if (child == 0) {
                ::raise(SIGSTOP);
                Sender::send(held, 2 * kMiB);
                ::raise(SIGSTOP);
                ::_exit(0);
            }
            int status = 0;
            ::waitpid(child, &status, WUNTRACED);
            if (::write(results[1], &child, sizeof child) != sizeof child) ::_exit(9);
        }
    });
    ASSERT_TRUE(passer.started() && taker.started());
    Collection c;
    ASSERT_TRUE(c.network());
    ASSERT_TRUE(passer.command('c'));
    ASSERT_GT(tavro::test::creditUntil(c.collecting(), passer.pid(), 64 * 1024).second, 0);

    const auto numbers = descriptorsOf(passer.pid());
    ASSERT_TRUE(passer.command('p') && taker.command('r') && taker.command('s'));
    ASSERT_EQ(descriptorsOf(passer.pid()), numbers) << "the passer's table keeps its size and its numbers";
    std::map<std::int64_t, std::int64_t> others;
    const auto taken = tavro::test::creditUntil(c.collecting(), taker.pid(), 3 * kMiB + Sender::kHeader, 60, &others);
    EXPECT_EQ(others[passer.pid()], 0) << "it no longer holds the socket";
    EXPECT_EQ(static_cast<std::uint64_t>(taken.second), 3 * kMiB + Sender::kHeader);

    // The holder ends; its child, reparented to this process, sends on the socket.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    ASSERT_TRUE(taker.command('f'));
    pid_t child = -1;
    ASSERT_EQ(::read(results[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    taker.stop();
    int status = 0;
    ASSERT_EQ(::kill(child, SIGCONT), 0);
    ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
    EXPECT_EQ(static_cast<std::uint64_t>(tavro::test::creditUntil(c.collecting(), child, 2 * kMiB + Sender::kHeader).second),
              2 * kMiB + Sender::kHeader);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    for (int fd : {pair[0], pair[1], results[0], results[1]}) ::close(fd);
}

// A process sending UDP, which no per-socket counter shows: its watched
// total says its network figures leave something out, while the kernel shows
// the socket among its descriptors and the datagrams it sent.
TEST(SocketFigures, AUdpSenderIsNamedUnmeasured) {
    int receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(receiver, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::getsockname(receiver, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const int big = 8 << 20;
    ::setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    const std::string name = tavro::test::uniqueName("udp-sender");
    int sender = -1;
    ScriptedProcess child(name, {}, [&](char) {
        sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        static char datagram[1024];
        for (int i = 0; i < 3 * 1024; ++i)
            ::sendto(sender, datagram, sizeof datagram, 0, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    });
    Collection c;
    ASSERT_TRUE(c.network());
    ASSERT_TRUE(child.started() && child.command('s'));
    // Its UDP socket is placed within a pass or a few, however many processes this machine runs.
    WatchedProcessMetrics total;
    auto networkLeftOut = [&] {
        return std::count(total.unmeasured.begin(), total.unmeasured.end(), "network_bytes_out") == 1;
    };
    for (int i = 0; i < 60 && !networkLeftOut(); ++i) {
        ASSERT_TRUE(c.network());
        total = c.collector->aggregateByExactName(name, c.collector->collectionSnapshot());
    }

    // The kernel: a UDP socket of this network's among the child's descriptors.
    auto held = tavro::platform::processSocketInodes(tavro::platform::SystemRoot(), child.pid());
    auto udp = tavro::platform::readUncountedSocketInodes();
    ASSERT_TRUE(held && udp);
    ASSERT_TRUE(std::any_of(held->begin(), held->end(), [&](auto inode) { return udp->count(inode) != 0; }));
    EXPECT_EQ(total.processCount, 1);
    EXPECT_EQ(total.networkBytesOut, 0);
    EXPECT_EQ(std::count(total.unmeasured.begin(), total.unmeasured.end(), "network_bytes_out"), 1)
        << "its UDP traffic is not counted: the figure must say so";
    EXPECT_EQ(std::count(total.unmeasured.begin(), total.unmeasured.end(), "network_bytes_in"), 1);
    ::close(receiver);
}

// A process that opens a packet socket (which no counter shows either) after
// the collections began, while this network may hold no other one, is named
// unmeasured from a pass soon after, and no longer once it has closed it.
TEST(SocketFigures, APacketSocketOpenedLaterNamesItsHolderUnmeasured) {
    const int probe = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) GTEST_SKIP() << "packet sockets need CAP_NET_RAW: " << std::strerror(errno);
    ::close(probe);
    const std::string name = tavro::test::uniqueName("packet-holder");
    int held = -1;
    ScriptedProcess child(name, {}, [&](char command) {
        if (command == 'o') held = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (command == 'c') ::close(held);
    });
    Collection c;
    ASSERT_TRUE(c.network());
    ASSERT_TRUE(c.network());
    ASSERT_TRUE(child.started());
    auto unmeasured = [&] {
        EXPECT_TRUE(c.network());
        const auto total = c.collector->aggregateByExactName(name, c.collector->collectionSnapshot());
        return std::count(total.unmeasured.begin(), total.unmeasured.end(), "network_bytes_out") == 1;
    };
    EXPECT_FALSE(unmeasured()) << "it holds no socket yet";
    ASSERT_TRUE(child.command('o'));
    bool named = false;
    for (int i = 0; i < 60 && !named; ++i) named = unmeasured();
    EXPECT_TRUE(named) << "its packet socket is among the uncounted ones";
    ASSERT_TRUE(child.command('c'));
    bool cleared = false;
    for (int i = 0; i < 60 && !cleared; ++i) cleared = !unmeasured();
    EXPECT_TRUE(cleared) << "closed, it leaves nothing out";
}

// A collector in a network namespace of its own (as a unit's private network
// puts a daemon) sees none of the host's sockets: its network figures are not
// measured, never an empty list.
TEST(SocketFigures, ACollectorInANetworkNamespaceOfItsOwnMeasuresNoNetwork) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Root may make the namespace; elsewhere a user namespace lets this process.
        if (::unshare(CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) ::_exit(2);
        auto collector = ProcessCollector::create();
        const bool first = collector->collectNetworkStats(5, collector->snapshot()).has_value();
        const bool second = collector->collectNetworkStats(5, collector->snapshot()).has_value();
        const bool kernelSays = tavro::platform::seesHostSockets();
        ::_exit(first || second ? 3 : kernelSays ? 4 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no network namespace can be made here";
    EXPECT_NE(WEXITSTATUS(status), 3) << "network figures were given as measured";
    EXPECT_NE(WEXITSTATUS(status), 4) << "the namespace was taken for the host's";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(tavro::platform::seesHostSockets()) << "this process is in the host's";
}

// One socket moves beside a process with many descriptors that runs between
// the passes, while this process (the collector's own, as the daemon's with
// its kept descriptors) holds thousands: every pass reads at most its bound
// of descriptors, never this process's, and the socket reaches its holder.
TEST(SocketFigures, DescriptorReadsStayWithinTheBoundAndNeverTouchThisProcess) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 8192) GTEST_SKIP() << "a descriptor limit below 8192";
    const rlimit before = limit;
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 8192);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    int sock = -1;
    ScriptedProcess holder(tavro::test::uniqueName("holder"), [&] { sock = ::socket(AF_INET, SOCK_STREAM, 0); }, {});
    std::vector<int> own;
    for (int i = 0; i < 3000; ++i) own.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ScriptedProcess crowded(tavro::test::uniqueName("crowded"), [] {
        for (int i = 0; i < 6000; ++i) ::open("/dev/null", O_RDONLY);
    }, [](char) {});
    ASSERT_TRUE(crowded.started() && crowded.waitStopped() && holder.started() && holder.waitStopped());
    auto inodes = tavro::platform::processSocketInodes(tavro::platform::SystemRoot(), holder.pid());
    ASSERT_TRUE(inodes && inodes->size() == 1);
    const std::uint64_t inode = inodes->front();

    std::mutex m;
    std::map<pid_t, size_t> reads;  // table descriptors read, by process
    size_t asks = 0;                // holders asked
    std::uint64_t moved = 0;
    constexpr size_t kBound = 1000;
    ProcessCollector::Options o;
    o.socketTable = [&] {
        std::lock_guard l(m);
        return std::optional<tavro::platform::TcpSocketTable>({{inode, {inode, {moved, moved}}}});
    };
    auto real = std::make_shared<tavro::platform::DescriptorReader>();
    o.descriptors = {[&, real](std::int32_t pid, int from, size_t maxLinks) {
                         auto scan = real->scan(pid, from, maxLinks);
                         std::lock_guard l(m);
                         reads[pid] += std::max<size_t>(scan.links, 1);
                         return scan;
                     },
                     [&, real](std::int32_t pid, int fd) {
                         std::lock_guard l(m);
                         EXPECT_NE(pid, ::getpid());
                         ++asks;
                         return real->socketAt(pid, fd);
                     }};
    o.descriptorReadsPerPass = kBound;
    o.uncountedSockets = [] { return std::optional<std::unordered_set<std::uint64_t>>(std::in_place); };
    Collection c(std::move(o));
    ASSERT_TRUE(c.network());
    std::int64_t credited = 0;
    size_t crowdedReads = 0;
    int passes = 0;
    // However many other processes this machine runs, the socket is placed
    // within a share of every pass: within as many passes as there are
    // descriptors to read at most.
    for (; passes < 500 && credited == 0; ++passes) {
        ASSERT_TRUE(crowded.command('r'));  // it runs: its table may have changed
        {
            std::lock_guard l(m);
            moved += 1000;
            reads.clear();
            asks = 0;
        }
        auto figures = c.network();
        credited = std::max<std::int64_t>(bytesOutOf(figures, holder.pid()), 0);
        std::lock_guard l(m);
        size_t total = 0;
        for (const auto& [pid, n] : reads) total += n;
        EXPECT_LE(total, kBound) << "pass " << passes;
        EXPECT_LE(asks, 1u) << "one socket moved";
        crowdedReads += reads[crowded.pid()];
        EXPECT_EQ(reads.count(::getpid()), 0u) << "this process's table was read";
    }
    EXPECT_EQ(credited, static_cast<std::int64_t>(1000 * passes)) << "the bytes that waited reach their holder";
    EXPECT_GT(crowdedReads, 0u) << "the crowded table was among those read";
    for (int fd : own) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &before);
}
