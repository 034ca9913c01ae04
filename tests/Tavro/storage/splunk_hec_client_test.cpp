#include "Tavro/storage/hec/splunk_hec_client.h"

#include "Tavro/storage/support/hec_standin.h"
#include "platform/qt/tls_state.h"
#include "support/log_capture.h"
#include "support/qt_app.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>

#include <mutex>
#include <set>

using namespace tavro::storage;
using tavro::json::Json;
using tavro::test::HecStandIn;
using tavro::test::RecordedRequest;
using tavro::test::ScriptedReply;
using tavro::test::TestCertificate;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const TestCertificate& certificate() {
    static const TestCertificate cert = TestCertificate::generate();
    return cert;
}

// Every log line of the process while alive, sorted by type.
struct LogCapture : tavro::test::LogCapture {
    std::vector<std::string> messages(tavro::platform::LogType type) {
        std::vector<std::string> out;
        for (const auto& r : records())
            if (r.type == type) out.push_back(r.message);
        return out;
    }
    std::vector<std::string> infos() { return messages(tavro::platform::LogType::Notice); }
    std::vector<std::string> warnings() { return messages(tavro::platform::LogType::Warning); }
    std::string all() {
        std::string out;
        for (const auto& m : tavro::test::LogCapture::messages()) out += m + "\n";
        return out;
    }
};

// A client of good settings (the test fails where they are refused).
std::shared_ptr<SplunkHECClient> made(SplunkHECClient::Made m) {
    if (auto* e = std::get_if<HECError>(&m)) {
        ADD_FAILURE() << e->description();
        return nullptr;
    }
    return std::get<std::shared_ptr<SplunkHECClient>>(std::move(m));
}

struct Sample {
    Json event;
    std::string timestamp, host;
};

Sample sample(int n, std::string timestamp = "2026-12-14T10:00:00.250+01:00") {
    Json event = Json::object();
    event["timestamp"] = timestamp;
    event["hostname"] = "desk-" + std::to_string(n);
    event["cpu"] = {{"load_percent", 12.5 + n}};
    return Sample{event, timestamp, "desk-" + std::to_string(n)};
}

HECEvents events(const std::vector<Sample>& samples) {
    HECEvents out;
    for (const auto& s : samples) out.add(s.timestamp, s.host, tavro::json::dump(s.event));
    return out;
}

class HECClientTest : public ::testing::Test {
protected:
    void SetUp() override { tavro::test::qtApp(); }

    static std::shared_ptr<SplunkHECClient> client(const HecStandIn& hec, const std::string& path = "/services/collector/event",
                                                   std::string token = "  0000-token-1111 \n", bool verify = false,
                                                   SplunkHECClient::Options options = {}) {
        if (options.batchTimeout == 60s) options.batchTimeout = 5s;
        return made(SplunkHECClient::create(hec.url(path), token, "main", "macos:tavro", verify, options));
    }
};

TEST_F(HECClientTest, EndpointTextsAreTrimmedAndMustBeHttpsUrls) {
    struct Case {
        std::string endpoint;
        std::optional<HECError::Kind> error;
    };
    const Case cases[] = {
        {"  https://hec.example.com:8088/services/collector/event\n", std::nullopt},
        {"HTTPS://hec.example.com/services/collector", std::nullopt},
        {"http://hec.example.com:8088/services/collector/event", HECError::Kind::insecureEndpoint},
        {"hec.example.com/services/collector", HECError::Kind::insecureEndpoint},
        {"ftp://hec.example.com/", HECError::Kind::insecureEndpoint},
        {"   ", HECError::Kind::invalidEndpoint},
        {"", HECError::Kind::invalidEndpoint},
        {"https://exa mple.com/x", HECError::Kind::invalidEndpoint},
        {"https://", HECError::Kind::invalidEndpoint},
    };
    for (const auto& c : cases) {
        auto m = SplunkHECClient::create(c.endpoint, "t", "main", "macos:tavro", true);
        if (auto* e = std::get_if<HECError>(&m)) {
            ASSERT_TRUE(c.error) << c.endpoint << ": " << e->description();
            EXPECT_EQ(e->kind(), *c.error) << c.endpoint;
        } else {
            EXPECT_FALSE(c.error) << c.endpoint;
        }
    }
}

