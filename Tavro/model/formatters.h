// Shared text forms and identifiers: ISO 8601 date-times, the compact JSON
// encoder of stored lines, the day and hour names of the metrics files, and the
// application's bundle identifier. Nothing here holds mutable state.
#pragma once

#include "platform/json_codec.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::model {

using Clock = std::chrono::system_clock;
using Time = Clock::time_point;

// Internet date-time (yyyy-MM-ddTHH:mm:ss, optionally .SSS, then a zone).
// Writes in UTC with "Z", or with the numeric offset of the local zone taken
// when the formatter is made ("Z" where that offset is zero). Reads "Z" or an
// offset with a colon; the fractional form requires a fraction, the plain form
// rejects one.
class Iso8601Formatter {
public:
    enum class Zone { utc, localAtConstruction };
    explicit Iso8601Formatter(bool fractionalSeconds, Zone zone = Zone::utc);

    std::string string(Time time) const;
    std::optional<Time> date(std::string_view text) const;
    bool fractionalSeconds() const { return fractional_; }

private:
    bool fractional_;
    Zone zone_;
};

// Formats a time in the local zone (current as of the formatter's making) with
// one of the fixed patterns below; locale-independent digits.
class LocalDateFormatter {
public:
    enum class Pattern {
        day,          // yyyy-MM-dd
        hour,         // yyyy-MM-dd-HH
        milliseconds  // yyyy-MM-dd'T'HH:mm:ss.SSS
    };
    explicit LocalDateFormatter(Pattern pattern);
    std::string string(Time time) const;
    Pattern pattern() const { return pattern_; }

private:
    Pattern pattern_;
};

// JSON encoder of a document tree in the stored lines' form: one line, no
// whitespace, keys in the tree's order, "/" written as "\/". The records
// themselves are written and read by the line codec (Tavro/model/line_codec.h).
class JsonEncoder {
public:
    std::string encode(const json::Json& value) const;
    // Dates inside records encoded with this encoder are whole-second UTC text.
    std::string dateText(Time time) const;
};

// The dates matching the encoders: ISO 8601 UTC.
class JsonDecoder {
public:
    // Reads a date written by JsonEncoder::dateText (also accepts an offset). Throws DecodeError.
    Time date(std::string_view text) const;
};

struct Formatters {
    // UTC, whole seconds: 2024-03-05T14:07:09Z.
    static const Iso8601Formatter& iso8601();
    // UTC, three fractional digits: 2024-03-05T14:07:09.250Z.
    static const Iso8601Formatter& iso8601WithFractionalSeconds();
    // A second instance with the fractional options: the first parser of the upload client's timestamps.
    static const Iso8601Formatter& iso8601ParserWithOffset();
    static const JsonEncoder& compactEncoder();
    static const JsonEncoder& iso8601Encoder();
    static const JsonDecoder& iso8601Decoder();
    // A new formatter on every call, in the local zone as of the call.
    static LocalDateFormatter dailyRotation();
    static LocalDateFormatter hourlyRotation();
};

struct Constants {
    // Linux builds have no bundle: the identifier is always the fallback value.
    static constexpr std::string_view bundleIdentifier = "com.menix.tavro";
    struct Limits {
        static constexpr int maxPinnedProcesses = 5;
    };
};

}  // namespace tavro::model
