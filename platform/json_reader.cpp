/*
 * Supplies the parts that depend on no template for reading JSON through simdjson's on-demand
 * parser. A document starts at padded, which copies the text into a buffer of the thread, and
 * threadParser, which walks that buffer. Each key then goes through keyOf, and each value through
 * a read overload or skip, which share the nesting depth and salvage flag in Context. Number
 * tokens are judged by scanNumber instead of the parser's own number getters, so every numeric
 * field follows the same rules. mendedText stands apart: it works on plain bytes and needs no
 * parser.
 */
#include "platform/json_reader.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>

namespace tavro::json::reader {

namespace detail {

// One parser serves each thread and keeps its memory between texts. Starting another document on
// the thread invalidates the one being read, so a callback must not begin a second read before the
// first is finished.
od::parser& threadParser() {
    thread_local od::parser parser;
    return parser;
}

// The result points into a thread-local buffer that the next call overwrites and may reallocate,
// so views into it last only until then.
simdjson::padded_string_view padded(std::string_view text) {
    if (text.size() >= 3 && std::memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0) text.remove_prefix(3);
    thread_local std::string buffer;
    const size_t need = text.size() + simdjson::SIMDJSON_PADDING;
    // At least doubles when it must grow and does not shrink, so a run of slowly lengthening texts
    // causes few reallocations.
    if (buffer.size() < need) buffer.resize(std::max(need, buffer.size() * 2));
    std::memcpy(buffer.data(), text.data(), text.size());
    // The buffer still holds bytes of earlier, longer texts; blanks keep them from being taken for
    // a continuation of this one.
    std::memset(buffer.data() + text.size(), ' ', simdjson::SIMDJSON_PADDING);
    return simdjson::padded_string_view(buffer.data(), text.size(), buffer.size());
}

// A key without escapes is returned as a view of the buffer itself, with no copy; one with escapes
// goes to the parser.
bool keyOf(od::field& f, std::string_view& key) {
    const char* raw = f.key().raw();
    // Eight bytes at a time up to the closing quote (the text is padded, so
    // reading past it stays in the buffer); a backslash first means escapes.
    constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    auto bytesEqual = [](std::uint64_t w, std::uint64_t pattern) {
        const std::uint64_t x = w ^ pattern;
        return (x - kOnes) & ~x & kHigh;  // the lowest set bit marks the first match
    };
    for (const char* q = raw;; q += 8) {
        std::uint64_t w;
        std::memcpy(&w, q, 8);
        const std::uint64_t quote = bytesEqual(w, kOnes * '"');
        const std::uint64_t backslash = bytesEqual(w, kOnes * '\\');
        if ((quote | backslash) == 0) continue;
        // Keeps only the lowest set bit. The subtraction in bytesEqual borrows upwards, so bits
        // above the first match may be false, but the lowest one is exact.
        const std::uint64_t first = (quote | backslash) & (~(quote | backslash) + 1);
        if (backslash & first) return !f.unescaped_key().get(key);  // the parser unescapes and checks them
        // With little-endian loads the lowest byte is the first character. For the key id the
        // quote is byte 2, its mark is bit 23, and 23 / 8 gives a length of 2.
        key = std::string_view(raw, static_cast<size_t>(q - raw) + static_cast<size_t>(__builtin_ctzll(first) / 8));
        return true;
    }
}

}  // namespace detail

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// strtod in the C locale: the rare case from_chars leaves open (underflow).
double strtodC(const std::string& text) {
    // Created once and kept for the life of the process. Plain strtod would follow the process
    // locale, where the decimal mark may be a comma.
    static const locale_t c = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return ::strtod_l(text.c_str(), nullptr, c);
}

}  // namespace

