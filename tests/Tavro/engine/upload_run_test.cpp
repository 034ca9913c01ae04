// The upload run on its own: real queue files in a temporary folder, a real
// store for deletion and the audit line, a scripted collector client.
#include "Tavro/engine/upload_run.h"
#include "Tavro/engine/hec_upload/hec_upload_client.h"
#include "Tavro/engine/queue_file_lines.h"
#include "Tavro/model/line_codec.h"
#include "Tavro/engine/support/fake_upload_client.h"
#include "Tavro/model/metrics.h"
#include "Tavro/storage/metrics_storage.h"
#include "Tavro/storage/hec/splunk_hec_client.h"
#include "platform/fs_util.h"
#include "support/faulty_files.h"
#include "support/hec_standin.h"
#include "support/log_capture.h"
#include "support/qt_app.h"
#include "support/tavro_temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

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

// Which event of a request a refusal is about: the one the collector names,
// one it does not name (-1), or none (the refusal is not about an event).
TEST(UploadRun, WhichEventARefusalIsAbout) {
    using T = HECError::Transport;
    const std::pair<HECError, std::optional<std::int64_t>> cases[] = {
        {HECError::httpError(400, R"({"text":"Invalid data format","code":6,"invalid-event-number":3})"), 3},
        {HECError::httpError(400, R"({"text":"Event field is required","code":12,"invalid-event-number":0})"), 0},
        {HECError::httpError(400, R"({"text":"Event field cannot be blank","code":13,"invalid-event-number":9})"), 9},
        {HECError::hecRejected(15, "Error in handling indexed fields", 4), 4},
        {HECError::httpError(400, R"({"text":"Invalid data format","code":6,"invalid-event-number":10})"), -1},
        {HECError::httpError(400, R"({"text":"Invalid data format","code":6,"invalid-event-number":-2})"), -1},
        {HECError::httpError(400, R"({"text":"Invalid data format","code":6})"), -1},
        {HECError::hecRejected(6, "Invalid data format"), -1},
        {HECError::httpError(413, "Content-Length of 900000 too large"), -1},
        {HECError::httpError(400, R"({"text":"Incorrect index","code":7,"invalid-event-number":1})"), std::nullopt},
        {HECError::httpError(400, R"({"text":"Data channel is missing","code":10})"), std::nullopt},
        {HECError::httpError(400, "Bad Request"), std::nullopt},
        {HECError::httpError(403, R"({"text":"Invalid token","code":4})"), std::nullopt},
        {HECError::httpError(503, R"({"text":"Server is busy","code":9})"), std::nullopt},
        {HECError::transportError(T::timedOut, "timed out"), std::nullopt},
    };
    for (const auto& [error, event] : cases) EXPECT_EQ(refusedEvent(error, 10), event) << error.description();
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
    client.script = {std::nullopt, HECError::httpError(503, R"({"text":"Server is busy","code":9})")};

    test::LogCapture log;
    auto run = uploadFiles(files, client, store, [] {
        return std::string("https://admin:hunter2@collector.test:8088/services/collector/event?token=q#frag");
    });
    EXPECT_EQ(run.sent, 2);
    EXPECT_EQ(run.failed, 1);
    EXPECT_EQ(run.deleted, 1);
    EXPECT_EQ(run.failedFile, files[1]);
    EXPECT_EQ(run.failure, R"(HTTP 503: {"text":"Server is busy","code":9})");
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
    EXPECT_EQ(run.oversized, 1);  // the 20 MB line
    EXPECT_EQ(run.deleted, 1);
    EXPECT_EQ(run.setAside, 1);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(clean));
    EXPECT_EQ(lineCount(store.uploadDirectory() + "/undecodable-uploading-100.jsonl"), 5u);
    EXPECT_EQ(log.count("records_skipped=3, files_set_aside=1, records_oversized=1, records_rejected=0"), 1)
        << log.find("[upload]");
    EXPECT_EQ(log.count("uploading-100.jsonl held 3 lines that are no record (1 of them over 1 MiB); kept as "
                        "undecodable-uploading-100.jsonl"),
              1);
    // Nothing comes back in the next run.
    EXPECT_TRUE(store.uploadQueue().swapPendingForUpload().empty());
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

