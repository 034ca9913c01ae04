#include "helper-core/process_collector.h"

#include "helper-core/package_log.h"
#include "support/proc_fixture.h"
#include "support/scripted_process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <filesystem>
#include <mutex>
#include <thread>

using namespace tavro::core;
using tavro::platform::LogRecord;
using tavro::platform::ProcSource;
using tavro::platform::SystemRoot;
using tavro::test::FakeProcess;
using tavro::test::ManualClock;
using tavro::test::ProcFixture;

namespace {

const std::uint64_t kHz = static_cast<std::uint64_t>(tavro::test::clockTicks());
constexpr std::uint64_t kSecond = 1'000'000'000ULL;

struct CollectorFixture : ::testing::Test {
    ProcFixture fx;
    ManualClock clock;
    std::shared_ptr<ProcessCollector> collector;

    void SetUp() override { collector = ProcessCollector::create({ProcSource(SystemRoot(fx.root()), clock.fn())}); }

    std::optional<CollectedProcessInfo> row(const std::vector<CollectedProcessInfo>& rows, std::int32_t pid) {
        for (const auto& r : rows)
            if (r.pid == pid) return r;
        return std::nullopt;
    }
};

struct LogCapture {
    std::mutex m;
    std::vector<LogRecord> records;
    LogCapture() {
        tavro::platform::setLogSink([this](const LogRecord& r) {
            std::lock_guard l(m);
            records.push_back(r);
        });
    }
    ~LogCapture() { tavro::platform::setLogSink(nullptr); }
    size_t count(const std::string& message) {
        std::lock_guard l(m);
        return std::count_if(records.begin(), records.end(), [&](const auto& r) { return r.message == message; });
    }
};

}  // namespace

TEST_F(CollectorFixture, CpuPercentNeedsTwoPassesAndCountsNanosecondsOnBothSides) {
    fx.add({.pid = 10, .name = "busy", .utimeTicks = 100});
    fx.add({.pid = 11, .name = "twocores", .utimeTicks = 100});
    fx.add({.pid = 12, .name = "idle"});
    auto first = collector->collectProcessInfo(collector->snapshot());
    ASSERT_EQ(first.size(), 3u);
    for (const auto& r : first) EXPECT_EQ(r.cpuPercent, 0.0) << r.name;

    clock.advance(kSecond);
    fx.add({.pid = 10, .name = "busy", .utimeTicks = 100 + kHz / 4, .stimeTicks = kHz / 4});  // 0.5 s in 1 s
    fx.add({.pid = 11, .name = "twocores", .utimeTicks = 100 + 2 * kHz});                  // 2 s in 1 s
    auto second = collector->collectProcessInfo(collector->snapshot());
    EXPECT_EQ(row(second, 10)->cpuPercent, 50.0);
    EXPECT_EQ(row(second, 11)->cpuPercent, 200.0);
    EXPECT_EQ(row(second, 12)->cpuPercent, 0.0);
    EXPECT_EQ(row(second, 10)->ppid, 1);
    EXPECT_EQ(row(second, 10)->user, "root");

    // Clock not advanced: every process gets 0.
    fx.add({.pid = 10, .name = "busy", .utimeTicks = 100 + kHz, .stimeTicks = kHz / 4});
    auto same = collector->collectProcessInfo(collector->snapshot());
    EXPECT_EQ(row(same, 10)->cpuPercent, 0.0);
}

TEST_F(CollectorFixture, ReusedPidGetsZeroAndAFreshBaseline) {
    fx.add({.pid = 20, .name = "old", .utimeTicks = 5 * kHz, .startTime = 100});
    fx.add({.pid = 21, .name = "old2", .utimeTicks = kHz, .startTime = 100});
    collector->collectProcessInfo(collector->snapshot());
    clock.advance(kSecond);
    // 20: a new process with a lower counter; 21: a new process whose counter is
    // already higher than the old one's (only its start time tells them apart).
    fx.add({.pid = 20, .name = "new", .utimeTicks = kHz / 10, .startTime = 900});
    fx.add({.pid = 21, .name = "new2", .utimeTicks = 3 * kHz, .startTime = 900});
    auto rows = collector->collectProcessInfo(collector->snapshot());
    EXPECT_EQ(row(rows, 20)->cpuPercent, 0.0);
    EXPECT_EQ(row(rows, 21)->cpuPercent, 0.0);
    clock.advance(kSecond);
    fx.add({.pid = 21, .name = "new2", .utimeTicks = 3 * kHz + kHz / 10, .startTime = 900});
    EXPECT_EQ(row(collector->collectProcessInfo(collector->snapshot()), 21)->cpuPercent, 10.0);
}