TEST_F(HECClientTest, TokenWithLineBreaksInsideCannotForgeHeaders) {
    EXPECT_TRUE(made(SplunkHECClient::create("https://h/", " with space inside \n", "main", "st", true)));
    for (const char* token : {"abc\r\nX-Evil: 1", "abc\ndef", "a\x01b"}) {
        auto m = SplunkHECClient::create("https://h/", token, "main", "st", true);
        ASSERT_TRUE(std::holds_alternative<HECError>(m)) << token;
        EXPECT_EQ(std::get<HECError>(m).kind(), HECError::Kind::invalidToken);
    }
}

TEST_F(HECClientTest, ErrorDescriptions) {
    EXPECT_EQ(HECError::httpError(403, "Forbidden").description(), "HTTP 403: Forbidden");
    EXPECT_EQ(HECError::hecRejected(7, "Incorrect index").description(), "HEC rejected (code 7): Incorrect index");
    EXPECT_EQ(HECError::invalidEndpoint().description(), "Invalid HEC endpoint URL");
    EXPECT_EQ(HECError::insecureEndpoint().description(), "HEC endpoint must use HTTPS");
    EXPECT_EQ(HECError::invalidResponse().description(), "Invalid response from server");
}

TEST_F(HECClientTest, LogsEndpointWithoutCredentialsAndWarnsOncePerUnverifiedSetting) {
    LogCapture log;
    const std::string endpoint =
        "https://admin:hunter2@hec.example.com:8088/services/collector/event?token=qs-secret#frag-secret";
    auto verified = made(SplunkHECClient::create(endpoint, " tok-secret ", "main", "macos:tavro", true));
    auto first = made(SplunkHECClient::create(endpoint, "tok-secret", "main", "macos:tavro", false));
    auto second = made(SplunkHECClient::create(endpoint, "tok-secret", "main", "macos:tavro", false));

    auto infos = log.infos();
    ASSERT_EQ(infos.size(), 3u);
    EXPECT_EQ(infos[0], "HEC client initialized — endpoint: https://hec.example.com:8088/services/collector/event, verifySSL: true");
    EXPECT_EQ(infos[1], "HEC client initialized — endpoint: https://hec.example.com:8088/services/collector/event, verifySSL: false");
    // Mended: a client rebuilt from the same settings (every command reapplies them) does not warn again.
    auto warnings = log.warnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("SSL certificate verification disabled for HEC endpoint"), std::string::npos);
    const std::string all = log.all();
    for (const char* secret : {"hunter2", "qs-secret", "tok-secret", "admin", "frag-secret"})
        EXPECT_EQ(all.find(secret), std::string::npos) << secret;

    // Another endpoint, or verification switched on and off again, warns anew.
    auto elsewhere = made(SplunkHECClient::create("https://other.example.com/services/collector", "t", "", "", false));
    EXPECT_EQ(log.warnings().size(), 2u);
    auto on = made(SplunkHECClient::create("https://other.example.com/services/collector", "t", "", "", true));
    auto off = made(SplunkHECClient::create("https://other.example.com/services/collector", "t", "", "", false));
    EXPECT_EQ(log.warnings().size(), 3u);
}

