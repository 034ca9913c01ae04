/*
 * Checks the metrics aggregator against a scripted helper client, hand-set CPU and disk counters
 * and a clock that moves only when a test moves it, so that statuses, shares, rates and call
 * counts come out as exact values. Fixture wires these parts into one MetricsAggregator. A test
 * then scripts helper outcomes, sets counters and clock, collects, and reads the returned sample
 * together with what the client and the tracker recorded. State carries over between collections
 * in one test (CPU and disk baselines, the tracker's run of failures, the timing counter), so the
 * order of the steps is part of what is tested. The process collector is a real one, which is why
 * some tests look up this very process.
 */
#include "Tavro/engine/metrics_aggregator.h"

#include "platform/unified_log.h"
#include "support/scripted_helper_client.h"
#include "support/line_json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace tavro;
using namespace tavro::engine;
using model::MonitorConfig;
using model::ProcessCollectionStatus;
using Status = ProcessCollectionStatus;
using test::ScriptedHelperClient;
using Err = TavroHelperClientError;

namespace {

// Ticks and load the test sets by hand.
class FakeCpu : public platform::CpuSource {
public:
    // Guards now, so a test may set ticks while a collection on another thread reads them.
    std::mutex mutex;
    // Zero until the first set, which makes zero ticks the seed that the baseline tests measure
    // from.
    platform::CpuTicks now{};
    void set(platform::CpuTicks t) {
        std::lock_guard lock(mutex);
        now = t;
    }
    std::optional<platform::CpuTicks> ticks() override {
        std::lock_guard lock(mutex);
        return now;
    }
    std::optional<platform::LoadAverages> loadAverages() override { return platform::LoadAverages{1, 1, 1}; }
    int64_t processorCount() override { return 4; }
    platform::ThermalState thermalState() override { return platform::ThermalState::Nominal; }
};

class FakeDisk : public platform::DiskSource {
public:
    std::mutex mutex;
    platform::DiskIoCounters now{};
    // Only the read counter moves; the other counters in now keep their starting values.
    void set(uint64_t read) {
        std::lock_guard lock(mutex);
        now.bytesRead = read;
    }
    std::optional<platform::DiskCapacity> capacity(std::string*) override {
        return platform::DiskCapacity{1'000'000'000, 500'000'000};
    }
    std::optional<platform::DiskIoCounters> ioCounters() override {
        std::lock_guard lock(mutex);
        return now;
    }
};

// Captures log lines while alive.
struct LogCapture {
    // Guards records: the sink runs on whichever thread logs, while the test reads from its own.
    std::mutex mutex;
    std::vector<platform::LogRecord> records;
    LogCapture() {
        // The sink holds a pointer to this object, so it must be removed before the object goes;
        // the destructor does that before the members are destroyed.
        platform::setLogSink([this](const platform::LogRecord& r) {
            std::lock_guard lock(mutex);
            records.push_back(r);
        });
    }
    // Sets the sink to none instead of putting an earlier one back, so two captures should not be
    // alive at once.
    ~LogCapture() { platform::setLogSink(nullptr); }
    // Returns the timing messages in the order they were logged and also checks the category and
    // level of each, so a caller that only counts lines still tests both.
    std::vector<std::string> timingLines() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        // rfind with position 0 can match only at the start of the message, so a line that merely
        // contains the phrase is passed over.
        for (const auto& r : records)
            if (r.message.rfind("Metrics collected in ", 0) == 0) {
                EXPECT_EQ(r.category, "collection");
                EXPECT_EQ(r.type, platform::LogType::Debug);
                out.push_back(r.message);
            }
        return out;
    }
};

// The same process heads both lists, and the count of 321 differs from the list length, so a test
// can tell a count taken from the reply from one computed out of the lists. Disk and network lists
// stay unset: when a sample has them after this reply, they were made on this side.
core::ProcessMetrics helperReply() {
    core::ProcessMetrics m;
    core::ProcessMetricInfo p;
    p.pid = 42;
    p.name = "busy";
    p.cpuPercent = 12.5;
    p.memoryMB = 100.0;
    m.topCPU = std::vector<core::ProcessMetricInfo>{p};
    m.topMemory = std::vector<core::ProcessMetricInfo>{p};
    m.processCount = 321;
    return m;
}

// Clears the eight collection toggles; interval, log level and the other settings keep their
// defaults, so a test sets those itself where they matter.
MonitorConfig allOff() {
    MonitorConfig c;
    c.collectCPU = c.collectMemory = c.collectDisk = c.collectNetwork = false;
    c.collectProcesses = c.collectPower = c.collectGPU = c.collectSystem = false;
    return c;
}

MonitorConfig onlyProcesses() {
    MonitorConfig c = allOff();
    c.collectProcesses = true;
    return c;
}

std::shared_ptr<core::ProcessCollector> processCollector() {
    return core::ProcessCollector::create();
}

// The aggregator is declared last and so destroyed first, while the clock value and the fakes its
// collectors use still exist. Both clock lambdas capture this, so a Fixture must stay where it was
// built: after a move they would still read the old object.
struct Fixture {
    std::shared_ptr<ScriptedHelperClient> client = std::make_shared<ScriptedHelperClient>();
    std::shared_ptr<HelperStateTracker> tracker = std::make_shared<HelperStateTracker>();
    std::shared_ptr<FakeCpu> cpu = std::make_shared<FakeCpu>();
    std::shared_ptr<FakeDisk> disk = std::make_shared<FakeDisk>();
    // The time for the CPU collector as well as the disk collector, despite its name. It starts at
    // the clock's epoch and stands still until a test adds to it.
    DiskCollector::Clock::time_point diskNow{};
    std::unique_ptr<MetricsAggregator> aggregator;

