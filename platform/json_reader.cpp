#include "platform/json_reader.h"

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

od::parser& threadParser() {
    thread_local od::parser parser;
    return parser;
}

simdjson::padded_string_view padded(std::string_view text) {
    if (text.size() >= 3 && std::memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0) text.remove_prefix(3);
    thread_local std::string buffer;
    const size_t need = text.size() + simdjson::SIMDJSON_PADDING;
    if (buffer.size() < need) buffer.resize(std::max(need, buffer.size() * 2));
    std::memcpy(buffer.data(), text.data(), text.size());
    std::memset(buffer.data() + text.size(), ' ', simdjson::SIMDJSON_PADDING);
    return simdjson::padded_string_view(buffer.data(), text.size(), buffer.size());
}

bool keyOf(od::field& f, std::string_view& key) {
    const char* raw = f.key().raw();
    const char* q = raw;
    while (*q != '"') {
        if (*q == '\\') return !f.unescaped_key().get(key);  // escapes: the parser unescapes and checks them
        ++q;
    }
    key = std::string_view(raw, static_cast<size_t>(q - raw));
    return true;
}

}  // namespace detail

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// strtod in the C locale: the rare case from_chars leaves open (underflow).
double strtodC(const std::string& text) {
    static const locale_t c = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return ::strtod_l(text.c_str(), nullptr, c);
}

}  // namespace

std::optional<Number> parseNumber(std::string_view token) {
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t' || token.back() == '\n' ||
                              token.back() == '\r'))
        token.remove_suffix(1);
    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, the integer part summed on the way.
    const char* p = token.data();
    const char* const end = p + token.size();
    const bool negative = p < end && *p == '-';
    if (negative) ++p;
    if (p >= end || !isDigit(*p)) return std::nullopt;
    std::uint64_t acc = 0;
    bool overflow = false;
    if (*p == '0') {
        ++p;
    } else {
        for (; p < end && isDigit(*p); ++p) {
            const std::uint64_t d = static_cast<std::uint64_t>(*p - '0');
            overflow |= __builtin_mul_overflow(acc, std::uint64_t{10}, &acc);
            overflow |= __builtin_add_overflow(acc, d, &acc);
        }
    }
    bool real = false;
    if (p < end && *p == '.') {
        real = true;
        ++p;
        if (p >= end || !isDigit(*p)) return std::nullopt;
        while (p < end && isDigit(*p)) ++p;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        real = true;
        ++p;
        if (p < end && (*p == '+' || *p == '-')) ++p;
        if (p >= end || !isDigit(*p)) return std::nullopt;
        while (p < end && isDigit(*p)) ++p;
    }
    if (p != end) return std::nullopt;

    Number num{};
    // Integers that do not fit 64 bits are read as doubles, as the library does.
    if (!real && !overflow) {
        if (!negative) {
            num.kind = Number::Kind::unsignedInt;
            num.u = acc;
            return num;
        }
        if (acc <= std::uint64_t{1} << 63) {
            num.kind = Number::Kind::signedInt;
            num.i = acc == std::uint64_t{1} << 63 ? std::numeric_limits<std::int64_t>::min()
                                                 : -static_cast<std::int64_t>(acc);
            return num;
        }
    }
    num.kind = Number::Kind::real;
    const auto r = std::from_chars(token.data(), end, num.d);
    if (r.ec == std::errc::result_out_of_range) {
        // Overflow fails the text; underflow gives 0 (or the nearest subnormal).
        num.d = strtodC(std::string(token));
        if (!std::isfinite(num.d)) return std::nullopt;
        return num;
    }
    if (r.ec != std::errc() || r.ptr != end || !std::isfinite(num.d)) return std::nullopt;
    return num;
}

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
        std::string_view token = v.raw_json_token();
        return parseNumber(token).has_value();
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

Outcome read(od::value& v, Context& c, std::string& out) {
    od::json_type t;
    if (v.type().get(t)) return Outcome::broken;
    if (t != od::json_type::string) return nullOr(v, t, od::json_type::string, c);
    std::string_view s;
    if (v.get_string().get(s)) return Outcome::broken;
    out.assign(s);
    return Outcome::ok;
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
    const auto num = parseNumber(v.raw_json_token());
    if (!num) return Outcome::broken;
    switch (num->kind) {
    case Number::Kind::unsignedInt: out = static_cast<double>(num->u); break;
    case Number::Kind::signedInt: out = static_cast<double>(num->i); break;
    case Number::Kind::real: out = num->d; break;
    }
    return Outcome::ok;
}

// An integer field takes any number that holds an exact integer in range.
Outcome read(od::value& v, Context& c, std::int64_t& out) {
    od::json_type t;
    if (v.type().get(t)) return Outcome::broken;
    if (t != od::json_type::number) return nullOr(v, t, od::json_type::number, c);
    const auto num = parseNumber(v.raw_json_token());
    if (!num) return Outcome::broken;
    switch (num->kind) {
    case Number::Kind::unsignedInt:
        if (num->u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return Outcome::wrongKind;
        out = static_cast<std::int64_t>(num->u);
        return Outcome::ok;
    case Number::Kind::signedInt: out = num->i; return Outcome::ok;
    case Number::Kind::real: {
        const double d = num->d;
        if (!std::isfinite(d) || std::trunc(d) != d) return Outcome::wrongKind;
        if (d < static_cast<double>(std::numeric_limits<std::int64_t>::min()) ||
            d >= static_cast<double>(std::numeric_limits<std::int64_t>::max()))
            return Outcome::wrongKind;
        out = static_cast<std::int64_t>(d);
        return Outcome::ok;
    }
    }
    return Outcome::broken;
}

}  // namespace tavro::json::reader