namespace {

// Parses a JSON number token into `num`; false when it is not one or a
// double that overflows.
bool scanNumber(std::string_view token, Number& num) {
    // The raw token runs on to the next structural character, so it can carry the white space that
    // follows the number.
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t' || token.back() == '\n' ||
                              token.back() == '\r'))
        token.remove_suffix(1);
    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, the digits summed on the way.
    const char* p = token.data();
    const char* const end = p + token.size();
    const bool negative = p < end && *p == '-';
    if (negative) ++p;
    const char* const intStart = p;
    std::uint64_t acc = 0;
    while (p < end && isDigit(*p)) acc = acc * 10 + static_cast<std::uint64_t>(*p++ - '0');
    const int intDigits = static_cast<int>(p - intStart);
    // Refuses a lone minus sign and leading zeros such as 01; a single 0 passes.
    if (intDigits == 0 || (intDigits > 1 && *intStart == '0')) return false;
    bool overflow = false;
    // Nineteen digits cannot exceed 64 bits, so the plain sum above is exact up to there.
    // 18446744073709551615 passes this second sum, while a last digit of 6 sets overflow.
    if (intDigits >= 20) {
        // Twenty digits may still fit 64 bits: sum them again with care.
        acc = 0;
        for (const char* q = intStart; q < p; ++q) {
            overflow |= __builtin_mul_overflow(acc, std::uint64_t{10}, &acc);
            overflow |= __builtin_add_overflow(acc, static_cast<std::uint64_t>(*q - '0'), &acc);
        }
    }
    bool real = false;
    std::uint64_t mantissa = acc;  // meaningful while there are at most 19 digits
    int fractionDigits = 0;
    if (p < end && *p == '.') {
        real = true;
        const char* const fracStart = ++p;
        while (p < end && isDigit(*p)) mantissa = mantissa * 10 + static_cast<std::uint64_t>(*p++ - '0');
        fractionDigits = static_cast<int>(p - fracStart);
        if (fractionDigits == 0) return false;
    }
    int exponent = 0;
    if (p < end && (*p == 'e' || *p == 'E')) {
        real = true;
        ++p;
        const bool negativeExponent = p < end && *p == '-';
        if (p < end && (*p == '+' || *p == '-')) ++p;
        if (p >= end || !isDigit(*p)) return false;
        // Capped so that a very long exponent cannot overflow the int; 100000 is already far
        // outside what a double can hold, unless the digits are equally extreme in number.
        for (; p < end && isDigit(*p); ++p) exponent = std::min(exponent * 10 + (*p - '0'), 100000);
        if (negativeExponent) exponent = -exponent;
    }
    if (p != end) return false;

    // Integers that do not fit 64 bits are read as doubles, as the library does.
    if (!real && !overflow) {
        if (!negative) {
            num.kind = Number::Kind::unsignedInt;
            num.u = acc;
            return true;
        }
        // A negative integer may reach 2^63 in magnitude. Anything larger falls through and is
        // read as a double.
        if (acc <= std::uint64_t{1} << 63) {
            num.kind = Number::Kind::signedInt;
            // Casting 2^63 to a signed type and negating it would overflow, so the minimum is
            // named directly.
            num.i = acc == std::uint64_t{1} << 63 ? std::numeric_limits<std::int64_t>::min()
                                                 : -static_cast<std::int64_t>(acc);
            return true;
        }
    }
    num.kind = Number::Kind::real;
    // Most reals: at most 2^53 as digits and a power of ten up to 22, both
    // exact as doubles, so one multiplication or division rounds correctly.
    static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                         1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const int scale = exponent - fractionDigits;
    // The digit count comes first because mantissa may have wrapped beyond 19 digits. For 1.25e1
    // the mantissa is 125 and the scale 1 - 2 = -1, so 125 / 10 gives 12.5.
    if (intDigits + fractionDigits <= 19 && mantissa <= (std::uint64_t{1} << 53) && scale >= -22 && scale <= 22) {
        double d = static_cast<double>(mantissa);
        d = scale < 0 ? d / kPowers[-scale] : d * kPowers[scale];
        num.d = negative ? -d : d;
        return true;
    }
    const auto r = std::from_chars(token.data(), end, num.d);
    if (r.ec == std::errc::result_out_of_range) {
        // Overflow fails the text; underflow gives 0 (or the nearest subnormal).
        num.d = strtodC(std::string(token));
        return std::isfinite(num.d);
    }
    return r.ec == std::errc() && r.ptr == end && std::isfinite(num.d);
}

}  // namespace