TEST_F(CollectorFixture, BadProcessesAreSkippedAndNothingCrashes) {
    fx.add({.pid = 30, .name = "good"});
    fx.add({.pid = 31, .name = "name (with) spaces) S 1"});
    fx.add({.pid = 32, .name = "nostatus"});
    std::filesystem::remove(fx.dir(32) + "/status");
    fx.add({.pid = 33, .name = "garbled"});
    fx.write(33, "stat", "33 (garbled S 1 2");
    std::filesystem::create_directories(fx.dir(34));  // vanished: folder listed, files gone
    fx.add({.pid = 35, .name = "", .utimeTicks = 0});
    fx.add({.pid = 36, .name = std::string("bad\xff") + "utf8"});
    fx.add({.pid = 37, .name = std::string("sur\xED\xA0\x80") + "rogate"});

    auto rows = collector->collectProcessInfo(collector->snapshot());
    std::vector<std::int32_t> pids;
    for (const auto& r : rows) pids.push_back(r.pid);
    EXPECT_EQ(pids, (std::vector<std::int32_t>{30, 31, 36, 37}));
    EXPECT_EQ(row(rows, 31)->name, "name (with) spaces) S 1");
    EXPECT_EQ(row(rows, 36)->name, "bad\xEF\xBF\xBDutf8");
    EXPECT_EQ(row(rows, 37)->name, "sur\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDrogate");

    // The nameless process still got a baseline: once it has a name, its CPU shows.
    clock.advance(kSecond);
    fx.add({.pid = 35, .name = "named now", .utimeTicks = kHz / 5});
    EXPECT_EQ(row(collector->collectProcessInfo(collector->snapshot()), 35)->cpuPercent, 20.0);
}

TEST_F(CollectorFixture, CollectBuildsTopListsInTheSystemsOrder) {
    for (int i = 0; i < 25; ++i)
        fx.add({.pid = 100 + i, .name = "p" + std::to_string(i), .rssPages = 256 * (i % 5)});
    auto m = collector->collect();
    ASSERT_TRUE(m.topCPU && m.topMemory);
    EXPECT_EQ(m.processCount, 25);
    ASSERT_EQ(m.topCPU->size(), 20u);
    EXPECT_EQ(m.topMemory->size(), 20u);
    // Equal CPU (all 0 on a first pass) keeps the listing order.
    for (size_t i = 0; i < 20; ++i) EXPECT_EQ((*m.topCPU)[i].pid, static_cast<std::int64_t>(100 + i));
    for (const auto& e : *m.topCPU) {
        EXPECT_TRUE(e.cpuPercent.has_value());
        EXPECT_FALSE(e.memoryMB.has_value());
        EXPECT_TRUE(e.user.has_value());
    }
    // Largest first (half of 1024 pages their own for i % 5 == 4), stable among equals.
    EXPECT_EQ((*m.topMemory)[0].pid, 104);
    EXPECT_EQ((*m.topMemory)[0].memoryMB, roundOneDecimal(512.0 * tavro::test::pageSize() / 1048576.0));
    EXPECT_EQ((*m.topMemory)[1].pid, 109);
    EXPECT_FALSE((*m.topMemory)[0].cpuPercent.has_value());

    for (int i = 19; i < 25; ++i) fx.remove(100 + i);
    auto few = collector->collect();
    EXPECT_EQ(few.topCPU->size(), 19u);
    EXPECT_EQ(few.topMemory->size(), 19u);
}

TEST_F(CollectorFixture, NoProcessesGiveEmptyListsAndAWarning) {
    LogCapture logs;
    auto m = collector->collect();
    ASSERT_TRUE(m.topCPU && m.topMemory);
    EXPECT_TRUE(m.topCPU->empty());
    EXPECT_TRUE(m.topMemory->empty());
    EXPECT_EQ(m.processCount, 0);
    EXPECT_FALSE(m.topNetwork.has_value());
    EXPECT_GE(logs.count("⚠️ proc_listpids returned no PIDs"), 1u);
    EXPECT_EQ(tavro::json::encode(m), R"({"top_cpu_processes":[],"top_mem_processes":[],"process_count":0})");
}