TEST_F(HECClientTest, HealthPathFromEndpointPath) {
    const std::pair<std::string, std::string> cases[] = {
        {"/services/collector/event", "/services/collector/health"},
        {"/services/collector", "/services/collector/health"},
        {"/services/collector/raw/1.0", "/services/collector/health"},
        {"/custom/ingest", "/custom/ingest/health"},
        {"", "/health"},
        {"/hec/", "/hec//health"},
        {"/Collector/event", "/Collector/event/health"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(SplunkHECClient::healthPath(in), out) << in;
}

TEST_F(HECClientTest, ParseTimestamp) {
    struct Case {
        std::string text;
        double seconds;
    };
    const Case cases[] = {
        {"2026-12-14T10:00:00.250+01:00", 1797238800.25},
        {"2026-12-14T09:00:00.250Z", 1797238800.25},
        {"2026-12-14T04:30:00.5-04:30", 1797238800.5},
        {"1970-01-01T00:00:00.000Z", 0.0},
        {"2024-02-29T00:00:00Z", 1709164800.0},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(SplunkHECClient::parseTimestamp(c.text), c.seconds) << c.text;

    // Unreadable text gives the current time.
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    for (const char* bad : {"", "yesterday", "2026-13-01T00:00:00Z", "2023-02-29T00:00:00Z", "2026-12-14T10:00:00",
                            "2026-12-14T10:00:00.Z", "2026-12-14 10:00:00Z", "2026-12-14T10:00:00Zjunk"})
        EXPECT_NEAR(SplunkHECClient::parseTimestamp(bad), now, 5.0) << bad;
}

TEST_F(HECClientTest, ValidateHECResponse) {
    struct Case {
        std::string reply;
        std::optional<HECError> error;
    };
    const std::string longGarbage(300, 'x');
    const Case cases[] = {
        {R"({"text":"Success","code":0})", std::nullopt},
        {R"({"text":"Success"})", std::nullopt},
        {R"({"code":"7","text":"not a number"})", std::nullopt},
        {R"({"text":"Invalid data format","code":6})", HECError::hecRejected(6, "Invalid data format")},
        {R"({"code":6})", HECError::hecRejected(6, "Unknown HEC error")},
        {R"({"code":7,"text":42})", HECError::hecRejected(7, "Unknown HEC error")},
        {"", HECError::hecRejected(-1, "Non-JSON response: ")},
        {"[]", HECError::hecRejected(-1, "Non-JSON response: []")},
        {"<html>bad gateway</html>", HECError::hecRejected(-1, "Non-JSON response: <html>bad gateway</html>")},
        {longGarbage, HECError::hecRejected(-1, "Non-JSON response: " + longGarbage.substr(0, 200))},
        {std::string("\xff\xfe\x00\x01", 4), HECError::hecRejected(-1, "Non-JSON response: <binary>")},
    };
    for (const auto& c : cases) EXPECT_EQ(SplunkHECClient::validateHECResponse(c.reply), c.error) << c.reply;
    auto rejected = SplunkHECClient::validateHECResponse(R"({"text":"Incorrect index","code":7})");
    ASSERT_TRUE(rejected);
    EXPECT_EQ(rejected->description(), "HEC rejected (code 7): Incorrect index");
}

TEST_F(HECClientTest, BatchIsOnePostOfBackToBackEnvelopes) {
    HecStandIn hec(&certificate());
    auto c = client(hec);
    std::vector<Sample> batch = {sample(1), sample(2, "2026-12-14T09:00:01.500Z"), sample(3)};
    const BatchResult result = c->sendBatch(events(batch)).result();
    ASSERT_TRUE(result.ok()) << result.error->description();
    EXPECT_EQ(result.sent, 3);

    auto requests = hec.requests();
    ASSERT_EQ(requests.size(), 1u);
    const RecordedRequest& req = requests[0];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/services/collector/event");
    EXPECT_EQ(req.header("Authorization"), "Splunk 0000-token-1111");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    EXPECT_EQ(req.header("Content-Encoding"), "gzip");  // the stand-in unpacks the body
    EXPECT_LT(req.bodySize, req.body.size());

    // Three objects, nothing between them: parse them one after another.
    std::vector<Json> events;
    Json::parser_callback_t none = nullptr;
    size_t pos = 0;
    while (pos < req.body.size()) {
        ASSERT_EQ(req.body[pos], '{') << "at " << pos;
        size_t depth = 0, end = pos;
        bool inString = false;
        for (; end < req.body.size(); ++end) {
            char ch = req.body[end];
            if (inString) {
                if (ch == '\\') ++end;
                else if (ch == '"') inString = false;
            } else if (ch == '"') inString = true;
            else if (ch == '{') ++depth;
            else if (ch == '}' && --depth == 0) break;
        }
        events.push_back(Json::parse(req.body.substr(pos, end - pos + 1), none));
        pos = end + 1;
    }
    ASSERT_EQ(events.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const Json& e = events[i];
        EXPECT_EQ(e.size(), 6u);
        for (const char* key : {"time", "host", "source", "sourcetype", "index", "event"}) EXPECT_TRUE(e.contains(key)) << key;
        EXPECT_EQ(e["host"], batch[i].host);
        EXPECT_EQ(e["source"], "tavro");
        EXPECT_EQ(e["sourcetype"], "macos:tavro");
        EXPECT_EQ(e["index"], "main");
        EXPECT_EQ(e["event"], batch[i].event);
    }
    EXPECT_DOUBLE_EQ(events[0]["time"].get<double>(), 1797238800.25);
    EXPECT_DOUBLE_EQ(events[1]["time"].get<double>(), 1797238801.5);
}

// gzip() gives one standard gzip member (RFC 1952) of the very bytes: read
// back here with zlib, a decoder of its own.
TEST_F(HECClientTest, GzipIsAStandardMemberOfTheSameBytes) {
    auto gunzip = [](const QByteArray& in) -> std::optional<std::string> {
        z_stream z{};
        if (inflateInit2(&z, 15 + 16) != Z_OK) return std::nullopt;
        std::string out(1 << 16, '\0');
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.constData()));
        z.avail_in = static_cast<uInt>(in.size());
        int rc = Z_OK;
        while (rc == Z_OK) {
            if (z.total_out == out.size()) out.resize(out.size() * 2);
            z.next_out = reinterpret_cast<Bytef*>(out.data() + z.total_out);
            z.avail_out = static_cast<uInt>(out.size() - z.total_out);
            rc = inflate(&z, Z_NO_FLUSH);
        }
        out.resize(z.total_out);
        const bool whole = rc == Z_STREAM_END && z.avail_in == 0;  // nothing after the member
        inflateEnd(&z);
        return whole ? std::optional(out) : std::nullopt;
    };
    std::mt19937 rng(7);
    std::string noise(3 << 20, '\0');  // does not compress: the output bound matters
    for (auto& ch : noise) ch = static_cast<char>(rng());
    std::string text;
    while (text.size() < (5 << 20)) text += R"({"cpu":{"user_percent":12.5,"name":"Kernel \"task\" é"},"host":"desk/1"})";
    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""}, {"one byte", "{"}, {"noise", noise}, {"five mebibytes of text", text},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        const QByteArray packed = SplunkHECClient::gzip(std::string_view(bytes));
        ASSERT_GE(packed.size(), 18);
        EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x1f);
        EXPECT_EQ(static_cast<unsigned char>(packed[1]), 0x8b);
        EXPECT_EQ(packed[2], 8);  // deflate
        const auto back = gunzip(packed);
        ASSERT_TRUE(back);
        EXPECT_TRUE(*back == bytes);
    }
    EXPECT_LT(SplunkHECClient::gzip(std::string_view(text)).size(), static_cast<qsizetype>(text.size() / 10));
}

