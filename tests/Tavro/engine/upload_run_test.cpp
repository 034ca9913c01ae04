// The upload run on its own: real queue files in a temporary folder, a real
// store for deletion and the audit line, a scripted collector client.
#include "Tavro/engine/upload_run.h"
#include "Tavro/model/line_codec.h"
#include "Tavro/engine/support/fake_upload_client.h"
#include "Tavro/model/metrics.h"
#include "Tavro/storage/metrics_storage.h"
#include "platform/fs_util.h"
#include "support/log_capture.h"
#include "support/tavro_temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace tavro;
using namespace tavro::engine;
using storage::HECError;
namespace fs = std::filesystem;

namespace {

std::string sampleLine(int i) {
    model::SystemMetrics m;
    m.timestamp = "2026-12-14T10:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".000Z";
    m.hostname = "host-a";
    return model::lines::encode(m);
}

void writeLines(const std::string& file, const std::vector<std::string>& lines) {
    std::ofstream out(file);
    for (const auto& l : lines) out << l << "\n";
}

size_t lineCount(const std::string& file) {
    std::ifstream in(file);
    size_t n = 0;
    for (std::string l; std::getline(in, l);) ++n;
    return n;
}

}  // namespace

TEST(UploadRun, PermanenceOfAFailure) {
    using T = HECError::Transport;
    const std::pair<HECError, bool> cases[] = {
        {HECError::httpError(400, ""), true},       {HECError::httpError(413, ""), true},
        {HECError::httpError(401, ""), false},      {HECError::httpError(403, ""), false},
        {HECError::httpError(408, ""), false},      {HECError::httpError(429, ""), false},
        {HECError::httpError(503, ""), false},      {HECError::httpError(302, ""), false},
        {HECError::hecRejected(6, ""), true},       {HECError::hecRejected(4, ""), false},
        {HECError::hecRejected(7, ""), false},      {HECError::hecRejected(-1, ""), false},
        {HECError::transportError(T::timedOut, ""), false},
        {HECError::encodingError("bad"), false},
    };
    for (const auto& [error, permanent] : cases) EXPECT_EQ(isPermanentForBatch(error), permanent) << error.description();
}

TEST(UploadRun, ALargeFileGoesInBoundedRequestsAndAPartialFailureKeepsOnlyTheRest) {
    test::TempDir local;
    const std::string file = local / "uploading-1.jsonl";
    const std::string line = sampleLine(1);
    const size_t perRequest = kMaxRequestBytes / line.size();
    const size_t total = perRequest * 2 + 5;
    writeLines(file, std::vector<std::string>(total, line));
    test::FakeUploadClient c;
    c.script = {std::nullopt, HECError::transportError(HECError::Transport::timedOut, "timed out")};
    auto r = uploadSingleFile(file, c);
    ASSERT_EQ(c.requests.size(), 2u);
    EXPECT_EQ(c.requests[0].size(), perRequest);
    EXPECT_EQ(r.sent, static_cast<std::int64_t>(perRequest));
    EXPECT_EQ(r.failed, static_cast<std::int64_t>(total - perRequest));
    EXPECT_FALSE(r.remove);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->transport(), HECError::Transport::timedOut);
    EXPECT_EQ(lineCount(file), total - perRequest);  // the accepted part is not sent again
}

TEST(UploadRun, ARunDeletesSentFilesStopsAtAFailureAndAuditsWithoutSecrets) {
    test::TempDir dir;
    storage::MetricsStorage store(model::MonitorConfig{}, storage::StorageLocation{dir / "data", dir / "logs"});
    const std::string queue = dir / "data/upload";
    fs::create_directories(queue);
    const std::vector<std::string> files = {queue + "/uploading-100.jsonl", queue + "/uploading-200.jsonl",
                                            queue + "/uploading-300.jsonl"};
    writeLines(files[0], {sampleLine(1), sampleLine(2)});
    writeLines(files[1], {sampleLine(3)});
    writeLines(files[2], {sampleLine(4)});
    test::FakeUploadClient client;
    client.script = {std::nullopt, HECError::hecRejected(6, "Invalid data format")};

    test::LogCapture log;
    auto run = uploadFiles(files, client, store, [] {
        return std::string("https://admin:hunter2@collector.test:8088/services/collector/event?token=q#frag");
    });
    EXPECT_EQ(run.sent, 2);
    EXPECT_EQ(run.failed, 1);
    EXPECT_EQ(run.deleted, 1);
    EXPECT_EQ(run.failedFile, files[1]);
    EXPECT_TRUE(run.permanent);
    EXPECT_EQ(run.failure, "HEC rejected (code 6): Invalid data format");
    EXPECT_FALSE(fs::exists(files[0]));
    EXPECT_TRUE(fs::exists(files[1]));
    EXPECT_TRUE(fs::exists(files[2]));
    const std::string audit = log.find("[upload]");
    EXPECT_NE(audit.find("records_uploaded=2, records_failed=1, files_deleted=1, files_attempted=3, aborted=true"),
              std::string::npos)
        << audit;
    EXPECT_NE(audit.find("endpoint=https://collector.test:8088/services/collector/event"), std::string::npos) << audit;
    for (const char* secret : {"hunter2", "admin", "token=q", "frag"}) EXPECT_EQ(audit.find(secret), std::string::npos) << secret;
}