// Memory is the footprint: statm's resident - shared (the anonymous pages),
// plus VmSwap while the machine has swap in use; read again once the process
// has been active.
TEST_F(CollectorFixture, MemoryIsAnonymousResidentPlusSwapReadByEveryPass) {
    const double page = static_cast<double>(tavro::test::pageSize());
    fx.add({.pid = 40, .name = "withfp", .rssPages = 4000, .footprintKB = 10240});
    fx.add({.pid = 41, .name = "halfshared", .rssPages = 256});
    fx.add({.pid = 42, .name = "swapped", .rssPages = 1024, .footprintKB = 3072, .swapKB = 1024});
    fx.add({.pid = 43, .name = "ended", .rssPages = 9000, .noStatm = true});  // gone after its stat
    auto rows = collector->collectProcessInfo(collector->snapshot());
    EXPECT_EQ(row(rows, 40)->memoryMB, 10.0);
    EXPECT_EQ(row(rows, 41)->memoryMB, roundOneDecimal(128.0 * page / 1048576.0));
    EXPECT_EQ(row(rows, 42)->memoryMB, 2.0);  // no swap in use: VmSwap is not read
    EXPECT_FALSE(row(rows, 43));

    fx.setSwapInUse(true);
    fx.add({.pid = 40, .name = "withfp", .rssPages = 4000, .minorFaults = 180, .footprintKB = 5120});
    rows = collector->collectProcessInfo(collector->snapshot());
    EXPECT_EQ(row(rows, 40)->memoryMB, 5.0);
    EXPECT_EQ(row(rows, 42)->memoryMB, 3.0);
}

// The top list by memory is made from every process's footprint, read afresh
// in each collection (memory moves while a process does not run: written from
// outside, reclaimed, swapped); kernel threads have none to read. Processes
// that end after their stat was read rank nowhere; equal footprints keep the
// listing order.
TEST(ProcessCollectorTopMemory, EveryFootprintReadAfreshEachCollection) {
    struct Proc {
        std::int64_t rssPages;
        std::uint64_t footprintKB;
        bool ended = false;
    };
    struct Case {
        const char* name;
        std::function<Proc(int)> make;
        int count;
    };
    const long kbPerPage = tavro::test::pageSize() / 1024;
    const Case cases[] = {
        {"desktop",
         [&](int i) {
             std::int64_t pages = i % 12 == 0 ? 10000 + (i * 7919 % 90000) : 100 + (i * 7919 % 1000);
             return Proc{pages, std::uint64_t(pages * kbPerPage * 3 / 5)};
         },
         300},
        {"ties", [&](int i) { return Proc{4000 + (i % 3), std::uint64_t(4096 * (1 + i % 3))}; }, 120},
        {"ended meanwhile",
         [&](int i) { return Proc{(i % 40 + 1) * 128, std::uint64_t((i % 40 + 1) * 64 * kbPerPage), i % 5 == 0}; }, 150},
        {"fewer than twenty", [&](int i) { return Proc{100 + i, std::uint64_t(4 * (100 + i))}; }, 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProcFixture fx;
        for (int i = 0; i < c.count; ++i) {
            Proc p = c.make(i);
            fx.add({.pid = 1000 + i, .name = "p" + std::to_string(i), .rssPages = p.rssPages,
                    .footprintKB = p.footprintKB, .noStatm = p.ended});
        }
        fx.add({.pid = 2, .name = "kthreadd"});
        fx.add({.pid = 3, .ppid = 2, .name = "kworker/0:1"});
        ManualClock clock;
        auto collector = ProcessCollector::create({ProcSource(SystemRoot(fx.root()), clock.fn())});

        auto rows = collector->collectProcessInfo(collector->snapshot());  // every footprint
        std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.memoryMB > b.memoryMB; });
        rows.resize(std::min<size_t>(rows.size(), 20));
        const auto before = collector->footprintReadCount();
        auto top = *collector->collect().topMemory;
        ASSERT_EQ(top.size(), rows.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(top[i].pid, rows[i].pid) << i;
            EXPECT_EQ(top[i].memoryMB, rows[i].memoryMB) << i;
        }
        EXPECT_EQ(collector->footprintReadCount() - before, static_cast<std::uint64_t>(c.count));  // no kernel thread's

        // The next collection reads every one again, whatever stat shows.
        clock.advance(kSecond);
        EXPECT_EQ(*collector->collect().topMemory, top);
        EXPECT_EQ(collector->footprintReadCount() - before, 2 * static_cast<std::uint64_t>(c.count));
        for (const auto& e : top) EXPECT_TRUE(e.pid < 1000 || !c.make(e.pid - 1000).ended) << e.pid;
    }
}

// /proc is listed again only once a process has been started (the kernel's
// count of forks has moved); until then the last listing serves, less the
// processes that have ended.
TEST_F(CollectorFixture, ProcIsListedAgainOnlyOnceAProcessHasStarted) {
    auto forks = [&](std::uint64_t n) { fx.setForks(n); };
    auto pids = [](const std::vector<CollectedProcessInfo>& rows) {
        std::vector<std::int32_t> out;
        for (const auto& r : rows) out.push_back(r.pid);
        return out;
    };
    fx.add({.pid = 10, .name = "a"});
    fx.add({.pid = 11, .name = "b"});
    forks(5000);
    EXPECT_EQ(pids(collector->collectProcessInfo(collector->snapshot())), (std::vector<std::int32_t>{10, 11}));

    fx.remove(10);
    fx.add({.pid = 12, .name = "unannounced"});  // no fork counted: as if it were not there yet
    EXPECT_EQ(pids(collector->collectProcessInfo(collector->snapshot())), (std::vector<std::int32_t>{11}));

    forks(5001);
    EXPECT_EQ(pids(collector->collectProcessInfo(collector->snapshot())), (std::vector<std::int32_t>{11, 12}));

    std::filesystem::remove(fx.root() + "/proc/stat");  // cannot tell: listed every time
    fx.add({.pid = 13, .name = "c"});
    EXPECT_EQ(pids(collector->collectProcessInfo(collector->snapshot())), (std::vector<std::int32_t>{11, 12, 13}));
}

