// A store made of parts built apart (one per byte range of a day, on the
// reading threads) must hold exactly what the samples say, in read order, with
// one time order and one newest system record per host, however the samples
// were cut into parts.
#include "Tavro/dashboard/data/data_sources.h"
#include "Tavro/dashboard/data/sample_store.h"
#include "Tavro/dashboard/data/timestamps.h"

#include "dashboard_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <set>
#include <sstream>
#include <thread>

using namespace tavro::dashboard;
using namespace tavro::dashboard::dashtest;

namespace {

// "-" stands for an absent figure, which keeps it apart from a real 0. Numbers print with the
// stream's default six significant digits on both sides of the comparison; memory figures such as
// 12.5 * 397 = 4962.5 fit in full.
std::string num(std::optional<double> v) {
    if (!v) return "-";
    std::ostringstream o;
    o << *v;
    return o.str();
}
// The store keeps plain doubles, so `present` decides whether one holds a figure. The explicit
// optional selects the overload above; passing the bare double would call this function again
// without end.
std::string num(double v) { return present(v) ? num(std::optional<double>(v)) : "-"; }

// What the dashboard keeps of a sample, as text: from the sample itself...
std::string expectedText(const SystemMetrics& m) {
    std::ostringstream o;
    o << m.timestamp << '|' << m.hostname << '|';
    if (m.cpu) o << num(m.cpu->userPercent) << ',' << (m.cpu->thermalState ? *m.cpu->thermalState : "-");
    o << '|';
    if (m.memory) o << num(m.memory->activeMB) << ',' << (m.memory->pressureString ? *m.memory->pressureString : "-");
    o << '|';
    if (m.processes) {
        // An absent list writes "none;" and an empty one writes nothing, so mixing the two up
        // shows as a difference. The comma with void() gives both return paths the same type.
        auto list = [&](const std::optional<core::RecordList<core::ProcessMetricInfo>>& l) {
            if (!l) return o << "none;", void();
            for (const auto& p : *l) o << p.pid << ':' << p.name << ':' << num(p.cpuPercent) << ':' << num(p.memoryMB) << ';';
        };
        list(m.processes->topCPU);
        o << '/';
        list(m.processes->topMemory);
        o << '/';
        if (m.processes->topNetwork)
            for (const auto& p : *m.processes->topNetwork) o << p.pid << ':' << p.name << ':' << p.bytesIn << ';';
        o << '/';
        // The store keeps at most five disk processes, so only the first five are expected;
        // mixedSamples makes up to seven.
        if (m.processes->topDisk)
            for (size_t i = 0; i < std::min<size_t>(5, m.processes->topDisk->size()); ++i)
                o << (*m.processes->topDisk)[i].pid << ':' << (*m.processes->topDisk)[i].name << ';';
    }
    return o.str();
}

// ... and from the store.
std::string keptText(const SampleStore& st, const DashboardSample& s) {
    std::ostringstream o;
    o << st.timestamp(s) << '|' << st.hostname(s) << '|';
    if (s.has(DashboardSample::hasCpu))
        o << num(s.userPercent) << ',' << (s.thermalState == kNoName ? "-" : st.name(s.thermalState));
    o << '|';
    if (s.has(DashboardSample::hasMemory))
        o << num(s.activeMB) << ',' << (s.pressureString == kNoName ? "-" : st.name(s.pressureString));
    o << '|';
    if (s.has(DashboardSample::hasProcesses)) {
        // A span cannot say whether a list was absent or empty, so the sample's flag is passed
        // along with it.
        auto list = [&](bool has, std::span<const ProcessEntry> l) {
            if (!has) return o << "none;", void();
            for (const auto& p : l) o << p.pid << ':' << st.name(p.name) << ':' << num(p.cpuPercent) << ':' << num(p.memoryMB) << ';';
        };
        list(s.has(DashboardSample::hasTopCPU), st.topCPU(s));
        o << '/';
        list(s.has(DashboardSample::hasTopMemory), st.topMemory(s));
        o << '/';
        for (const auto& p : st.topNetwork(s)) o << p.pid << ':' << st.name(p.name) << ':' << p.bytesIn << ';';
        o << '/';
        for (const auto& p : st.topDisk(s)) o << p.pid << ':' << st.name(p.name) << ';';
    }
    return o.str();
}

// Read positions in time order as the store defines it: unparsed first in
// read order, then by instant, equal instants in read order.
std::vector<std::uint32_t> expectedTimeOrder(const std::vector<SystemMetrics>& read) {
    std::vector<std::uint32_t> order(read.size());
    std::iota(order.begin(), order.end(), 0u);
    // Positions start in read order and the sort is stable, so two entries the comparison calls
    // equal, whether same instants or both unparsed, stay as read.
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        auto x = parseTimestamp(read[a].timestamp), y = parseTimestamp(read[b].timestamp);
        // When just one of the two parses, the unparsed one goes first; `!x` is true exactly if
        // that is `a`.
        if (x.has_value() != y.has_value()) return !x;
        return x && *x < *y;
    });
    return order;
}

