#include "helper-core/process_collector.h"

#include "support/proc_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace tavro::core;
using tavro::platform::ProcSource;
using tavro::platform::SystemRoot;
using tavro::test::ManualClock;
using tavro::test::ProcFixture;

namespace {

const std::uint64_t kHz = static_cast<std::uint64_t>(tavro::test::clockTicks());
constexpr std::uint64_t kSecond = 1'000'000'000ULL;

struct QueryFixture : ::testing::Test {
    ProcFixture fx;
    ManualClock clock;
    std::shared_ptr<ProcessCollector> c;
    void SetUp() override {
        ProcessCollector::Options o;
        o.source = ProcSource(SystemRoot(fx.root()), clock.fn());
        c = ProcessCollector::create(std::move(o));
    }
    void proc(std::int32_t pid, const std::string& name, std::uint64_t ticks = 0, std::int64_t pages = 0) {
        fx.add({.pid = pid, .name = name, .utimeTicks = ticks, .rssPages = pages});
    }
    const ProcessSearchResult* hit(const std::vector<ProcessSearchResult>& list, const std::string& name) {
        auto it = std::find_if(list.begin(), list.end(), [&](const auto& r) { return r.name == name; });
        return it == list.end() ? nullptr : &*it;
    }
};

}  // namespace

TEST_F(QueryFixture, PrefixAndExactMatching) {
    proc(1, "safari");
    proc(2, "Safari Web Content");
    proc(3, "SafariBookmarksSyncAgent");
    proc(4, "Safari");
    proc(5, "ÉCLAIR");
    proc(6, "other");

    struct Case {
        bool prefix;
        std::string pattern;
        std::vector<std::int64_t> pids;
    };
    const Case cases[] = {
        {true, "Safari", {1, 2, 3, 4}},
        {true, "Web Content", {}},
        {true, "éclair", {5}},  // full Unicode lower-casing
        {true, "", {1, 2, 3, 4, 5, 6}},
        {false, "safari", {1}},
        {false, "Safari", {4}},
        {false, "Safari Web", {}},
    };
    for (const auto& k : cases) {
        auto w = k.prefix ? c->aggregateByPrefix(k.pattern, c->collectionSnapshot()) : c->aggregateByExactName(k.pattern, c->collectionSnapshot());
        EXPECT_EQ(w.pattern, k.pattern);
        EXPECT_EQ(w.pids, k.pids) << k.pattern;
        EXPECT_EQ(w.processCount, static_cast<std::int64_t>(k.pids.size())) << k.pattern;
        if (k.pids.empty()) {
            EXPECT_EQ(w.cpuPercent, 0.0);
            EXPECT_EQ(w.memoryMB, 0.0);
            EXPECT_EQ(w.networkBytesIn, 0);
            EXPECT_EQ(w.diskReadBytesPerSec, 0.0);
        }
    }
}

TEST_F(QueryFixture, SumsAreRoundedOnceAtTheEnd) {
    proc(10, "calc", 0);
    proc(11, "calc", 0);
    c->collectProcessInfo(c->snapshot());
    clock.advance(10 * kSecond);  // one tick in ten seconds is 0.1 %
    proc(10, "calc", kHz / 100);
    proc(11, "calc", 2 * kHz / 100);
    auto w = c->aggregateByExactName("calc", c->collectionSnapshot());
    EXPECT_EQ(w.cpuPercent, 0.3);
}

