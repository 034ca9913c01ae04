// Strict reading of one JSON text straight into records, over simdjson's
// on-demand parser: no document tree.
//
// It accepts and rejects exactly what the JSON library (nlohmann) accepts and
// rejects, so records read here decide every line as the tree codec did:
// - the whole text is checked, values under unknown keys included (a bad
//   literal, number, escape or UTF-8 sequence anywhere fails the text);
// - a leading UTF-8 byte-order mark is skipped, white space around the value
//   is allowed, anything after it fails;
// - numbers follow the library's kinds: an integer that fits 64 bits is an
//   integer, any other number a double; a double that overflows fails the
//   text, one that underflows reads as 0;
// - when a key appears twice in an object the last one counts;
// - nesting deeper than kMaxNesting levels fails the text, as the tree codec's
//   parse refuses it.
//
// Reading a value gives one of four outcomes: read, null, of another kind
// (the text is still checked), or broken (the text is not JSON; stop).
#pragma once

#include "platform/json_limits.h"

#include <simdjson.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::json::reader {

namespace od = simdjson::ondemand;

inline constexpr int kMaxDepth = kMaxNesting;

enum class Outcome : std::uint8_t { ok, null, wrongKind, broken };

struct Context {
    int depth = 0;
    // Salvaging: a value that does not read (the wrong kind, a number out of
    // range) is left out as if missing, and a list element that does not read
    // is dropped, so only what depends on it is lost. Off for the strict codec.
    bool salvage = false;
    // Values and list elements left out while salvaging.
    std::uint32_t leftOut = 0;
};

// A key against a literal, compared at the literal's fixed length (inlined).
template <std::size_t N>
inline bool keyIs(std::string_view key, const char (&literal)[N]) {
    return key.size() == N - 1 && std::memcmp(key.data(), literal, N - 1) == 0;
}

// Checks the value whatever it is and moves past it; false when the text is broken.
bool skip(od::value& v, Context& c);

// A JSON number as the JSON library reads it.
struct Number {
    enum class Kind : std::uint8_t { unsignedInt, signedInt, real } kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double d = 0;
};
// Parses the number token (trailing white space allowed); nullopt when it is
// not a JSON number or a double that overflows.
std::optional<Number> parseNumber(std::string_view token);

Outcome read(od::value& v, Context& c, std::string& out);
// The text stays valid while the document is being read.
Outcome read(od::value& v, Context& c, std::string_view& out);
Outcome read(od::value& v, Context& c, double& out);
Outcome read(od::value& v, Context& c, std::int64_t& out);
Outcome read(od::value& v, Context& c, std::uint64_t& out);
Outcome read(od::value& v, Context& c, bool& out);

// Keys are handed over unescaped; `fn(key, value)` returns false when the text is broken.
template <class Fn>
Outcome readObject(od::value& v, Context& c, Fn&& fn);
template <class Fn>
Outcome readArray(od::value& v, Context& c, Fn&& fn);

// One key of a record, as the last occurrence in the object left it.
template <class T>
struct Field {
    enum class State : std::uint8_t { absent, null, present, wrong } state = State::absent;
    T value{};

    // Reads the value with `readValue(v, c, value)`; false when the text is broken.
    template <class ReadFn>
    bool take(od::value& v, Context& c, ReadFn&& readValue) {
        value = T{};
        switch (readValue(v, c, value)) {
        case Outcome::ok: state = State::present; return true;
        case Outcome::null: state = State::null; return true;
        case Outcome::wrongKind:
            state = c.salvage ? State::absent : State::wrong;
            if (c.salvage) ++c.leftOut;
            return true;
        case Outcome::broken: return false;
        }
        return false;
    }
    bool take(od::value& v, Context& c) {
        return take(v, c, [](od::value& x, Context& cc, T& out) { return read(x, cc, out); });
    }

    // A required key: present with the right kind.
    bool required(T& out) {
        if (state != State::present) return false;
        out = std::move(value);
        return true;
    }
    // An optional key: missing or null is no value, the wrong kind fails.
    // `out` is a std::optional<T> or a type used like one.
    template <class Optional>
    bool optional(Optional& out) {
        if (state == State::wrong) return false;
        if (state == State::present) out = std::move(value);
        else out.reset();
        return true;
    }
};

// A list: an array whose elements all read with `readElement`; a null array
// is null, an element of the wrong kind (or null) makes the list the wrong kind.
template <class T, class A, class ReadFn>
Outcome readList(od::value& v, Context& c, std::vector<T, A>& out, ReadFn&& readElement);

// Runs `fn(key, value, context)` over the members of the one JSON object the text
// holds. The text needs no padding: it is copied into a padded buffer of the
// thread. ok, or broken for anything but one well-formed JSON object.
// `salvage` sets the context's salvaging; `leftOut`, when given, receives
// the count of values it left out.
template <class Fn>
Outcome readDocument(std::string_view text, Fn&& fn, bool salvage = false, std::uint32_t* leftOut = nullptr);