    // Only the CPU, disk, process and host name parts are set here; the rest of Parts keeps its
    // defaults. Client and tracker are shared pointers, so a test can go on scripting and
    // inspecting them once the aggregator holds them.
    Fixture() {
        MetricsAggregator::Parts parts;
        parts.cpu = std::make_unique<CPUCollector>(cpu, [this] { return diskNow; });
        parts.disk = std::make_unique<DiskCollector>(disk, [this] { return diskNow; });
        parts.process = processCollector();
        parts.hostName = [] { return std::string("test-host"); };
        aggregator = std::make_unique<MetricsAggregator>(client, tracker, std::move(parts));
    }
};

}  // namespace

TEST(MetricsAggregator, AllTogglesOffGiveOnlyTimeHostAndStatus) {
    Fixture f;
    for (bool forStorage : {true, false}) {
        auto sample = f.aggregator->collectAll(allOff(), forStorage);
        auto j = tavro::test::lineJson(sample);
        std::vector<std::string> keys;
        // Keys are gathered in iteration order, so the comparison below fixes their order as well
        // as which ones there are.
        for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "hostname", "process_collection_status"}));
        EXPECT_EQ(j["process_collection_status"], "ok");
        EXPECT_EQ(j["hostname"], "test-host");
        // Milliseconds and the local offset (Z at offset zero).
        EXPECT_TRUE(std::regex_match(sample.timestamp,
                                     std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d))")))
            << sample.timestamp;
    }
    EXPECT_EQ(tavro::test::lineJson(f.aggregator->collectFastMetrics(allOff())).size(), 3u);
    // Covers the three collections above: two from the loop and the fast one.
    EXPECT_EQ(f.client->calls(), 0);
}

TEST(MetricsAggregator, ProcessesOffNeverAsksTheHelper) {
    Fixture f;
    // A failing default makes a stray helper call visible in three places: the sample's status,
    // the call count and the tracker's run of failures.
    f.client->setDefault(ScriptedHelperClient::fail(Err::transport("broken")));
    MonitorConfig config;  // everything on but processes
    config.collectProcesses = false;
    auto sample = f.aggregator->collectAll(config, true);
    EXPECT_EQ(sample.processCollectionStatus, Status::ok);
    EXPECT_FALSE(sample.processes);
    EXPECT_TRUE(sample.cpu && sample.memory && sample.disk && sample.network && sample.power && sample.system);
    EXPECT_EQ(f.client->calls(), 0);
    EXPECT_EQ(f.tracker->consecutiveUnavailableCount(), 0);
}

