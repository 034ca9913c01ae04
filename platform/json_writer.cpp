#include "platform/json_writer.h"

#include "platform/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace tavro::json {

namespace {

// Bytes a string cannot hold as they are: 1 for a control character, quote or
// backslash, 2 for "/", 3 for the first byte of a multi-byte sequence.
constexpr auto kClass = [] {
    struct Table {
        unsigned char c[256]{};
    } t;
    for (int i = 0; i < 0x20; ++i) t.c[i] = 1;
    t.c[static_cast<unsigned char>('"')] = 1;
    t.c[static_cast<unsigned char>('\\')] = 1;
    t.c[static_cast<unsigned char>('/')] = 2;
    for (int i = 0x80; i < 0x100; ++i) t.c[i] = 3;
    return t;
}();

constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Below this a decimal's digits are exact in a double and no two decimals of
// at most 15 significant digits read back to the same double.
constexpr double kExactDigits = 1e15;

// The shortest digits of a positive finite v when it has a decimal form of at
// most 15 significant digits: no two such decimals read back to the same
// double, so the one that does is the shortest (the digits std::to_chars
// gives). It is found in one step: v * 10^d rounded to a whole number n below
// 10^15, with d as large as that allows, reads back to v exactly when
// n / 10^d == v (n and 10^d are exact, the division rounds as reading does).
// `point` is where the decimal point falls after the first digit.
bool fewDigits(double v, char* digits, int& count, int& point) {
    if (!(v < kExactDigits)) return false;
    int d;
    if (v >= 1) {
        int whole = 1;
        while (v >= kPow10[whole]) ++whole;
        d = 15 - whole;
    } else {
        d = 15;
        while (d < 22 && v * kPow10[d + 1] < kExactDigits) ++d;
    }
    const auto n = static_cast<std::uint64_t>(v * kPow10[d] + 0.5);
    if (n == 0 || n >= 1000000000000000ULL || static_cast<double>(n) / kPow10[d] != v) return false;
    const auto r = std::to_chars(digits, digits + 20, n);
    const int len = static_cast<int>(r.ptr - digits);
    point = len - d;
    count = len;
    while (count > 1 && digits[count - 1] == '0') --count;
    return true;
}

// The shortest digits that read back to v, from std::to_chars in the form d[.ddd]e±x.
void shortestDigits(double v, char* digits, int& count, int& point) {
    char sci[40];
    const auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
    const char* p = sci;
    count = 0;
    for (; p < r.ptr && *p != 'e'; ++p)
        if (*p != '.') digits[count++] = *p;
    int exp = 0;
    std::from_chars(p[1] == '+' ? p + 2 : p + 1, r.ptr, exp);
    point = exp + 1;
}

char* writeExponent(char* p, int e) {
    *p++ = e < 0 ? '-' : '+';
    unsigned k = static_cast<unsigned>(e < 0 ? -e : e);
    if (k >= 100) {
        *p++ = static_cast<char>('0' + k / 100);
        k %= 100;
    }
    *p++ = static_cast<char>('0' + k / 10);
    *p++ = static_cast<char>('0' + k % 10);
    return p;
}

}  // namespace

char* writeDouble(char* p, double v) {
    if (std::signbit(v)) {
        *p++ = '-';
        v = -v;
    }
    if (v == 0) {
        std::memcpy(p, "0.0", 3);
        return p + 3;
    }
    char digits[24];
    int k = 0, n = 0;
    if (!fewDigits(v, digits, k, n)) shortestDigits(v, digits, k, n);

    // Laid out as %g would, fixed from 1e-4 up to below 1e15, with ".0" on
    // whole numbers: n is the position of the decimal point after the digits' start.
    constexpr int kMinExp = -4, kMaxExp = 15;
    const auto copy = [&](const char* from, int len) {
        std::memcpy(p, from, static_cast<size_t>(len));
        p += len;
    };
    if (k <= n && n <= kMaxExp) {
        copy(digits, k);
        std::memset(p, '0', static_cast<size_t>(n - k));
        p += n - k;
        copy(".0", 2);
    } else if (0 < n && n <= kMaxExp) {
        copy(digits, n);
        *p++ = '.';
        copy(digits + n, k - n);
    } else if (kMinExp < n && n <= 0) {
        copy("0.", 2);
        std::memset(p, '0', static_cast<size_t>(-n));
        p += -n;
        copy(digits, k);
    } else {
        *p++ = digits[0];
        if (k > 1) {
            *p++ = '.';
            copy(digits + 1, k - 1);
        }
        *p++ = 'e';
        p = writeExponent(p, n - 1);
    }
    return p;
}

