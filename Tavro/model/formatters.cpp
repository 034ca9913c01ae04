/*
 * Converts between time points and text with calendar arithmetic from std::chrono. For writing,
 * civilFromUtc shifts a UTC instant by a zone offset and splits it into the fields that both
 * formatter classes print. Reading walks the text once with a shared position, checks the ranges,
 * and then takes the offset off again to get back to UTC. The JSON encoder and decoder go through
 * the same plain ISO formatter, so their dates match. The shared formatters are function-local
 * statics, built on first use, while the rotation formatters are made anew so that the zone
 * setting is read again.
 */
#include "Tavro/model/formatters.h"

#include <cstdio>
#include <ctime>

namespace tavro::model {

namespace {

using namespace std::chrono;

struct Civil {
    int year, month, day, hour, minute, second, millis;
};

// Rounds down instead of toward zero, so times before 1970 split correctly: one millisecond before
// the epoch falls on day -1 with 86,399,999 ms left, which reads 1969-12-31 23:59:59.999.
Civil civilFromUtc(Time time, long offsetSeconds) {
    auto ms = floor<milliseconds>(time) + seconds(offsetSeconds);
    auto days = floor<std::chrono::days>(ms);
    year_month_day ymd{sys_days{days}};
    auto rest = ms - days;
    auto h = duration_cast<hours>(rest);
    rest -= h;
    auto m = duration_cast<minutes>(rest);
    rest -= m;
    auto s = duration_cast<seconds>(rest);
    rest -= s;
    return {int(ymd.year()), int(unsigned(ymd.month())), int(unsigned(ymd.day())), int(h.count()),
            int(m.count()), int(s.count()), int(rest.count())};
}

// The offset belongs to the given instant, not to the present, so summer and winter times each get
// their own. If the conversion fails the offset is 0, and the time is then written as UTC.
long localOffsetAt(Time time) {
    std::time_t t = Clock::to_time_t(floor<seconds>(time));
    std::tm tm{};
    if (!::localtime_r(&t, &tm)) return 0;
    return tm.tm_gmtoff;
}

std::string twoDigits(int v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d", v);
    return buf;
}

// Reads exactly `n` digits at `pos`.
bool digits(std::string_view s, size_t& pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
        char c = s[pos + i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    // The position and the output change only once all n digits have matched; a failed read leaves
    // both as they were.
    pos += n;
    out = v;
    return true;
}

bool expect(std::string_view s, size_t& pos, char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
}

}  // namespace

Iso8601Formatter::Iso8601Formatter(bool fractionalSeconds, Zone zone) : fractional_(fractionalSeconds), zone_(zone) {
    // localtime_r is not required to look at the TZ setting itself, so tzset does it here, before
    // the first conversion.
    if (zone_ == Zone::localAtConstruction) ::tzset();
}

std::string Iso8601Formatter::string(Time time) const {
    long offset = zone_ == Zone::utc ? 0 : localOffsetAt(time);
    Civil c = civilFromUtc(time, offset);
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute,
                          c.second);
    std::string out(buf, static_cast<size_t>(n));
    if (fractional_) {
        std::snprintf(buf, sizeof buf, ".%03d", c.millis);
        out += buf;
    }
    if (offset == 0) {
        out += 'Z';
    } else {
        // The sign is written separately so that the divisions work on a positive number: -12600
        // gives 12600, then 3 hours and 30 minutes, so "-03:30".
        long a = offset < 0 ? -offset : offset;
        out += offset < 0 ? '-' : '+';
        out += twoDigits(int(a / 3600)) + ":" + twoDigits(int((a % 3600) / 60));
    }
    return out;
}

std::optional<Time> Iso8601Formatter::date(std::string_view s) const {
    size_t pos = 0;
    int y, mo, d, h, mi, se;
    // The || chain stops at the first mismatch, so each part starts where the one before it ended,
    // and the six numbers are used only when all of them were read.
    if (!digits(s, pos, 4, y) || !expect(s, pos, '-') || !digits(s, pos, 2, mo) || !expect(s, pos, '-') ||
        !digits(s, pos, 2, d) || !expect(s, pos, 'T') || !digits(s, pos, 2, h) || !expect(s, pos, ':') ||
        !digits(s, pos, 2, mi) || !expect(s, pos, ':') || !digits(s, pos, 2, se))
        return std::nullopt;
    nanoseconds frac{0};
    bool hasFraction = pos < s.size() && s[pos] == '.';
    if (hasFraction != fractional_) return std::nullopt;
    if (hasFraction) {
        ++pos;
        size_t start = pos;
        long long ns = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Digits after the ninth are passed over without being counted, which keeps ns below
            // one billion however long the fraction is.
            if (pos - start < 9) ns = ns * 10 + (s[pos] - '0');
            ++pos;
        }
        size_t count = pos - start;
        if (count == 0) return std::nullopt;
        // Scales a shorter fraction up to nanoseconds: ".25" is read as 25 with count 2, and seven
        // steps make it 250,000,000.
        for (size_t i = count; i < 9; ++i) ns *= 10;
        frac = nanoseconds(ns);
    }
    long offset = 0;
    if (pos < s.size() && s[pos] == 'Z') {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        bool negative = s[pos] == '-';
        ++pos;
        int oh, om;
        if (!digits(s, pos, 2, oh) || !expect(s, pos, ':') || !digits(s, pos, 2, om)) return std::nullopt;
        if (oh > 23 || om > 59) return std::nullopt;
        offset = (oh * 3600L + om * 60L) * (negative ? -1 : 1);
    } else {
        return std::nullopt;
    }
    // Text left over after the zone makes the whole date invalid.
    if (pos != s.size()) return std::nullopt;
    year_month_day ymd{year(y), month(unsigned(mo)), day(unsigned(d))};
    // ok() knows the length of each month, so 2023-02-29 is refused. A leap second written as 60
    // is refused too.
    if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return std::nullopt;
    // A Time counts nanoseconds in 64 bits: years outside 1678..2261 do not fit.
    if (y < 1678 || y > 2261) return std::nullopt;
    // An offset ahead of UTC is subtracted: 14:07:09+02:00 becomes 12:07:09 UTC. The year check
    // must stay before this, because adding frac turns the sum into 64-bit nanoseconds.
    auto t = sys_days(ymd) + hours(h) + minutes(mi) + seconds(se) - seconds(offset);
    return time_point_cast<Clock::duration>(t + frac);
}

