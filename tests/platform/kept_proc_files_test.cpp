// Readings kept from one pass to the next: descriptors that read their own
// process afresh, and the stat, io and swap readings that stand while their
// process has not run.
#include "platform/kept_proc_files.h"

#include "support/proc_fixture.h"
#include "support/scripted_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/uio.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>

using namespace tavro::platform;
using tavro::test::ProcFixture;

// Descriptors kept from one pass to the next: a kept descriptor reads its own
// process afresh on every read, and nothing once that process has ended.
TEST(KeptProcFiles, ReadsALiveProcessAfreshAndNothingOnceItHasEnded) {
    // Each command: 50 ms of CPU time, more than a clock tick for stat to show.
    tavro::test::ScriptedProcess child("tavro-spinner", {}, [](char) {
        timespec start{}, now{};
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
        do ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
        while ((now.tv_sec - start.tv_sec) * 1'000'000'000L + (now.tv_nsec - start.tv_nsec) < 50'000'000L);
    });
    ASSERT_TRUE(child.started() && child.waitStopped());
    KeptProcFiles files{ProcSource()};
    auto first = files.stat(child.pid());
    ASSERT_TRUE(first);
    ASSERT_TRUE(files.io(child.pid()));
    ASSERT_TRUE(files.statm(child.pid()));
    EXPECT_EQ(files.keptCount(), 1u) << "its statm descriptor alone, until it runs";
    ASSERT_TRUE(child.command('s'));
    auto later = files.stat(child.pid());
    ASSERT_TRUE(later);
    EXPECT_GT(later->cpuTimeNs, first->cpuTimeNs);
    EXPECT_EQ(later->startTimeTicks, first->startTimeTicks);
    EXPECT_EQ(files.keptCount(), 2u) << "read again: its stat descriptor is kept too";
    const size_t opened = files.openCount();
    ASSERT_TRUE(child.command('s'));
    auto third = files.stat(child.pid());
    ASSERT_TRUE(third && files.statm(child.pid()));
    EXPECT_GT(third->cpuTimeNs, later->cpuTimeNs);
    EXPECT_EQ(files.openCount(), opened) << "read again through the same descriptors";

    const pid_t pid = child.pid();
    child.stop();
    EXPECT_FALSE(files.stat(pid));
    EXPECT_FALSE(files.io(pid));
    EXPECT_FALSE(files.statm(pid));
    EXPECT_EQ(files.keptCount(), 0u) << "an ended process's descriptors are closed";

    // keepOnly closes what a pass no longer lists; the limit is never passed.
    KeptProcFiles two{ProcSource(), 2};
    ASSERT_TRUE(two.stat(::getpid()));
    ASSERT_TRUE(two.io(::getpid()));
    ASSERT_TRUE(two.stat(::getpid()));
    ASSERT_TRUE(two.stat(::getppid()));
    EXPECT_EQ(two.keptCount(), 2u);
    two.keepOnly({});
    EXPECT_EQ(two.keptCount(), 0u);
}

// A process that has not run since its stat and io were last read keeps
// those readings: its CPU clock has not moved. Once it runs (here: renames
// itself) both files are read again, as they are when the caller says so.
TEST(KeptProcFiles, AReadingStandsWhileItsProcessHasNotRun) {
    // Renamed to a name of the kernel's full 15 bytes.
    tavro::test::ScriptedProcess process("tavro-idle", {}, [](char) { ::prctl(PR_SET_NAME, "renamed-fifteen"); });
    ASSERT_TRUE(process.started() && process.waitStopped());
    const pid_t child = process.pid();
    ProcSource real;
    EXPECT_TRUE(ProcSource::cpuClockNs(child));
    EXPECT_FALSE(ProcSource::cpuClockNs(0));

    KeptProcFiles files{real};
    KeptProcFiles::Reading how;
    ASSERT_TRUE(files.stat(child, &how));
    EXPECT_FALSE(how.stood) << "nothing kept yet";
    ASSERT_TRUE(files.stat(child, &how));
    ASSERT_TRUE(how.stood);
    const size_t stood = files.standingCount();
    auto before = files.stat(child, &how);
    ASSERT_TRUE(before);
    EXPECT_TRUE(how.stood);
    ASSERT_TRUE(files.io(child));  // opened and kept with the clock read before
    KeptProcFiles::Reading io;
    ASSERT_TRUE(files.io(child, &io));
    EXPECT_TRUE(io.stood);
    EXPECT_EQ(files.standingCount(), stood + 2);

    // A reader that asks for fresh readings reads the idle child every time,
    // still through its kept descriptor, and never its clock.
    KeptProcFiles freshFiles{real, 0, KeptProcFiles::Readings::fresh};
    EXPECT_FALSE(freshFiles.cpuClockNs(child));
    for (int i = 0; i < 3; ++i) {
        KeptProcFiles::Reading r;
        ASSERT_TRUE(freshFiles.stat(child, &r));
        ASSERT_TRUE(freshFiles.io(child, &r));
        EXPECT_FALSE(r.stood);
    }
    EXPECT_EQ(freshFiles.standingCount(), 0u);
    EXPECT_EQ(freshFiles.openCount(), 2u);

    KeptProcFiles::Reading fresh;
    fresh.mayStand = false;
    ASSERT_TRUE(files.stat(child, &fresh));
    EXPECT_FALSE(fresh.stood);

    // The kernel adds a running process's time to its clock when it stops or
    // at the next tick: a reading made while the child is still in the run
    // that renamed it may be the kept one. Once that run is counted (it has
    // stopped again), it is not.
    const auto idleClock = ProcSource::cpuClockNs(child);
    ASSERT_TRUE(process.command('n'));
    ASSERT_EQ(real.name(child).value_or(""), "renamed-fifteen");
    ASSERT_NE(ProcSource::cpuClockNs(child), idleClock);
    auto after = files.stat(child, &how);
    ASSERT_TRUE(after);
    EXPECT_FALSE(how.stood);
    EXPECT_EQ(after->name, "renamed-fifteen");
    EXPECT_EQ(after->startTimeTicks, before->startTimeTicks);
    // The kept reading gives back every figure the file gave.
    auto kept = files.stat(child, &how);
    ASSERT_TRUE(kept);
    EXPECT_TRUE(how.stood);
    EXPECT_EQ(std::tie(kept->pid, kept->name, kept->state, kept->ppid, kept->cpuTimeNs, kept->startTimeTicks,
                       kept->rssBytes, kept->pageFaults, kept->threads, kept->childFigures),
              std::tie(after->pid, after->name, after->state, after->ppid, after->cpuTimeNs, after->startTimeTicks,
                       after->rssBytes, after->pageFaults, after->threads, after->childFigures));
    ASSERT_TRUE(files.io(child, &io));
    EXPECT_FALSE(io.stood);

    process.stop();
    EXPECT_FALSE(files.stat(child)) << "an ended process's kept reading is not given";
    EXPECT_FALSE(files.io(child));
}

// A kernel worker's name may be longer than the 15 bytes of a process's own
// (the work queue it serves follows it): a kept reading gives it whole.
TEST(KeptProcFiles, AKeptReadingGivesALongNameWhole) {
    ProcSource real;
    KeptProcFiles files{real};
    int checked = 0;
    for (const auto& [pid, dir] : tavro::test::listedProcesses()) {
        KeptProcFiles::Reading how;
        auto first = files.stat(pid, &how);
        if (!first || first->name.size() <= 15) continue;
        auto again = files.stat(pid, &how);
        if (!again || !how.stood) continue;
        EXPECT_EQ(again->name, first->name);
        ++checked;
    }
    // Only kernel workers have names over 15 bytes in stat; an idle one is always there.
    if (checked == 0) GTEST_SKIP() << "no idle kernel worker with a long name is visible in this pid namespace";
}

// A process that has never run (a kernel worker kept in reserve) has a clock
// of 0 ns; it changes nothing either, so its readings stand like any other's
// instead of being made afresh every pass.
TEST(KeptProcFiles, AProcessThatHasNeverRunKeepsItsReadings) {
    ProcSource real;
    KeptProcFiles files{real};
    int checked = 0;
    for (const auto& [p, dir] : tavro::test::listedProcesses()) {
        std::ifstream schedstat(dir / "schedstat");
        std::uint64_t ranNs = 1;
        if (!(schedstat >> ranNs) || ranNs != 0) continue;
        EXPECT_NE(ProcSource::cpuClockNs(p).value_or(0), 0u) << "read, so not the 0 of a mark made without a clock";
        KeptProcFiles::Reading how;
        if (!files.stat(p, &how) || !files.io(p)) continue;  // ran meanwhile, or ended
        ASSERT_TRUE(files.stat(p, &how));
        EXPECT_TRUE(how.stood) << "pid " << p;
        KeptProcFiles::Reading io;
        ASSERT_TRUE(files.io(p, &io));
        EXPECT_TRUE(io.stood) << "pid " << p;
        ++checked;
    }
    if (checked == 0) GTEST_SKIP() << "no kernel worker that has never run is visible in this pid namespace";
}

// Another user's io file is refused: it is tried again only at every
// refusedIoRetry-th read, while the reader's own processes are read every time.
TEST(KeptProcFiles, AnIoFileRefusedIsTriedAgainOnlyNowAndThen) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    const pid_t owner = ::getpid();  // root's: refused to an ordinary user
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
        ::prctl(PR_SET_DUMPABLE, 1);  // as a process started by that user is
        KeptProcFiles files{ProcSource()};
        for (int i = 0; i < KeptProcFiles::refusedIoRetry; ++i)
            if (files.io(owner)) ::_exit(11);
        if (files.openCount() != 1) ::_exit(12);
        if (files.io(owner) || files.openCount() != 2) ::_exit(13);
        for (int i = 0; i < 3; ++i)
            if (!files.io(::getpid())) ::_exit(14);
        const size_t opened = files.openCount();
        if (!files.io(::getpid()) || files.openCount() != opened) ::_exit(15);  // its own: kept once read again
        files.keepOnly({::getpid()});  // the refused process is no longer listed: tried at the next read
        if (files.io(owner) || files.openCount() != opened + 1) ::_exit(16);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The owner is read afresh on every read, through the status descriptor kept
// once a process is read again: a process that changes its user from outside
// the reader's view (setuid) shows the new one, and an ended one none.
TEST(KeptProcFiles, AnOwnerIsReadAfreshThroughItsKeptDescriptor) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    int go[2], done[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char c = 0;
        if (::read(go[0], &c, 1) != 1) ::_exit(10);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(11);
        if (::write(done[1], &c, 1) != 1) ::_exit(12);
        if (::read(go[0], &c, 1) != 1) ::_exit(13);
        ::_exit(0);
    }
    KeptProcFiles files{ProcSource()};
    ASSERT_TRUE(files.statm(child));
    EXPECT_EQ(files.ownerUid(child), 0u);
    EXPECT_EQ(files.ownerUid(child), 0u);
    const size_t opened = files.openCount();
    EXPECT_EQ(files.ownerUid(child), 0u);
    EXPECT_EQ(files.openCount(), opened) << "read again: through its kept descriptor";

    char c = 'x';
    ASSERT_EQ(::write(go[1], &c, 1), 1);
    ASSERT_EQ(::read(done[0], &c, 1), 1);
    EXPECT_EQ(files.ownerUid(child), 65534u) << "its new user";
    EXPECT_EQ(files.openCount(), opened);

    ASSERT_EQ(::write(go[1], &c, 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(files.ownerUid(child)) << "ended";
    for (int fd : {go[0], go[1], done[0], done[1]}) ::close(fd);
}

TEST(KeptProcFiles, AFixtureTreeIsReadAfreshEveryTime) {
    // A fixture file outlives the removal of its folder while it is open, so
    // only a real proc file system is read through kept descriptors.
    ProcFixture fx;
    fx.add({.pid = 80, .name = "short lived", .io = std::make_pair(1ULL, 2ULL)});
    KeptProcFiles files{ProcSource(SystemRoot(fx.root()))};
    ASSERT_TRUE(files.stat(80));
    ASSERT_TRUE(files.io(80));
    EXPECT_EQ(files.keptCount(), 0u);
    fx.remove(80);
    EXPECT_FALSE(files.stat(80));
    EXPECT_FALSE(files.io(80));
}

// The swapped-out part of a footprint (status) is read again only once the
// process has run or its resident memory (statm, read every time) changed:
// pages another process brought in are seen, a process that did nothing
// costs no status read.
TEST(KeptProcFiles, ASwapReadingStandsWhileNeitherTheProcessNorItsResidentMemoryMoved) {
    constexpr size_t kBytes = 8 << 20;
    auto* region = static_cast<char*>(::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(region, MAP_FAILED);
    tavro::test::ScriptedProcess child("tavro-swapped", {}, [](char) {});
    ASSERT_TRUE(child.started() && child.waitStopped());
    ::munmap(region, kBytes);  // the child keeps its copy, untouched
    KeptProcFiles files{ProcSource()};
    auto markNow = [&] {
        auto st = ProcSource().stat(child.pid());
        return ProcessMark{st ? st->startTimeTicks : 0, ProcSource::cpuClockNs(child.pid()).value_or(0)};
    };
    auto first = files.footprint(child.pid(), markNow(), true);
    ASSERT_TRUE(first && first->uid);
    EXPECT_EQ(*first->uid, ::geteuid());
    EXPECT_EQ(files.statusReadCount(), 1u);
    auto again = files.footprint(child.pid(), markNow(), true);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->uid) << "it has not run and its memory stands: the swap reading stands";
    EXPECT_EQ(again->swapBytes, first->swapBytes);
    EXPECT_EQ(files.statusReadCount(), 1u);
    ASSERT_TRUE(files.footprint(child.pid(), markNow(), false));
    EXPECT_EQ(files.statusReadCount(), 1u) << "no swap in use: no status";

    // Memory brought in from outside: the child has not run, its statm moved.
    std::vector<char> block(kBytes, 'x');
    iovec local{block.data(), kBytes}, remote{region, kBytes};
    ASSERT_EQ(::process_vm_writev(child.pid(), &local, 1, &remote, 1, 0), static_cast<ssize_t>(kBytes));
    auto grown = files.footprint(child.pid(), markNow(), true);
    ASSERT_TRUE(grown);
    EXPECT_EQ(files.statusReadCount(), 2u);
    EXPECT_GE(grown->statm.residentBytes, first->statm.residentBytes + kBytes / 2);

    ASSERT_TRUE(child.command('r'));  // it ran
    ASSERT_TRUE(files.footprint(child.pid(), markNow(), true));
    EXPECT_EQ(files.statusReadCount(), 3u);
    EXPECT_FALSE(files.footprint(child.pid(), ProcessMark{}, true) == std::nullopt);
    EXPECT_EQ(files.statusReadCount(), 4u) << "without a clock: read again";
}