TEST(MetricsAggregator, HelperOutcomesGiveTheStatusOfThatVerySample) {
    Fixture f;
    std::vector<HelperBannerState> banners;
    // Records the changes the tracker reports, so the end of the test can check that an unchanged
    // banner is not announced again.
    f.tracker->setOnBannerChange([&](HelperBannerState b) { banners.push_back(b); });
    // One helper outcome, the status its own sample must carry, and the banner the tracker must
    // show after it.
    struct Step {
        ScriptedHelperClient::Outcome outcome;
        Status status;
        HelperBannerState banner;
    };
    // The steps build on each other. A version mismatch sets the banner at once, whereas other
    // failures need three in a row, and a success starts that count again. After the second
    // success, the transport and signature failures are numbers one and two and leave the banner
    // ok; the decode failure is the third and turns it to unavailable. The value 17 stands for a
    // failure that is not an exception object.
    const Step steps[] = {
        {ScriptedHelperClient::fail(Err::versionMismatch("1", "2")), Status::helperVersionMismatch,
         HelperBannerState::versionMismatch},
        {ScriptedHelperClient::reply(helperReply()), Status::ok, HelperBannerState::ok},
        // Time-outs: unavailable at once, the banner only from the third in a row.
        {ScriptedHelperClient::fail(Err::timeout()), Status::helperUnavailable, HelperBannerState::ok},
        {ScriptedHelperClient::fail(Err::timeout()), Status::helperUnavailable, HelperBannerState::ok},
        {ScriptedHelperClient::fail(Err::timeout()), Status::helperUnavailable, HelperBannerState::unavailable},
        {ScriptedHelperClient::reply(helperReply()), Status::ok, HelperBannerState::ok},
        // Every other kind of failure counts as unavailable.
        {ScriptedHelperClient::fail(Err::transport("Connection refused")), Status::helperUnavailable,
         HelperBannerState::ok},
        {ScriptedHelperClient::fail(Err::signatureValidationFailed()), Status::helperUnavailable,
         HelperBannerState::ok},
        {ScriptedHelperClient::fail(Err::decode()), Status::helperUnavailable, HelperBannerState::unavailable},
        {ScriptedHelperClient::fail(Err::notConnected()), Status::helperUnavailable, HelperBannerState::unavailable},
        {ScriptedHelperClient::fail(std::runtime_error("daemon error")), Status::helperUnavailable,
         HelperBannerState::unavailable},
        {ScriptedHelperClient::fail(17), Status::helperUnavailable, HelperBannerState::unavailable},
        {ScriptedHelperClient::fail(Err::versionMismatch("1", "<malformed>")), Status::helperVersionMismatch,
         HelperBannerState::versionMismatch},
    };
    // The whole script is queued first, so each collection must use up exactly one outcome, in
    // this order, for the later steps to line up.
    for (const auto& s : steps) f.client->push(s.outcome);
    int i = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(i++);
        auto sample = f.aggregator->collectAll(onlyProcesses(), false);
        EXPECT_EQ(sample.processCollectionStatus, s.status);
        // Process data goes with the ok status alone; a failed call must not leave a partial or
        // earlier list in the sample.
        EXPECT_EQ(sample.processes.has_value(), s.status == Status::ok);
        EXPECT_EQ(f.tracker->bannerState(), s.banner);
    }
    // Thirteen steps give six changes: repeated failures and the first two time-outs announce
    // nothing.
    EXPECT_EQ(banners, (std::vector<HelperBannerState>{HelperBannerState::versionMismatch, HelperBannerState::ok,
                                                       HelperBannerState::unavailable, HelperBannerState::ok,
                                                       HelperBannerState::unavailable,
                                                       HelperBannerState::versionMismatch}));
    // These are screen collections with disk and network off, which ask for 20 entries; a stored
    // one with both on asks with 0 instead, as a later test checks.
    for (auto limit : f.client->limits()) EXPECT_EQ(limit, 20);
}

