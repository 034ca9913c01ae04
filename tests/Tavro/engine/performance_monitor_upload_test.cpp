// The performance monitor's uploads: Upload Now, configuration faults, runs
// that stop at a failing file, set-aside events, connection tests and the
// upload after a wake, against a real queue in a temporary folder.
#include "Tavro/engine/support/monitor_fixture.h"

using namespace tavro;
using namespace tavro::engine;
using namespace tavro::engine::monitor_test;

namespace {

TEST_F(MonitorTest, UploadNowWithoutUploadOrClientReportsWhy) {
    LogCapture log;
    auto m = make();
    m->uploads().uploadNow();
    EXPECT_EQ(m->status().lastError(), std::optional<std::string>("Upload not enabled"));
    EXPECT_EQ(log.count("Upload skipped: Upload not enabled"), 1);
    auto c = uploadConfig();
    c.hecToken.clear();
    m->configure(c);
    m->uploads().uploadNow();
    EXPECT_EQ(m->status().lastError(), std::optional<std::string>("HEC not configured: HEC token missing"));
    EXPECT_EQ(log.count("[upload_failed] reason=hec_not_configured, problem=HEC token missing"), 1);
    c = uploadConfig();
    c.hecEndpoint = "http://collector.test/services/collector";
    m->configure(c);
    EXPECT_EQ(m->status().lastError(), std::optional<std::string>("HEC endpoint must use HTTPS"));
}

// Each configuration fault is named, in the log, the error text, the
// connection test and the status (not all as "HEC not configured").
TEST_F(MonitorTest, UploadConfigurationFaultsSayWhich) {
    struct Case {
        const char* name;
        std::function<void(model::MonitorConfig&)> change;
        std::optional<std::string> problem;
    } cases[] = {
        {"plain http", [](model::MonitorConfig& c) { c.hecEndpoint = "http://collector.test/services/collector"; },
         "HEC endpoint must use HTTPS"},
        {"no token", [](model::MonitorConfig& c) { c.hecToken.clear(); }, "HEC token missing"},
        {"a token of blanks", [](model::MonitorConfig& c) { c.hecToken = "  \n"; }, "HEC token missing"},
        {"no endpoint", [](model::MonitorConfig& c) { c.hecEndpoint.clear(); }, "HEC endpoint missing"},
        {"configured", [](model::MonitorConfig&) {}, std::nullopt},
        {"upload off", [](model::MonitorConfig& c) { c.uploadEnabled = false; }, std::nullopt},
    };
    auto m = make();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        LogCapture log;
        auto c = uploadConfig();
        k.change(c);
        m->configure(c);
        EXPECT_EQ(m->uploads().uploadConfigProblem(), k.problem);
        if (!k.problem) continue;
        m->uploads().uploadNow();
        EXPECT_EQ(m->status().lastError(), "HEC not configured: " + *k.problem);
        EXPECT_EQ(log.count("Upload failed: HEC not configured: " + *k.problem), 1);
        m->uploads().testConnection();
        EXPECT_EQ(m->uploads().connectionStatus(), ConnectionStatus::failed("HEC not configured: " + *k.problem));
    }
}

TEST_F(MonitorTest, ARunStopsAtTheFirstFailingFileAndKeepsItAndTheRest) {
    LogCapture log;
    auto m = make();
    m->configure(uploadConfig());
    writeQueueFile("uploading-100.jsonl", {sampleLine(1), sampleLine(2)});
    writeQueueFile("uploading-200.jsonl", {sampleLine(3), sampleLine(4), sampleLine(5)});
    writeQueueFile("uploading-300.jsonl", {sampleLine(6)});
    client->script = {std::nullopt, HECError::httpError(503, "busy")};
    m->uploads().uploadNow();
    ASSERT_TRUE(waitFor([&] { return m->uploads().lastUploadDate().has_value(); }));
    EXPECT_FALSE(m->uploads().isUploading());
    EXPECT_EQ(queueFiles(), (std::vector<std::string>{"uploading-200.jsonl", "uploading-300.jsonl"}));
    EXPECT_EQ(m->uploads().lastUploadCount(), 2);
    EXPECT_EQ(m->status().lastError(), std::optional<std::string>("Failed to upload 3 records"));
    EXPECT_EQ(log.count("records_uploaded=2, records_failed=3, files_deleted=1, files_attempted=3, aborted=true"), 1);
    EXPECT_EQ(log.count("endpoint=https://collector.test:8088/services/collector/event"), 1);
    EXPECT_EQ(log.count("Upload complete: 2 records from 1 files, 3 failed"), 1);
    // The next run offers the kept files first and clears the error.
    client->script.clear();
    m->uploads().uploadNow();
    ASSERT_TRUE(waitFor([&] { return queueFiles().empty() && !m->uploads().isUploading(); }));
    EXPECT_EQ(m->uploads().totalUploadedCount(), 6);
    EXPECT_FALSE(m->status().lastError());
}

