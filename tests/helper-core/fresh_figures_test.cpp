// The collectors' figures against fresh readings of /proc and of the kernel's
// socket table, taken in the same collection, for processes that scripted
// steps change in the ways kept readings could miss: memory written or paged
// from outside while the process sleeps, an exec that keeps the kernel's
// 15-byte name, a new process's first bytes on a new socket, a socket closed
// while another one moves, a reused process id. One collector stands for the
// daemon (the lists), another for the application (watched totals, disk and
// network figures); both keep their readings from pass to pass.
#include "helper-core/process_collector.h"

#include "platform/tcp_socket_stats.h"
#include "support/build_folder.h"
#include "support/proc_fixture.h"
#include "support/scripted_process.h"
#include "support/tcp_loopback.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

using namespace tavro::core;
using tavro::platform::ProcSource;
using tavro::test::freshFootprintMB;
using tavro::test::ConfirmingServer;
using tavro::test::ScriptedProcess;
using tavro::test::Sender;

namespace {

constexpr size_t kMiB = 1 << 20;
constexpr size_t kHugePage = 2 * kMiB;

// Private anonymous memory, reserved but not touched, at a huge-page boundary.
char* reserve(size_t bytes) {
    void* raw = ::mmap(nullptr, bytes + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                       -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    auto at = (reinterpret_cast<std::uintptr_t>(raw) + kHugePage - 1) & ~(kHugePage - 1);
    return reinterpret_cast<char*>(at);
}

// Copies into (or out of) another process's memory, as debuggers, checkpoint
// tools and MPI do, a MiB at a time, going on after a partial transfer; the
// errno on failure, 0 when every byte moved.
int copyRemote(pid_t pid, char* at, size_t bytes, bool into) {
    static std::vector<char> block(kMiB, 'x');
    for (size_t off = 0; off < bytes; off += kMiB)
        for (size_t done = 0; done < kMiB;) {
            iovec local{block.data() + done, kMiB - done}, remote{at + off + done, kMiB - done};
            const ssize_t n = into ? ::process_vm_writev(pid, &local, 1, &remote, 1, 0)
                                   : ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return errno;
            if (n == 0) return EFAULT;
            done += static_cast<size_t>(n);
        }
    return 0;
}

::testing::AssertionResult writeInto(pid_t pid, char* at, size_t bytes) {
    const int error = copyRemote(pid, at, bytes, true);
    if (error == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "writing into " << pid << ": " << std::strerror(error);
}

::testing::AssertionResult readFrom(pid_t pid, char* at, size_t bytes) {
    const int error = copyRemote(pid, at, bytes, false);
    if (error == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "reading from " << pid << ": " << std::strerror(error);
}

// process_madvise on another process; the errno on failure.
int adviseFromOutside(pid_t pid, char* at, size_t bytes, int advice) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return errno;
    iovec range{at, bytes};
    const long done = ::syscall(SYS_process_madvise, pidfd, &range, 1, advice, 0);
    const int error = done < 0 ? errno : 0;
    ::close(pidfd);
    return error;
}

// The 20th largest footprint on the machine now, in MB.
double twentiethFootprintMB() {
    ProcSource fresh;
    std::vector<double> all;
    for (auto pid : fresh.listPids().value_or(std::vector<std::int32_t>{}))
        if (auto mb = freshFootprintMB(pid)) all.push_back(*mb);
    std::sort(all.rbegin(), all.rend());
    return all.size() >= ProcessCollector::topLimit ? all[ProcessCollector::topLimit - 1] : 0.0;
}

// The real /proc, with the collections' clock stepped one interval (a second)
// before each, as the timer's ticks would be.
struct Interval {
    tavro::test::ManualClock clock;
    ProcessCollector::Options options() const {
        ProcessCollector::Options o;
        o.source = ProcSource(tavro::platform::SystemRoot(), clock.fn());
        return o;
    }
    void next() { clock.advance(1'000'000'000); }
};

// The collectors, after two collections that leave the process's readings kept.
struct Collectors {
    Interval interval;
    std::shared_ptr<ProcessCollector> daemon = ProcessCollector::create(interval.options());
    std::shared_ptr<ProcessCollector> app = ProcessCollector::create(interval.options());
    explicit Collectors(const std::string& watchedName) {
        for (int i = 0; i < 2; ++i) collectBoth(watchedName);
    }
    std::pair<ProcessMetrics, WatchedProcessMetrics> collectBoth(const std::string& watchedName) {
        interval.next();
        auto lists = daemon->collect();
        return {lists, app->aggregateWatched({}, {watchedName}, app->collectionSnapshot()).front()};
    }
};

// Within two collections, the process's footprint in the daemon's top list by
// memory (where the fresh footprints rank it clearly among the 20 largest) and
// in the application's watched total of its name equals a fresh reading made
// right after that collection.
void expectFreshFootprint(Collectors& c, pid_t pid, const std::string& name) {
    std::string seen;
    bool listed = false, watched = false;
    for (int collection = 0; collection < 2 && !(listed && watched); ++collection) {
        auto [lists, total] = c.collectBoth(name);
        auto fresh = freshFootprintMB(pid);
        ASSERT_TRUE(fresh);
        const bool ranked = *fresh > twentiethFootprintMB() * 1.1 + 1.0;
        const auto& top = *lists.topMemory;
        auto it = std::find_if(top.begin(), top.end(), [&](const auto& p) { return p.pid == pid; });
        listed = !ranked || (it != top.end() && std::abs(it->memoryMB.value_or(-1) - *fresh) <= 1.0);
        watched = total.processCount == 1 && std::abs(total.memoryMB - *fresh) <= 1.0;
        seen += "collection " + std::to_string(collection + 1) + ": fresh " + std::to_string(*fresh) + " MB, " +
                (it == top.end() ? std::string(ranked ? "missing from" : "not ranked in") + " the top list"
                                 : "listed at " + std::to_string(it->memoryMB.value_or(-1)) + " MB") +
                ", watched total " + std::to_string(total.memoryMB) + " MB\n";
    }
    EXPECT_TRUE(listed) << seen;
    EXPECT_TRUE(watched) << seen;
}

}  // namespace

// A sleeper filled by another process: it has not run, and its memory grew.
TEST(FiguresAgainstFreshProc, MemoryWrittenFromOutsideShowsWithinTwoCollections) {
    constexpr size_t kBytes = 320 * kMiB;
    char* region = reserve(kBytes);
    ASSERT_TRUE(region);
    const std::string name = tavro::test::uniqueName("grown");
    ScriptedProcess sleeper(name, {});
    ASSERT_TRUE(sleeper.started() && sleeper.waitStopped());
    ::munmap(region, kBytes);  // this process's copy; the child keeps its own
    Collectors c(name);

    ASSERT_TRUE(writeInto(sleeper.pid(), region, kBytes));
    expectFreshFootprint(c, sleeper.pid(), name);
}

// Pages brought in, pushed out and brought back by another process while the
// owner sleeps: huge pages collapsed over a sparsely touched range (the rest of
// each filled in), paged out (to swap where the machine swaps; either way the
// filled-in zero pages are let go), and read back.
TEST(FiguresAgainstFreshProc, PagesPushedOutAndBroughtBackFromOutside) {
    constexpr size_t kBytes = 256 * kMiB;
    char* region = reserve(kBytes);
    ASSERT_TRUE(region);
    const std::string name = tavro::test::uniqueName("paged");
    ScriptedProcess sleeper(name, [region] {
        for (size_t off = 0; off < kBytes; off += kHugePage) region[off] = 1;
    });
    ASSERT_TRUE(sleeper.started() && sleeper.waitStopped());
    ::munmap(region, kBytes);
    Collectors c(name);
    constexpr int kCollapse = 25;  // MADV_COLLAPSE
    constexpr int kPageOut = 21;   // MADV_PAGEOUT

    // Huge pages collapsed from outside; where the kernel has none to give (no
    // huge pages, or none free just now) the memory is brought in by writing.
    auto bringIn = [&]() -> ::testing::AssertionResult {
        if (int error = adviseFromOutside(sleeper.pid(), region, kBytes, kCollapse); error != 0) {
            std::printf("huge pages cannot be collapsed now (%s): brought in by writing\n", std::strerror(error));
            return writeInto(sleeper.pid(), region, kBytes);
        }
        return ::testing::AssertionSuccess();
    };
    ASSERT_TRUE(bringIn());
    {
        SCOPED_TRACE("brought in");
        expectFreshFootprint(c, sleeper.pid(), name);
    }
    ASSERT_EQ(adviseFromOutside(sleeper.pid(), region, kBytes, kPageOut), 0);
    {
        SCOPED_TRACE("pushed out");
        expectFreshFootprint(c, sleeper.pid(), name);
    }
    ASSERT_TRUE(readFrom(sleeper.pid(), region, kBytes));
    ASSERT_TRUE(bringIn());
    {
        SCOPED_TRACE("brought back");
        expectFreshFootprint(c, sleeper.pid(), name);
    }
}

// One program execs another whose first 15 bytes are the same: the kernel's
// name stays, the process's name is the new program's.
TEST(FiguresAgainstFreshProc, AnExecThatKeepsTheKernelsNameShowsTheNewProgram) {
    char tmpl[] = "/tmp/tavro-exec-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    const std::string dir = tmpl;
    const std::string one = dir + "/longname-prefix-one", two = dir + "/longname-prefix-two";
    std::filesystem::copy_file("/bin/dash", one);
    std::filesystem::copy_file("/bin/dash", two);
    std::filesystem::permissions(one, std::filesystem::perms::owner_all);
    std::filesystem::permissions(two, std::filesystem::perms::owner_all);
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        // Each program says its word and stops itself until the test continues it.
        ::execl(one.c_str(), one.c_str(), "-c",
                "echo one; kill -STOP $$; read x; exec \"$0\" -c 'echo two; kill -STOP $$; read y'", two.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    auto said = [&](const char* word) {
        char buf[8] = {};
        return ::read(out[0], buf, 4) == 4 && std::string(buf, 3) == word;
    };
    auto stopped = [&] {
        int status = 0;
        return ::waitpid(child, &status, WUNTRACED) == child && WIFSTOPPED(status);
    };
    auto freshName = [&] { return std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe").filename().string(); };
    auto collector = ProcessCollector::create();
    auto nameIn = [&](const std::vector<CollectedProcessInfo>& rows) {
        auto it = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.pid == child; });
        return it == rows.end() ? std::string("(missing)") : it->name;
    };

    ASSERT_TRUE(said("one") && stopped());
    for (int i = 0; i < 2; ++i) EXPECT_EQ(nameIn(collector->collectProcessInfo(collector->snapshot())), "longname-prefix-one");
    ASSERT_EQ(ProcSource().name(child).value_or(""), "longname-prefix");

    ASSERT_EQ(::kill(child, SIGCONT), 0);
    ASSERT_EQ(::write(in[1], "\n", 1), 1);
    ASSERT_TRUE(said("two") && stopped());
    ASSERT_EQ(ProcSource().name(child).value_or(""), "longname-prefix");  // the kernel's name has not changed
    std::string seen;
    for (int i = 0; i < 2 && seen.find("longname-prefix-two") == std::string::npos; ++i) {
        auto rows = collector->collectProcessInfo(collector->snapshot());
        seen += nameIn(rows) + " (fresh: " + freshName() + ") ";
    }
    EXPECT_NE(seen.find("longname-prefix-two (fresh: longname-prefix-two)"), std::string::npos) << seen;
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(in[1]);
    ::close(out[0]);
    std::filesystem::remove_all(dir);
}

namespace {

// The bytes received and acknowledged on every TCP socket `pid` holds, as the kernel tells now.
std::pair<std::uint64_t, std::uint64_t> freshTcpBytes(pid_t pid) {
    auto table = tavro::platform::readTcpSocketTable();
    if (!table) return {0, 0};
    std::uint64_t in = 0, out = 0;
    for (const auto& row : tavro::platform::tcpBytesByProcess(tavro::platform::SystemRoot(), *table))
        if (row.pid == pid) {
            in += row.bytesIn;
            out += row.bytesOut;
        }
    return {in, out};
}

// The network figures of a new pass; an empty list where they were not measured.
std::vector<ProcessNetworkInfo> networkOf(ProcessCollector& c) {
    return c.collectNetworkStats(100, c.snapshot()).value_or(std::vector<ProcessNetworkInfo>{});
}

// Collections a second apart, each giving its network figures.
auto collecting(ProcessCollector& c, Interval& interval) {
    return [&c, &interval] {
        interval.next();
        return networkOf(c);
    };
}

}  // namespace

// A process that did not exist at the previous collection sends its first
// bytes on a new socket: they count in the first collection that sees it.
TEST(FiguresAgainstFreshProc, ANewProcesssFirstBytesCount) {
    std::string error;
    if (!tavro::platform::readTcpSocketTable(&error)) GTEST_SKIP() << "no socket diagnostics here: " << error;
    ConfirmingServer server;
    Interval interval;
    auto collector = ProcessCollector::create(interval.options());
    networkOf(*collector);  // the first call only takes the baseline
    interval.next();
    networkOf(*collector);

    constexpr size_t kBurst = 8 * kMiB;
    Sender s{&server.address()};
    ScriptedProcess burst("tavro-burst", {}, [&](char) {
        s.sockets[0] = Sender::connectTo(*s.server);
        Sender::send(s.sockets[0], kBurst);
    });
    ASSERT_TRUE(burst.started() && burst.command('b'));
    const auto [in, out] = freshTcpBytes(burst.pid());
    ASSERT_GE(out, kBurst + Sender::kHeader);
    const auto credited = tavro::test::creditUntil(collecting(*collector, interval), burst.pid(), out);
    EXPECT_EQ(static_cast<std::uint64_t>(credited.second), out)
        << "the new process's bytes; the kernel shows " << out << " bytes sent";
    EXPECT_EQ(static_cast<std::uint64_t>(credited.first), in);
}

// One socket closes while another one moves: the other one's bytes count.
TEST(FiguresAgainstFreshProc, ASocketClosedHidesNoneOfTheOthers) {
    std::string error;
    if (!tavro::platform::readTcpSocketTable(&error)) GTEST_SKIP() << "no socket diagnostics here: " << error;
    ConfirmingServer server;
    Interval interval;
    auto collector = ProcessCollector::create(interval.options());
    networkOf(*collector);

    constexpr size_t kFirst = 4 * kMiB, kMore = 1 * kMiB;
    Sender s{&server.address()};
    ScriptedProcess two("tavro-twosocks", {}, [&](char c) {
        if (c == 'b') {
            for (int& sock : s.sockets) {
                sock = Sender::connectTo(*s.server);
                Sender::send(sock, kFirst);
            }
        } else {
            ::close(s.sockets[0]);
            Sender::send(s.sockets[1], kMore);
        }
    });
    ASSERT_TRUE(two.started() && two.command('b'));
    const auto before = freshTcpBytes(two.pid()).second;
    ASSERT_EQ(static_cast<std::uint64_t>(tavro::test::creditUntil(collecting(*collector, interval), two.pid(), before).second),
              before);

    ASSERT_TRUE(two.command('m'));
    const auto fresh = freshTcpBytes(two.pid()).second;
    ASSERT_LT(fresh, before) << "the closed socket's bytes have left the sum over the sockets it holds";
    const auto [in, out] =
        tavro::test::creditUntil(collecting(*collector, interval), two.pid(), kMore + Sender::kHeader);
    // The closed socket's last bytes count too: its FIN, and the server's once that has come.
    EXPECT_GE(static_cast<std::uint64_t>(out), kMore + Sender::kHeader)
        << "the moving socket's bytes are hidden: the kernel shows " << before << " then " << fresh
        << " bytes acknowledged on the sockets it holds";
    EXPECT_LE(static_cast<std::uint64_t>(out), kMore + Sender::kHeader + 1);
    EXPECT_GE(in, 1) << "the server's confirmation";
    EXPECT_LE(in, 2);
}

namespace {

std::uint64_t freshWrittenBytes(pid_t pid) {
    auto io = ProcSource().io(pid);
    return io ? io->writeBytes : 0;
}

// What the kernel counts as written by a process's own threads (task/<tid>/io),
// which never takes the bytes of the children it reaped.
std::uint64_t freshOwnWrittenBytes(pid_t pid) {
    std::uint64_t sum = 0;
    for (const auto& [tid, io] : ProcSource().threadIo(pid, false).value_or(std::vector<std::pair<std::int32_t, tavro::platform::ProcIo>>{}))
        sum += io.writeBytes;
    return sum;
}

const ProcessDiskInfo* diskEntryOf(const std::vector<ProcessDiskInfo>& list, pid_t pid) {
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.pid == pid; });
    return it == list.end() ? nullptr : &*it;
}

std::vector<ProcessDiskInfo> diskOf(ProcessCollector& c) { return c.collectDiskStats(1000, c.snapshot(true)); }

}  // namespace

// A process started since the previous collection writes and stops: all it
// wrote counts in the first collection that sees it, as the kernel counts it.
TEST(FiguresAgainstFreshProc, ANewProcesssFirstDiskBytesCount) {
    tavro::test::BuildFolder folder("first-writes");
    ASSERT_FALSE(folder.path.empty());
    Interval interval;
    auto collector = ProcessCollector::create(interval.options());
    diskOf(*collector);  // the baseline, before the writer exists
    ScriptedProcess writer(tavro::test::uniqueName("first-writer"),
                           [&] { tavro::test::writeFileSynced(folder.path + "/written", 6 * kMiB); });
    ASSERT_TRUE(writer.started() && writer.waitStopped());
    const auto written = freshWrittenBytes(writer.pid());
    if (written < 6 * kMiB)
        GTEST_SKIP() << "the build folder's file system counts no written bytes in /proc/<pid>/io (a tmpfs or the like)";
    interval.next();  // one second between the two passes
    auto rates = diskOf(*collector);
    auto* e = diskEntryOf(rates, writer.pid());
    ASSERT_TRUE(e) << "the new writer is missing; the kernel counts " << written << " bytes written";
    EXPECT_EQ(e->writeBytesPerSec, static_cast<double>(freshWrittenBytes(writer.pid())));
}

// A parent reaps the children that wrote: the kernel adds their bytes to the
// parent's io, not to its threads'. The parent's figure is what its threads
// wrote (nothing), for a child that lived across a collection and for one
// born and reaped between two.
TEST(FiguresAgainstFreshProc, AParentIsNotCreditedWithItsReapedChildrensBytes) {
    tavro::test::BuildFolder folder("reaped-writes");
    ASSERT_FALSE(folder.path.empty());
    const std::string file = folder.path + "/written";
    pid_t child = -1;
    ScriptedProcess parent(tavro::test::uniqueName("reaper"), {}, [&](char c) {
        if (c == 'c') {  // a child that writes, then waits to be let go
            child = ::fork();
            if (child == 0) {
                tavro::test::writeFileSynced(file, 2 * kMiB);
                ::raise(SIGSTOP);
                tavro::test::writeFileSynced(file + "2", 3 * kMiB);
                ::_exit(0);
            }
            int status = 0;
            ::waitpid(child, &status, WUNTRACED);
        } else if (c == 'r') {  // let it finish, and reap it
            ::kill(child, SIGCONT);
            ::waitpid(child, nullptr, 0);
        } else {  // a child born, writing and reaped at once
            pid_t quick = ::fork();
            if (quick == 0) {
                tavro::test::writeFileSynced(file + "3", 4 * kMiB);
                ::_exit(0);
            }
            ::waitpid(quick, nullptr, 0);
        }
    });
    ASSERT_TRUE(parent.started() && parent.waitStopped());
    Interval interval;
    auto collector = ProcessCollector::create(interval.options());
    diskOf(*collector);
    ASSERT_TRUE(parent.command('c'));  // the child has written and waits
    interval.next();
    diskOf(*collector);

    struct Step {
        char command;
        std::uint64_t childBytes;
        const char* what;
    };
    for (const Step& step : {Step{'r', 5 * kMiB, "a child that lived across a collection"},
                             Step{'q', 4 * kMiB, "a child born and reaped between two"}}) {
        SCOPED_TRACE(step.what);
        const auto before = freshWrittenBytes(parent.pid()), ownBefore = freshOwnWrittenBytes(parent.pid());
        ASSERT_TRUE(parent.command(step.command));
        const auto jump = freshWrittenBytes(parent.pid()) - before;
        if (jump < step.childBytes)
            GTEST_SKIP() << "the build folder's file system counts no written bytes in /proc/<pid>/io (a tmpfs or the like)";
        interval.next();
        auto rates = diskOf(*collector);
        const auto own = freshOwnWrittenBytes(parent.pid()) - ownBefore;
        auto* e = diskEntryOf(rates, parent.pid());
        EXPECT_EQ(e ? e->writeBytesPerSec : 0.0, static_cast<double>(own))
            << "the kernel adds " << jump << " bytes of its reaped child to the parent's io";
        const auto unmeasured = collector->unmeasured().disk;
        EXPECT_EQ(std::count(unmeasured.begin(), unmeasured.end(), parent.pid()), 0);
    }
}

// A process ends and a new one gets its id: no figure of the new one is
// measured against the old one's.
TEST(FiguresAgainstFreshProc, AReusedPidIsANewProcess) {
    tavro::test::BuildFolder folder("fresh-figures");
    ASSERT_FALSE(folder.path.empty());
    const std::string file = folder.path + "/written";
    Interval interval;
    auto collector = ProcessCollector::create(interval.options());

    ScriptedProcess first("reuse-first", [&] { tavro::test::writeFileSynced(file, 3 * kMiB); });
    ASSERT_TRUE(first.started() && first.waitStopped());
    if (freshWrittenBytes(first.pid()) < 3 * kMiB)
        GTEST_SKIP() << "the build folder's file system counts no written bytes in /proc/<pid>/io (a tmpfs or the like)";
    collector->collectDiskStats(100, collector->snapshot(true));
    interval.next();
    collector->collectDiskStats(100, collector->snapshot(true));  // the first one's counters are the baseline
    const pid_t pid = first.pid();
    first.stop();

    ScriptedProcess second("reuse-second", [&] { tavro::test::writeFileSynced(file, 4 * kMiB); }, {}, pid);
    if (!second.started())
        GTEST_SKIP() << "cannot start a process under a chosen id here (" << std::strerror(second.error())
                     << "; needs CAP_CHECKPOINT_RESTORE)";
    ASSERT_EQ(second.pid(), pid);
    ASSERT_TRUE(second.waitStopped());
    interval.next();  // one second between the two disk passes
    auto rows = collector->collectProcessInfo(collector->snapshot());
    auto rates = collector->collectDiskStats(100, collector->snapshot(true));

    // Either left out (it has no earlier counters of its own), or all it wrote
    // in that second; never its 4 MiB less the ended process's 3.
    auto rate = std::find_if(rates.begin(), rates.end(), [&](const auto& r) { return r.pid == pid; });
    if (rate != rates.end()) {
        EXPECT_EQ(rate->name, "reuse-second");
        EXPECT_GE(rate->writeBytesPerSec, 3.5 * kMiB) << "measured against the ended process's counters";
    }
    auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.pid == pid; });
    ASSERT_NE(row, rows.end());
    EXPECT_EQ(row->name, "reuse-second");
    EXPECT_EQ(row->cpuPercent, 0.0) << "a new process has no CPU baseline yet";
    auto fresh = freshFootprintMB(pid);
    ASSERT_TRUE(fresh);
    EXPECT_NEAR(row->memoryMB, *fresh, 1.0);
}
