#include "platform/procfs.h"

#include "support/proc_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tavro::platform;
using tavro::test::FakeProcess;
using tavro::test::ProcFixture;

namespace {
const std::uint64_t kHz = static_cast<std::uint64_t>(tavro::test::clockTicks());
const long kPage = tavro::test::pageSize();
}  // namespace

TEST(ProcStatParsing, NamesWithSpacesAndParenthesesAndMalformedLines) {
    struct Case {
        const char* what;
        std::string name;  // the name the line carries
        bool ok;
    };
    const Case names[] = {
        {"plain", "bash", true},
        {"spaces", "Web Content", true},
        {"parentheses and spaces", "a) (b c) S 9 (", true},
        {"only a closing parenthesis", ")", true},
        {"empty", "", true},
    };
    for (const auto& c : names) {
        FakeProcess p{.pid = 4242, .ppid = 17, .name = c.name, .utimeTicks = 250, .stimeTicks = 50, .rssPages = 3,
                      .startTime = 777, .threads = 6, .reapedFaults = 9};
        auto st = parseProcStat(ProcFixture::statLine(p), kHz, kPage);
        ASSERT_TRUE(st.has_value()) << c.what;
        EXPECT_EQ(st->name, c.name) << c.what;
        EXPECT_EQ(st->pid, 4242);
        EXPECT_EQ(st->ppid, 17) << c.what;
        EXPECT_EQ(st->cpuTimeNs, 300ULL * 1'000'000'000ULL / kHz) << c.what;
        EXPECT_EQ(st->startTimeTicks, 777u);
        EXPECT_EQ(st->rssBytes, 3u * static_cast<unsigned long long>(kPage));
        EXPECT_EQ(st->threads, 6) << c.what;
        EXPECT_EQ(st->childFigures, 9u) << c.what;
    }

    const char* malformed[] = {
        "",
        "4242 bash S 1 2 3",                                    // no parentheses
        "4242 (bash S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22",  // no closing one
        "4242 (bash) S 1 2 3 0 -1 4194304 100 0 0 0 10 20",    // cut short
        "4242 (bash) S 1 2 3 0 -1 4194304 100 0 0 0 x 20 0 0 20 0 1 0 5 6 7",  // utime not a number
        "abc (bash) S 1 2 3 0 -1 4194304 100 0 0 0 1 20 0 0 20 0 1 0 5 6 7",    // pid not a number
        "4242 (bash) S -3 2 3 0 -1 4194304 100 0 0 0 1 20 0 0 20 0 1 0 5 6 7",  // negative parent
    };
    for (const char* line : malformed) EXPECT_FALSE(parseProcStat(line, kHz, kPage).has_value()) << line;
}

TEST(ProcStatmParsing, ResidentAndSharedPagesAndMalformedText) {
    const long kPage = ::sysconf(_SC_PAGESIZE);
    auto m = parseProcStatm("2130 456 428 5 0 89 0\n", kPage);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->residentBytes, 456u * kPage);
    EXPECT_EQ(m->sharedBytes, 428u * kPage);
    EXPECT_EQ(m->anonymousBytes(), 28u * kPage);
    EXPECT_EQ(parseProcStatm("0 0 0 0 0 0 0\n", kPage)->anonymousBytes(), 0u);  // a kernel thread
    // The kernel's counters are read one after the other: shared can pass resident for a moment.
    EXPECT_EQ(parseProcStatm("10 5 6 0 0 0 0\n", kPage)->anonymousBytes(), 0u);
    for (const char* bad : {"", "2130", "2130 456", "2130 x 428\n", "2130 -4 1\n", "2130  456\n", "1 2 -3\n"})
        EXPECT_FALSE(parseProcStatm(bad, kPage)) << bad;
}