TEST(MetricsAggregator, TopListsOnlyForStorageAndOnlyForEnabledFigures) {
    Fixture f;
    f.client->setDefault(ScriptedHelperClient::reply(helperReply()));
    struct Case {
        bool forStorage, network, disk;
        bool topNetwork, topDisk;
    };
    // A screen sample gets neither list even with both toggles on. A stored one gets exactly the
    // lists whose toggle is on.
    const Case cases[] = {
        {false, true, true, false, false},
        {true, true, true, true, true},
        {true, false, true, false, true},
        {true, true, false, true, false},
        {true, false, false, false, false},
    };
    for (const auto& c : cases) {
        MonitorConfig config = onlyProcesses();
        config.collectNetwork = c.network;
        config.collectDisk = c.disk;
        auto sample = f.aggregator->collectAll(config, c.forStorage);
        ASSERT_TRUE(sample.processes);
        // Tests whether the list is present, not whether it has entries: an empty list still
        // counts as one.
        EXPECT_EQ(sample.processes->topNetwork.has_value(), c.topNetwork)
            << c.forStorage << c.network << c.disk;
        EXPECT_EQ(sample.processes->topDisk.has_value(), c.topDisk) << c.forStorage << c.network << c.disk;
        // The size can depend on what runs on the machine, so only the upper bound of five is
        // checked.
        if (sample.processes->topNetwork) {
            EXPECT_LE(sample.processes->topNetwork->size(), 5u);
        }
        EXPECT_EQ(sample.processes->topCPU, helperReply().topCPU);  // the helper's lists stay
        EXPECT_EQ(sample.processes->processCount, 321);
    }
}

// The first reply of a connection ranks every process at 0 %: no sample shows
// that as a CPU ranking, stored or not.
TEST(MetricsAggregator, AReplyWithoutCpuBaselineGivesNoCpuRanking) {
    Fixture f;
    f.client->setDefault(ScriptedHelperClient::reply(helperReply()));
    // Replies with and without a baseline alternate, so a ranking left over from the collection
    // before would show up in the next case.
    const std::pair<bool, bool> cases[] = {{false, true}, {false, false}, {true, true}, {true, false}};
    for (auto [forStorage, firstOfConnection] : cases) {
        // The number is how many of the coming replies lack a CPU baseline, so 0 makes the next
        // one an ordinary reply.
        f.client->replyUnmeasured(firstOfConnection ? 1 : 0);
        auto sample = f.aggregator->collectAll(onlyProcesses(), forStorage);
        ASSERT_TRUE(sample.processes);
        const bool ranked = !firstOfConnection;
        EXPECT_EQ(sample.processes->topCPU.has_value(), ranked) << forStorage << firstOfConnection;
        // Memory figures need no earlier reading, so that ranking stays even when the CPU one is
        // dropped.
        EXPECT_EQ(sample.processes->topMemory, helperReply().topMemory) << forStorage << firstOfConnection;
    }
}

TEST(MetricsAggregator, OnlyStoredCollectionsMoveTheCpuAndDiskBaselines) {
    Fixture f;  // seeded at zero ticks and zero bytes at time 0
    MonitorConfig config = allOff();
    config.collectCPU = config.collectDisk = true;
    using std::chrono::seconds;

    // Two popup refreshes and a fast collection in between, each seeing other counters.
    f.cpu->set({20, 10, 50, 5});
    f.disk->set(1 << 20);
    f.diskNow += seconds(1);
    auto popup = f.aggregator->collectAll(config, false);
    ASSERT_TRUE(popup.cpu && popup.cpu->userPercent);
    // 25 of 85 ticks is 29.41 %, so the exact match with 29.4 also fixes the rounding to one
    // decimal.
    EXPECT_DOUBLE_EQ(*popup.cpu->userPercent, 29.4);  // user 20 + nice 5 of 85
    f.cpu->set({25, 10, 52, 5});
    f.diskNow += seconds(2);
    f.disk->set(2 << 20);
    // Neither this nor the screen collection after it may move a baseline. Had they done so, the
    // stored sample would compare with 25, 10, 52, 5 ticks and 2 MiB at 3 s, giving 5 of 8 ticks,
    // or 62.5 %, and 8 MiB over 2 s, or 4096 KB/s, instead of the 35.0 and 2048.0 expected below.
    f.aggregator->collectFastMetrics(config);
    f.aggregator->collectAll(config, false);

    // The stored collection covers everything since the seed.
    f.cpu->set({30, 10, 55, 5});
    f.disk->set(10'485'760);
    f.diskNow += seconds(2);  // 5 s after the seed, past the counters' 1.5 s cache
    auto stored = f.aggregator->collectAll(config, true);
    ASSERT_TRUE(stored.cpu && stored.cpu->userPercent && stored.disk && stored.disk->readKBPerSec);
    // The ticks since the seed add up to 100, so each tick is one percent.
    EXPECT_DOUBLE_EQ(*stored.cpu->userPercent, 35.0);  // user 30 + nice 5
    EXPECT_DOUBLE_EQ(*stored.cpu->systemPercent, 10.0);
    EXPECT_DOUBLE_EQ(*stored.cpu->idlePercent, 55.0);
    EXPECT_DOUBLE_EQ(*stored.disk->readKBPerSec, 2048.0);  // 10 MiB over 5 s

    // That one moved the baselines.
    f.cpu->set({40, 10, 55, 5});
    auto next = f.aggregator->collectAll(config, false);
    // Only user ticks moved since the stored collection, 10 of 10. Measured from the seed it would
    // be 45 of 110, about 40.9 %. The clock has not moved either: a screen sample needs no minimum
    // time.
    EXPECT_DOUBLE_EQ(*next.cpu->userPercent, 100.0);
}

