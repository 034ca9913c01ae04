// Client of a Splunk HTTP Event Collector: batch upload of stored records and
// the endpoint test.
//
// Threading: each client owns one network thread with its own event loop and
// its own QNetworkAccessManager (the "session"), started by the first request
// and kept until the client is destroyed. sendBatch() and testConnection()
// return at once with a QFuture that the network thread completes:
//   - from the Qt main thread: `client->sendBatch(b).then(qApp, [](BatchResult r) { ... })`
//     (the continuation runs on the main thread, nothing blocks);
//   - from a worker thread: `auto r = client->sendBatch(b).result();` (blocks that worker).
// The futures never hold an exception: failures come back as HECError values.
// Destroying the client aborts its requests still in flight (they finish with a
// transport error), so keep the shared_ptr alive until the future is done.
#pragma once

#include "Tavro/storage/hec_types.h"

#include <QFuture>
#include <QSslCertificate>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

class QThread;
class QNetworkAccessManager;

namespace tavro::storage {

class SplunkHECClient {
public:
    // Tests shorten the time-outs and may trust their own certificate; the
    // application uses the defaults.
    struct Options {
        std::chrono::milliseconds batchTimeout{60'000};
        std::chrono::milliseconds healthTimeout{5'000};
        QList<QSslCertificate> extraTrustedCertificates;
        // Batch bodies go gzip-compressed ("Content-Encoding: gzip", deflate
        // level 1). A collector that refuses a compressed body gets the same
        // body plain at once; when that is accepted the client sends plain
        // bodies from then on (logged once).
        bool compressBodies = true;
    };

    // The client of these settings, or why there can be none: invalidEndpoint,
    // insecureEndpoint, or invalidToken for a token with control characters
    // inside. Endpoint and token are trimmed first.
    using Made = std::variant<std::shared_ptr<SplunkHECClient>, HECError>;
    static Made create(const std::string& endpoint, const std::string& token, std::string index,
                       std::string sourcetype, bool verifySSL);
    static Made create(const std::string& endpoint, const std::string& token, std::string index,
                       std::string sourcetype, bool verifySSL, Options options);
    ~SplunkHECClient();
    SplunkHECClient(const SplunkHECClient&) = delete;
    SplunkHECClient& operator=(const SplunkHECClient&) = delete;

    // All events in one POST; the result holds the number sent (0 for an empty
    // batch, which makes no request). The events are copied; the body is built
    // (and compressed) on a thread of the client's own, several at once, and
    // the requests are started in the order of the calls.
    QFuture<BatchResult> sendBatch(const HECEvents& events);
    // The same without the copy: the caller leaves the events untouched until
    // the future is done.
    QFuture<BatchResult> sendBatch(std::shared_ptr<const HECEvents> events);

    // GET <collector>/health without the token, then an authenticated empty POST
    // to the endpoint: a good token draws the collector's "No data" answer.
    QFuture<ConnectionResult> testConnection();

    // Ends the requests under way and starts no more: each future ends, those
    // of later calls at once, as cancelled. For the end of the application,
    // while it still runs: a worker may hold the client beyond it, when Qt no
    // longer runs the network thread's clean-up.
    void close();

    const std::string& index() const { return index_; }
    const std::string& sourcetype() const { return sourcetype_; }
    bool verifySSL() const { return verifySSL_; }

    // Seconds since 1970 of an ISO 8601 date-time ("Z" or a numeric offset,
    // fraction optional); the current time for text it cannot read.
    static double parseTimestamp(std::string_view text);
    // hecRejected when a 2xx answer is not accepted, else empty.
    static std::optional<HECError> validateHECResponse(const std::string& reply);
    // The health-check path derived from the endpoint's path.
    static std::string healthPath(const std::string& endpointPath);
    // The request body of a batch: the event objects back to back, each as
    // {"time","host","source","sourcetype","index","event"}. Throws json::EncodeError.
    QByteArray encodeBatch(const HECEvents& events) const;
    // The "time" member: seconds since 1970 as the shortest text that reads back.
    static void appendTime(std::string& out, double seconds);
    // gzip (RFC 1952) of the bytes at deflate level 1; empty if that fails.
    static QByteArray gzip(const QByteArray& bytes);
    static QByteArray gzip(std::string_view bytes);
    // True once a collector refused compressed bodies and plain ones were accepted.
    bool sendsPlainBodies() const { return plainBodies_.load(); }

    struct Impl;

private:
    SplunkHECClient(std::string endpointText, std::string token, std::string index, std::string sourcetype,
                    bool verifySSL, Options options);
    Impl& impl();  // starts the network thread on first use
    // encodeBatch() appending to `body`.
    void appendBatch(std::string& body, const HECEvents& events) const;
    void probeToken(Impl& d, std::function<void(ConnectionResult)> done);
    std::string endpointText_;  // the parsed URL, fully encoded
    std::string token_;
    std::string index_;
    std::string sourcetype_;
    bool verifySSL_;
    Options options_;
    std::once_flag started_;
    std::unique_ptr<Impl> impl_;
    std::atomic<Impl*> running_{nullptr};  // impl_ once the network thread runs
    std::atomic<bool> closed_{false};
    std::atomic<bool> plainBodies_{false};
};

}  // namespace tavro::storage