namespace {

// The event objects of a request body, written back to back.
std::vector<json::Json> eventsOf(const std::string& body) {
    std::vector<json::Json> out;
    size_t depth = 0, start = 0;
    bool inString = false, escaped = false;
    for (size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' && depth++ == 0) {
            start = i;
        } else if (c == '}' && --depth == 0) {
            out.push_back(json::parse(body.substr(start, i - start + 1)));
        }
    }
    return out;
}

// A collector that refuses the events of certain hosts. Naming them, it does
// as Splunk does: it takes the events before the refused one and answers 400
// {"text":"Invalid data format","code":6,"invalid-event-number":N}; without
// naming them it takes nothing of the request.
struct RefusingCollector {
    bool namesTheEvent = true;
    std::mutex mutex;
    std::map<std::string, int> arrived;  // host -> times taken

    test::ScriptedReply answer(const test::RecordedRequest& request) {
        const auto events = eventsOf(request.body);
        std::lock_guard lock(mutex);
        for (size_t i = 0; i < events.size(); ++i) {
            if (!events[i]["host"].get<std::string>().starts_with("bad-")) continue;
            if (!namesTheEvent) return test::ScriptedReply::json(400, R"({"text":"Invalid data format","code":6})");
            for (size_t k = 0; k < i; ++k) ++arrived[events[k]["host"].get<std::string>()];
            return test::ScriptedReply::json(
                400, R"({"text":"Invalid data format","code":6,"invalid-event-number":)" + std::to_string(i) + "}");
        }
        for (const auto& e : events) ++arrived[e["host"].get<std::string>()];
        return test::ScriptedReply::success();
    }
};

}  // namespace

// Against the collector stand-in, through the real client: a file of several
// requests with refused events at its start, in its middle and at its end.
// Every other event arrives exactly once, each refused one is set aside with
// its reason, and the file is done with in one run.
TEST(UploadRun, AnEventTheCollectorRefusesCostsOnlyItself) {
    test::qtApp();
    auto cert = test::TestCertificate::generate();
    for (const bool named : {true, false}) {
        SCOPED_TRACE(named ? "the collector names the event" : "the collector names no event");
        test::HecStandIn stand(&cert);
        RefusingCollector collector;
        collector.namesTheEvent = named;
        stand.setScript([&](const test::RecordedRequest& r) { return collector.answer(r); });
        storage::SplunkHECClient::Options options;
        options.extraTrustedCertificates = {cert.certificate};
        auto made = storage::SplunkHECClient::create(stand.url("/services/collector/event"), "token", "main",
                                                     "linux:tavro", true, options);
        auto client = uploadClientOf(std::get<std::shared_ptr<storage::SplunkHECClient>>(made));

        test::TempDir dir;
        storage::MetricsStorage store(model::MonitorConfig{}, storage::StorageLocation{dir / "data", dir / "logs"});
        fs::create_directories(store.uploadDirectory());
        const std::string file = store.uploadDirectory() + "/uploading-100.jsonl";
        // Lines of about 2 KB, as samples with process lists are.
        const std::string padding(2000, 'p');
        const size_t perRequest = kMaxRequestBytes / (sampleLine(0).size() + padding.size());
        const size_t total = perRequest + perRequest / 2;
        const std::set<size_t> bad{0, perRequest + 7, total - 1};
        std::vector<std::string> lines;
        std::set<std::string> good;
        for (size_t i = 0; i < total; ++i) {
            model::SystemMetrics m;
            m.timestamp = "2026-12-14T10:00:00.000Z";
            m.hostname = (bad.count(i) ? "bad-" : "good-") + std::to_string(i) + "-" + padding;
            lines.push_back(model::lines::encode(m));
            if (!bad.count(i)) good.insert(m.hostname);
        }
        writeLines(file, lines);

        test::LogCapture log;
        auto run = uploadFiles({file}, *client, store, [] { return std::string("https://c.test/e"); });
        EXPECT_EQ(run.sent, static_cast<std::int64_t>(good.size()));
        EXPECT_EQ(run.rejected, 3);
        EXPECT_EQ(run.failed, 0);
        EXPECT_EQ(run.deleted, 1);
        EXPECT_FALSE(fs::exists(file));
        {
            std::lock_guard lock(collector.mutex);
            std::set<std::string> arrivedOnce;
            for (const auto& [host, times] : collector.arrived) {
                EXPECT_EQ(times, 1) << host;
                arrivedOnce.insert(host);
            }
            EXPECT_EQ(arrivedOnce, good);
        }
        // The refused lines, as they were, beside the queue; each logged with why.
        std::ifstream rejected(store.uploadDirectory() + "/rejected-uploading-100.jsonl");
        std::vector<std::string> kept;
        for (std::string l; std::getline(rejected, l);) kept.push_back(l);
        // The first one is set aside last: refused at the head of the file's
        // first request, it is tried alone again once the collector took others.
        EXPECT_EQ(std::multiset<std::string>(kept.begin(), kept.end()),
                  (std::multiset<std::string>{lines[0], lines[perRequest + 7], lines[total - 1]}));
        const std::string why = named ? R"(HTTP 400: {"text":"Invalid data format","code":6,"invalid-event-number":)"
                                      : R"(HTTP 400: {"text":"Invalid data format","code":6}; set aside)";
        EXPECT_EQ(log.count("The collector refused the event at byte "), 3);
        EXPECT_EQ(log.count(why), 3);
        EXPECT_EQ(log.count("while it took others"), 3);
        EXPECT_EQ(log.count("set aside in rejected-uploading-100.jsonl"), 3);
        // Why each one was set aside, beside it: its place and the collector's answer.
        std::ifstream reasons(store.uploadDirectory() + "/rejected-uploading-100.jsonl.reason");
        std::vector<std::string> said;
        for (std::string l; std::getline(reasons, l);) said.push_back(l);
        ASSERT_EQ(said.size(), 3u);
        for (const auto& l : said) {
            EXPECT_NE(l.find(" of uploading-100.jsonl (timestamp 2026-12-14T10:00:00.000Z): HTTP 400: "), std::string::npos) << l;
            EXPECT_NE(l.find("Invalid data format"), std::string::npos) << l;
        }
        EXPECT_EQ(store.uploadQueue().setAsideSummary().events, 3);
        EXPECT_EQ(store.uploadQueue().setAsideSummary().files, 1);
        EXPECT_EQ(log.count("records_rejected=3"), 1);
        // Halving is bounded: each refused event costs about two requests for
        // each halving of its request (each sent gzip, then plain), not one
        // request per event.
        if (!named) {
            EXPECT_LE(stand.requests().size(), 2u * (3 + kMaxSplitRequests)) << "requests";
        }
    }
}