TEST_F(QueryFixture, OnePassServesEveryWatchedPatternOfARefresh) {
    proc(20, "alpha", 0);
    proc(21, "beta", 0);
    c->aggregateWatched({"alpha"}, {"beta"}, c->collectionSnapshot());  // refresh 1: baseline
    clock.advance(kSecond);
    proc(20, "alpha", kHz / 2);
    proc(21, "beta", kHz / 4);
    auto totals = c->aggregateWatched({"alpha"}, {"beta"}, c->collectionSnapshot());
    ASSERT_EQ(totals.size(), 2u);
    EXPECT_EQ(totals[0].pattern, "alpha");
    EXPECT_EQ(totals[0].cpuPercent, 50.0);
    EXPECT_EQ(totals[1].pattern, "beta");
    EXPECT_EQ(totals[1].cpuPercent, 25.0);  // not measured over the few nanoseconds since "alpha"

    // A search between refreshes sees real figures but leaves the baseline.
    clock.advance(kSecond);
    proc(20, "alpha", kHz);
    auto found = c->searchProcesses("alp", 20, false, c->searchSnapshot());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].cpuPercent, 50.0);
    clock.advance(kSecond);  // idle in the last second: 0.5 s over the two since the refresh
    EXPECT_EQ(c->aggregateByPrefix("alpha", c->collectionSnapshot()).cpuPercent, 25.0);
}

TEST_F(QueryFixture, StoredRowsOfCollectAreUsedWhenPresent) {
    proc(30, "kept", 0, 256);
    c->collect();
    fx.remove(30);
    auto w = c->aggregateByPrefix("kept", c->collectionSnapshot());
    EXPECT_EQ(w.processCount, 1);
    EXPECT_EQ(w.pids, (std::vector<std::int64_t>{30}));

    // The next tick reads the processes again: one started since is counted,
    // the one that ended is not.
    clock.advance(kSecond);
    proc(31, "kept later", 0, 256);
    w = c->aggregateByPrefix("kept", c->collectionSnapshot());
    EXPECT_EQ(w.processCount, 1);
    EXPECT_EQ(w.pids, (std::vector<std::int64_t>{31}));
}

TEST_F(QueryFixture, SearchWithAndWithoutGrouping) {
    proc(40, "Safari Web Content", 0, 256);
    proc(41, "Safari Web Content", 0, 256);
    proc(42, "webkit", 0, 256);
    proc(43, "Google Chrome Helper (Renderer)", 0, 256);
    proc(44, "Google Chrome", 0, 256);
    proc(45, "bash", 0, 256);

    EXPECT_TRUE(c->searchProcesses("", 20, true, c->searchSnapshot()).empty());

    auto plain = c->searchProcesses("web", 20, false, c->searchSnapshot());
    ASSERT_EQ(plain.size(), 2u);
    ASSERT_TRUE(hit(plain, "Safari Web Content"));
    EXPECT_EQ(hit(plain, "Safari Web Content")->instanceCount, 2);
    EXPECT_EQ(hit(plain, "webkit")->instanceCount, 1);

    auto grouped = c->searchProcesses("CHROME", 20, true, c->searchSnapshot());
    ASSERT_EQ(grouped.size(), 1u);
    EXPECT_EQ(grouped[0].name, "Google Chrome");
    EXPECT_EQ(grouped[0].instanceCount, 2);
    EXPECT_EQ(grouped[0].memoryMB, roundOneDecimal(2 * 128.0 * tavro::test::pageSize() / 1048576.0));  // half shared

    auto web = c->searchProcesses("web", 20, true, c->searchSnapshot());
    ASSERT_TRUE(hit(web, "Safari"));  // filed under the base name
    EXPECT_EQ(hit(web, "Safari")->instanceCount, 2);
    ASSERT_TRUE(hit(web, "Webkit"));

    EXPECT_TRUE(c->searchProcesses("web", 0, false, c->searchSnapshot()).empty());
    EXPECT_TRUE(c->searchProcesses("web", -1, false, c->searchSnapshot()).empty());
    EXPECT_EQ(c->searchProcesses("web", 1, false, c->searchSnapshot()).size(), 1u);
}