std::optional<Number> parseNumber(std::string_view token) {
    Number num{};
    if (!scanNumber(token, num)) return std::nullopt;
    return num;
}

// Containers recurse through readObject and readArray, whose depth check also bounds this
// recursion. Strings and literals are fetched only to make the parser validate them; its getters
// return an error code, so a zero result means success.
bool skip(od::value& v, Context& c) {
    od::json_type t;
    if (v.type().get(t)) return false;
    switch (t) {
    case od::json_type::object:
        return readObject(v, c, [&c](std::string_view, od::value& member) { return skip(member, c); }) ==
               Outcome::ok;
    case od::json_type::array:
        return readArray(v, c, [&c](od::value& e) { return skip(e, c); }) == Outcome::ok;
    case od::json_type::string: {
        std::string_view s;
        return !v.get_string().get(s);
    }
    case od::json_type::number: {
        Number num;
        // While salvaging, an unreadable number is stepped over instead of failing the whole text.
        return scanNumber(v.raw_json_token(), num) || c.salvage;
    }
    case od::json_type::boolean: {
        bool b;
        return !v.get_bool().get(b);
    }
    case od::json_type::null: {
        bool isNull = false;
        return !v.is_null().get(isNull) && isNull;
    }
    }
    return false;
}

Outcome read(od::value& v, Context& c, std::string_view& out) {
    od::json_type t;
    if (v.type().get(t)) return Outcome::broken;
    if (t != od::json_type::string) return nullOr(v, t, od::json_type::string, c);
    return v.get_string().get(out) ? Outcome::broken : Outcome::ok;
}

Outcome read(od::value& v, Context& c, std::string& out) {
    std::string_view s;
    const Outcome o = read(v, c, s);
    if (o == Outcome::ok) out.assign(s);
    return o;
}

Outcome read(od::value& v, Context& c, bool& out) {
    od::json_type t;
    if (v.type().get(t)) return Outcome::broken;
    if (t != od::json_type::boolean) return nullOr(v, t, od::json_type::boolean, c);
    return v.get_bool().get(out) ? Outcome::broken : Outcome::ok;
}

Outcome read(od::value& v, Context& c, double& out) {
    od::json_type t;
    if (v.type().get(t)) return Outcome::broken;
    if (t != od::json_type::number) return nullOr(v, t, od::json_type::number, c);
    Number num;
    // Strict reading treats a bad or overflowing number as broken text; salvaging downgrades it to
    // the wrong kind, so only this value is lost.
    if (!scanNumber(v.raw_json_token(), num)) return c.salvage ? Outcome::wrongKind : Outcome::broken;
    switch (num.kind) {
    case Number::Kind::unsignedInt: out = static_cast<double>(num.u); break;
    case Number::Kind::signedInt: out = static_cast<double>(num.i); break;
    case Number::Kind::real: out = num.d; break;
    }
    return Outcome::ok;
}