// After a failure that no event explains, the file keeps what is not done
// with: not the event set aside (the collector took the one before it and
// refused it alone too), not the events accepted, but every record not yet
// accepted and, byte for byte, the line too long to send.
TEST(UploadRun, AFileCutBackAfterAFailureKeepsOnlyWhatIsNotDoneWith) {
    test::TempDir dir;
    const std::string file = dir / "uploading-100.jsonl";
    const std::string line = sampleLine(1);
    const size_t perRequest = kMaxRequestBytes / line.size();
    const std::string tooLong(kMaxQueueLineBytes * 3 + 17, 'x');
    std::vector<std::string> lines{sampleLine(0)};
    lines.insert(lines.end(), perRequest - 1, line);
    lines.push_back(tooLong);
    lines.insert(lines.end(), perRequest + 4, sampleLine(2));
    writeLines(file, lines);

    test::FakeUploadClient client;
    client.script = {HECError::hecRejected(6, "Invalid data format", 1), HECError::hecRejected(6, "Invalid data format", 0),
                     std::nullopt, HECError::transportError(HECError::Transport::timedOut, "timed out")};
    auto r = uploadSingleFile(file, client);
    EXPECT_EQ(r.rejected, 1);
    EXPECT_EQ(r.sent, static_cast<std::int64_t>(perRequest - 1));
    EXPECT_EQ(r.failed, static_cast<std::int64_t>(perRequest + 4));
    EXPECT_EQ(r.oversized, 1);
    EXPECT_FALSE(r.remove);
    ASSERT_GE(client.requests.size(), 4u);
    EXPECT_EQ(client.requests[1].size(), 1u);               // the refused event, alone
    EXPECT_EQ(client.requests[2].size(), perRequest - 2);  // the rest of the refused request, sent again
    EXPECT_EQ(lineCount(dir / "rejected-uploading-100.jsonl"), 1u);
    std::ifstream in(file);
    std::vector<std::string> kept;
    for (std::string l; std::getline(in, l);) kept.push_back(l);
    std::vector<std::string> expected{tooLong};
    expected.insert(expected.end(), perRequest + 4, sampleLine(2));
    EXPECT_TRUE(kept == expected) << kept.size() << " lines kept";
}

