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

HECError HECError::httpError(int statusCode, std::string message) {
    return HECError(Kind::httpError, statusCode, std::move(message));
}
HECError HECError::hecRejected(std::int64_t code, std::string message) {
    return HECError(Kind::hecRejected, code, std::move(message));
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