// Per host and date its timestamp names, the read position of the newest
// system record (a later read wins a tie; a parsed timestamp beats an
// unparsed one).
std::map<std::string, std::uint32_t> expectedSystemOwners(const std::vector<SystemMetrics>& read) {
    std::map<std::string, std::uint32_t> owner;
    // Takes the date from the text as written, without converting the offset. "2026-12-14T10:..."
    // gives "2026-12-14", while "not a time 4" has no '-' at position 4 and gives an empty date,
    // so a host's unparsed records compete among themselves under one key. The length test comes
    // first to keep the index reads in range.
    auto dateOf = [](const std::string& t) {
        const bool date = t.size() >= 10 && t[4] == '-' && t[7] == '-' &&
                          std::all_of(t.begin(), t.begin() + 10, [](char c) { return c == '-' || std::isdigit(c); });
        return date ? t.substr(0, 10) : std::string();
    };
    for (std::uint32_t i = 0; i < read.size(); ++i) {
        if (!read[i].system) continue;
        const std::string key = read[i].hostname + "|" + dateOf(read[i].timestamp);
        auto it = owner.find(key);
        if (it == owner.end()) {
            owner[key] = i;
            continue;
        }
        auto now = parseTimestamp(read[i].timestamp), best = parseTimestamp(read[it->second].timestamp);
        // If just one of the two parses, that one wins. If both do, the newer or equal one wins,
        // and if neither does, the later read replaces the earlier. `*now` is reached only when
        // both hold a value.
        if (now.has_value() != best.has_value() ? now.has_value() : (!now || *now >= *best)) it->second = i;
    }
    return owner;
}

void expectHolds(const SampleStore& st, const std::vector<SystemMetrics>& read, const std::string& what) {
    // Ends this function, not the calling test, and protects the indexing by `i` below.
    ASSERT_EQ(st.size(), read.size()) << what;
    for (size_t i = 0; i < read.size(); ++i) EXPECT_EQ(keptText(st, st.at(i)), expectedText(read[i])) << what << ", sample " << i;
    EXPECT_EQ(st.timeOrder(), expectedTimeOrder(read)) << what;
    const auto owners = expectedSystemOwners(read);
    std::set<std::uint32_t> owning;
    for (const auto& [host, index] : owners) owning.insert(index);
    for (std::uint32_t i = 0; i < st.size(); ++i) {
        const auto* info = st.systemInfo(st.at(i));
        EXPECT_EQ(info != nullptr, owning.count(i) == 1) << what << ", sample " << i;
        if (info) {
            EXPECT_EQ(info->hardwareModel, read[i].system->hardwareModel) << what << ", sample " << i;
        }
    }
}

core::ProcessNetworkInfo netProc(std::int64_t pid, const std::string& name, std::int64_t in) {
    core::ProcessNetworkInfo p;
    p.pid = pid;
    p.name = name;
    p.bytesIn = in;
    p.bytesOut = 1;
    return p;
}
core::ProcessDiskInfo diskProc(std::int64_t pid, const std::string& name) {
    core::ProcessDiskInfo p;
    p.pid = pid;
    p.name = name;
    p.readBytesPerSec = 10;
    p.writeBytesPerSec = 20;
    return p;
}