// A collector that refuses whatever comes first (a proxy mangling bodies, a
// parsing change on its side), naming the event or not: a few requests per
// run, nothing set aside, every line still queued; once it takes events
// again, all arrive and none is set aside.
TEST(UploadRun, ACollectorRefusingEveryEventKeepsThemAllQueued) {
    for (const bool named : {true, false}) {
        SCOPED_TRACE(named ? "the collector names the first event" : "the collector names no event");
        test::TempDir dir;
        storage::MetricsStorage store(model::MonitorConfig{}, storage::StorageLocation{dir / "data", dir / "logs"});
        fs::create_directories(store.uploadDirectory());
        const std::string first = store.uploadDirectory() + "/uploading-100.jsonl";
        const std::string second = store.uploadDirectory() + "/uploading-200.jsonl";
        std::vector<std::string> lines;
        for (int i = 0; i < 500; ++i) lines.push_back(sampleLine(i));
        writeLines(first, lines);
        writeLines(second, {lines.begin(), lines.begin() + 3});

        test::FakeUploadClient client;
        const HECError refusal = named ? HECError::hecRejected(6, "Invalid data format", 0)
                                       : HECError::hecRejected(6, "Invalid data format", std::nullopt);
        client.script.assign(200, refusal);
        auto run = uploadFiles({first, second}, client, store, {});
        EXPECT_EQ(run.sent, 0);
        EXPECT_EQ(run.rejected, 0);
        EXPECT_EQ(run.failed, 500);
        EXPECT_EQ(run.deleted, 0);
        EXPECT_EQ(lineCount(first), 500u);
        EXPECT_EQ(lineCount(second), 3u);
        EXPECT_FALSE(fs::exists(store.uploadDirectory() + "/rejected-uploading-100.jsonl"));
        // Named: one request per head refused; halving: down to one event, then the next ones.
        EXPECT_LE(client.requestCount(), named ? 3u : 20u);
        // What the status says while it lasts: the collector's own answer.
        EXPECT_EQ(run.collectorRefusal, refusal.description());

        client.script.clear();  // the collector is well again
        run = uploadFiles({first, second}, client, store, {});
        EXPECT_EQ(run.sent, 503);
        EXPECT_EQ(run.rejected, 0);
        EXPECT_EQ(run.deleted, 2);
        EXPECT_FALSE(run.collectorRefusal);
    }
}

// A file of one event the collector refuses, before a file it takes: the
// event's own fault shows once the collector took the other file's events;
// it is set aside, not kept for ever in front of the queue.
TEST(UploadRun, ARefusedEventAloneInItsFileIsJudgedByTheFilesAfterIt) {
    test::TempDir dir;
    storage::MetricsStorage store(model::MonitorConfig{}, storage::StorageLocation{dir / "data", dir / "logs"});
    fs::create_directories(store.uploadDirectory());
    const std::string lone = store.uploadDirectory() + "/uploading-100.jsonl";
    const std::string next = store.uploadDirectory() + "/uploading-200.jsonl";
    writeLines(lone, {sampleLine(0)});
    writeLines(next, {sampleLine(1), sampleLine(2)});
    test::FakeUploadClient client;
    const HECError refusal = HECError::hecRejected(6, "Invalid data format", 0);
    client.script = {refusal, std::nullopt, refusal};  // the lone event, the next file, the lone event alone again
    auto run = uploadFiles({lone, next}, client, store, {});
    EXPECT_EQ(run.sent, 2);
    EXPECT_EQ(run.rejected, 1);
    EXPECT_EQ(run.failed, 0);
    EXPECT_EQ(run.deleted, 2);
    EXPECT_EQ(lineCount(store.uploadDirectory() + "/rejected-uploading-100.jsonl"), 1u);
    EXPECT_EQ(client.requestCount(), 3u);
}

