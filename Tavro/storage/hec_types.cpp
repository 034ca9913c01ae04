/*
 * Builds the error values of the collector client and picks out what a collector said in its own
 * answer. The makers all go through one private constructor, which fixes the description text from
 * kind, code and message. hecRejected is handed the collector's numbers, while httpError has to
 * look for them in the body.
 */
#include "Tavro/storage/hec_types.h"

namespace tavro::storage {

HECError::HECError(Kind kind, std::int64_t code, std::string message, Transport transport)
    : kind_(kind), code_(code), message_(std::move(message)), transport_(transport) {
    switch (kind_) {
    case Kind::httpError: description_ = "HTTP " + std::to_string(code_) + ": " + message_; break;
    case Kind::hecRejected: description_ = "HEC rejected (code " + std::to_string(code_) + "): " + message_; break;
    case Kind::invalidEndpoint: description_ = "Invalid HEC endpoint URL"; break;
    case Kind::insecureEndpoint: description_ = "HEC endpoint must use HTTPS"; break;
    case Kind::invalidResponse: description_ = "Invalid response from server"; break;
    case Kind::invalidToken: description_ = "HEC token must not contain control characters"; break;
    case Kind::transport:
    case Kind::encoding: description_ = message_; break;
    }
}

namespace {

// A member that is missing or of another type, such as the text "6", gives nullopt, so no code
// stays distinct from code 0.
std::optional<std::int64_t> integerMember(const json::Json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end()) return std::nullopt;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_number_unsigned() && it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(it->get<std::uint64_t>());
    return std::nullopt;
}

// A collector's error answer is a small JSON object; anything else is no answer of its own.
constexpr size_t kMaxAnswerBytes = 4096;

}  // namespace

HECError HECError::httpError(int statusCode, std::string message) {
    HECError e(Kind::httpError, statusCode, std::move(message));
    // The parameter was moved from above, so the body is read where it now lives.
    const std::string& body = e.message_;
    const auto first = body.find_first_not_of(" \t\r\n");
    // These checks come before parsing, so an HTML error page or an overlong body is never parsed.
    // Text that starts with a brace but does not parse leaves both numbers unset; the error still
    // carries its status and message.
    if (body.size() <= kMaxAnswerBytes && first != std::string::npos && body[first] == '{') {
        try {
            const json::Json answer = json::parse(body);
            if (answer.is_object()) {
                e.collectorCode_ = integerMember(answer, "code");
                e.invalidEvent_ = integerMember(answer, "invalid-event-number");
            }
        } catch (const std::exception&) {
        }
    }
    return e;
}
HECError HECError::hecRejected(std::int64_t code, std::string message, std::optional<std::int64_t> invalidEventNumber) {
    HECError e(Kind::hecRejected, code, std::move(message));
    // Here code() and collectorCode() agree; for httpError the first is the HTTP status, e.g. 400
    // beside a collector code of 6.
    e.collectorCode_ = code;
    e.invalidEvent_ = invalidEventNumber;
    return e;
}
HECError HECError::invalidEndpoint() { return HECError(Kind::invalidEndpoint, 0, {}); }
HECError HECError::insecureEndpoint() { return HECError(Kind::insecureEndpoint, 0, {}); }
HECError HECError::invalidResponse() { return HECError(Kind::invalidResponse, 0, {}); }
HECError HECError::invalidToken() { return HECError(Kind::invalidToken, 0, {}); }
HECError HECError::transportError(Transport transport, std::string text) {
    return HECError(Kind::transport, 0, std::move(text), transport);
}
HECError HECError::encodingError(std::string text) { return HECError(Kind::encoding, 0, std::move(text)); }

}  // namespace tavro::storage
