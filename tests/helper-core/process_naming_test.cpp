/*
 * Checks how a raw process name becomes a base name and how a flat process list is merged into
 * groups along parent pids. Most tests build a small process tree with ProcFixture, wrap its root
 * in a ProcSource and pass that to the aggregator, which turns to it for a parent that is not in
 * the list. Names found that way go into a cache reached through static calls, so its contents
 * outlive a single test. Tests that count its entries therefore clear it before anything else.
 */
#include "helper-core/process_naming.h"

#include "support/proc_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace tavro::core;
using tavro::platform::ProcSource;
using tavro::platform::SystemRoot;
using tavro::test::ProcFixture;

namespace {
// Arguments follow the field order of ProcessMetricInfo because the return is a positional brace
// list, so a moved field must be matched here. A figure left out is nullopt, which the tests keep
// apart from 0.0.
ProcessMetricInfo proc(std::int64_t pid, std::optional<std::int64_t> ppid, std::string name,
                       std::optional<double> cpu = std::nullopt, std::optional<double> mem = std::nullopt,
                       std::optional<std::string> user = std::nullopt) {
    return {pid, ppid, std::move(name), cpu, mem, std::move(user)};
}

// The pointer looks into the caller's vector and must not outlive it. The match is exact, case
// included, and nullptr means no group has that name.
const AggregatedProcess* groupNamed(const std::vector<AggregatedProcess>& groups, const std::string& name) {
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.baseName() == name; });
    return it == groups.end() ? nullptr : &*it;
}
}  // namespace

// In these cases a name with three or more dotted parts is reduced to the third: "com.foo" is too
// short and stays whole, while "com.example." has an empty third part and gives "". One suffix
// goes per name, so "Foo Helper (GPU)" keeps "Helper", though Chrome's helper ends up as "Google
// Chrome". Spaces start a new capital; underscores do not.
TEST(ProcessNameUtils, ExtractBaseName) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"com.apple.WebKit.WebContent", "Webkit"},
        {"com.apple.WebKit.Networking", "Webkit"},
        {"org.mozilla.firefox", "Firefox"},
        {"com.foo", "Com.foo"},
        {"com.example.", ""},
        {"com.example.big wide APP", "Big Wide App"},
        {"Google Chrome Helper (Renderer)", "Google Chrome"},
        {"google chrome helper (renderer)", "Google Chrome"},
        {"Code Helper (Plugin)", "Code Helper"},
        {"Foo Helper", "Foo"},
        {"Foo Helper (GPU)", "Foo Helper"},
        {"Foo Agent", "Foo"},
        {"bar helper", "Bar"},
        {"kernel_task", "Kernel_task"},
        {"systemd", "Systemd"},
        {" Helper", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ProcessNameUtils::extractBaseName(c.in), c.out) << c.in;
}

TEST(ProcessAggregator, MostCommonNameAndAppName) {
    // The higher count wins even for the longer name, here 2 to 1. At one each the shorter wins,
    // so "Foo" beats "Foobar" although it is listed later.
    EXPECT_EQ(ProcessAggregator::mostCommonName({"Foo", "Foobar", "Foobar"}), "Foobar");
    EXPECT_EQ(ProcessAggregator::mostCommonName({"Foobar", "Foo"}), "Foo");
    EXPECT_EQ(ProcessAggregator::mostCommonName({"Zed"}), "Zed");
    EXPECT_EQ(ProcessAggregator::mostCommonName({}), "Unknown");
    EXPECT_EQ(ProcessAggregator::extractAppName("/Applications/Foo Bar.app/Contents/MacOS/Foo Bar"), "Foo Bar");
    // The ".app" inside "x.apple" does not end a path component, so it is no match and the whole
    // path comes back unchanged.
    EXPECT_EQ(ProcessAggregator::extractAppName("/opt/x.apple/bin/thing"), "/opt/x.apple/bin/thing");
    EXPECT_EQ(ProcessAggregator::extractAppName("firefox-esr"), "Firefox");
}