// A collector (or a proxy before it) that refuses the second event of every
// request, naming it: each such event is tried alone, taken, and nothing is
// set aside. (Set aside at once, half of the events went to rejected-…,
// each of which the collector takes alone.)
TEST(UploadRun, AnEventRefusedAfterTheFirstIsTriedAloneBeforeItIsSetAside) {
    struct SecondRefused : UploadClient {
        std::mutex mutex;
        std::multiset<std::string> arrived;  // hosts
        storage::BatchResult sendBatch(const storage::HECEvents& events) override {
            std::lock_guard lock(mutex);
            const size_t taken = events.size() > 1 ? 1 : events.size();
            for (size_t i = 0; i < taken; ++i) arrived.insert(std::string(events[i].host));
            if (events.size() > 1) return {0, HECError::hecRejected(6, "Invalid data format", 1)};
            return {static_cast<std::int64_t>(events.size()), std::nullopt};
        }
        storage::ConnectionResult testConnection() override { return std::nullopt; }
    };
    test::TempDir dir;
    storage::MetricsStorage store(model::MonitorConfig{}, storage::StorageLocation{dir / "data", dir / "logs"});
    fs::create_directories(store.uploadDirectory());
    const std::string file = store.uploadDirectory() + "/uploading-100.jsonl";
    std::vector<std::string> lines;
    std::multiset<std::string> hosts;
    for (int i = 0; i < 180; ++i) {
        model::SystemMetrics m;
        m.timestamp = "2026-12-14T10:00:00.000Z";
        m.hostname = "host-" + std::to_string(i);
        lines.push_back(model::lines::encode(m));
        hosts.insert(m.hostname);
    }
    writeLines(file, lines);
    SecondRefused client;
    auto run = uploadFiles({file}, client, store, {});
    EXPECT_EQ(run.sent, 180);
    EXPECT_EQ(run.rejected, 0);
    EXPECT_EQ(run.failed, 0);
    EXPECT_EQ(run.deleted, 1);
    EXPECT_FALSE(run.collectorRefusal);
    EXPECT_FALSE(fs::exists(store.uploadDirectory() + "/rejected-uploading-100.jsonl"));
    EXPECT_EQ(client.arrived, hosts);  // each once
}

// The upload folder read-only (EROFS on every change in it), with a batch
// left from before: the lines copied meanwhile wait in memory and go to the
// collector from there; the old batch goes once and is never sent again,
// though it can be neither removed nor emptied.
TEST(UploadRun, AReadOnlyUploadFolderSendsEverythingOnce) {
    using Call = test::FaultyFiles::Call;
    test::TempDir dir;
    auto disk = std::make_shared<test::FaultyFiles>();
    storage::MetricsStorage store(model::MonitorConfig{}, storage::StorageLocation{dir / "data", dir / "logs"}, {},
                                  disk);
    fs::create_directories(store.uploadDirectory());
    writeLines(store.uploadDirectory() + "/uploading-1000.jsonl", {sampleLine(1), sampleLine(2), sampleLine(3)});
    for (auto call : {Call::openAppend, Call::openExisting, Call::rename, Call::unlink, Call::truncate})
        disk->fail(call, "/upload/", EROFS);
    for (int i = 4; i <= 6; ++i) EXPECT_ANY_THROW(store.uploadQueue().copy(sampleLine(i)));
    EXPECT_EQ(store.uploadQueue().memoryLineCount(), 3);

    test::LogCapture log;
    test::FakeUploadClient client;
    for (int run = 0; run < 2; ++run) uploadFiles(store.uploadQueue().swapPendingForUpload(), client, store, {});
    std::multiset<std::string> arrived;
    for (const auto& request : client.requests)
        for (const auto& e : request) arrived.insert(e.timestamp);
    std::multiset<std::string> expected;
    for (int i = 1; i <= 6; ++i) expected.insert("2026-12-14T10:00:0" + std::to_string(i) + ".000Z");
    EXPECT_EQ(arrived, expected);  // each once
    EXPECT_EQ(store.uploadQueue().memoryLineCount(), 0);
    EXPECT_EQ(log.count("Cannot remove upload queue file uploading-1000.jsonl"), 1);
}