// Hosts, names, optional strings and lists differ from sample to sample, so
// every part has names of its own; timestamps go back and forth, some do not
// parse, and system records compete across parts.
std::vector<SystemMetrics> mixedSamples(int n) {
    std::vector<SystemMetrics> out;
    const char* hosts[] = {"a", "b", "Charlie"};
    for (int i = 0; i < n; ++i) {
        char stamp[64];
        // The minute is i * 7 modulo 60, so time jumps back now and then: sample 17 is at
        // 10:59:17, sample 18 at 10:06:05.
        std::snprintf(stamp, sizeof stamp, "2026-12-14T10:%02d:%02d.000+01:00", (i * 7) % 60, i % 3 == 0 ? 5 : i % 60);
        // Samples 4, 15, 26 and so on get a text that does not parse. Two neighbours share a host:
        // 0 and 1 are "a", 2 and 3 "b", 4 and 5 "Charlie".
        auto s = sample(i % 11 == 4 ? "not a time " + std::to_string(i) : std::string(stamp), hosts[(i / 2) % 3], i % 100);
        if (i % 5 == 1) s.cpu->thermalState = i % 2 ? "nominal" : "serious";
        if (i % 4 == 2) s.memory->pressureString = "warning " + std::to_string(i % 3);
        if (i % 6 != 5) {
            s.processes.emplace();
            s.processes->topCPU.emplace();
            // When i is a multiple of 4 no process is added, which leaves a list that is present
            // but empty.
            for (int k = 0; k < i % 4; ++k)
                s.processes->topCPU->push_back(proc(k, "cpu-" + std::to_string((i + k) % 9), k + 0.5, std::nullopt));
            // Multiples of 3 keep topMemory absent, the other case expectedText tells apart.
            if (i % 3) {
                s.processes->topMemory.emplace();
                s.processes->topMemory->push_back(proc(100 + i, "mem-" + std::to_string(i % 7), std::nullopt, 12.5 * i));
            }
            if (i % 2) s.processes->topNetwork = std::vector<core::ProcessNetworkInfo>{netProc(7, "net-" + std::to_string(i % 5), i)};
            s.processes->topDisk.emplace();
            for (int k = 0; k < i % 8; ++k) s.processes->topDisk->push_back(diskProc(k, "disk-" + std::to_string(k + i % 3)));
        }
        if (i % 3 != 1) {
            s.system.emplace();
            // The name carries the position, so a record kept for the wrong sample cannot match.
            s.system->hardwareModel = "model-" + std::to_string(i);
        }
        out.push_back(std::move(s));
    }
    // Equal instants with system records, in different parts: the later read wins.
    out[2].timestamp = out[9].timestamp = "2026-12-14T23:59:59.000+01:00";
    // Both share host "b" and the latest time of the set, so the tie decides and sample 9 must own
    // the record. `n` has to be at least 10 for index 9 to exist.
    out[2].hostname = out[9].hostname = "b";
    return out;
}

}  // namespace

TEST(SampleStoreParts, PartsCutAnywhereHoldWhatTheSamplesSay) {
    const auto read = mixedSamples(23);
    // Where the parts end (after which sample counts), and whether the first
    // samples come one at a time before the parts.
    struct Cut {
        // The sizes and `addedSingly` add up to the 23 samples in each row, for example 10 + 10 +
        // 3; the assertion on `at` below checks it.
        std::vector<size_t> sizes;
        size_t addedSingly;
    };
    const std::vector<Cut> cuts = {
        {{23}, 0}, {std::vector<size_t>(23, 1), 0}, {{3, 4, 5, 11}, 0}, {{1, 22}, 0}, {{10, 10}, 3}, {{}, 23},
    };
    for (const auto& cut : cuts) {
        std::string what = "parts";
        for (auto n : cut.sizes) what += " " + std::to_string(n);
        what += ", singly " + std::to_string(cut.addedSingly);
        SampleStoreBuilder builder;
        size_t at = 0;
        for (; at < cut.addedSingly; ++at) builder.add(read[at]);
        SampleStorePart part;  // reused: each append empties it
        for (auto n : cut.sizes) {
            for (size_t k = 0; k < n; ++k) part.add(read[at++]);
            builder.append(part);
            EXPECT_TRUE(part.empty());
        }
        ASSERT_EQ(at, read.size());
        EXPECT_EQ(builder.size(), read.size());
        expectHolds(*builder.finish(), read, what);
    }
}