TEST(ProcessAggregator, GroupsByParentChainSumsAndOrders) {
    ProcessAggregator::clearParentNameCache();
    ProcFixture fx;  // empty tree: no parent can be named from it
    ProcSource src(SystemRoot(fx.root()));

    EXPECT_TRUE(ProcessAggregator::aggregate({}, ProcessValueType::cpu, std::nullopt, src).empty());

    // 102 leads to 101 and then to 100, whose parent 1 ends the chain, so three rows make one
    // group. 200 also has parent 1 but stays apart, because sharing parent 1 does not join
    // processes. The two loop members get a group each, which makes four.
    std::vector<ProcessMetricInfo> list = {
        proc(100, 1, "Editor", 10.0, 100.0),
        proc(101, 100, "Editor Helper", 2.15, 50.0),
        proc(102, 101, "Editor Helper (GPU)", 0.1, 1.0),
        proc(200, 1, "idle", std::nullopt, 2.0),
        proc(300, 400, "loopA", 1.0),  // 300 and 400 name each other as parent
        proc(400, 300, "loopB", 1.0),
    };
    auto groups = ProcessAggregator::aggregate(list, ProcessValueType::cpu, std::nullopt, src);
    ASSERT_EQ(groups.size(), 4u);
    EXPECT_EQ(groups[0].baseName(), "Editor");
    EXPECT_EQ(groups[0].processCount(), 3);
    EXPECT_EQ(groups[0].totalCPU(), 12.3);  // 12.25 rounded once, after summing
    EXPECT_EQ(groups[0].totalMemory(), 151.0);
    EXPECT_EQ(groups[0].pids(), (std::vector<std::int64_t>{100, 101, 102}));
    // Without a CPU figure the group sorts last, and its total stays absent instead of becoming
    // 0.0. Its name is kept as listed, not capitalised as extractBaseName would do.
    EXPECT_EQ(groups.back().baseName(), "idle");
    EXPECT_FALSE(groups.back().totalCPU().has_value());
    ASSERT_TRUE(groupNamed(groups, "loopA"));
    ASSERT_TRUE(groupNamed(groups, "loopB"));

    auto byMemory = ProcessAggregator::aggregate(list, ProcessValueType::memory, std::nullopt, src);
    EXPECT_EQ(byMemory[0].baseName(), "Editor");
    EXPECT_EQ(byMemory[1].baseName(), "idle");

    auto tiny = ProcessAggregator::aggregate({proc(5, 1, "t", 0.04)}, ProcessValueType::cpu, std::nullopt, src);
    ASSERT_EQ(tiny.size(), 1u);
    EXPECT_EQ(tiny[0].totalCPU(), 0.0);  // present, rounded to 0.0
}