// A compressed request carries exactly the body a plain one would: the same
// bytes, unpacked by the collector, for a large batch of awkward events.
TEST_F(HECClientTest, CompressedRequestUnpacksToThePlainBody) {
    std::vector<Sample> batch;
    std::mt19937 rng(3);
    for (int n = 0; n < 600; ++n) {
        Sample s = sample(n, n % 2 ? "2026-12-14T10:00:00.250+01:00" : "2026-12-14T09:00:01Z");
        std::string name = "proc \"" + std::to_string(rng()) + "\" \\ / \t é ✓ ";
        name += static_cast<char>(1 + n % 31);
        s.event["process"] = {{"name", name}, {"cpu_percent", (rng() % 10000) / 100.0}, {"pid", rng()}};
        s.host = n % 7 ? "desk-" + std::to_string(n) : "höst \"q\"";
        batch.push_back(std::move(s));
    }
    const HECEvents all = events(batch);
    std::string expected;
    for (bool compress : {true, false}) {
        SCOPED_TRACE(compress ? "gzip" : "plain");
        HecStandIn hec(&certificate());
        SplunkHECClient::Options options;
        options.compressBodies = compress;
        auto c = client(hec, "/services/collector/event", "0000-token-1111", false, options);
        if (expected.empty()) expected = c->encodeBatch(all).toStdString();
        const BatchResult r = c->sendBatch(all).result();
        ASSERT_TRUE(r.ok()) << r.error->description();
        EXPECT_EQ(r.sent, 600);
        const auto requests = hec.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].header("Content-Encoding").has_value(), compress);
        EXPECT_TRUE(requests[0].body == expected);
        if (compress) {
            EXPECT_LT(requests[0].bodySize * 4, expected.size());
        } else {
            EXPECT_EQ(requests[0].bodySize, expected.size());
        }
    }
}