namespace {

class DayParts : public DashboardTest {
protected:
    std::shared_ptr<storage::MetricsStorage> store() {
        // A new storage over the test's own folders for each call; callers that use it in one
        // expression rely on the temporary shared_ptr living until that expression ends.
        return std::make_shared<storage::MetricsStorage>(model::MonitorConfig{},
                                                         storage::StorageLocation{base().string(), (root / "logs").string()});
    }
};

}  // namespace

TEST_F(DayParts, AStoredDayReadInRangesOnManyThreadsIsTheSameAsReadInOne) {
    // An hour file and the day file of one date, events and a damaged line
    // among the samples, a torn last line.
    auto samples = mixedSamples(400);
    std::vector<std::string> hourLines, dayLines;
    std::vector<SystemMetrics> expected;
    for (size_t i = 0; i < samples.size(); ++i) {
        // The first 60 samples go to the hour file, the other 340 to the day file. `expected`
        // takes samples alone, in the same order, so it matches only if the hour file is read
        // first.
        auto& lines = i < 60 ? hourLines : dayLines;
        lines.push_back(line(samples[i]));
        expected.push_back(samples[i]);
        // Hits 3, 40, 77 up to 373: eleven watched lines. The alerts below fall on 5, 46 up to
        // 374: ten of them.
        if (i % 37 == 3) lines.push_back(watchedLine("2026-12-14T10:00:00.000Z", "pattern " + std::to_string(i), 5));
        if (i % 41 == 5) lines.push_back(alertLine(i % 2 ? "2026-12-14T10:00:05Z" : "2026-12-14T09:00:05Z", "type " + std::to_string(i)));
        if (i % 53 == 8) lines.push_back("{\"timestamp\": broken");
    }
    dayLines.push_back(R"({"timestamp":"2026-12-14T11:00:02.000+01:00","hostn)");
    writeFile(dayFile("2026-12-14-09"), hourLines);
    writeFile(dayFile("2026-12-14"), dayLines, false);
    const std::vector<std::string> files = {dayFile("2026-12-14-09").string(), dayFile("2026-12-14").string()};

    auto st = store();
    std::vector<std::string> watchedExpected, alertsExpected;
    for (const auto& e : readWatchedEvents(*st, std::string("2026-12-14"))) watchedExpected.push_back(e.watched.pattern);
    for (const auto& e : readAlertEvents(*st, std::string("2026-12-14"))) alertsExpected.push_back(e.alert.type);
    // Fixed counts make sure that the later comparisons do not pass on two empty lists.
    ASSERT_EQ(watchedExpected.size(), 11u);
    ASSERT_EQ(alertsExpected.size(), 10u);
    // Twelve reads of the same two files; neither the range size nor the number of threads may
    // change samples, events or their order.
    for (std::uint64_t rangeBytes : {0, 97, 700, 4096}) {
        for (unsigned threads : {1u, 3u, 8u}) {
            const std::string what = "range " + std::to_string(rangeBytes) + ", threads " + std::to_string(threads);
            std::vector<double> progress;
            ReadControl control;
            control.progress = [&](double f) { progress.push_back(f); };
            auto result = readDayFiles(*st, files, control, rangeBytes, threads);
            ASSERT_FALSE(result.cancelled) << what;
            expectHolds(*result.samples, expected, what);
            // The event lines come in the same pass, as the store's event readers give them.
            ASSERT_TRUE(result.watched && result.alerts) << what;
            std::vector<std::string> watched, alerts;
            for (const auto& e : *result.watched) watched.push_back(e.watched.pattern);
            for (const auto& e : *result.alerts) alerts.push_back(e.alert.type);
            EXPECT_EQ(watched, watchedExpected) << what;
            EXPECT_EQ(alerts, alertsExpected) << what;
            ASSERT_FALSE(progress.empty()) << what;
            EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end())) << what;
            EXPECT_DOUBLE_EQ(progress.back(), 1.0) << what;
        }
    }
    // Picked files go one sample at a time: the same store.
    expectHolds(*readPickedFiles(files, {}).samples, expected, "picked");
}

