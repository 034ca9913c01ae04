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

#include "platform/json_codec.h"

#include <QFuture>
#include <QSslCertificate>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

class QThread;
class QNetworkAccessManager;

namespace tavro::storage {

class HECError : public std::exception {
public:
    enum class Kind {
        httpError,         // status outside 200-299 (a redirect included)
        hecRejected,       // 2xx whose answer is not accepted
        invalidEndpoint,
        insecureEndpoint,
        invalidResponse,
        invalidToken,      // the token holds control characters (they would forge headers)
        transport,         // the network layer failed; description is its text
        encoding,          // a record could not be written as JSON
    };
    // What went wrong in the network layer, for callers that show their own texts.
    enum class Transport { none, timedOut, unreachable, certificateUntrusted, other };

    static HECError httpError(int statusCode, std::string message);
    static HECError hecRejected(std::int64_t code, std::string message);
    static HECError invalidEndpoint();
    static HECError insecureEndpoint();
    static HECError invalidResponse();
    static HECError invalidToken();
    static HECError transportError(Transport transport, std::string text);
    static HECError encodingError(std::string text);

    Kind kind() const { return kind_; }
    // httpError: the HTTP status; hecRejected: the collector's code; else 0.
    std::int64_t code() const { return code_; }
    const std::string& message() const { return message_; }
    Transport transport() const { return transport_; }
    // The localized description, e.g. "HTTP 403: Forbidden".
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const HECError& a, const HECError& b) {
        return a.kind_ == b.kind_ && a.code_ == b.code_ && a.message_ == b.message_;
    }

private:
    HECError(Kind kind, std::int64_t code, std::string message, Transport transport = Transport::none);
    Kind kind_;
    std::int64_t code_ = 0;
    std::string message_;
    Transport transport_ = Transport::none;
    std::string description_;
};

// One record of a batch: its JSON object, its timestamp text and its host name.
struct HECRecord {
    json::Json event;
    std::string timestamp;
    std::string host;

    template <json::Record R>
    static HECRecord of(const R& record, std::string timestamp, std::string host) {
        return HECRecord{record.toJson(), std::move(timestamp), std::move(host)};
    }
};

struct BatchResult {
    int sent = 0;
    std::optional<HECError> error;
    bool ok() const { return !error.has_value(); }
};

// Empty when the collector answered and accepted the token.
using ConnectionResult = std::optional<HECError>;

class SplunkHECClient {
public:
    // Tests shorten the time-outs and may trust their own certificate; the
    // application uses the defaults.
    struct Options {
        std::chrono::milliseconds batchTimeout{60'000};
        std::chrono::milliseconds healthTimeout{5'000};
        QList<QSslCertificate> extraTrustedCertificates;
    };

    // Trims endpoint and token; throws HECError invalidEndpoint / insecureEndpoint,
    // or invalidToken for a token with control characters inside.
    SplunkHECClient(const std::string& endpoint, const std::string& token, std::string index,
                    std::string sourcetype, bool verifySSL);
    SplunkHECClient(const std::string& endpoint, const std::string& token, std::string index,
                    std::string sourcetype, bool verifySSL, Options options);
    ~SplunkHECClient();
    SplunkHECClient(const SplunkHECClient&) = delete;
    SplunkHECClient& operator=(const SplunkHECClient&) = delete;

    // All records in one POST; the result holds the number sent (0 for an empty
    // batch, which makes no request).
    QFuture<BatchResult> sendBatch(std::vector<HECRecord> records);

    // GET <collector>/health without the token, then an authenticated empty POST
    // to the endpoint: a good token draws the collector's "No data" answer.
    QFuture<ConnectionResult> testConnection();

    // The endpoint as it may be logged: no user information, no query.
    std::string endpointForLog() const;
    const std::string& index() const { return index_; }
    const std::string& sourcetype() const { return sourcetype_; }
    bool verifySSL() const { return verifySSL_; }

    // Seconds since 1970 of an ISO 8601 date-time ("Z" or a numeric offset,
    // fraction optional); the current time for text it cannot read.
    static double parseTimestamp(std::string_view text);
    // Throws HECError::hecRejected when a 2xx answer is not accepted.
    static void validateHECResponse(const std::string& reply);
    // The health-check path derived from the endpoint's path.
    static std::string healthPath(const std::string& endpointPath);
    // The request body of a batch: the event objects back to back. Throws
    // json::EncodeError.
    QByteArray encodeBatch(const std::vector<HECRecord>& records) const;

    struct Impl;

private:
    Impl& impl();  // starts the network thread on first use
    void probeToken(Impl& d, std::function<void(ConnectionResult)> done);
    std::string endpointText_;  // the parsed URL, fully encoded
    std::string token_;
    std::string index_;
    std::string sourcetype_;
    bool verifySSL_;
    Options options_;
    std::once_flag started_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavro::storage