// A collector that cannot take compressed bodies gets the batch again plain at
// once; from then on the client sends plain bodies, and says so once.
TEST_F(HECClientTest, CollectorRefusingCompressedBodiesGetsPlainOnes) {
    const std::pair<const char*, ScriptedReply> refusals[] = {
        {"415", ScriptedReply::json(415, "Unsupported Media Type")},
        {"invalid data format", ScriptedReply::json(400, R"({"text":"Invalid data format","code":6})")},
    };
    for (const auto& [name, refusal] : refusals) {
        SCOPED_TRACE(name);
        HecStandIn hec(&certificate());
        hec.setScript([refusal = refusal](const RecordedRequest& r) {
            return r.header("Content-Encoding") ? refusal : ScriptedReply::success();
        });
        LogCapture log;
        auto c = client(hec);
        const BatchResult first = c->sendBatch(events({sample(1), sample(2)})).result();
        ASSERT_TRUE(first.ok()) << first.error->description();
        EXPECT_EQ(first.sent, 2);
        EXPECT_TRUE(c->sendsPlainBodies());
        EXPECT_TRUE(c->sendBatch(events({sample(3)})).result().ok());

        const auto requests = hec.requests();
        ASSERT_EQ(requests.size(), 3u);
        EXPECT_EQ(requests[0].header("Content-Encoding"), "gzip");
        EXPECT_FALSE(requests[1].header("Content-Encoding"));
        EXPECT_EQ(requests[1].body, requests[0].body);  // the same events
        EXPECT_FALSE(requests[2].header("Content-Encoding"));
        const std::string all = log.all();
        size_t said = 0;
        for (size_t at = 0; (at = all.find("refused a compressed batch", at)) != std::string::npos; ++at) ++said;
        EXPECT_EQ(said, 1u) << all;
    }
    // Refused plain too: the batch's own failure, reported; compression stays on.
    HecStandIn hec(&certificate());
    hec.replyAlways(ScriptedReply::json(400, R"({"text":"Invalid data format","code":6})"));
    auto c = client(hec);
    const BatchResult result = c->sendBatch(events({sample(1)})).result();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error->code(), 400);
    EXPECT_EQ(hec.requests().size(), 2u);
    EXPECT_FALSE(c->sendsPlainBodies());
}

// Batches started back to back, their bodies built on several threads, each
// arrive once and whole (over several connections, in any order); the
// client's connections to the collector send without Nagle's delay (the tail
// of a body must not wait for the collector's delayed acknowledgement).
TEST_F(HECClientTest, BatchesStartedTogetherArriveWholeOnConnectionsWithoutNagle) {
    HecStandIn hec(&certificate());
    hec.setKeepAlive(true);
    auto c = client(hec);
    std::vector<QFuture<BatchResult>> pending;
    auto sizeOf = [](int n) { return n % 3 == 0 ? 400 : 1; };  // some bodies take longer
    for (int n = 0; n < 24; ++n) pending.push_back(c->sendBatch(events(std::vector<Sample>(sizeOf(n), sample(n)))));
    for (int n = 0; n < 24; ++n) {
        const BatchResult r = pending[n].result();
        ASSERT_TRUE(r.ok()) << r.error->description();
        EXPECT_EQ(r.sent, sizeOf(n));
    }
    const auto requests = hec.requests();
    ASSERT_EQ(requests.size(), 24u);
    std::vector<int> seen(24, 0);
    for (const auto& r : requests) {
        const auto at = r.body.find("\"host\":\"desk-");
        ASSERT_NE(at, std::string::npos);
        const int n = std::stoi(r.body.substr(at + 13));
        ASSERT_TRUE(n >= 0 && n < 24) << n;
        ++seen[n];
        const std::string host = "\"host\":\"desk-" + std::to_string(n) + "\"";
        int events = 0;
        for (size_t p = 0; (p = r.body.find(host, p)) != std::string::npos; ++p) ++events;
        EXPECT_EQ(events, sizeOf(n)) << n;
    }
    EXPECT_EQ(seen, std::vector<int>(24, 1));

    // The client's end of each connection that carried a batch. (The network
    // layer may open a connection it never uses: its setting does not matter.)
    std::set<std::uint16_t> used;
    for (const auto& r : requests) used.insert(r.peerPort);
    int checked = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_storage peer{}, local{};
        socklen_t len = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.ss_family != AF_INET) continue;
        if (ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port) != hec.port()) continue;
        len = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
        if (!used.count(ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port))) continue;
        int noDelay = 0;
        len = sizeof noDelay;
        ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &len), 0);
        EXPECT_EQ(noDelay, 1) << "fd " << fd;
        ++checked;
    }
    EXPECT_GE(checked, 1);
}

