// The one strict JSON codec of the system, over nlohmann-json.
//
// Records are written with their keys in declaration order (ordered_json).
// Reading is strict: a required key that is missing or null, or any present
// key of the wrong JSON kind, fails the record (and whatever encloses it);
// a missing or null optional key reads as absent; unknown keys are ignored.
// Non-finite doubles cannot be encoded.
#pragma once

#include "platform/json_limits.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <concepts>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::json {

using Json = nlohmann::ordered_json;

struct DecodeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct EncodeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// Arrays and objects nested deeper than a reader allows.
struct NestingError : DecodeError {
    using DecodeError::DecodeError;
};

// A record type: `static T fromJson(const Json&)` and `Json toJson() const`.
template <class T>
concept Record = requires(const T& t, const Json& j) {
    { T::fromJson(j) } -> std::same_as<T>;
    { t.toJson() } -> std::same_as<Json>;
};

template <class T>
struct Codec;

template <>
struct Codec<bool> {
    static bool decode(const Json& j, std::string_view key) {
        if (!j.is_boolean()) throw DecodeError("key \"" + std::string(key) + "\": expected a boolean");
        return j.get<bool>();
    }
    static Json encode(bool v, std::string_view) { return v; }
};

template <>
struct Codec<std::string> {
    static std::string decode(const Json& j, std::string_view key) {
        if (!j.is_string()) throw DecodeError("key \"" + std::string(key) + "\": expected a string");
        return j.get<std::string>();
    }
    static Json encode(const std::string& v, std::string_view) { return v; }
};

template <>
struct Codec<double> {
    static double decode(const Json& j, std::string_view key) {
        if (!j.is_number()) throw DecodeError("key \"" + std::string(key) + "\": expected a number");
        return j.get<double>();
    }
    static Json encode(double v, std::string_view key) {
        if (!std::isfinite(v)) throw EncodeError("key \"" + std::string(key) + "\": value is not finite");
        return v;
    }
};

// Integers accept any JSON number that holds an exact integer in range.
template <std::integral I>
    requires(!std::same_as<I, bool>)
struct Codec<I> {
    static I decode(const Json& j, std::string_view key) {
        auto fail = [&] { return DecodeError("key \"" + std::string(key) + "\": expected an integer"); };
        if (j.is_number_unsigned()) {
            auto v = j.get<std::uint64_t>();
            if (v > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) throw fail();
            return static_cast<I>(v);
        }
        if (j.is_number_integer()) {
            auto v = j.get<std::int64_t>();
            if constexpr (std::is_unsigned_v<I>) {
                if (v < 0) throw fail();
                if (static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) throw fail();
            } else {
                if (v < static_cast<std::int64_t>(std::numeric_limits<I>::min()) ||
                    v > static_cast<std::int64_t>(std::numeric_limits<I>::max()))
                    throw fail();
            }
            return static_cast<I>(v);
        }
        if (j.is_number_float()) {
            double d = j.get<double>();
            if (!std::isfinite(d) || std::trunc(d) != d) throw fail();
            if (d < static_cast<double>(std::numeric_limits<I>::min()) ||
                d >= static_cast<double>(std::numeric_limits<I>::max()))
                throw fail();
            return static_cast<I>(d);
        }
        throw fail();
    }
    static Json encode(I v, std::string_view) { return v; }
};

template <Record T>
struct Codec<T> {
    static T decode(const Json& j, std::string_view key) {
        if (!j.is_object()) throw DecodeError("key \"" + std::string(key) + "\": expected an object");
        return T::fromJson(j);
    }
    static Json encode(const T& v, std::string_view) { return v.toJson(); }
};

template <class T, class A>
struct Codec<std::vector<T, A>> {
    static std::vector<T, A> decode(const Json& j, std::string_view key) {
        if (!j.is_array()) throw DecodeError("key \"" + std::string(key) + "\": expected an array");
        std::vector<T, A> out;
        out.reserve(j.size());
        for (const auto& e : j) out.push_back(Codec<T>::decode(e, key));
        return out;
    }
    static Json encode(const std::vector<T, A>& v, std::string_view key) {
        Json arr = Json::array();
        for (const auto& e : v) arr.push_back(Codec<T>::encode(e, key));
        return arr;
    }
};

// Reads a required key of an object.
template <class T>
T required(const Json& obj, std::string_view key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) throw DecodeError("missing key \"" + std::string(key) + "\"");
    return Codec<T>::decode(*it, key);
}

// Reads an optional key: missing or null is absent; a wrong kind still fails.
template <class T>
std::optional<T> optional(const Json& obj, std::string_view key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::nullopt;
    return Codec<T>::decode(*it, key);
}

template <class T>
void put(Json& obj, std::string_view key, const T& value) {
    obj[std::string(key)] = Codec<T>::encode(value, key);
}

// Leaves the key out when there is no value.
template <class T>
void putOptional(Json& obj, std::string_view key, const std::optional<T>& value) {
    if (value) put(obj, key, *value);
}

// True when no array or object in the JSON text nests deeper than `maxDepth`.
// Scans the bytes only (strings are skipped); allocates nothing.
bool nestingWithin(std::string_view text, int maxDepth);

// Parses text; malformed JSON (a NUL byte anywhere included) throws DecodeError. Nesting deeper than
// `maxDepth` throws NestingError before anything is parsed.
Json parse(std::string_view text, int maxDepth = kMaxNesting);

// Compact single-line text. Invalid UTF-8 in strings throws EncodeError.
std::string dump(const Json& value);

template <Record T>
T decode(std::string_view text) {
    Json j = parse(text);
    if (!j.is_object()) throw DecodeError("expected a JSON object");
    return T::fromJson(j);
}

template <Record T>
std::string encode(const T& value) {
    return dump(value.toJson());
}

}  // namespace tavro::json