// The text with the damage mended that keeps a line from being read at all:
// inside strings, invalid UTF-8 and raw control characters become U+FFFD and a
// backslash that starts no valid escape is taken literally; outside strings,
// control characters other than white space (NUL padding) are dropped.
// nullopt when there was nothing to mend.
std::optional<std::string> mendedText(std::string_view text);

// ---- implementation -------------------------------------------------------------

namespace detail {
// The text without a byte-order mark, in a padded buffer of this thread, and
// that thread's parser.
od::parser& threadParser();
simdjson::padded_string_view padded(std::string_view text);
bool keyOf(od::field& f, std::string_view& key);
}  // namespace detail

inline Outcome nullOr(od::value& v, od::json_type t, od::json_type wanted, Context& c) {
    if (t == od::json_type::null) {
        bool isNull = false;
        if (v.is_null().get(isNull) || !isNull) return Outcome::broken;
        return Outcome::null;
    }
    (void)wanted;
    return skip(v, c) ? Outcome::wrongKind : Outcome::broken;
}

template <class Fn>
Outcome readObject(od::value& v, Context& c, Fn&& fn) {
    od::json_type t;
    if (v.type().get(t)) return Outcome::broken;
    if (t != od::json_type::object) return nullOr(v, t, od::json_type::object, c);
    if (++c.depth > kMaxDepth) return Outcome::broken;
    od::object obj;
    if (v.get_object().get(obj)) return Outcome::broken;
    for (auto member : obj) {
        od::field f;
        if (std::move(member).get(f)) return Outcome::broken;
        std::string_view key;
        if (!detail::keyOf(f, key)) return Outcome::broken;
        if (!fn(key, f.value())) return Outcome::broken;
    }
    --c.depth;
    return Outcome::ok;
}

template <class Fn>
Outcome readArray(od::value& v, Context& c, Fn&& fn) {
    od::json_type t;
    if (v.type().get(t)) return Outcome::broken;
    if (t != od::json_type::array) return nullOr(v, t, od::json_type::array, c);
    if (++c.depth > kMaxDepth) return Outcome::broken;
    od::array arr;
    if (v.get_array().get(arr)) return Outcome::broken;
    for (auto element : arr) {
        od::value e;
        if (std::move(element).get(e)) return Outcome::broken;
        if (!fn(e)) return Outcome::broken;
    }
    --c.depth;
    return Outcome::ok;
}

template <class T, class A, class ReadFn>
Outcome readList(od::value& v, Context& c, std::vector<T, A>& out, ReadFn&& readElement) {
    out.clear();
    od::json_type t;
    if (v.type().get(t)) return Outcome::broken;
    if (t != od::json_type::array) return nullOr(v, t, od::json_type::array, c);
    if (++c.depth > kMaxDepth) return Outcome::broken;
    od::array arr;
    if (v.get_array().get(arr)) return Outcome::broken;
    // Read into a vector of the thread's, then moved into one of the exact
    // size: lists are kept, with no slack.
    static thread_local std::vector<T> scratch;
    std::vector<T>& items = scratch;
    items.clear();
    bool good = true;
    for (auto element : arr) {
        od::value e;
        if (std::move(element).get(e)) return Outcome::broken;
        if (!good) {
            if (!skip(e, c)) return Outcome::broken;
            continue;
        }
        items.emplace_back();
        switch (readElement(e, c, items.back())) {
        case Outcome::ok: break;
        case Outcome::null:
        case Outcome::wrongKind:
            if (c.salvage) {
                items.pop_back();
                ++c.leftOut;
            } else {
                good = false;
            }
            break;
        case Outcome::broken: return Outcome::broken;
        }
    }
    --c.depth;
    if (!good) return Outcome::wrongKind;
    out.assign(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
    items.clear();
    return Outcome::ok;
}

template <class Fn>
Outcome readDocument(std::string_view text, Fn&& fn, bool salvage, std::uint32_t* leftOut) {
    od::document doc;
    if (detail::threadParser().iterate(detail::padded(text)).get(doc)) return Outcome::broken;
    od::object obj;
    od::json_type t;
    if (doc.type().get(t)) return Outcome::broken;
    // Any other value is no record: the line is rejected whether or not it is JSON.
    if (t != od::json_type::object) return Outcome::broken;
    Context c;
    c.salvage = salvage;
    if (doc.get_object().get(obj)) return Outcome::broken;
    c.depth = 1;
    for (auto member : obj) {
        od::field f;
        if (std::move(member).get(f)) return Outcome::broken;
        std::string_view key;
        if (!detail::keyOf(f, key)) return Outcome::broken;
        if (!fn(key, f.value(), c)) return Outcome::broken;
    }
    if (leftOut) *leftOut = c.leftOut;
    // Nothing may follow the object.
    return doc.current_location().error() == simdjson::OUT_OF_BOUNDS ? Outcome::ok : Outcome::broken;
}

}  // namespace tavro::json::reader