TEST_F(HECClientTest, EmptyBatchSendsNothing) {
    HecStandIn hec(&certificate());
    auto c = client(hec);
    const BatchResult result = c->sendBatch(HECEvents{}).result();
    EXPECT_TRUE(result.ok());
    EXPECT_EQ(result.sent, 0);
    // The stand-in's first request is the one sent after: the empty batch sent none.
    ASSERT_TRUE(c->sendBatch(events({sample(1)})).result().ok());
    EXPECT_EQ(hec.requests().size(), 1u);
}

TEST_F(HECClientTest, ScriptedFailuresGiveTheirErrors) {
    struct Case {
        const char* name;
        ScriptedReply reply;
        std::string description;
        HECError::Kind kind;
    };
    HecStandIn hec(&certificate());
    const Case cases[] = {
        {"incorrect index", ScriptedReply::json(200, R"({"text":"Incorrect index","code":7})"),
         "HEC rejected (code 7): Incorrect index", HECError::Kind::hecRejected},
        {"403 with body", ScriptedReply::json(403, "Invalid token"), "HTTP 403: Invalid token", HECError::Kind::httpError},
        {"500 with binary body", ScriptedReply::json(500, "\xff\xfe"), "HTTP 500: Unknown error", HECError::Kind::httpError},
        {"empty body", ScriptedReply::json(200, ""), "HEC rejected (code -1): Non-JSON response: ",
         HECError::Kind::hecRejected},
        {"garbage body", ScriptedReply::json(200, "<html>"), "HEC rejected (code -1): Non-JSON response: <html>",
         HECError::Kind::hecRejected},
        {"redirect", ScriptedReply::redirect(hec.url("/elsewhere")), "HTTP 302: ", HECError::Kind::httpError},
    };
    for (const auto& c : cases) {
        hec.replyAlways(c.reply);
        const size_t before = hec.requests().size();
        auto result = client(hec)->sendBatch(events({sample(1)})).result();
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_EQ(result.error->kind(), c.kind) << c.name;
        EXPECT_EQ(result.error->description(), c.description) << c.name;
        EXPECT_EQ(result.sent, 0);
        // One request each: a redirect is never followed with the token.
        EXPECT_EQ(hec.requests().size(), before + 1) << c.name;
    }
}

TEST_F(HECClientTest, TransportFailuresAreTypedAndNothingCrashes) {
    HecStandIn hec(&certificate());
    {
        hec.replyAlways(ScriptedReply{200, "{}", {}, 3s, {}});
        SplunkHECClient::Options options;
        options.batchTimeout = 300ms;
        auto result = client(hec, "/services/collector/event", "t", false, options)->sendBatch(events({sample(1)})).result();
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error->kind(), HECError::Kind::transport);
        EXPECT_EQ(result.error->transport(), HECError::Transport::timedOut);
    }
    {
        hec.replyAlways(ScriptedReply{200, "", {}, {}, std::string("garbage that is not HTTP\r\n\r\n")});
        auto result = client(hec)->sendBatch(events({sample(1)})).result();
        ASSERT_FALSE(result.ok());
        EXPECT_NE(result.error->kind(), HECError::Kind::httpError);
    }
    {
        std::string closedPort;
        {
            HecStandIn gone(&certificate());
            closedPort = gone.url("/services/collector/event");
        }
        auto c = made(SplunkHECClient::create(closedPort, "t", "main", "macos:tavro", false));
        auto result = c->sendBatch(events({sample(1)})).result();
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error->transport(), HECError::Transport::unreachable) << result.error->description();
    }
}