// A stored sample's CPU shares cover the time since the previous stored
// collection; one that follows it (or the seed, as the first after start does)
// by less than half the interval leaves them out rather than show a few ticks.
TEST(MetricsAggregator, StoredCpuSharesNeedHalfAnInterval) {
    Fixture f;
    MonitorConfig config = allOff();
    config.collectCPU = true;
    // Half of this is 1 s, the least time a stored sample needs behind it to show shares.
    config.intervalSeconds = 2;
    using std::chrono::milliseconds;
    // The after value is the wait since the step before it, whether that one was stored or not.
    struct Step {
        milliseconds after;
        bool forStorage;
        bool shares;
    };
    // The clock reads 40, 540, 1140, 2040 and 4040 ms. The stored steps therefore come 0.04 s
    // after the seed, then 1.1, 0.9 and 2.0 s after the previous stored one, and only the second
    // and the last of these gaps reach 1 s. The screen step at 540 ms must not count as a stored
    // one: from there, 1140 ms would be only 0.6 s on.
    const Step steps[] = {
        {milliseconds(40), true, false},   // right after the collector was made
        {milliseconds(500), false, true},  // a screen sample measures whatever it has
        {milliseconds(600), true, true},   // 1.1 s since the previous stored one
        {milliseconds(900), true, false},  // a late tick's successor, too soon after it
        {milliseconds(2000), true, true},
    };
    std::uint64_t ticks = 0;
    for (const auto& s : steps) {
        f.diskNow += s.after;
        ticks += 100;
        // User, system and idle ticks grow by 100, 50 and 300 at each step, so there is always
        // something to divide, and missing shares can only come from the time rule.
        f.cpu->set({ticks, ticks / 2, 3 * ticks, 0});
        auto sample = f.aggregator->collectAll(config, s.forStorage);
        ASSERT_TRUE(sample.cpu);
        EXPECT_EQ(sample.cpu->userPercent.has_value(), s.shares) << s.after.count();
        EXPECT_EQ(sample.cpu->idlePercent.has_value(), s.shares) << s.after.count();
        EXPECT_TRUE(sample.cpu->cpuCount > 0) << "the other figures stay";
    }
}