// A process whose memory changes while its stat shows nothing moving (the
// same CPU time, faults and resident size: memory another process wrote, pages
// the kernel took or gave back) shows its new footprint in the next collection.
TEST_F(CollectorFixture, AFootprintChangedBehindAnIdleStatShowsInTheNextCollection) {
    const std::int64_t pagesPerMB = 1048576 / tavro::test::pageSize();
    const FakeProcess idle{.pid = 500, .name = "idle", .rssPages = 50 * pagesPerMB, .footprintKB = 30 * 1024};
    for (bool swapInUse : {false, true}) {
        SCOPED_TRACE(swapInUse ? "while the machine swaps" : "without swap in use");
        ProcFixture procs;
        procs.setSwapInUse(swapInUse);
        procs.add(idle);
        auto c = ProcessCollector::create(ProcessCollector::Options{ProcSource(SystemRoot(procs.root()), clock.fn())});
        ASSERT_EQ(c->collect().topMemory->at(0).memoryMB, 30.0);
        FakeProcess grown = idle;
        grown.footprintKB = 45 * 1024;
        procs.add(grown);  // stat as it was
        clock.advance(kSecond);
        EXPECT_EQ(c->collect().topMemory->at(0).memoryMB, 45.0);
        EXPECT_EQ(c->aggregateByExactName("idle", c->collectionSnapshot()).memoryMB, 45.0);
    }
}

// Processes that end during a collection leave their places to rows whose
// footprints are read in that collection: never to a row that carries its
// resident size. Here the 20 largest end before their owners are read, and the
// next 30 have much resident memory but little of their own.
TEST_F(CollectorFixture, EndedProcessesLeaveTheirPlacesToRowsReadInTheSameCollection) {
    const std::int64_t pagesPerMB = 1048576 / tavro::test::pageSize();
    for (int i = 0; i < 20; ++i)  // 40 MB each; status gone: they ended
        fx.add({.pid = 100 + i, .name = "big", .rssPages = 40 * pagesPerMB, .footprintKB = 40960});
    for (int i = 0; i < 30; ++i)  // 20 MB resident, 1 MB of their own
        fx.add({.pid = 200 + i, .name = "shared", .rssPages = 20 * pagesPerMB, .footprintKB = 1024});
    for (int i = 0; i < 25; ++i)  // 6 MB resident, 2 to 4.4 MB of their own
        fx.add({.pid = 300 + i, .name = "own", .rssPages = 6 * pagesPerMB, .footprintKB = std::uint64_t(2048 + 104 * i)});
    fx.add({.pid = 400, .name = "gone", .rssPages = 30 * pagesPerMB, .noStatm = true});
    for (int i = 0; i < 20; ++i) {
        std::filesystem::remove(fx.dir(100 + i) + "/status");
        std::filesystem::create_directories(fx.dir(100 + i) + "/status");
    }
    auto lazy = ProcessCollector::create({ProcSource(SystemRoot(fx.root()), clock.fn())});
    auto top = *lazy->collect().topMemory;
    ASSERT_EQ(top.size(), 20u);
    for (size_t i = 0; i < top.size(); ++i) {
        const int n = 24 - static_cast<int>(i);
        EXPECT_EQ(top[i].pid, 300 + n) << i;
        EXPECT_EQ(top[i].memoryMB, roundOneDecimal((2048 + 104 * n) / 1024.0)) << i;
    }
    // Every row shown carries the figure a full read gives.
    auto rows = collector->collectProcessInfo(collector->snapshot());
    for (const auto& e : top) EXPECT_EQ(e.memoryMB, row(rows, e.pid)->memoryMB) << e.pid;
}

