// What crosses the boundary of the HTTP Event Collector client, all plain
// values: the records handed in, and the results and errors that come back.
// Nothing here is thrown.
#pragma once

#include "platform/json_codec.h"

#include <cstdint>
#include <optional>
#include <string>

namespace tavro::storage {

// Why a request to the collector, or the making of a client, failed.
class HECError {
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

    friend bool operator==(const HECError& a, const HECError& b) {
        return a.kind_ == b.kind_ && a.code_ == b.code_ && a.message_ == b.message_ && a.transport_ == b.transport_;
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

// Records accepted by the collector, or the error (then `sent` is 0).
struct BatchResult {
    std::int64_t sent = 0;
    std::optional<HECError> error;
    bool ok() const { return !error.has_value(); }
};

// Empty when the collector answered and accepted the token.
using ConnectionResult = std::optional<HECError>;

}  // namespace tavro::storage