TEST(UploadRun, OnlyRepeatedPermanentRefusalsInARowSetABatchAside) {
    test::TempDir dir;
    const std::string file = dir / "uploading-100.jsonl";
    writeLines(file, {sampleLine(1)});
    UploadRunResult permanent;
    permanent.failed = 1;
    permanent.failedFile = file;
    permanent.permanent = true;
    permanent.failure = "HEC rejected (code 6): Invalid data format";
    UploadRunResult passing = permanent;
    passing.permanent = false;
    passing.failure = "HTTP 503: busy";

    RejectedBatches batches;
    EXPECT_FALSE(batches.setAsideIfRejectedForGood(UploadRunResult{}));  // a run that did not stop
    EXPECT_FALSE(batches.setAsideIfRejectedForGood(permanent));
    EXPECT_FALSE(batches.setAsideIfRejectedForGood(permanent));
    EXPECT_FALSE(batches.setAsideIfRejectedForGood(passing));  // breaks the row
    for (int i = 1; i < RejectedBatches::kMaxPermanentRejections; ++i)
        EXPECT_FALSE(batches.setAsideIfRejectedForGood(permanent));
    EXPECT_TRUE(fs::exists(file));
    EXPECT_TRUE(batches.setAsideIfRejectedForGood(permanent));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(lineCount(dir / "rejected-uploading-100.jsonl"), 1u);  // kept, renamed
}


// A file of several read chunks, its lines of many lengths ended by LF, CRLF
// or CR, with empty lines between: every record goes out once, in file order.
TEST(UploadRun, EveryLineOfAFileOfManyChunksGoesOutOnceInOrder) {
    test::TempDir local;
    const std::string file = local / "uploading-1.jsonl";
    const char* ends[] = {"\n", "\r\n", "\r", "\n\n"};
    std::string text;
    int lines = 0;
    for (; text.size() < 3 * 1024 * 1024 + 777; ++lines) {
        model::SystemMetrics m;
        m.timestamp = "2026-12-14T10:00:00.000Z";
        m.hostname = "host-" + std::string(static_cast<size_t>(lines % 997), 'x') + "-" + std::to_string(lines);
        text += model::lines::encode(m) + ends[lines % 4];
    }
    ASSERT_EQ(platform::writeFileAtomic(file, text, 0600), "");
    test::FakeUploadClient c;
    auto r = uploadSingleFile(file, c);
    EXPECT_EQ(r.sent, lines);
    EXPECT_EQ(r.skipped, 0);
    EXPECT_TRUE(r.remove);
    int next = 0;
    for (const auto& request : c.requests)
        for (const auto& e : request) {
            const std::string expected = "-" + std::to_string(next++);
            ASSERT_TRUE(e.host.size() > expected.size() && e.host.ends_with(expected)) << e.host;
        }
    EXPECT_EQ(next, lines);
}

// Lines that are no record (a 20 MB garbage line, a torn line, JSON of no
// known kind) are counted in the audit line, and the file that held them is
// kept aside instead of deleted once the rest was sent.
TEST(UploadRun, UndecodableLinesAreCountedAndTheirFileIsKeptAside) {
    test::TempDir dir;
    test::LogCapture log;
    storage::MetricsStorage store(model::MonitorConfig{}, storage::StorageLocation{dir / "data", dir / "logs"});
    fs::create_directories(store.uploadDirectory());
    const std::string file = store.uploadDirectory() + "/uploading-100.jsonl";
    const std::string torn = sampleLine(3).substr(0, 40);
    writeLines(file, {sampleLine(1), std::string(20 * 1024 * 1024, 'g'), torn, R"({"kind":"unknown"})", sampleLine(2)});
    const std::string clean = store.uploadDirectory() + "/uploading-200.jsonl";
    writeLines(clean, {sampleLine(4)});
    test::FakeUploadClient client;
    auto run = uploadFiles({file, clean}, client, store, [] { return std::string("https://c.test/e"); });
    EXPECT_EQ(run.sent, 3);
    EXPECT_EQ(run.skipped, 3);
    EXPECT_EQ(run.deleted, 1);
    EXPECT_EQ(run.setAside, 1);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(clean));
    EXPECT_EQ(lineCount(store.uploadDirectory() + "/undecodable-uploading-100.jsonl"), 5u);
    EXPECT_EQ(log.count("records_skipped=3, files_set_aside=1"), 1) << log.find("[upload]");
    EXPECT_EQ(log.count("uploading-100.jsonl held 3 lines that are no record; kept as undecodable-uploading-100.jsonl"),
              1);
    // Nothing comes back in the next run.
    EXPECT_TRUE(store.swapPendingFileForUpload().empty());
}

