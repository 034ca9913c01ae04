// The three line kinds through the store: samples, watched-process lines and
// alert lines, written, queued and read back.
#include "store_test_support.h"

#include "Tavro/model/formatters.h"

using namespace tavro::storage;
using namespace tavro::storage::testing;
using namespace std::chrono_literals;
using tavro::core::ProcessMetricInfo;
using tavro::core::WatchedProcessMetrics;

namespace {

// The stamp is stored as given and need not be a date, so tests also use it as a label such as
// "h0-1". The process name can be set in order to put the event lines' key words into a sample as
// a value.
SystemMetrics sample(const std::string& stamp, const std::string& processName = "ffmpeg") {
    SystemMetrics s;
    s.timestamp = stamp;
    s.hostname = "desk-01";
    tavro::model::CPUMetrics cpu;
    cpu.cpuCount = 4;
    cpu.loadPercent = 12.5;
    s.cpu = cpu;
    tavro::core::ProcessMetrics p;
    p.topCPU = std::vector<ProcessMetricInfo>{{412, 1, processName, 50.0, 12.5, std::nullopt}};
    s.processes = p;
    return s;
}

// The pids are filled in on purpose: the stored line must leave them out.
WatchedProcessMetrics watched(const std::string& pattern) {
    WatchedProcessMetrics w;
    w.pattern = pattern;
    w.processCount = 2;
    w.cpuPercent = 3.5;
    w.memoryMB = 120.0;
    w.pids = {1, 2};
    return w;
}

// Unlike a sample, an alert takes a time point and is formatted when written. Its process is named
// "event_type", so this line too holds the other kind's key word as a value.
AlertEvent alert(SystemTime t) {
    AlertEvent e;
    e.timestamp = t;
    e.hostname = "desk-01";
    e.alert = {"cpu_high", "CPU usage exceeded threshold", "95.2%", "90%",
               std::vector<AlertProcessInfo>{{412, "event_type", 95.0, std::nullopt}}, std::nullopt};
    return e;
}

}  // namespace

TEST_F(StoreTest, ThreeLineKindsInterleaveAndQueueByteForByte) {
    auto& s = open({.uploadEnabled = true});
    s.save(sample("2026-12-14T10:15:00.000+00:00"));
    s.saveWatchedProcessEvent(watched("postgres"), "desk-01");
    s.saveAlertEvent(alert(*clockTime));
    const auto text = readAll(dayFile("2026-12-14"));
    // The queue file must equal the day file as a whole, so the order of the three kinds counts as
    // well as their bytes.
    EXPECT_EQ(readAll(uploadDir() / "pending.jsonl"), text);
    auto lines = linesOf(text);
    ASSERT_EQ(lines.size(), 3u);
    // rfind with position 0 asks whether the line starts with this text. Key order is thus part of
    // the check: a watched-process line opens with event_type, the other two with timestamp.
    EXPECT_EQ(lines[0].rfind("{\"timestamp\":\"2026-12-14T10:15:00.000+00:00\"", 0), 0u);
    EXPECT_EQ(lines[1].rfind("{\"event_type\":\"watched_process\",\"timestamp\":\"", 0), 0u);
    EXPECT_EQ(lines[1].find("pids"), std::string::npos);
    EXPECT_EQ(lines[2].rfind("{\"timestamp\":\"" + formatAlertDate(*clockTime) + "\",\"hostname\":\"desk-01\",\"eventType\":\"alert\"", 0), 0u);

    const auto events = s.reader().loadWatchedProcessEvents("2026-12-14");
    ASSERT_EQ(events.size(), 1u);
    // The watched metrics carry no time of their own; the stamp is the store's clock at the moment
    // of saving.
    EXPECT_EQ(events[0].timestamp, tavro::model::Formatters::iso8601WithFractionalSeconds().string(*clockTime));
    EXPECT_EQ(events[0].watched.pattern, "postgres");
    EXPECT_TRUE(events[0].watched.pids.empty());
}

// With storage off, uploadEnabled has no effect on the saves: nothing is queued and the upload
// folder is not even made.
TEST_F(StoreTest, StorageOffSkipsAllThreeSaves) {
    auto& s = open({.storageEnabled = false, .uploadEnabled = true});
    s.save(sample("a"));
    s.saveWatchedProcessEvent(watched("x"), "h");
    s.saveAlertEvent(alert(*clockTime));
    EXPECT_TRUE(fs::is_empty(metricsDir()));
    EXPECT_FALSE(fs::exists(uploadDir()));
}