// The daemon sends every process's disk rates and network bytes with a stored
// collection's lists: the sample keeps the busiest, the watched totals that
// follow take them all. The first of a connection measures nothing: no lists,
// and the totals say so.
TEST(MetricsAggregator, TheDaemonsDiskAndNetworkFiguresServeListsAndWatchedTotals) {
    Fixture f;
    const auto self = static_cast<std::int64_t>(::getpid());
    core::ProcessMetrics reply = helperReply();
    std::vector<core::ProcessDiskInfo> disk;
    // Rates fall from 30000 for pid 1000 to 1000 for pid 1029, so the expected first entry is
    // known.
    for (int i = 0; i < 30; ++i) disk.push_back({1000 + i, "writer", 1000.0 * (30 - i), 0});
    // At 12.5 bytes per second this process ranks last of 31 and drops out of the sample's list,
    // so its watched total can only come from the full set of figures.
    disk.push_back({self, "this", 0, 12.5});
    std::vector<core::ProcessNetworkInfo> network;
    for (int i = 0; i < 8; ++i) network.push_back({2000 + i, "talker", 100 * (8 - i), 1});
    // Likewise the smallest of nine: 16 bytes in all, against 101 for the least busy talker.
    network.push_back({self, "this", 7, 9});
    reply.topDisk = disk;
    reply.topNetwork = network;
    f.client->setDefault(ScriptedHelperClient::reply(reply));
    MonitorConfig config = onlyProcesses();
    config.collectDisk = config.collectNetwork = true;
    // Watched totals match the name the system gives this process, not the "this" in the reply.
    // Linux cuts such names to 15 bytes, so it is read rather than written out.
    const std::string name = tavro::platform::ProcSource().stat(::getpid())->name;

    // Only the next reply is without a measurement; the second collection below gets an ordinary
    // one.
    f.client->replyUnmeasured(1);
    auto first = f.aggregator->collectAll(config, true);
    ASSERT_TRUE(first.processes);
    EXPECT_FALSE(first.processes->topDisk);
    EXPECT_FALSE(first.processes->topNetwork);
    // The snapshot is taken after the collection and reflects it. Figures that were not measured
    // must be named in the total, so that a zero is not taken for an idle process.
    auto unmeasured = f.aggregator->processCollector()->aggregateByExactName(name, f.aggregator->processCollector()->collectionSnapshot());
    EXPECT_EQ(unmeasured.unmeasured, (std::vector<std::string>{"disk_read_bytes_per_sec", "disk_write_bytes_per_sec",
                                                               "network_bytes_in", "network_bytes_out"}));

    auto sample = f.aggregator->collectAll(config, true);
    ASSERT_TRUE(sample.processes && sample.processes->topDisk && sample.processes->topNetwork);
    // 20 of the 31 disk entries and 5 of the 9 network entries are kept.
    EXPECT_EQ(sample.processes->topDisk->size(), 20u);
    EXPECT_EQ(sample.processes->topNetwork->size(), 5u);
    EXPECT_EQ(sample.processes->topDisk->front().pid, 1000);
    auto total = f.aggregator->processCollector()->aggregateByExactName(name, f.aggregator->processCollector()->collectionSnapshot());
    EXPECT_EQ(total.diskWriteBytesPerSec, 12.5);
    EXPECT_EQ(total.networkBytesIn, 7);
    EXPECT_EQ(total.networkBytesOut, 9);
    EXPECT_TRUE(total.unmeasured.empty());

    // Where the daemon names a process's network figures unmeasured (it holds
    // sockets no counter shows), so does a watched total of it.
    f.client->replyUnmeasuredPids(helper::UnmeasuredPids{{}, {self}});
    f.aggregator->collectAll(config, true);
    auto named = f.aggregator->processCollector()->aggregateByExactName(name, f.aggregator->processCollector()->collectionSnapshot());
    // Only the network pair is named: the disk figures of the same process were measured and stay
    // valid.
    EXPECT_EQ(named.unmeasured, (std::vector<std::string>{"network_bytes_in", "network_bytes_out"}));
}

// Where the daemon cannot see the host's sockets it says so, and sends no
// network list: this process then measures what it may read itself, so its
// own processes keep their figures in the lists and in the watched totals.
TEST(MetricsAggregator, ADaemonThatCannotSeeTheSocketsLeavesThisProcessMeasuringItsOwn) {
    Fixture f;
    core::ProcessMetrics reply = helperReply();
    reply.topDisk = std::vector<core::ProcessDiskInfo>{{1000, "writer", 4096, 0}};
    // Whatever network list comes with it is no measurement.
    reply.topNetwork = std::vector<core::ProcessNetworkInfo>{{424242, "ghost", 5, 5}};
    f.client->setDefault(ScriptedHelperClient::reply(reply));
    // This flag, not a missing list, tells the aggregator to measure sockets itself; the reply
    // above still carries a list, which it must ignore.
    f.client->replyNetworkUnmeasured(true);
    MonitorConfig config = onlyProcesses();
    config.collectDisk = config.collectNetwork = true;

    f.aggregator->collectAll(config, true);  // this process's own baselines
    auto sample = f.aggregator->collectAll(config, true);
    ASSERT_TRUE(sample.processes);
    ASSERT_TRUE(sample.processes->topNetwork) << "a network list of this process's own processes";
    // The pid from the reply's own list must not get through, which shows that the list was built
    // here.
    for (const auto& n : *sample.processes->topNetwork) EXPECT_NE(n.pid, 424242);
    EXPECT_TRUE(sample.processes->topDisk);
    for (auto limit : f.client->limits()) EXPECT_EQ(limit, 0) << "asked for every process's figures";
}