TEST(ProcSource, ReadsEveryFactOfAFixtureProcess) {
    ProcFixture fx;
    fx.add({.pid = 300, .ppid = 1, .name = "worker one", .uid = 1000, .utimeTicks = kHz, .stimeTicks = kHz,
            .rssPages = 10, .footprintKB = 2048, .io = std::make_pair(4096ULL, 512ULL), .exe = "/usr/bin/worker (deleted)"});
    fx.add({.pid = 7, .name = "init"});
    std::filesystem::create_directories(fx.root() + "/proc/self");
    std::filesystem::create_directories(fx.root() + "/proc/sys");
    std::filesystem::create_directories(fx.root() + "/proc/0");

    ProcSource src(SystemRoot(fx.root()));
    auto pids = src.listPids();
    ASSERT_TRUE(pids.has_value());
    EXPECT_EQ(*pids, (std::vector<std::int32_t>{7, 300}));

    auto st = src.stat(300);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->cpuTimeNs, 2'000'000'000u);
    EXPECT_EQ(src.ownerUid(300), 1000u);
    EXPECT_EQ(src.name(300), "worker one");
    // Footprint: statm's resident - shared, + VmSwap while the machine swaps.
    EXPECT_EQ(src.footprintBytes(300, false), 2048u * 1024u);
    fx.add({.pid = 301, .name = "swapped", .rssPages = 10, .footprintKB = 2048 + 512, .swapKB = 512});
    EXPECT_EQ(src.footprintBytes(301, true), 2560u * 1024u);
    EXPECT_EQ(src.footprintBytes(301, false), 2048u * 1024u);
    EXPECT_EQ(src.statm(7)->residentBytes, 0u);
    auto io = src.io(300);
    ASSERT_TRUE(io);
    EXPECT_EQ(io->readBytes, 4096u);
    EXPECT_EQ(io->writeBytes, 512u);
    EXPECT_EQ(src.executablePath(300), "/usr/bin/worker");

    EXPECT_FALSE(src.forksSinceBoot()) << "no /proc/stat";
    fx.setForks(123456789012);
    EXPECT_EQ(src.forksSinceBoot(), 123456789012u);
}

// The kernel keeps 15 bytes of a name: a name that fills them is taken from the
// executable's file name, else from the first word of the command line, where
// that is a longer form of it; anything else keeps the kernel's name.
TEST(ProcSource, NamesPastTheKernels15Bytes) {
    using namespace std::string_literals;
    struct Case {
        const char* comm;
        std::optional<std::string> exe;      // empty: the link cannot be read (another user's process)
        std::optional<std::string> cmdline;  // empty: no file
        const char* want;
    };
    const Case cases[] = {
        {"tavro-endpoint-", "/opt/tavro-endpoint/bin/tavro-endpoint-helper", ""s, "tavro-endpoint-helper"},
        {"com.example.a-r", std::nullopt, "/app/com.example.a-reader\0--x\0"s, "com.example.a-reader"},
        // A script: the interpreter is not its name, nor is the interpreter's first word.
        {"backup-nightly-", "/usr/bin/python3.12", "/usr/bin/python3\0/usr/local/bin/backup-nightly-run\0"s, "backup-nightly-"},
        // A process that wrote its command line as one text.
        {"backup-nightly-", "/usr/bin/python3.12", "backup-nightly-run --full"s, "backup-nightly-run"},
        // A name the process gave itself stays.
        {"worker-thread-0", "/usr/bin/daemon", "daemon: worker-thread-0"s, "worker-thread-0"},
        {"exactly-fifteen", "/usr/bin/exactly-fifteen", ""s, "exactly-fifteen"},
        {"fourteen-bytes", "/usr/bin/fourteen-bytes-long", ""s, "fourteen-bytes"},  // not cut by the kernel
        {"nothing-to-read", std::nullopt, std::nullopt, "nothing-to-read"},
    };
    ProcFixture fx;
    ProcSource src(SystemRoot(fx.root()));
    std::int32_t pid = 500;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comm);
        ++pid;
        fx.add({.pid = pid, .name = c.comm, .exe = c.exe});
        if (c.cmdline) fx.write(pid, "cmdline", *c.cmdline);
        EXPECT_EQ(src.untruncatedName(pid, c.comm), c.want);
    }
}