// A name that fills the kernel's 15 bytes is the executable's file name when
// that is a longer form of it. Where nothing tells that the process has not run
// since (a fixture has no CPU clock), it is looked up again in every pass, as
// the owner is: an exec that keeps the 15 bytes, or a change of user, shows at once.
TEST_F(CollectorFixture, NamesThatFillFifteenBytesAreTheExecutablesFileName) {
    fx.add({.pid = 80, .name = "tavro-endpoint-", .exe = "/opt/tavro-endpoint/bin/tavro-endpoint-helper"});
    fx.add({.pid = 81, .name = "com.example.a-r", .exe = "/usr/bin/python3.12"});  // a script
    auto rows = collector->collectProcessInfo(collector->snapshot());
    EXPECT_EQ(row(rows, 80)->name, "tavro-endpoint-helper");
    EXPECT_EQ(row(rows, 81)->name, "com.example.a-r");

    // The same process runs another program whose name begins alike (exec).
    fx.add({.pid = 80, .name = "tavro-endpoint-", .exe = "/opt/tavro-endpoint/bin/tavro-endpoint-other"});
    EXPECT_EQ(row(collector->collectProcessInfo(collector->snapshot()), 80)->name, "tavro-endpoint-other");
}

TEST_F(CollectorFixture, OwnerIsReadAgainWhereTheProcessMayHaveRun) {
    fx.add({.pid = 70, .ppid = 1, .name = "svc", .uid = 0});
    EXPECT_EQ(row(collector->collectProcessInfo(collector->snapshot()), 70)->user, "root");
    fx.add({.pid = 70, .ppid = 1, .name = "svc", .uid = 4242});  // it changed its user (setuid)
    EXPECT_EQ(row(collector->collectProcessInfo(collector->snapshot()), 70)->user, "4242");
    std::filesystem::remove(fx.dir(70) + "/status");
    EXPECT_FALSE(row(collector->collectProcessInfo(collector->snapshot()), 70)) << "ended after its stat: left out";
}

// Owners are read only for the processes the top lists show: a process whose
// status cannot be read counts, ranks nowhere, and the next one takes its place.
TEST_F(CollectorFixture, OwnersAreReadOnlyForListedProcesses) {
    for (int i = 0; i < 30; ++i)
        fx.add({.pid = 100 + i, .name = "p" + std::to_string(i), .uid = 0, .utimeTicks = std::uint64_t(i),
                .rssPages = 100 * (i + 1), .footprintKB = std::uint64_t(100 * (i + 1))});
    collector->collect();
    // Unlisted processes (least CPU and memory) lose their status, and a new
    // process, the busiest and largest, has none to read.
    fx.add({.pid = 130, .name = "new", .rssPages = 9000, .footprintKB = 9000});
    for (int pid : {100, 101, 102, 103, 104, 130}) {
        std::filesystem::remove(fx.dir(pid) + "/status");
        std::filesystem::create_directories(fx.dir(pid) + "/status");
    }
    for (int i = 0; i < 30; ++i)
        fx.write(100 + i, "stat", ProcFixture::statLine({.pid = 100 + i, .name = "p" + std::to_string(i),
                                                         .utimeTicks = std::uint64_t(2 * i), .rssPages = 100 * (i + 1)}));
    fx.write(130, "stat", ProcFixture::statLine({.pid = 130, .name = "new", .utimeTicks = 500, .rssPages = 9000}));
    clock.advance(kSecond);
    auto m = collector->collect();
    EXPECT_EQ(m.processCount, 31);
    ASSERT_EQ(m.topCPU->size(), 20u);
    ASSERT_EQ(m.topMemory->size(), 20u);
    for (const auto* list : {&*m.topCPU, &*m.topMemory}) {
        EXPECT_EQ(list->front().pid, 129);
        EXPECT_EQ(list->back().pid, 110);
        for (const auto& e : *list) EXPECT_EQ(e.user, "root");
    }
}

// A search measures against the CPU baseline without moving it.
TEST_F(CollectorFixture, ASearchPassLeavesTheBaseline) {
    fx.add({.pid = 60, .name = "p", .utimeTicks = 0});
    collector->collectProcessInfo(collector->snapshot());
    clock.advance(kSecond);
    fx.add({.pid = 60, .name = "p", .utimeTicks = kHz / 2});
    EXPECT_EQ(row(collector->collectProcessInfo(collector->searchSnapshot()), 60)->cpuPercent, 50.0);
    clock.advance(kSecond);
    fx.add({.pid = 60, .name = "p", .utimeTicks = kHz});
    EXPECT_EQ(row(collector->collectProcessInfo(collector->snapshot()), 60)->cpuPercent, 50.0);  // over both seconds
}