namespace {

// An integer field takes any number that holds an exact integer in range.
template <class I>
Outcome readInteger(od::value& v, Context& c, I& out) {
    od::json_type t;
    if (v.type().get(t)) return Outcome::broken;
    if (t != od::json_type::number) return nullOr(v, t, od::json_type::number, c);
    Number num;
    if (!scanNumber(v.raw_json_token(), num)) return c.salvage ? Outcome::wrongKind : Outcome::broken;
    switch (num.kind) {
    case Number::Kind::unsignedInt:
        if (num.u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return Outcome::wrongKind;
        out = static_cast<I>(num.u);
        return Outcome::ok;
    case Number::Kind::signedInt:
        // For an unsigned target the minimum is 0, so every negative number is refused. No upper
        // check is needed, because scanNumber uses signedInt only for tokens with a minus sign.
        if (num.i < static_cast<std::int64_t>(std::numeric_limits<I>::min())) return Outcome::wrongKind;
        out = static_cast<I>(num.i);
        return Outcome::ok;
    case Number::Kind::real: {
        const double d = num.d;
        // 1e3 and 2.0 hold exact integers and pass; 1.5 does not.
        if (!std::isfinite(d) || std::trunc(d) != d) return Outcome::wrongKind;
        // The 64-bit maximum rounds up to 2^63 (or 2^64 unsigned) as a double, so the upper bound
        // must be exclusive: that value itself does not fit and casting it would be undefined.
        if (d < static_cast<double>(std::numeric_limits<I>::min()) ||
            d >= static_cast<double>(std::numeric_limits<I>::max()))
            return Outcome::wrongKind;
        out = static_cast<I>(d);
        return Outcome::ok;
    }
    }
    return Outcome::broken;
}

}  // namespace

Outcome read(od::value& v, Context& c, std::int64_t& out) { return readInteger(v, c, out); }
Outcome read(od::value& v, Context& c, std::uint64_t& out) { return readInteger(v, c, out); }

namespace {

// The length of the valid UTF-8 sequence at `p` (end at `end`), or 0.
size_t utf8Length(const unsigned char* p, const unsigned char* end) {
    const unsigned char b = *p;
    size_t n;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    // C0 and C1 are left out because they could only start overlong forms of ASCII. The raised
    // lower bounds for E0 and F0 below bar overlong forms too.
    if (b >= 0xC2 && b <= 0xDF) n = 2;
    else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    // The length is tested first, so no byte at or past the end is read.
    if (static_cast<size_t>(end - p) < n || p[1] < lo || p[1] > hi) return 0;
    for (size_t i = 2; i < n; ++i)
        if ((p[i] & 0xC0) != 0x80) return 0;
    return n;
}

bool isHex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

// Walks the bytes once, tracking only whether it is inside a string, since the same damage is
// treated differently there.
std::optional<std::string> mendedText(std::string_view text) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    std::string out;
    out.reserve(text.size() + 16);
    bool mended = false, inString = false;
    while (p < end) {
        const unsigned char b = *p;
        if (b >= 0x80) {
            if (const size_t n = utf8Length(p, end)) {
                out.append(reinterpret_cast<const char*>(p), n);
                p += n;
                continue;
            }
            // Advances one byte at a time, so a sequence cut short after two bytes yields two
            // replacement characters.
            if (inString) out += kReplacement;  // outside a string it is dropped
            mended = true;
            ++p;
            continue;
        }
        if (!inString) {
            if (b < 0x20 && b != ' ' && b != '\t' && b != '\n' && b != '\r') {
                mended = true;
                ++p;
                continue;
            }
            if (b == '"') inString = true;
            out += static_cast<char>(b);
            ++p;
            continue;
        }
        if (b == '"') {
            inString = false;
        } else if (b < 0x20) {
            out += kReplacement;
            mended = true;
            ++p;
            continue;
        } else if (b == '\\') {
            const unsigned char next = p + 1 < end ? p[1] : 0;
            bool valid = std::string_view("\"\\/bfnrt").find(static_cast<char>(next)) != std::string_view::npos && next;
            // All four hex digits must lie within the text; the length test comes before they are
            // read.
            if (next == 'u') valid = end - p >= 6 && isHex(p[2]) && isHex(p[3]) && isHex(p[4]) && isHex(p[5]);
            if (valid) {
                out.append(reinterpret_cast<const char*>(p), 2);
                p += 2;
                continue;
            }
            // In C:\dir the \d is no escape, so the backslash is doubled and the d is then copied
            // as plain text.
            out += "\\\\";  // a backslash of its own
            mended = true;
            ++p;
            continue;
        }
        out += static_cast<char>(b);
        ++p;
    }
    if (!mended) return std::nullopt;
    return out;
}

}  // namespace tavro::json::reader