// The reader decides by top-level keys: a sample whose process is named
// "event_type" (or "eventType") is still a sample.
TEST_F(StoreTest, ReadersOverTornAlertWatchedAndEventNamedProcessLines) {
    auto& s = open();
    s.save(sample("2026-12-14T10:15:00.000+00:00"));
    s.saveAlertEvent(alert(*clockTime));
    s.saveWatchedProcessEvent(watched("event_type"), "desk-01");
    s.save(sample("2026-12-14T10:15:02.000+00:00", "event_type"));
    s.save(sample("2026-12-14T10:15:04.000+00:00", "eventType"));
    // Closed before the test appends to the same file through its own stream. The store stays
    // usable, and the later save goes to this file again.
    s.close();
    // a crash cut the last sample short
    const auto torn = tavro::model::lines::encode(sample("2026-12-14T10:15:06.000+00:00"));
    {
        std::ofstream out(dayFile("2026-12-14"), std::ios::app | std::ios::binary);
        out << torn.substr(0, torn.size() / 2);
    }
    auto samples = s.reader().loadMetricsFromFile(dayFile("2026-12-14").string());
    ASSERT_TRUE(samples);
    // The ordinary sample and the two with event-like process names; the half line at the end is
    // skipped without failing the read.
    ASSERT_EQ(samples->size(), 3u);
    EXPECT_EQ((*samples)[1].processes->topCPU->at(0).name, "event_type");
    EXPECT_EQ((*samples)[2].processes->topCPU->at(0).name, "eventType");
    EXPECT_EQ(s.reader().loadWatchedProcessEventsFromFile(dayFile("2026-12-14").string())->size(), 1u);
    EXPECT_EQ(s.reader().loadAlertEventsFromFile(dayFile("2026-12-14").string())->size(), 1u);

    // the next append starts after the torn line, and both readers still agree
    s.save(sample("2026-12-14T10:15:08.000+00:00"));
    // The three samples from before and the new one. Joined to the torn half, the new line would
    // not parse and the count would stay at 3.
    EXPECT_EQ(s.reader().loadMetrics("2026-12-14").size(), 4u);
}

TEST_F(StoreTest, LoadMetricsReadsHourFilesFirstInOrder) {
    auto& s = open({.rotationPolicy = "hourly"});
    for (int h = 0; h < 5; ++h) {
        // Moves the clock into the next hour, so that each group of three samples gets an hour
        // file of its own, from 00 to 04.
        setClock(localTime(2026, 12, 14, h, 30));
        for (int i = 0; i < 3; ++i) s.save(sample("h" + std::to_string(h) + "-" + std::to_string(i)));
    }
    // From here the same date also has a day file. It is written last and must be read last, after
    // the hour files, as '-' sorts before '.' in the names.
    s.updateConfig({.rotationPolicy = "daily"});
    s.save(sample("day"));
    writeAll(dayFile("2026-12-15"), tavro::model::lines::encode(sample("other day")) + "\n");
    std::vector<std::string> stamps;
    for (auto& m : s.reader().loadMetrics("2026-12-14")) stamps.push_back(m.timestamp);
    std::vector<std::string> expected;
    for (int h = 0; h < 5; ++h)
        for (int i = 0; i < 3; ++i) expected.push_back("h" + std::to_string(h) + "-" + std::to_string(i));
    expected.push_back("day");
    // Compares the whole sequence, so files loaded in parallel must still be joined in file order,
    // and the sample of 2026-12-15 must not turn up.
    EXPECT_EQ(stamps, expected);
    // The missing file adds nothing and does not spoil the result of the other one.
    EXPECT_EQ(s.reader().loadFilesInParallel({dayFile("2026-12-15").string(), (metricsDir() / "gone.jsonl").string()}).size(), 1u);
}

TEST_F(StoreTest, TenthSampleSaveRunsThePruneCheck) {
    CapturedLog log;
    // File ages come from real time stamps, so the clock starts at the real time before it is
    // moved.
    setClock(std::chrono::system_clock::now());
    auto& s = open({.retentionDays = 7});
    s.save(sample("s"));
    const auto first = *s.currentMetricsFile();
    advance(8 * 24h);  // the first file is now past the retention
    // With the save above, this makes nine samples. If the 16 event lines counted too, the tenth
    // save would fall inside the loop and the two checks after it would fail.
    for (int i = 0; i < 8; ++i) {
        s.save(sample("s"));
        s.saveAlertEvent(alert(*clockTime));  // events do not count
        s.saveWatchedProcessEvent(watched("w"), "h");
    }
    EXPECT_TRUE(fs::exists(first));
    EXPECT_TRUE(log.audits().empty());
    // The tenth sample. The saves since the clock moved went to a newer file, so the first one is
    // no longer current and may be deleted.
    s.save(sample("s"));
    EXPECT_FALSE(fs::exists(first));
    EXPECT_EQ(log.audits(), std::vector<std::string>{"[prune_age] files_deleted=1, retention_days=7"});
}
