#include "helper-core/process_collector.h"

#include "helper-core/package_log.h"
#include "support/proc_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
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
    auto first = collector->collectProcessInfo();
    ASSERT_EQ(first.size(), 3u);
    for (const auto& r : first) EXPECT_EQ(r.cpuPercent, 0.0) << r.name;

    clock.advance(kSecond);
    fx.add({.pid = 10, .name = "busy", .utimeTicks = 100 + kHz / 4, .stimeTicks = kHz / 4});  // 0.5 s in 1 s
    fx.add({.pid = 11, .name = "twocores", .utimeTicks = 100 + 2 * kHz});                  // 2 s in 1 s
    auto second = collector->collectProcessInfo();
    EXPECT_EQ(row(second, 10)->cpuPercent, 50.0);
    EXPECT_EQ(row(second, 11)->cpuPercent, 200.0);
    EXPECT_EQ(row(second, 12)->cpuPercent, 0.0);
    EXPECT_EQ(row(second, 10)->ppid, 1);
    EXPECT_EQ(row(second, 10)->user, "root");

    // Clock not advanced: every process gets 0.
    fx.add({.pid = 10, .name = "busy", .utimeTicks = 100 + kHz, .stimeTicks = kHz / 4});
    auto same = collector->collectProcessInfo();
    EXPECT_EQ(row(same, 10)->cpuPercent, 0.0);
}

TEST_F(CollectorFixture, ReusedPidGetsZeroAndAFreshBaseline) {
    fx.add({.pid = 20, .name = "old", .utimeTicks = 5 * kHz, .startTime = 100});
    fx.add({.pid = 21, .name = "old2", .utimeTicks = kHz, .startTime = 100});
    collector->collectProcessInfo();
    clock.advance(kSecond);
    // 20: a new process with a lower counter; 21: a new process whose counter is
    // already higher than the old one's (only its start time tells them apart).
    fx.add({.pid = 20, .name = "new", .utimeTicks = kHz / 10, .startTime = 900});
    fx.add({.pid = 21, .name = "new2", .utimeTicks = 3 * kHz, .startTime = 900});
    auto rows = collector->collectProcessInfo();
    EXPECT_EQ(row(rows, 20)->cpuPercent, 0.0);
    EXPECT_EQ(row(rows, 21)->cpuPercent, 0.0);
    clock.advance(kSecond);
    fx.add({.pid = 21, .name = "new2", .utimeTicks = 3 * kHz + kHz / 10, .startTime = 900});
    EXPECT_EQ(row(collector->collectProcessInfo(), 21)->cpuPercent, 10.0);
}