TEST_F(HECClientTest, CertificateChecks) {
    HecStandIn hec(&certificate());
    auto untrusted = client(hec, "/services/collector/event", "t", true)->sendBatch(events({sample(1)})).result();
    ASSERT_FALSE(untrusted.ok());
    EXPECT_EQ(untrusted.error->transport(), HECError::Transport::certificateUntrusted) << untrusted.error->description();

    SplunkHECClient::Options trusted;
    trusted.extraTrustedCertificates = {certificate().certificate};
    auto ok = client(hec, "/services/collector/event", "t", true, trusted)->sendBatch(events({sample(1)})).result();
    EXPECT_TRUE(ok.ok()) << ok.error->description();
}

TEST_F(HECClientTest, RecordThatCannotBeWrittenSendsNothing) {
    HecStandIn hec(&certificate());
    Sample bad = sample(2);
    bad.host = std::string("\xc3\x28");  // invalid UTF-8
    auto c = client(hec);
    auto result = c->sendBatch(events({sample(1), bad})).result();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error->kind(), HECError::Kind::encoding);
    // The stand-in's first request is the one sent after: the failed batch sent none.
    ASSERT_TRUE(c->sendBatch(events({sample(1)})).result().ok());
    EXPECT_EQ(hec.requests().size(), 1u);
}

TEST_F(HECClientTest, ConnectionTestChecksHealthThenTheToken) {
    HecStandIn hec(&certificate());
    auto script = [](int probeStatus, std::string probeBody) {
        return [=](const RecordedRequest& r) {
            if (r.method == "GET") return ScriptedReply::json(200, R"({"text":"HEC is healthy","code":17})");
            return ScriptedReply::json(probeStatus, probeBody);
        };
    };
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"good token", 400, R"({"text":"No data","code":5})", std::nullopt},
        {"wrong token", 403, R"({"text":"Invalid token","code":4})", R"(HTTP 403: {"text":"Invalid token","code":4})"},
        {"blank token", 401, R"({"text":"Token is required","code":2})",
         R"(HTTP 401: {"text":"Token is required","code":2})"},
        {"other 400", 400, R"({"text":"Invalid data format","code":6})",
         R"(HTTP 400: {"text":"Invalid data format","code":6})"},
        {"2xx accepted", 200, R"({"text":"Success","code":0})", std::nullopt},
    };
    for (const auto& c : cases) {
        hec.setScript(script(c.status, c.body));
        const size_t before = hec.requests().size();
        auto result = client(hec)->testConnection().result();
        EXPECT_EQ(result.has_value(), c.error.has_value()) << c.name;
        if (result && c.error) {
            EXPECT_EQ(result->description(), *c.error) << c.name;
        }
        auto requests = hec.requests();
        ASSERT_EQ(requests.size(), before + 2) << c.name;
        const RecordedRequest& health = requests[before];
        EXPECT_EQ(health.method, "GET");
        EXPECT_EQ(health.target, "/services/collector/health");
        EXPECT_FALSE(health.header("Authorization"));
        const RecordedRequest& probe = requests[before + 1];
        EXPECT_EQ(probe.method, "POST");
        EXPECT_EQ(probe.target, "/services/collector/event");
        EXPECT_EQ(probe.header("Authorization"), "Splunk 0000-token-1111");
        EXPECT_TRUE(probe.body.empty());
    }
}