TEST(ProcSource, VanishedAndUnreadableFilesGiveNothing) {
    ProcFixture fx;
    fx.add({.pid = 55, .name = "gone"});
    fx.add({.pid = 56, .name = "locked"});
    ProcSource src(SystemRoot(fx.root()));
    fx.remove(55);
    EXPECT_FALSE(src.stat(55));
    EXPECT_FALSE(src.ownerUid(55));
    EXPECT_FALSE(src.name(55));
    EXPECT_FALSE(src.io(55));
    EXPECT_FALSE(src.statm(55));
    EXPECT_FALSE(src.footprintBytes(55, false));
    EXPECT_FALSE(src.executablePath(55));

    // A file that cannot be read (a folder in its place reads as EISDIR; root
    // ignores permission bits, so this is how a test refuses a read).
    for (const char* f : {"status", "io"}) {
        std::filesystem::remove(fx.dir(56) + "/" + f);
        std::filesystem::create_directories(fx.dir(56) + "/" + f);
    }
    EXPECT_TRUE(src.stat(56));
    EXPECT_FALSE(src.ownerUid(56));
    EXPECT_FALSE(src.io(56));
    EXPECT_TRUE(src.footprintBytes(56, false));
    EXPECT_FALSE(src.footprintBytes(56, true));  // its swap cannot be read

    // Garbled contents.
    fx.add({.pid = 57, .name = "garbled"});
    fx.write(57, "status", "Name:\tx\nUid:\tabc\n");
    fx.write(57, "io", "read_bytes: 12\n");
    fx.write(57, "statm", "");
    EXPECT_FALSE(src.ownerUid(57));
    EXPECT_FALSE(src.io(57));
    EXPECT_FALSE(src.footprintBytes(57, false));

    ProcSource missing(SystemRoot(fx.root() + "/nowhere"));
    EXPECT_FALSE(missing.listPids());
}

TEST(ProcSource, ReadsThisProcessFromTheRealProc) {
    ProcSource src;
    auto pids = src.listPids();
    ASSERT_TRUE(pids);
    EXPECT_NE(std::find(pids->begin(), pids->end(), ::getpid()), pids->end());
    auto st = src.stat(::getpid());
    ASSERT_TRUE(st);
    EXPECT_EQ(st->ppid, ::getppid());
    EXPECT_GT(st->rssBytes, 0u);
    EXPECT_EQ(src.ownerUid(::getpid()), ::geteuid());
    EXPECT_FALSE(src.name(::getpid()).value_or("").empty());
    auto footprint = src.footprintBytes(::getpid(), src.swapInUse());
    ASSERT_TRUE(footprint);
    EXPECT_GT(*footprint, 0u);
    EXPECT_LE(*footprint, src.statm(::getpid())->residentBytes + src.status(::getpid())->swapBytes);
    EXPECT_TRUE(src.executablePath(::getpid()));
    const auto forks = src.forksSinceBoot();
    ASSERT_TRUE(forks);
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    ::waitpid(child, nullptr, 0);
    EXPECT_GT(src.forksSinceBoot().value_or(0), *forks) << "the fork is counted";
    auto a = src.monotonicNs();
    auto b = src.monotonicNs();
    EXPECT_LE(a, b);
}

TEST(OpenFileLimit, RaisesTheSoftLimitNeverAboveTheHardOne) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    const size_t now = raiseOpenFileLimit(static_cast<size_t>(before.rlim_cur));
    EXPECT_EQ(now, static_cast<size_t>(before.rlim_cur)) << "never lowered";
    const size_t raised = raiseOpenFileLimit(SIZE_MAX / 2);
    EXPECT_LE(raised, before.rlim_max == RLIM_INFINITY ? SIZE_MAX : static_cast<size_t>(before.rlim_max));
    EXPECT_GE(raised, now);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
}
