#include "Tavro/engine/refusal_search.h"

namespace tavro::engine {

namespace {

// The collector's codes for one event of a request: "Invalid data format",
// "Event field is required", "Event field cannot be blank", "Error in
// handling indexed fields".
bool isEventCode(std::int64_t code) { return code == 6 || code == 12 || code == 13 || code == 15; }

}  // namespace

std::optional<std::int64_t> refusedEvent(const storage::HECError& error, std::size_t count) {
    using storage::HECError;
    const bool http = error.kind() == HECError::Kind::httpError;
    if (http && error.code() == 413) return -1;  // too large: the request's largest event, when alone
    if (!(http && error.code() == 400) && error.kind() != HECError::Kind::hecRejected) return std::nullopt;
    const auto code = error.collectorCode();
    if (!code || !isEventCode(*code)) return std::nullopt;
    const auto n = error.invalidEventNumber();
    if (n && *n >= 0 && static_cast<std::uint64_t>(*n) < count) return *n;
    return -1;
}

}  // namespace tavro::engine