TEST(MetricsAggregator, FastCollectionNeverAsksTheHelper) {
    Fixture f;
    // A version mismatch changes the banner at the first failure, so even a single helper call
    // would be seen in the status, the banner and the call count.
    f.client->setDefault(ScriptedHelperClient::fail(Err::versionMismatch("1", "2")));
    MonitorConfig config;
    auto sample = f.aggregator->collectFastMetrics(config);
    EXPECT_EQ(sample.processCollectionStatus, Status::ok);
    EXPECT_FALSE(sample.processes);
    EXPECT_TRUE(sample.cpu && sample.memory && sample.disk && sample.network && sample.power && sample.system);
    EXPECT_EQ(f.client->calls(), 0);
    EXPECT_EQ(f.tracker->bannerState(), HelperBannerState::ok);
}

TEST(MetricsAggregator, TimingLineOnEveryThirtiethDebugCall) {
    Fixture f;
    f.client->setDefault(ScriptedHelperClient::reply(helperReply()));
    LogCapture capture;
    MonitorConfig config;  // every toggle on
    config.logLevel = model::LogLevel::info;
    // Below debug level, calls neither log nor count, so the first debug call after these hundred
    // starts at one.
    for (int i = 0; i < 100; ++i) f.aggregator->collectAll(config, false);
    EXPECT_TRUE(capture.timingLines().empty());
    EXPECT_EQ(f.aggregator->collectCount(), 0);

    config.logLevel = model::LogLevel::debug;
    for (int i = 1; i <= 90; ++i) {
        f.aggregator->collectAll(config, false);
        EXPECT_EQ(capture.timingLines().size(), size_t(i / 30)) << "after call " << i;
        // The counter returns to 0 on the call that logs: after call 29 it is 29 with no line,
        // after call 30 it is 0 with one line, after call 31 it is 1.
        EXPECT_EQ(f.aggregator->collectCount(), i % 30);
    }
    const std::regex line(
        R"(Metrics collected in \d+\.\dms \[cpu=\d+\.\dms, mem=\d+\.\dms, disk=\d+\.\dms, net=\d+\.\dms, )"
        R"(proc=\d+\.\dms, power=\d+\.\dms, gpu=\d+\.\dms, sys=\d+\.\dms\])");
    for (const auto& l : capture.timingLines()) EXPECT_TRUE(std::regex_match(l, line)) << l;

    // Only the steps that ran are listed.
    config = allOff();
    config.logLevel = model::LogLevel::debug;
    config.collectMemory = true;
    // The counter stood at 0 after call 90, so exactly thirty more calls bring one more line, the
    // fourth.
    for (int i = 0; i < 30; ++i) f.aggregator->collectAll(config, false);
    auto lines = capture.timingLines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(std::regex_match(lines.back(), std::regex(R"(Metrics collected in \d+\.\dms \[mem=\d+\.\dms\])")))
        << lines.back();
}

// Overlapping collections share the tracker: each sample must carry the status
// its own helper outcome produced.
TEST(MetricsAggregator, OverlappingCollectionsCarryTheirOwnStatus) {
    Fixture f;
    // Each thread has its own kind, and the scripted reply reads it on the thread that collects.
    // That ties an outcome to the collection that caused it, and it works only while the client
    // runs the reply on the calling thread.
    thread_local int kind = 0;
    f.client->setDefault([]() -> core::ProcessMetrics {
        if (kind == 0) return helperReply();
        if (kind == 1) throw Err::versionMismatch("1", "2");
        throw Err::timeout();
    });
    // The workers only count mismatches; the total is checked once all of them have been joined.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // Shifting by the thread number gives two threads each kind at the same i, so
                // successes, mismatches and time-outs reach the shared tracker mixed together.
                kind = (t + i) % 3;
                auto s = f.aggregator->collectAll(onlyProcesses(), false);
                Status expected = kind == 0 ? Status::ok : kind == 1 ? Status::helperVersionMismatch
                                                                     : Status::helperUnavailable;
                // The status and the presence of process data must both match this thread's
                // outcome; a status read back from the shared tracker could belong to another
                // thread.
                if (s.processCollectionStatus != expected || s.processes.has_value() != (kind == 0)) ++wrong;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong, 0);
    // Six threads times 200 collections: each asks the helper once, with no retry after a failure
    // and no call skipped because of earlier ones.
    EXPECT_EQ(f.client->calls(), 1200);
}
