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
// The writer fills the buffer through a cursor: while it is alive the buffer
// may hold spare bytes past the text; finish() (or the destructor) cuts them
// off, so read the buffer only after either.
//
// Failures throw json::EncodeError naming the key: a double that is not
// finite, a string that is not well-formed UTF-8. What was appended before the
// failure stays in the buffer; callers drop the whole line.
#pragma once

#include "platform/json_codec.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tavro::json {

// Appends `v` as the JSON library prints a double; v must be finite.
void appendDouble(std::string& out, double v);

// Writes `v` (finite) as appendDouble does at `p`, which has room for
// kMaxDoubleText bytes; returns the end of the text.
inline constexpr std::size_t kMaxDoubleText = 32;
char* writeDouble(char* p, double v);

class Writer {
public:
    // Appends to `out` after what it holds: the first value written needs no comma.
    explicit Writer(std::string& out, bool escapeSlash = false)
        : out_(out), start_(out.size()), escapeSlash_(escapeSlash) {}
    ~Writer() { finish(); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void beginObject() { open('{'); }
    void endObject() { close('}'); }
    void beginArray() { open('['); }
    void endArray() { close(']'); }

    // A key of the record's own (plain ASCII, nothing to escape).
    void key(std::string_view k) {
        char* p = room(k.size() + 4);
        if (comma_) *p++ = ',';
        *p++ = '"';
        std::memcpy(p, k.data(), k.size());
        p += k.size();
        *p++ = '"';
        *p++ = ':';
        p_ = p;
        comma_ = false;
        key_ = k;
    }

    void value(std::string_view s);
    void value(const std::string& s) { value(std::string_view(s)); }
    void value(const char* s) { value(std::string_view(s)); }
    void value(double v);
    void value(bool v) {
        char* p = room(6);
        if (comma_) *p++ = ',';
        std::memcpy(p, v ? "true" : "false", v ? 4 : 5);
        p_ = p + (v ? 4 : 5);
        comma_ = true;
    }
    void value(std::int64_t v);
    void value(std::uint64_t v);
    void value(int v) { value(static_cast<std::int64_t>(v)); }

    // A member of an object; the optional form leaves it out when `v` holds none.
    template <class T>
    void member(std::string_view k, const T& v) {
        key(k);
        value(v);
    }
    template <class T>
    void optionalMember(std::string_view k, const T& v) {
        if (v) member(k, *v);
    }

    // Raw JSON text the caller vouches for (already written by a Writer).
    void raw(std::string_view json) {
        char* p = room(json.size() + 1);
        if (comma_) *p++ = ',';
        std::memcpy(p, json.data(), json.size());
        p_ = p + json.size();
        comma_ = true;
    }

    // Cuts the buffer to the text written; the writer can go on afterwards.
    void finish() {
        if (p_) out_.resize(static_cast<std::size_t>(p_ - out_.data()));
        p_ = end_ = nullptr;
    }

private:
    // A cursor with at least `n` bytes (and the comma) of room after it.
    char* room(std::size_t n) {
        if (static_cast<std::size_t>(end_ - p_) < n + 1) grow(n + 1);
        return p_;
    }
    void grow(std::size_t n);
    void open(char c) {
        char* p = room(1);
        if (comma_) *p++ = ',';
        *p++ = c;
        p_ = p;
        comma_ = false;
    }
    void close(char c) {
        *room(1) = c;
        ++p_;
        comma_ = true;
    }
    [[noreturn]] void fail(std::string_view what) const;

    std::string& out_;
    std::size_t start_;
    char* p_ = nullptr;    // next byte to write, inside out_ (null: out_ holds just the text)
    char* end_ = nullptr;  // end of out_'s bytes
    bool escapeSlash_;
    bool comma_ = false;    // a comma goes before the next member or element
    std::string_view key_;  // the key being written, for error texts
};

}  // namespace tavro::json