TEST(ProcessAggregator, UnlistedParentIsNamedFromProcOrFallsBack) {
    ProcessAggregator::clearParentNameCache();
    ProcFixture fx;
    fx.add({.pid = 500, .name = "firefox-esr", .exe = "/usr/lib/firefox-esr/firefox-esr"});
    fx.add({.pid = 600, .name = "plainapp"});  // no exe link: comm is used
    ProcSource src(SystemRoot(fx.root()));

    // 503 reaches 500 through the listed 502, so its 3.0 joins 1.0 and 2.0 in a group named after
    // a process that has no row of its own.
    std::vector<ProcessMetricInfo> kids = {proc(501, 500, "Web Content", 1.0), proc(502, 500, "Web Content", 2.0),
                                           proc(503, 502, "RDD Process", 3.0), proc(601, 600, "child", 1.0),
                                           proc(701, 700, "Orphan Helper", 1.0), proc(702, 700, "Orphan", 0.5),
                                           proc(703, 700, "Other", 0.5)};
    auto groups = ProcessAggregator::aggregate(kids, ProcessValueType::cpu, std::nullopt, src);
    ASSERT_EQ(groups.size(), 3u);
    auto* ff = groupNamed(groups, "Firefox");  // exe name through the known-application table
    ASSERT_TRUE(ff);
    EXPECT_EQ(ff->processCount(), 3);
    EXPECT_EQ(ff->totalCPU(), 6.0);
    EXPECT_TRUE(groupNamed(groups, "Plainapp"));
    // 700 does not exist: most common base name of the members, ties to the shortest.
    auto* orphan = groupNamed(groups, "Orphan");
    ASSERT_TRUE(orphan);
    // The base names are Orphan, Orphan and Other, so Orphan wins 2 to 1. "Other" is still
    // counted, because the shared parent joins the rows and not their names.
    EXPECT_EQ(orphan->processCount(), 3);
    EXPECT_EQ(ProcessAggregator::parentNameCacheSize(), 2u);  // failures are not cached

    // A cached name stays, also after the process is gone.
    fx.remove(500);
    EXPECT_EQ(ProcessAggregator::getParentProcessName(500, src), "Firefox");

    // A name that is not strict UTF-8 (here a surrogate, or an overlong "/") names nothing.
    fx.add({.pid = 800, .name = "x", .exe = "/usr/bin/surrogate\xED\xA0\x80"});
    fx.add({.pid = 801, .name = std::string("overlong\xC0\xAF")});
    // 800 has a valid comm, "x", yet gets no name: an exe path that cannot be used is not replaced
    // by comm, unlike a missing exe link.
    EXPECT_FALSE(ProcessAggregator::getParentProcessName(800, src));
    EXPECT_FALSE(ProcessAggregator::getParentProcessName(801, src));
}

TEST(ProcessAggregator, PreferredUserOrdersPidsFirst) {
    ProcFixture fx;
    ProcSource src(SystemRoot(fx.root()));
    std::vector<ProcessMetricInfo> list = {proc(1000, 1, "app", 1.0, std::nullopt, "root"),
                                           proc(30, 1000, "h", 1.0, std::nullopt, "bob"),
                                           proc(10, 1000, "h", 1.0, std::nullopt, std::nullopt),
                                           proc(20, 1000, "h", 1.0, std::nullopt, "alice"),
                                           proc(5, 1000, "h", 1.0, std::nullopt, "alice")};
    auto groups = ProcessAggregator::aggregate(list, ProcessValueType::cpu, std::string("alice"), src);
    ASSERT_EQ(groups.size(), 1u);
    // Alice's pids come first in ascending order, then the rest in ascending order, with the row
    // that has no user among them. Without a preferred user the order of the list is kept.
    EXPECT_EQ(groups[0].pids(), (std::vector<std::int64_t>{5, 20, 10, 30, 1000}));
    auto plain = ProcessAggregator::aggregate(list, ProcessValueType::cpu, std::nullopt, src);
    EXPECT_EQ(plain[0].pids(), (std::vector<std::int64_t>{1000, 30, 10, 20, 5}));
}

TEST(ProcessAggregator, ParentNameCacheEmptiesWhenFull) {
    ProcessAggregator::clearParentNameCache();
    ProcFixture fx;
    for (int pid = 1000; pid < 1501; ++pid) fx.add({.pid = pid, .name = "p" + std::to_string(pid)});
    ProcSource src(SystemRoot(fx.root()));
    for (int pid = 1000; pid < 1500; ++pid) ASSERT_TRUE(ProcessAggregator::getParentProcessName(pid, src));
    EXPECT_EQ(ProcessAggregator::parentNameCacheSize(), 500u);
    // The 501st name finds 500 entries, so the cache is emptied before this one is stored.
    // Dropping a single old entry would leave 500 instead of 1.
    EXPECT_EQ(ProcessAggregator::getParentProcessName(1500, src), "P1500");
    EXPECT_EQ(ProcessAggregator::parentNameCacheSize(), 1u);
}