TEST_F(MonitorTest, AlertLinesAreSentAndUndecodableFilesDoNotStayForever) {
    auto m = make();
    m->configure(uploadConfig());
    writeQueueFile("uploading-100.jsonl", {sampleLine(1), alertLine()});
    writeQueueFile("uploading-200.jsonl", {alertLine()});
    writeQueueFile("uploading-300.jsonl", {"not json", "{\"also\":\"not a record\"}"});
    LogCapture log;
    m->uploads().uploadNow();
    ASSERT_TRUE(waitFor([&] { return m->uploads().lastUploadDate().has_value(); }));
    // Out of the queue, but kept for a person to look at, and counted.
    EXPECT_EQ(queueFiles(), (std::vector<std::string>{"undecodable-uploading-300.jsonl", "undecodable-uploading-300.jsonl.reason"}));
    EXPECT_EQ(log.count("records_skipped=2, files_set_aside=1"), 1);
    ASSERT_EQ(client->requestCount(), 2u);  // the undecodable file makes no request
    EXPECT_EQ(client->requests[0].size(), 2u);
    EXPECT_EQ(client->requests[0][1].event["eventType"], "alert");
    EXPECT_EQ(client->requests[0][1].timestamp, "2026-12-14T10:00:00Z");
    EXPECT_EQ(m->status().pendingUploadCount(), 0);
}

// One event the collector refuses holds nothing up: the run sets it aside,
// sends the rest of its batch and the later batches, and reports no failure.
TEST_F(MonitorTest, AnEventTheCollectorRefusesIsSetAsideAndTheRestFlows) {
    auto m = make();
    m->configure(uploadConfig());
    writeQueueFile("uploading-100.jsonl", {sampleLine(1), sampleLine(2), sampleLine(3)});
    writeQueueFile("uploading-200.jsonl", {sampleLine(4)});
    LogCapture log;
    // Refused in its request and again alone.
    const HECError refused = HECError::hecRejected(6, "Invalid data format", 1);
    client->script = {refused, HECError::hecRejected(6, "Invalid data format", 0)};
    m->uploads().uploadNow();
    ASSERT_TRUE(waitFor([&] { return m->uploads().lastUploadDate().has_value(); }));
    EXPECT_EQ(queueFiles(), (std::vector<std::string>{"rejected-uploading-100.jsonl", "rejected-uploading-100.jsonl.reason"}));
    EXPECT_EQ(m->uploads().lastUploadCount(), 3);  // before the refused one, after it, and the next file
    EXPECT_EQ(m->status().setAside().events, 1);  // published for the status, the popover and the Upload page
    EXPECT_EQ(m->status().setAside().folder, uploadDir());
    EXPECT_FALSE(m->status().lastError());
    ASSERT_EQ(client->requestCount(), 4u);
    EXPECT_EQ(client->requests[1].size(), 1u);  // the refused event alone
    EXPECT_EQ(client->requests[2].size(), 1u);  // the event after it
    EXPECT_EQ(log.count("records_uploaded=3, records_failed=0, files_deleted=2"), 1);
    EXPECT_EQ(log.count("records_rejected=1"), 1);
}