// This process's CPU share is what it measures of itself over the same window,
// however busy the machine is (a loaded machine stretches the window, not the ratio).
TEST(ProcessCollectorLive, SeesThisProcessWithRealFigures) {
    auto cpuNs = [](clockid_t clock) {
        timespec ts{};
        ::clock_gettime(clock, &ts);
        return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
    };
    auto collector = ProcessCollector::create();
    EXPECT_GT(collector->collect().processCount.value_or(0), 1);
    const double cpu0 = cpuNs(CLOCK_PROCESS_CPUTIME_ID), wall0 = cpuNs(CLOCK_MONOTONIC);
    volatile std::uint64_t spin = 0;
    while (cpuNs(CLOCK_PROCESS_CPUTIME_ID) - cpu0 < 300e6) spin = spin + 1;
    const double own = (cpuNs(CLOCK_PROCESS_CPUTIME_ID) - cpu0) * 100.0 / (cpuNs(CLOCK_MONOTONIC) - wall0);
    auto rows = collector->collectProcessInfo(collector->snapshot());
    auto self = std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r.pid == ::getpid(); });
    ASSERT_NE(self, rows.end());
    EXPECT_GT(self->cpuPercent, own * 0.6) << own;
    EXPECT_LT(self->cpuPercent, own * 1.4 + 5) << own;
    EXPECT_GT(self->memoryMB, 0.0);
}

// A process started under an id chosen below the last one handed out (clone3
// with set_tid, as checkpoint restore starts one) moves no last-pid counter,
// yet the kernel counts its fork: the next pass lists it.
TEST(ProcessCollectorLive, AProcessStartedUnderAChosenIdIsListed) {
    auto collector = ProcessCollector::create();
    collector->collectProcessInfo(collector->snapshot());
    collector->collectProcessInfo(collector->snapshot());  // the listing is kept from here on while nothing forks
    std::int32_t free = 0;
    {
        std::ifstream loadavg("/proc/loadavg");
        std::string a, b, c, running;
        std::int32_t last = 0;
        loadavg >> a >> b >> c >> running >> last;
        for (std::int32_t pid = last - 1; pid > 300 && !free; --pid)
            if (!std::filesystem::exists("/proc/" + std::to_string(pid))) free = pid;
    }
    ASSERT_GT(free, 0);
    const std::string name = tavro::test::uniqueName("chosen-id");
    tavro::test::ScriptedProcess chosen(name, {}, {}, free);
    if (!chosen.started())
        GTEST_SKIP() << "cannot start a process under a chosen id here (" << std::strerror(chosen.error())
                     << "; needs CAP_CHECKPOINT_RESTORE)";
    ASSERT_TRUE(chosen.waitStopped());
    auto rows = collector->collectProcessInfo(collector->snapshot());
    auto found = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.pid == free; });
    ASSERT_NE(found, rows.end()) << "the process under id " << free << " is missing";
    EXPECT_EQ(found->name, name);
}

// A program whose name is longer than the kernel's 15 bytes is listed under its
// whole name (the daemon's and the application's collectors alike).
TEST(ProcessCollectorLive, ListsAProgramUnderItsWholeName) {
    tavro::test::ProcFixture dir;  // a temporary folder for the program
    const std::string program = dir.root() + "/tavro-long-named-sleeper";
    std::filesystem::copy_file(std::filesystem::exists("/usr/bin/sleep") ? "/usr/bin/sleep" : "/bin/sleep", program);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::execl(program.c_str(), program.c_str(), "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ProcSource real;
    for (int i = 0; i < 500 && real.name(child).value_or("") != "tavro-long-name"; ++i) ::usleep(10'000);
    EXPECT_EQ(real.name(child).value_or(""), "tavro-long-name");  // the 15 bytes the kernel keeps
    auto rows = [] { auto c = ProcessCollector::create(); return c->collectProcessInfo(c->snapshot()); }();
    auto found = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.pid == child; });
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_NE(found, rows.end());
    EXPECT_EQ(found->name, "tavro-long-named-sleeper");
}

