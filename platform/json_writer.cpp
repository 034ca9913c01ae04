#include "platform/json_writer.h"

#include "platform/text.h"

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

void appendExponent(std::string& out, int e) {
    out += e < 0 ? '-' : '+';
    unsigned k = static_cast<unsigned>(e < 0 ? -e : e);
    if (k < 10) {
        out += '0';
        out += static_cast<char>('0' + k);
    } else if (k < 100) {
        out += static_cast<char>('0' + k / 10);
        out += static_cast<char>('0' + k % 10);
    } else {
        out += static_cast<char>('0' + k / 100);
        out += static_cast<char>('0' + k / 10 % 10);
        out += static_cast<char>('0' + k % 10);
    }
}

}  // namespace

void appendDouble(std::string& out, double v) {
    if (std::signbit(v)) {
        out += '-';
        v = -v;
    }
    if (v == 0) {
        out += "0.0";
        return;
    }
    // The shortest digits that read back to v, as d[.ddd]e±x.
    char sci[40];
    const auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
    const char* e = static_cast<const char*>(std::memchr(sci, 'e', static_cast<size_t>(r.ptr - sci)));
    char digits[24];
    int k = 0;
    for (const char* p = sci; p < e; ++p)
        if (*p != '.') digits[k++] = *p;
    int exp = 0;
    std::from_chars(e[1] == '+' ? e + 2 : e + 1, r.ptr, exp);

    // Laid out as %g would, fixed from 1e-4 up to below 1e15, with ".0" on
    // whole numbers: n is the position of the decimal point after the digits' start.
    constexpr int kMinExp = -4, kMaxExp = 15;
    const int n = exp + 1;
    if (k <= n && n <= kMaxExp) {
        out.append(digits, static_cast<size_t>(k));
        out.append(static_cast<size_t>(n - k), '0');
        out += ".0";
    } else if (0 < n && n <= kMaxExp) {
        out.append(digits, static_cast<size_t>(n));
        out += '.';
        out.append(digits + n, static_cast<size_t>(k - n));
    } else if (kMinExp < n && n <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-n), '0');
        out.append(digits, static_cast<size_t>(k));
    } else {
        out += digits[0];
        if (k > 1) {
            out += '.';
            out.append(digits + 1, static_cast<size_t>(k - 1));
        }
        out += 'e';
        appendExponent(out, n - 1);
    }
}

void Writer::fail(std::string_view what) const {
    throw EncodeError("key \"" + std::string(key_) + "\": " + std::string(what));
}

void Writer::value(double v) {
    if (!std::isfinite(v)) fail("value is not finite");
    separate();
    appendDouble(out_, v);
}

void Writer::value(std::int64_t v) {
    separate();
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, static_cast<size_t>(r.ptr - buf));
}

void Writer::value(std::string_view s) {
    separate();
    out_ += '"';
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
            if (len == 0) fail("invalid UTF-8 byte in a string");
            i += len;
            continue;
        }
        out_.append(s.data() + run, i - run);
        switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '/': out_ += "\\/"; break;
        case '\b': out_ += "\\b"; break;
        case '\f': out_ += "\\f"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        default: {
            static constexpr char hex[] = "0123456789abcdef";
            const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
            out_.append(esc, 6);
        }
        }
        run = ++i;
    }
    out_.append(s.data() + run, s.size() - run);
    out_ += '"';
}

}  // namespace tavro::json