// A file cut back after a partial failure keeps its undecodable lines, before
// and after the cut, so the run that finishes it still counts them.
TEST(UploadRun, ATrimmedFileKeepsItsUndecodableLines) {
    test::TempDir dir;
    storage::MetricsStorage store(model::MonitorConfig{}, storage::StorageLocation{dir / "data", dir / "logs"});
    fs::create_directories(store.uploadDirectory());
    const std::string file = store.uploadDirectory() + "/uploading-100.jsonl";
    const std::string line = sampleLine(1);
    const size_t perRequest = kMaxRequestBytes / line.size();
    std::vector<std::string> lines{"garbage before"};
    lines.insert(lines.end(), perRequest + 3, line);
    lines.push_back("garbage after");
    writeLines(file, lines);

    test::FakeUploadClient failing;
    failing.script = {std::nullopt, HECError::transportError(HECError::Transport::timedOut, "timed out")};
    auto r = uploadSingleFile(file, failing);
    EXPECT_EQ(r.sent, static_cast<std::int64_t>(perRequest));
    EXPECT_EQ(r.failed, 3);
    EXPECT_EQ(lineCount(file), 5u);  // two undecodable lines and the three records not accepted

    test::FakeUploadClient accepting;
    auto run = uploadFiles({file}, accepting, store, {});
    EXPECT_EQ(run.sent, 3);
    EXPECT_EQ(run.skipped, 2);
    EXPECT_EQ(run.setAside, 1);
    EXPECT_EQ(lineCount(store.uploadDirectory() + "/undecodable-uploading-100.jsonl"), 5u);
}

// The batches of a file go to the client shared, not copied: each must stay
// as it was handed over while its request is on its way, though the run goes
// on building the next ones.
TEST(UploadRun, ABatchHandedOverStaysUntouchedUntilItsRequestIsAnswered) {
    struct HoldingClient : UploadClient {
        std::vector<std::string> sent;  // each request's events, as handed over
        int changed = 0;
        static std::string textOf(const storage::HECEvents& events) {
            std::string text;
            for (size_t i = 0; i < events.size(); ++i) {
                const auto e = events[i];
                text.append(e.timestamp).append(" ").append(e.host).append(" ").append(e.json).append("\n");
            }
            return text;
        }
        storage::BatchResult sendBatch(const storage::HECEvents& events) override {
            sent.push_back(textOf(events));
            return {static_cast<std::int64_t>(events.size()), std::nullopt};
        }
        PendingBatch startSharedBatch(std::shared_ptr<const storage::HECEvents> events) override {
            sent.push_back(textOf(*events));
            const std::string handedOver = sent.back();
            // Answered only when waited for: every request stays on its way as long as the run lets it.
            return PendingBatch(
                [this, events, handedOver] {
                    if (textOf(*events) != handedOver) ++changed;
                    return storage::BatchResult{static_cast<std::int64_t>(events->size()), std::nullopt};
                },
                [] { return false; });
        }
        storage::ConnectionResult testConnection() override { return std::nullopt; }
    };
    test::TempDir local;
    const std::string file = local / "uploading-1.jsonl";
    std::vector<std::string> lines;
    std::string expected;
    const size_t perRequest = kMaxRequestBytes / sampleLine(0).size();
    for (size_t i = 0; i < perRequest * (kRequestsInFlight + 3) + 7; ++i) {
        model::SystemMetrics m;
        m.timestamp = "2026-12-14T10:00:00." + std::to_string(100000 + i) + "Z";
        m.hostname = "host-" + std::to_string(i);
        lines.push_back(model::lines::encode(m));
        expected += m.timestamp + " " + m.hostname + " " + lines.back() + "\n";
    }
    writeLines(file, lines);
    HoldingClient client;
    auto r = uploadSingleFile(file, client);
    EXPECT_EQ(r.sent, static_cast<std::int64_t>(lines.size()));
    EXPECT_TRUE(r.remove);
    EXPECT_GT(client.sent.size(), kRequestsInFlight + 2);
    EXPECT_EQ(client.changed, 0);
    std::string all;
    for (const auto& s : client.sent) all += s;
    EXPECT_EQ(all, expected);  // every event once, in file order
}