// An idle process keeps its stat reading from pass to pass, but not once its
// parent has ended: it then has a new parent though it has not run.
TEST(ProcessCollectorLive, AnIdleProcessWhoseParentEndsShowsItsNewParent) {
    const pid_t harness = ::fork();  // becomes the orphan's new parent, as a session's manager does
    ASSERT_GE(harness, 0);
    if (harness == 0) {
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        int ready[2], end[2];
        if (::pipe(ready) != 0 || ::pipe(end) != 0) ::_exit(10);
        const pid_t parent = ::fork();
        if (parent == 0) {
            if (::fork() == 0) {  // the idle process
                ::close(end[1]);
                char c;
                (void)::read(end[0], &c, 1);  // never written: blocks until the harness ends
                ::_exit(0);
            }
            char c;
            (void)::read(ready[0], &c, 1);
            ::_exit(0);  // the parent ends when told
        }
        auto files = std::make_shared<tavro::platform::KeptProcFiles>(ProcSource());
        ProcessCollector::Options options;
        options.files = files;
        auto collector = ProcessCollector::create(options);
        auto childOf = [&](pid_t ppid) -> std::optional<CollectedProcessInfo> {
            for (const auto& r : collector->collectProcessInfo(collector->snapshot()))
                if (r.ppid == ppid && r.pid != parent) return r;
            return std::nullopt;
        };
        std::optional<CollectedProcessInfo> idle;
        for (int i = 0; i < 200 && !idle; ++i, ::usleep(5'000)) idle = childOf(parent);
        if (!idle) ::_exit(11);
        // Passes until the idle process's reading stands (it is blocked on the pipe).
        size_t stood = files->standingCount();
        for (int i = 0; i < 200 && files->standingCount() == stood; ++i, ::usleep(5'000)) collector->collectProcessInfo(collector->snapshot());
        if (files->standingCount() == stood) ::_exit(12);

        if (::write(ready[1], "x", 1) != 1) ::_exit(13);
        for (int i = 0; i < 500; ++i, ::usleep(2'000)) {  // the parent has ended, not yet reaped
            auto st = ProcSource().stat(parent);
            if (st && st->state == 'Z') break;
        }
        auto moved = childOf(::getpid());
        if (!moved || moved->pid != idle->pid) ::_exit(14);
        ::waitpid(parent, nullptr, 0);  // and once it is gone
        moved = childOf(::getpid());
        if (!moved || moved->pid != idle->pid) ::_exit(15);
        ::kill(idle->pid, SIGKILL);
        ::waitpid(idle->pid, nullptr, 0);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(harness, &status, 0), harness);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A pass reads stat afresh only for a process that ran since the pass before,
// is new, has ended, or whose parent may have ended (gone, a zombie, or not
// older than the process). Idle kernel threads keep their readings: those that
// have never run, and those the kernel's thread starter began in the clock
// tick it started in itself, as it never ends.
TEST(ProcessCollectorLive, APassReadsStatOnlyWhereSomethingMayHaveChanged) {
    struct Seen {
        std::int32_t ppid = 0;
        char state = '?';
        std::uint64_t start = 0;
        std::uint64_t clock = 0;
    };
    auto look = [] {
        std::map<std::int32_t, Seen> seen;
        for (const auto& [pid, dir] : tavro::test::listedProcesses()) {
            auto st = ProcSource().stat(pid);
            auto clock = ProcSource::cpuClockNs(pid);
            if (st && clock) seen[pid] = Seen{st->ppid, st->state, st->startTimeTicks, *clock};
        }
        return seen;
    };
    auto files = std::make_shared<tavro::platform::KeptProcFiles>(ProcSource());
    ProcessCollector::Options options;
    options.files = files;
    auto collector = ProcessCollector::create(options);
    collector->collectProcessInfo(collector->snapshot());  // every process read once

    const auto before = look();
    collector->collectProcessInfo(collector->snapshot());
    const size_t readBefore = files->statReadCount();
    collector->collectProcessInfo(collector->snapshot());
    const size_t read = files->statReadCount() - readBefore;
    const auto after = look();

    size_t mayHaveChanged = 0, idleKernelThreads = 0;
    for (const auto& [pid, was] : before)
        if (!after.count(pid)) ++mayHaveChanged;  // ended
    for (const auto& [pid, now] : after) {
        auto was = before.find(pid);
        auto parent = after.find(now.ppid);
        const bool ran = was == before.end() || was->second.start != now.start || was->second.clock != now.clock;
        const bool starter = now.ppid == 2 && parent != after.end() && parent->second.ppid == 0;
        const bool parentMayHaveEnded =
            now.ppid > 1 && !starter &&
            (parent == after.end() || parent->second.state == 'Z' || parent->second.start >= now.start);
        if (ran || parentMayHaveEnded) ++mayHaveChanged;
        else if (now.ppid == 2) ++idleKernelThreads;
    }
    EXPECT_LE(read, mayHaveChanged) << idleKernelThreads << " idle kernel threads";
}

// The kept descriptors follow the open-file limit as it stands at each pass
// (an administrator may lower it from outside): they stay within a budget
// below it, so the program can still open what it needs, and the processes
// beyond it are read through their paths with the same figures, memory
// written into one of them from outside included.
TEST(ProcessCollectorLive, KeptDescriptorsStayBelowALoweredLimitAndProcessesBeyondKeepTheirFigures) {
    constexpr int kSleepers = 300;
    constexpr size_t kRegion = 8 << 20;
    const pid_t harness = ::fork();
    ASSERT_GE(harness, 0);
    if (harness == 0) {
        // Each sleeper inherits this region untouched: it takes no memory until written.
        auto* region = static_cast<char*>(
            ::mmap(nullptr, kRegion, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (region == MAP_FAILED) ::_exit(10);
        std::vector<pid_t> sleepers;
        for (int i = 0; i < kSleepers; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                for (;;) ::pause();
            }
            if (pid < 0) ::_exit(11);
            sleepers.push_back(pid);
        }
        auto endAll = [&](int code) {
            for (pid_t pid : sleepers) ::kill(pid, SIGKILL);
            for (pid_t pid : sleepers) ::waitpid(pid, nullptr, 0);
            ::_exit(code);
        };
        auto files = std::make_shared<tavro::platform::KeptProcFiles>(ProcSource());
        ProcessCollector::Options options;
        options.files = files;
        auto collector = ProcessCollector::create(options);
        // Every sleeper listed as this process's child, with the footprint its statm shows now.
        auto figuresRight = [&](const std::vector<CollectedProcessInfo>& rows) {
            int listed = 0;
            for (const auto& r : rows) {
                if (r.ppid != ::getpid()) continue;
                auto statm = ProcSource().statm(r.pid);
                if (!statm || r.memoryMB != roundOneDecimal(static_cast<double>(statm->anonymousBytes()) / 1048576.0))
                    return false;
                ++listed;
            }
            return listed == kSleepers;
        };
        if (!figuresRight(collector->collectProcessInfo(collector->snapshot()))) endAll(12);
        const size_t keptBefore = files->keptCount();
        if (keptBefore < static_cast<size_t>(kSleepers)) endAll(13);

        // The limit lowered behind the collector's back, far below the processes there are.
        size_t open = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++open;
        const size_t openOfItsOwn = open - keptBefore;
        rlimit lowered{};
        ::getrlimit(RLIMIT_NOFILE, &lowered);
        lowered.rlim_cur = static_cast<rlim_t>(openOfItsOwn + 150);
        if (::prlimit(::getpid(), RLIMIT_NOFILE, &lowered, nullptr) != 0) endAll(14);

        if (!figuresRight(collector->collectProcessInfo(collector->snapshot()))) endAll(15);
        const size_t budget = tavro::platform::KeptProcFiles::budgetUnder(lowered.rlim_cur);
        if (files->keptCount() > budget || files->keptCount() == 0) endAll(16);
        // What the budget leaves is there for the rest of the program.
        std::vector<int> spare;
        for (int i = 0; i < 32; ++i) spare.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        const bool opened = std::all_of(spare.begin(), spare.end(), [](int fd) { return fd >= 0; });
        for (int fd : spare)
            if (fd >= 0) ::close(fd);
        if (!opened) endAll(17);

        // Memory written into the last sleeper (beyond the budget) from outside: its footprint grows.
        const pid_t last = sleepers.back();
        std::vector<char> block(kRegion, 'x');
        iovec local{block.data(), kRegion}, remote{region, kRegion};
        if (::process_vm_writev(last, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(kRegion)) endAll(18);
        const auto rows = collector->collectProcessInfo(collector->snapshot());
        if (!figuresRight(rows)) endAll(19);
        auto it = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.pid == last; });
        if (it == rows.end() || it->memoryMB < 4.0) endAll(20);
        if (files->keptCount() > budget) endAll(21);
        endAll(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(harness, &status, 0), harness);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(PackageLog, CategoriesAndHandles) {
    EXPECT_EQ(PackageLog::categoryFromText("collection"), PackageLog::Category::collection);
    EXPECT_FALSE(PackageLog::categoryFromText("Collection"));
    EXPECT_FALSE(PackageLog::categoryFromText(""));
    const auto& net = PackageLog::log(PackageLog::Category::network);
    EXPECT_EQ(net.subsystem(), "com.menix.tavro.helpercore");
    EXPECT_EQ(net.category(), "network");
    const tavro::platform::UnifiedLog* a = nullptr;
    const tavro::platform::UnifiedLog* b = nullptr;
    std::thread t1([&] { a = &PackageLog::log(PackageLog::Category::collection); });
    std::thread t2([&] { b = &PackageLog::log(PackageLog::Category::collection); });
    t1.join();
    t2.join();
    EXPECT_EQ(a, b);

    LogCapture logs;
    PackageLog::error("Failed to run /x", "No such file\nforged");
    ASSERT_EQ(logs.records.size(), 1u);
    EXPECT_EQ(logs.records[0].category, "collection");
    EXPECT_EQ(logs.records[0].type, tavro::platform::LogType::Error);
    EXPECT_EQ(logs.records[0].message, "❌ Failed to run /x: No such file\\nforged");
}

namespace {
struct Stateful : CoreStatefulCollector<int> {
    int baseline = 0;
    void seed() override {}
    int collect(bool update) override { return update ? ++baseline : baseline; }
    using CoreStatefulCollector<int>::collect;
};
}  // namespace

TEST(CollectorShapes, CollectOfAStatefulCollectorMovesTheBaseline) {
    Stateful s;
    EXPECT_EQ(s.collect(false), 0);
    EXPECT_EQ(s.collect(), 1);
    EXPECT_EQ(s.baseline, 1);
}