// Reads the zone setting for the localtime_r call that string() makes through localOffsetAt.
LocalDateFormatter::LocalDateFormatter(Pattern pattern) : pattern_(pattern) { ::tzset(); }

std::string LocalDateFormatter::string(Time time) const {
    Civil c = civilFromUtc(time, localOffsetAt(time));
    char buf[64];
    switch (pattern_) {
    case Pattern::day: std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", c.year, c.month, c.day); break;
    case Pattern::hour: std::snprintf(buf, sizeof buf, "%04d-%02d-%02d-%02d", c.year, c.month, c.day, c.hour); break;
    case Pattern::milliseconds:
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", c.year, c.month, c.day, c.hour, c.minute,
                      c.second, c.millis);
        break;
    }
    return buf;
}

std::string JsonEncoder::encode(const json::Json& value) const {
    std::string text = json::dump(value);
    // "/" never appears outside strings in JSON text, so every one can be escaped.
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '/') out += '\\';
        out += c;
    }
    return out;
}

// Fractions of a second are cut off, not rounded: 14:07:09.999 is written as 14:07:09Z.
std::string JsonEncoder::dateText(Time time) const { return Formatters::iso8601().string(time); }

// The plain formatter does the reading, so a date with a fraction, such as
// 2024-03-05T14:07:09.250Z, throws as well.
Time JsonDecoder::date(std::string_view text) const {
    if (auto t = Formatters::iso8601().date(text)) return *t;
    throw json::DecodeError("expected an ISO 8601 date, got \"" + std::string(text) + "\"");
}

const Iso8601Formatter& Formatters::iso8601() {
    static const Iso8601Formatter f(false);
    return f;
}

const Iso8601Formatter& Formatters::iso8601WithFractionalSeconds() {
    static const Iso8601Formatter f(true);
    return f;
}

const Iso8601Formatter& Formatters::iso8601ParserWithOffset() {
    static const Iso8601Formatter f(true);
    return f;
}

const JsonEncoder& Formatters::compactEncoder() {
    static const JsonEncoder e;
    return e;
}

const JsonEncoder& Formatters::iso8601Encoder() {
    static const JsonEncoder e;
    return e;
}

const JsonDecoder& Formatters::iso8601Decoder() {
    static const JsonDecoder d;
    return d;
}

LocalDateFormatter Formatters::dailyRotation() { return LocalDateFormatter(LocalDateFormatter::Pattern::day); }

LocalDateFormatter Formatters::hourlyRotation() { return LocalDateFormatter(LocalDateFormatter::Pattern::hour); }

}  // namespace tavro::model