void appendDouble(std::string& out, double v) {
    char buf[kMaxDoubleText];
    out.append(buf, static_cast<size_t>(writeDouble(buf, v) - buf));
}

void Writer::grow(std::size_t n) {
    const std::size_t used = p_ ? static_cast<std::size_t>(p_ - out_.data()) : out_.size();
    // Grows with what this writer wrote, not with what the buffer held before.
    out_.resize(used + std::max({n, used - start_, std::size_t{512}}));
    p_ = out_.data() + used;
    end_ = out_.data() + out_.size();
}

void Writer::fail(std::string_view what) const {
    throw EncodeError("key \"" + std::string(key_) + "\": " + std::string(what));
}

void Writer::value(double v) {
    if (!std::isfinite(v)) fail("value is not finite");
    char* p = room(kMaxDoubleText);
    if (comma_) *p++ = ',';
    p_ = writeDouble(p, v);
    comma_ = true;
}

void Writer::value(std::int64_t v) {
    char* p = room(24);
    if (comma_) *p++ = ',';
    p_ = std::to_chars(p, p + 24, v).ptr;
    comma_ = true;
}

void Writer::value(std::uint64_t v) {
    char* p = room(24);
    if (comma_) *p++ = ',';
    p_ = std::to_chars(p, p + 24, v).ptr;
    comma_ = true;
}

void Writer::value(std::string_view s) {
    // Room for the text as it is and its quotes; each escape makes more.
    char* p = room(s.size() + 2);
    if (comma_) *p++ = ',';
    *p++ = '"';
    const unsigned char slashClass = escapeSlash_ ? 2 : 0;
    size_t run = 0;  // start of the bytes not yet copied
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const unsigned char cls = kClass.c[c];
        if (cls == 0 || (cls == 2 && slashClass == 0)) {
            ++i;
            continue;
        }
        if (cls == 3) {
            const size_t len = platform::utf8SequenceLength(s, i);
            if (len == 0) {
                p_ = p;
                fail("invalid UTF-8 byte in a string");
            }
            i += len;
            continue;
        }
        std::memcpy(p, s.data() + run, i - run);
        p += i - run;
        // The escape (at most 6 bytes), the rest and the closing quote.
        if (const size_t need = 6 + (s.size() - i) + 1; static_cast<size_t>(end_ - p) < need) {
            p_ = p;
            p = room(need);
        }
        switch (c) {
        case '"': std::memcpy(p, "\\\"", 2), p += 2; break;
        case '\\': std::memcpy(p, "\\\\", 2), p += 2; break;
        case '/': std::memcpy(p, "\\/", 2), p += 2; break;
        case '\b': std::memcpy(p, "\\b", 2), p += 2; break;
        case '\f': std::memcpy(p, "\\f", 2), p += 2; break;
        case '\n': std::memcpy(p, "\\n", 2), p += 2; break;
        case '\r': std::memcpy(p, "\\r", 2), p += 2; break;
        case '\t': std::memcpy(p, "\\t", 2), p += 2; break;
        default: {
            static constexpr char hex[] = "0123456789abcdef";
            const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
            std::memcpy(p, esc, 6);
            p += 6;
        }
        }
        run = ++i;
    }
    std::memcpy(p, s.data() + run, s.size() - run);
    p += s.size() - run;
    *p++ = '"';
    p_ = p;
    comma_ = true;
}

}  // namespace tavro::json
