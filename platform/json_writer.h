// A compact JSON writer for the stored and uploaded lines: appends to a buffer
// the caller keeps and reuses, no document tree.
//
// The text is the one the JSON library's compact dump gives for the same
// values in the same key order: strings escaped the same way (\", \\, \b, \f,
// \n, \r, \t, other control characters as \u00xx, everything else as it is),
// integers in decimal, doubles as the shortest digits that read back to the
// same value (std::to_chars) laid out as "%g"-like text that always shows it
// is a real ("400.0", "0.0001", "1e-05", "1.5e+16"). Options: "/" written as
// "\/" (the stored lines do so).
//
// Failures throw json::EncodeError naming the key: a double that is not
// finite, a string that is not well-formed UTF-8. What was appended before the
// failure stays in the buffer; callers drop the whole line.
#pragma once

#include "platform/json_codec.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace tavro::json {

// Appends `v` as the JSON library prints a double; v must be finite.
void appendDouble(std::string& out, double v);

class Writer {
public:
    // Appends to `out` after what it holds: the first value written needs no comma.
    explicit Writer(std::string& out, bool escapeSlash = false)
        : out_(out), start_(out.size()), escapeSlash_(escapeSlash) {}

    void beginObject() {
        separate();
        out_ += '{';
    }
    void endObject() { out_ += '}'; }
    void beginArray() {
        separate();
        out_ += '[';
    }
    void endArray() { out_ += ']'; }

    // A key of the record's own (plain ASCII, nothing to escape).
    void key(std::string_view k) {
        separate();
        out_ += '"';
        out_ += k;
        out_ += "\":";
        key_ = k;
    }

    void value(std::string_view s);
    void value(const std::string& s) { value(std::string_view(s)); }
    void value(const char* s) { value(std::string_view(s)); }
    void value(double v);
    void value(bool v) {
        separate();
        out_ += v ? "true" : "false";
    }
    void value(std::int64_t v);
    void value(int v) { value(static_cast<std::int64_t>(v)); }

    // Raw JSON text the caller vouches for (already written by a Writer).
    void raw(std::string_view json) {
        separate();
        out_ += json;
    }

    std::string& buffer() { return out_; }

private:
    // A comma before every member or element but the first.
    void separate() {
        if (out_.size() == start_) return;
        const char last = out_.back();
        if (last != '{' && last != '[' && last != ':') out_ += ',';
    }
    [[noreturn]] void fail(std::string_view what) const;

    std::string& out_;
    std::size_t start_;
    bool escapeSlash_;
    std::string_view key_;  // the key being written, for error texts
};

}  // namespace tavro::json