TEST_F(DayParts, RangesAreKeptOnHelperThreadsAndTakenInOrderOnTheCaller) {
    std::vector<std::string> lines;
    for (int i = 0; i < 300; ++i) lines.push_back(line(sample("2026-12-14T10:00:00.000+01:00", "h" + std::to_string(i))));
    writeFile(dayFile("2026-12-14"), lines);

    // Records which thread calls what. `caller` is taken when the sink is made, so it must be made
    // on the thread that starts the read. keep() runs on helper threads, hence the mutex around
    // the maps.
    struct Recorder : storage::SampleRangeSink {
        std::thread::id caller = std::this_thread::get_id();
        std::mutex mutex;
        std::map<size_t, std::vector<std::string>> hostsByRange;
        std::map<size_t, std::set<std::thread::id>> threadsByRange;
        std::vector<size_t> taken;
        std::vector<std::string> hostsTaken;
        size_t ranges = 0;
        bool keptOnCaller = false, takenElsewhere = false;
        void start(size_t count) override { ranges = count; }
        void keep(size_t range, SystemMetrics& s) override {
            std::lock_guard lock(mutex);
            keptOnCaller |= std::this_thread::get_id() == caller;
            hostsByRange[range].push_back(s.hostname);
            threadsByRange[range].insert(std::this_thread::get_id());
        }
        void take(size_t range) override {
            std::lock_guard lock(mutex);
            takenElsewhere |= std::this_thread::get_id() != caller;
            taken.push_back(range);
            // operator[] gives an empty list for a range that kept nothing, so such a range still
            // counts as taken and adds no host.
            for (auto& h : hostsByRange[range]) hostsTaken.push_back(h);
        }
    } sink;
    storage::DayReadOptions options;
    options.rangeBytes = 1000;
    options.threads = 4;
    const auto read = store()->reader().forEachSampleInFiles({dayFile("2026-12-14").string()}, options, sink);
    EXPECT_FALSE(read.cancelled);
    // With a single range any order would pass, so the file has to split into more than ten.
    ASSERT_GT(sink.ranges, 10u);
    std::vector<size_t> all(sink.ranges);
    std::iota(all.begin(), all.end(), size_t{0});
    EXPECT_EQ(sink.taken, all);
    EXPECT_FALSE(sink.keptOnCaller);
    EXPECT_FALSE(sink.takenElsewhere);
    // One thread fills a range from start to end, so what is gathered per range is not shared
    // between helpers.
    for (const auto& [range, threads] : sink.threadsByRange) EXPECT_EQ(threads.size(), 1u) << "range " << range;
    ASSERT_EQ(sink.hostsTaken.size(), lines.size());
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(sink.hostsTaken[i], "h" + std::to_string(i));
}

TEST_F(DayParts, ACancelMidwayStopsTheReadAndSaysSo) {
    std::vector<std::string> lines;
    for (int i = 0; i < 3000; ++i) lines.push_back(line(sample("2026-12-14T10:00:00.000+01:00", "h" + std::to_string(i % 7))));
    writeFile(dayFile("2026-12-14"), lines);
    std::atomic<bool> cancel{false};
    std::vector<double> progress;
    ReadControl control;
    control.cancel = &cancel;
    // Cancels from inside the first report, with most of the file still to come. The flag is
    // atomic because reading threads may look at it while the callback sets it.
    control.progress = [&](double f) {
        progress.push_back(f);
        cancel = true;  // after the first report
    };
    auto read = readDayFiles(*store(), {dayFile("2026-12-14").string()}, control, 2000, 3);
    EXPECT_TRUE(read.cancelled);
    // A cancelled read still returns a store, holding just part of the 3000 samples.
    EXPECT_LT(read.samples->size(), lines.size());
    ASSERT_FALSE(progress.empty());
    // 1.0 is kept for a read that finished, so a stopped one must end below it.
    EXPECT_LT(progress.back(), 1.0);
}