TEST_F(HECClientTest, ConnectionTestFailuresOfTheHealthCheck) {
    HecStandIn hec(&certificate());
    LogCapture log;
    hec.replyAlways(ScriptedReply::json(503, "Server is busy"));
    auto result = client(hec, "/services/collector/event?channel=x")->testConnection().result();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->description(), "HTTP 503: Server is busy");
    auto requests = hec.requests();
    ASSERT_EQ(requests.size(), 1u);  // no token probe after a failed health check
    EXPECT_EQ(requests[0].target, "/services/collector/health?channel=x");
    auto errors = log.messages(tavro::platform::LogType::Error);
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors.back().find("HEC health check failed: HTTP 503 — Server is busy"), std::string::npos);
    auto infos = log.infos();
    EXPECT_NE(std::find(infos.begin(), infos.end(),
                        "Testing HEC health endpoint: https://127.0.0.1:" + std::to_string(hec.port()) +
                            "/services/collector/health"),
              infos.end());

    hec.replyAlways(ScriptedReply{200, "{}", {}, 3s, {}});
    SplunkHECClient::Options options;
    options.healthTimeout = 300ms;
    auto slow = client(hec, "/services/collector/event", "t", false, options)->testConnection().result();
    ASSERT_TRUE(slow);
    EXPECT_EQ(slow->transport(), HECError::Transport::timedOut) << slow->description();
}

TEST_F(HECClientTest, DestroyingTheClientFinishesItsRequests) {
    HecStandIn hec(&certificate());
    hec.replyAlways(ScriptedReply{200, "{}", {}, 3s, {}});
    QFuture<BatchResult> pending;
    {
        auto c = client(hec);
        pending = c->sendBatch(events({sample(1)}));
        ASSERT_TRUE(hec.waitForRequests(1, 5s));
    }
    const BatchResult result = pending.result();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error->kind(), HECError::Kind::transport);
}

// Past the application object Qt delivers no call to the client's network
// thread, and a worker still uploading as the process ends holds the client
// that long. Every future still ends: the request under way, and a batch and a
// connection test asked for then, as cancelled. The application's end closes
// the client first, while it still runs: then the request ends at once, no
// other is made, and nothing is left behind (the leak check of a sanitized
// build runs at that process's exit; without the close, Qt cannot free its
// network objects, and that process ends without it).
TEST_F(HECClientTest, AClientOutlivingTheApplicationEndsEveryFuture) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const bool closedFirst : {false, true}) {
        EXPECT_EXIT(
            {
                HecStandIn hec(&certificate());
                hec.replyAlways(ScriptedReply{200, "{}", {}, 3s, {}});
                auto c = client(hec);
                QFuture<BatchResult> pending = c->sendBatch(events({sample(1)}));
                if (!hec.waitForRequests(1, 5s)) std::_Exit(3);
                if (closedFirst) {
                    c->close();
                    if (!pending.isFinished()) std::_Exit(4);
                }
                delete QCoreApplication::instance();
                QFuture<BatchResult> later = c->sendBatch(events({sample(2)}));
                QFuture<ConnectionResult> check = c->testConnection();
                c.reset();
                for (const auto& f : {pending, later})
                    if (!f.isFinished() || f.resultCount() != 1 || f.result().ok()) std::_Exit(5);
                if (!check.isFinished() || check.resultCount() != 1 || !check.result()) std::_Exit(6);
                if (later.result().error->description() != "The request was cancelled") std::_Exit(7);
                if (!closedFirst) std::_Exit(0);
                std::exit(hec.requests().size() == 1 ? 0 : 8);
            },
            ::testing::ExitedWithCode(0), "")
            << (closedFirst ? "closed first" : "not closed");
    }
}

// OpenSSL's clean-up at exit frees the state of threads still ending (the
// client's and Qt's network threads), which free it again: a process that used
// the client leaves OpenSSL's state to its end. An exit handler of the process,
// which runs after OpenSSL's would have, finds the library still usable.
TEST_F(HECClientTest, AProcessThatSpokeTlsLeavesOpenSslItsStateToTheEnd) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atexit([] {
                using Init = int (*)(std::uint64_t, const void*);
                auto init = reinterpret_cast<Init>(tavro::platform::tlsLibrarySymbol("OPENSSL_init_crypto"));
                std::_Exit(init && init(0, nullptr) == 1 ? 0 : 3);
            });
            HecStandIn hec(&certificate());
            auto c = client(hec);
            const bool sent = c->sendBatch(events({sample(1)})).result().ok();
            c.reset();
            std::exit(sent ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