TEST_F(CollectorFixture, BadProcessesAreSkippedAndNothingCrashes) {
    fx.add({.pid = 30, .name = "good"});
    fx.add({.pid = 31, .name = "name (with) spaces) S 1"});
    fx.add({.pid = 32, .name = "nostatus"});
    std::filesystem::remove(fx.dir(32) + "/status");
    fx.add({.pid = 33, .name = "garbled"});
    fx.write(33, "stat", "33 (garbled S 1 2");
    std::filesystem::create_directories(fx.dir(34));  // vanished: folder listed, files gone
    fx.add({.pid = 35, .name = "noname", .utimeTicks = 0});
    fx.write(35, "comm", "");
    fx.add({.pid = 36, .name = std::string("bad\xff") + "utf8"});
    fx.add({.pid = 37, .name = std::string("sur\xED\xA0\x80") + "rogate"});

    auto rows = collector->collectProcessInfo();
    std::vector<std::int32_t> pids;
    for (const auto& r : rows) pids.push_back(r.pid);
    EXPECT_EQ(pids, (std::vector<std::int32_t>{30, 31, 36, 37}));
    EXPECT_EQ(row(rows, 31)->name, "name (with) spaces) S 1");
    EXPECT_EQ(row(rows, 36)->name, "bad\xEF\xBF\xBDutf8");
    EXPECT_EQ(row(rows, 37)->name, "sur\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDrogate");

    // The nameless process still got a baseline: once it has a name, its CPU shows.
    clock.advance(kSecond);
    fx.add({.pid = 35, .name = "named now", .utimeTicks = kHz / 5});
    EXPECT_EQ(row(collector->collectProcessInfo(), 35)->cpuPercent, 20.0);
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
    // Largest first (4 MB each for i % 5 == 4), stable among equals.
    EXPECT_EQ((*m.topMemory)[0].pid, 104);
    EXPECT_EQ((*m.topMemory)[0].memoryMB, roundOneDecimal(1024.0 * tavro::test::pageSize() / 1048576.0));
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

TEST_F(CollectorFixture, FootprintReplacesResidentSizeOnceCached) {
    fx.add({.pid = 40, .name = "withfp", .rssPages = 1000, .footprintKB = 10240});
    fx.add({.pid = 41, .name = "nofp", .rssPages = 256});
    collector->refreshFootprintsNow();
    auto rows = collector->collectProcessInfo();
    EXPECT_EQ(row(rows, 40)->memoryMB, 10.0);
    EXPECT_EQ(row(rows, 41)->memoryMB, roundOneDecimal(256.0 * tavro::test::pageSize() / 1048576.0));
    // A refresh replaces the whole cache: a process that is gone leaves it.
    fx.remove(40);
    collector->refreshFootprintsNow();
    // The collector's own timer may finish a refresh that read the tree before
    // the removal; every refresh after it leaves the process out.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (collector->memoryCacheSnapshot().count(40) != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        collector->refreshFootprintsNow();
    }
    EXPECT_EQ(collector->memoryCacheSnapshot().count(40), 0u);
}

TEST_F(CollectorFixture, IntervalChangeRefreshesAtOnceAndTeardownIsClean) {
    fx.add({.pid = 50, .name = "fp", .footprintKB = 1024});
    collector->setMemoryUpdateInterval(-5);  // clamped to 1 s; refreshes at once
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (collector->memoryCacheSnapshot().count(50) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(collector->memoryCacheSnapshot().count(50), 1u);

    fx.add({.pid = 50, .name = "fp", .footprintKB = 3072});
    collector->setMemoryUpdateInterval(0);
    deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(900);
    while (collector->memoryCacheSnapshot()[50] != 3.0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(collector->memoryCacheSnapshot()[50], 3.0);

    // Dropping the collector while its timer and queued blocks are live.
    for (int i = 0; i < 20; ++i) collector->setMemoryUpdateInterval(1);
    collector.reset();
}

TEST_F(CollectorFixture, PassWithoutBaselineUpdateLeavesTheBaseline) {
    fx.add({.pid = 60, .name = "p", .utimeTicks = 0});
    collector->collectProcessInfo();
    clock.advance(kSecond);
    fx.add({.pid = 60, .name = "p", .utimeTicks = kHz / 2});
    EXPECT_EQ(row(collector->collectProcessInfo(false), 60)->cpuPercent, 50.0);
    clock.advance(kSecond);
    fx.add({.pid = 60, .name = "p", .utimeTicks = kHz});
    EXPECT_EQ(row(collector->collectProcessInfo(), 60)->cpuPercent, 50.0);  // over both seconds
}

TEST(ProcessCollectorLive, SeesThisProcessWithRealFigures) {
    auto collector = ProcessCollector::create();
    collector->collect();
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    volatile std::uint64_t spin = 0;
    while (std::chrono::steady_clock::now() < until) spin = spin + 1;
    auto m = collector->collect();
    ASSERT_TRUE(m.topCPU && m.processCount);
    EXPECT_GT(*m.processCount, 1);
    auto self = std::find_if(m.topCPU->begin(), m.topCPU->end(), [](const auto& e) { return e.pid == ::getpid(); });
    ASSERT_NE(self, m.topCPU->end());
    EXPECT_GT(*self->cpuPercent, 20.0);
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