// A collector refusing the first event of every request takes nothing: the
// refusal is published with its answer (the status, the popover and the
// Upload page say it) until a run gets events through.
TEST_F(MonitorTest, ACollectorRefusingEveryEventIsPublishedUntilItTakesEvents) {
    auto m = make();
    m->configure(uploadConfig());
    writeQueueFile("uploading-100.jsonl", {sampleLine(1), sampleLine(2), sampleLine(3), sampleLine(4)});
    const HECError refusal = HECError::hecRejected(6, "Invalid data format", 0);
    client->script.assign(10, refusal);
    m->uploads().uploadNow();
    ASSERT_TRUE(waitFor([&] { return m->uploads().lastUploadDate().has_value(); }));
    EXPECT_EQ(m->uploads().collectorRefusal(), refusal.description());
    EXPECT_EQ(m->uploads().lastUploadCount(), 0);
    EXPECT_EQ(queueFiles(), std::vector<std::string>{"uploading-100.jsonl"});  // nothing set aside

    client->script.clear();
    const auto first = *m->uploads().lastUploadDate();
    m->uploads().uploadNow();
    ASSERT_TRUE(waitFor([&] { return m->uploads().lastUploadDate() != first; }));
    EXPECT_FALSE(m->uploads().collectorRefusal());
    EXPECT_EQ(m->uploads().lastUploadCount(), 4);
}

TEST_F(MonitorTest, ConnectionTestTexts) {
    struct Case {
        std::optional<HECError> error;
        ConnectionStatus expected;
    };
    using T = HECError::Transport;
    const Case cases[] = {
        {std::nullopt, {ConnectionStatus::State::connected, {}}},
        {HECError::transportError(T::certificateUntrusted, "x"),
         ConnectionStatus::failed("SSL certificate not trusted — try disabling Verify SSL")},
        {HECError::transportError(T::timedOut, "x"), ConnectionStatus::failed("Connection timed out")},
        {HECError::transportError(T::unreachable, "x"), ConnectionStatus::failed("Endpoint unreachable")},
        {HECError::transportError(T::other, "Connection closed"), ConnectionStatus::failed("Connection closed")},
        {HECError::httpError(403, "Forbidden"), ConnectionStatus::failed("HTTP 403: Forbidden")},
    };
    auto m = make();
    m->uploads().testConnection();
    EXPECT_EQ(m->uploads().connectionStatus(), ConnectionStatus::failed("Upload not enabled"));
    m->configure(uploadConfig());
    for (const auto& c : cases) {
        client->connection = c.error;
        m->uploads().testConnection();
        EXPECT_EQ(m->uploads().connectionStatus().state, ConnectionStatus::State::testing);
        ASSERT_TRUE(waitFor([&] { return m->uploads().connectionStatus().state != ConnectionStatus::State::testing; }));
        EXPECT_EQ(m->uploads().connectionStatus(), c.expected);
    }
}

TEST_F(MonitorTest, WakeCollectsThenTestsTheEndpointAndUploads) {
    FakePath::up = true;
    auto m = make();
    m->configure(uploadConfig());
    writeQueueFile("uploading-100.jsonl", {sampleLine(1)});
    wake->handler();  // stopped: nothing
    settle(50ms);
    EXPECT_EQ(source->stored, 0);
    m->start();
    ASSERT_TRUE(waitFor([&] { return m->status().successCount() >= 1; }));
    wake->handler();
    // The wake's own collection may queue a new line after the run began, so
    // look at what the run took: the waiting batch is gone.
    ASSERT_TRUE(waitFor([&] { return m->uploads().lastUploadDate().has_value(); }));
    const auto left = queueFiles();
    EXPECT_EQ(std::count(left.begin(), left.end(), "uploading-100.jsonl"), 0);
    EXPECT_GE(m->uploads().lastUploadCount(), 1);
    EXPECT_EQ(client->tests, 1);
    EXPECT_GE(source->stored, 2);
    m->stop();
}

TEST_F(MonitorTest, WakeWithoutNetworkSkipsTheUploadAfterTheWait) {
    LogCapture log;
    FakePath::up = false;
    auto m = make();
    m->configure(uploadConfig());
    m->start();
    wake->handler();
    ASSERT_TRUE(waitFor([&] { return log.count("[upload_skipped] reason=network_timeout_after_wake") == 1; }));
    EXPECT_EQ(log.count("Network unavailable after wake (timeout: 0s)"), 1);
    EXPECT_EQ(client->tests, 0);
    m->stop();
    FakePath::up = true;
}

}  // namespace
