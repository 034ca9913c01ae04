// A local HTTP Event Collector stand-in for the tests: HTTP or HTTPS on
// 127.0.0.1, on its own thread. It records every request (method, path,
// headers, body) and answers from a script.
#pragma once

#include <QSslCertificate>
#include <QSslKey>
#include <QTemporaryDir>

#include <ctime>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QThread;

namespace tavro::test {

struct RecordedRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;      // as sent, or unpacked when it came gzip-compressed
    size_t bodySize = 0;   // bytes on the wire
    std::uint16_t peerPort = 0;  // the client's end of the connection it came on

    // First header of that name (ignoring case), or none.
    std::optional<std::string> header(const std::string& name) const;
    std::string path() const { return target.substr(0, target.find('?')); }
};

struct ScriptedReply {
    int status = 200;
    std::string body = R"({"text":"Success","code":0})";
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0};  // wait this long before answering
    std::optional<std::string> raw;      // bytes to send instead of an HTTP reply

    static ScriptedReply success() { return {}; }
    static ScriptedReply json(int status, std::string body) { return {status, std::move(body), {}, {}, {}}; }
    static ScriptedReply redirect(std::string location) {
        return {302, "", {{"Location", std::move(location)}}, {}, {}};
    }
};

// A self-signed certificate for 127.0.0.1 made by /usr/bin/openssl in a temporary folder.
struct TestCertificate {
    QSslCertificate certificate;
    QSslKey key;
    static TestCertificate generate();
};

class HecStandIn {
public:
    // Plain HTTP without a certificate, HTTPS with one; on 127.0.0.1 and a
    // free port unless told otherwise (benchmarks across a simulated link).
    explicit HecStandIn(const TestCertificate* tls = nullptr, const std::string& address = "127.0.0.1",
                        std::uint16_t port = 0);
    ~HecStandIn();
    HecStandIn(const HecStandIn&) = delete;
    HecStandIn& operator=(const HecStandIn&) = delete;

    std::uint16_t port() const { return port_; }
    // "https://127.0.0.1:<port>" + path (http for a plain stand-in).
    std::string url(const std::string& path) const;

    // Every request gets the reply the script returns (default: success).
    void setScript(std::function<ScriptedReply(const RecordedRequest&)> script);
    void replyAlways(ScriptedReply reply);
    // Benchmarks keep only the size of each body.
    void setKeepBodies(bool keep);
    bool keepBodies() const;
    // Keep connections open between requests, as a collector does (off: every
    // reply closes its connection).
    void setKeepAlive(bool keep);
    bool keepAlive() const;

    std::vector<RecordedRequest> requests() const;
    bool waitForRequests(size_t count, std::chrono::milliseconds timeout) const;
    // CPU time the stand-in's thread has used so far.
    double cpuSeconds() const;

    struct Server;

private:
    friend struct Server;
    void record(RecordedRequest request);
    ScriptedReply replyFor(const RecordedRequest& request);

    bool tls_;
    std::string address_;
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<RecordedRequest> requests_;
    std::function<ScriptedReply(const RecordedRequest&)> script_;
    bool keepBodies_ = true;
    bool keepAlive_ = false;
    std::unique_ptr<QThread> thread_;
    Server* server_ = nullptr;
    clockid_t cpuClock_{};
};

}  // namespace tavro::test
