// What crosses the boundary of the HTTP Event Collector client, all plain
// values: the records handed in, and the results and errors that come back.
// Nothing here is thrown.
#pragma once

#include "platform/json_codec.h"

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
    static HECError hecRejected(std::int64_t code, std::string message,
                                std::optional<std::int64_t> invalidEventNumber = std::nullopt);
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
    // The collector's own answer where it gave one, e.g. a 400 with
    // {"text":"Invalid data format","code":6,"invalid-event-number":3}: its
    // code, and the event (counted from 0 in the request) it stopped at.
    std::optional<std::int64_t> collectorCode() const { return collectorCode_; }
    std::optional<std::int64_t> invalidEventNumber() const { return invalidEvent_; }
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
    std::optional<std::int64_t> collectorCode_;
    std::optional<std::int64_t> invalidEvent_;
};

// The events of one request, written into one buffer as they are read: each
// event's JSON object (as text), the timestamp text its time is taken from and
// its host name. The client wraps each in the collector's envelope.
class HECEvents {
public:
    struct Event {
        std::string_view json, timestamp, host;
    };

    // One event whose JSON object `writeEvent(std::string& buffer)` appends.
    // When it throws, the event is not added and the error passes on.
    template <class WriteFn>
        requires std::invocable<WriteFn&, std::string&>
    void add(std::string_view timestamp, std::string_view host, WriteFn&& writeEvent) {
        const size_t start = text_.size();
        try {
            writeEvent(text_);
        } catch (...) {
            text_.resize(start);
            throw;
        }
        const size_t jsonEnd = text_.size();
        text_.append(timestamp);
        text_.append(host);
        entries_.push_back({start, jsonEnd - start, timestamp.size(), host.size()});
    }
    // One event given as JSON object text.
    void add(std::string_view timestamp, std::string_view host, std::string_view eventJson) {
        add(timestamp, host, [&](std::string& out) { out.append(eventJson); });
    }

    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    Event operator[](size_t i) const {
        const Entry& e = entries_[i];
        std::string_view all(text_);
        return {all.substr(e.at, e.jsonBytes), all.substr(e.at + e.jsonBytes, e.timestampBytes),
                all.substr(e.at + e.jsonBytes + e.timestampBytes, e.hostBytes)};
    }
    // Bytes of event text held (about the size of the request body).
    size_t bytes() const { return text_.size(); }
    void reserve(size_t bytes, size_t events) {
        text_.reserve(bytes);
        entries_.reserve(events);
    }
    void clear() {
        text_.clear();
        entries_.clear();
    }

private:
    struct Entry {
        size_t at, jsonBytes, timestampBytes, hostBytes;
    };
    std::string text_;
    std::vector<Entry> entries_;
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