// Totals and search results show footprints, read only for the processes they
// count; a pass a collection has just taken serves them as it is.
TEST_F(QueryFixture, FootprintsOnlyForMatchingProcessesFromTheCollectionsPass) {
    fx.add({.pid = 50, .name = "editor", .rssPages = 4096, .footprintKB = 2048});
    fx.add({.pid = 51, .name = "editor-helper", .rssPages = 4096, .footprintKB = 1024});
    for (int i = 0; i < 30; ++i) fx.add({.pid = 100 + i, .name = "other", .rssPages = 4096, .footprintKB = 512});
    c->collect();
    const auto afterCollect = c->footprintReadCount();
    fx.remove(51);  // gone since the pass: the totals still come from that pass
    auto w = c->aggregateByPrefix("editor", c->collectionSnapshot());
    EXPECT_EQ(w.processCount, 2);
    EXPECT_EQ(w.memoryMB, 3.0);
    auto found = c->searchProcesses("edit", 20, false, c->searchSnapshot());
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(c->footprintReadCount(), afterCollect);  // read by the collection's pass
    clock.advance(3 * kSecond);  // a new pass reads the footprints it shows, and only those
    fx.add({.pid = 50, .name = "editor", .rssPages = 4096, .minorFaults = 120, .footprintKB = 4096});
    auto again = c->aggregateByExactName("editor", c->collectionSnapshot());
    EXPECT_EQ(again.memoryMB, 4.0);
    EXPECT_EQ(c->footprintReadCount(), afterCollect + 1);
}

// When no collection moves the CPU baseline here (the figures of a collection
// came from the daemon and no watched totals followed), a search whose baseline
// is older than two seconds measures over a short window of its own instead of
// since that old pass. While watched totals follow the collections, or the
// collections take their own disk pass, a search measures against their
// baseline, however long the interval.
TEST(ProcessSearchWindow, OwnWindowOnlyWhenNoCollectionKeepsTheBaseline) {
    ProcFixture fx;
    ManualClock clock;
    std::uint64_t ticks = 0;
    auto busy = [&](std::uint64_t add) {
        ticks += add;
        fx.add({.pid = 50, .name = "busy", .utimeTicks = ticks, .io = std::make_pair(std::uint64_t(1), ticks)});
    };
    int waits = 0;
    ProcessCollector::Options o;
    o.source = ProcSource(SystemRoot(fx.root()), clock.fn());
    o.wait = [&](std::chrono::nanoseconds d) {
        ++waits;
        EXPECT_EQ(d, ProcessCollector::searchWindow);
        clock.advance(static_cast<std::uint64_t>(d.count()));
        busy(kHz / 4);  // half a core over the half second
    };
    auto c = ProcessCollector::create(std::move(o));
    auto cpuOf = [&] {
        auto found = c->searchProcesses("bus", 20, false, c->searchSnapshot());
        return found.size() == 1 ? found[0].cpuPercent : -1.0;
    };

    busy(0);
    c->takeActivity(std::nullopt, std::nullopt);  // a collection whose figures came from the daemon
    EXPECT_EQ(cpuOf(), 50.0);  // no baseline: over its own half second
    EXPECT_EQ(waits, 1);
    clock.advance(kSecond);
    busy(kHz);
    c->takeActivity(std::nullopt, std::nullopt);
    EXPECT_EQ(cpuOf(), 100.0);  // the baseline is a second old: measured against it
    EXPECT_EQ(waits, 1);

    clock.advance(3 * kSecond);
    busy(kHz / 10);
    c->takeActivity(std::nullopt, std::nullopt);
    EXPECT_EQ(cpuOf(), 50.0);  // over its own half second, not the four since the baseline
    EXPECT_EQ(waits, 2);

    // Watched totals after each collection: the collections move the baseline.
    for (int tick = 0; tick < 2; ++tick) {
        clock.advance(10 * kSecond);
        busy(kHz);
        c->takeActivity(std::nullopt, std::nullopt);
        c->aggregateByExactName("busy", c->collectionSnapshot());
    }
    clock.advance(5 * kSecond);
    busy(kHz);
    EXPECT_EQ(cpuOf(), 20.0);  // since the last collection, five seconds ago
    EXPECT_EQ(waits, 2);

    // A collection's own disk pass moves it too.
    clock.advance(10 * kSecond);
    busy(kHz);
    c->collectDiskStats(5, c->snapshot(true));
    clock.advance(5 * kSecond);
    busy(kHz);
    EXPECT_EQ(cpuOf(), 20.0);
    EXPECT_EQ(waits, 2);
}
