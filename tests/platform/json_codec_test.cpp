/*
 * Checks how structs are written to JSON text and read back, and how deep a text may nest. Outer
 * holds a list of Inner, and both supply fromJson and toJson, so encode and decode on an Outer
 * also run the conversions of its nested items. Reading is strict and fails as a whole with
 * DecodeError, writing fails with EncodeError, and a text nested too deep raises NestingError from
 * parse.
 */
#include "platform/json_codec.h"

#include <gtest/gtest.h>

#include <limits>

using namespace tavro::json;

namespace {
struct Inner {
    int count = 0;
    static Inner fromJson(const Json& j) { return {required<int>(j, "count")}; }
    Json toJson() const {
        Json j = Json::object();
        put(j, "count", count);
        return j;
    }
};
struct Outer {
    std::string name;
    std::optional<double> ratio;
    std::vector<Inner> items;
    static Outer fromJson(const Json& j) {
        return {required<std::string>(j, "name"), optional<double>(j, "ratio"), required<std::vector<Inner>>(j, "items")};
    }
    Json toJson() const {
        Json j = Json::object();
        put(j, "name", name);
        // An empty ratio leaves its key out altogether; it is not written as null, though reading
        // accepts null.
        putOptional(j, "ratio", ratio);
        put(j, "items", items);
        return j;
    }
};
}  // namespace

TEST(JsonCodec, WritesKeysInDeclarationOrderAndLeavesOutAbsentValues) {
    Outer o{"zed", std::nullopt, {{1}, {2}}};
    EXPECT_EQ(encode(o), R"({"name":"zed","items":[{"count":1},{"count":2}]})");
    o.ratio = 0.5;
    EXPECT_EQ(encode(o), R"({"name":"zed","ratio":0.5,"items":[{"count":1},{"count":2}]})");
}

TEST(JsonCodec, StrictReading) {
    struct Case { const char* text; bool ok; };
    // Strictness concerns kinds, ranges and missing required keys. Unknown keys pass, and 2.0
    // passes as an int because nothing is lost, while 1.5 does not.
    const Case cases[] = {
        {R"({"name":"a","items":[]})", true},
        {R"({"name":"a","ratio":null,"items":[],"extra":true})", true},   // null optional, unknown key
        {R"({"name":"a","ratio":"0.5","items":[]})", false},             // wrong kind on optional
        {R"({"items":[]})", false},                                      // missing required
        {R"({"name":null,"items":[]})", false},                          // null required
        {R"({"name":"a","items":[{"count":"1"}]})", false},              // nested failure fails the whole
        {R"({"name":"a","items":[{"count":1.5}]})", false},              // not an integer
        {R"({"name":"a","items":[{"count":2.0}]})", true},               // integral number
        {R"({"name":"a","items":[{"count":99999999999}]})", false},      // out of int range
        {R"([1,2])", false},
        {R"({"name":"a",)", false},
    };
    for (const auto& c : cases) {
        if (c.ok) EXPECT_NO_THROW(decode<Outer>(c.text)) << c.text;
        else EXPECT_THROW(decode<Outer>(c.text), DecodeError) << c.text;
    }
}

TEST(JsonCodec, NonFiniteDoublesFailEncoding) {
    // JSON has no notation for infinity or NaN, so encoding has to fail instead of writing some
    // substitute.
    for (double bad : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                       std::numeric_limits<double>::quiet_NaN()}) {
        Outer o{"x", bad, {}};
        EXPECT_THROW(encode(o), EncodeError);
    }
}

TEST(JsonCodec, InvalidUtf8FailsEncoding) {
    // The byte 0xff occurs nowhere in valid UTF-8.
    Outer o{std::string("bad\xff"), std::nullopt, {}};
    EXPECT_THROW(encode(o), EncodeError);
}

// Nesting past the limit is refused before a tree is built, however deep, so
// nothing that copies or prints a tree can run out of stack.
TEST(JsonCodec, NestingPastTheLimitIsRefusedBeforeParsing) {
    // Levels alternate between object and array, starting with an object. The closing signs are
    // gathered in opening order and reversed at the end: two levels around 1 give {"k":[1]}.
    auto nested = [](int levels, const std::string& inner = "1") {
        std::string open, close;
        for (int i = 0; i < levels; ++i) {
            open += i % 2 ? "[" : "{\"k\":";
            close += i % 2 ? ']' : '}';
        }
        return open + inner + std::string(close.rbegin(), close.rend());
    };
    struct Case {
        const char* what;
        std::string text;
        bool parses;
    };
    // An object opening takes 5 characters and an array opening 1, so 100000 levels open with
    // 50000 * 6 = 300000 characters, and the substr keeps exactly those. The last case holds an
    // escaped quote, so a depth count that took it for the string's end would count the brackets
    // after it.
    const std::vector<Case> cases = {
        {"at the limit", nested(kMaxNesting), true},
        {"one past the limit", nested(kMaxNesting + 1), false},
        {"arrays 100000 deep", std::string(100000, '[') + std::string(100000, ']'), false},
        {"objects 100000 deep, never closed", nested(100000).substr(0, 300000), false},
        {"brackets inside strings do not count", nested(kMaxNesting, "\"[[[[{{{{\\\"[[[[\""), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.parses) {
            Json j = parse(c.text);
            // The comparison can be exact because the built texts contain no white space.
            EXPECT_EQ(dump(j), c.text);  // a copy and a print of the deepest tree allowed
            continue;
        }
        try {
            parse(c.text);
            ADD_FAILURE() << "parsed";
        } catch (const NestingError& e) {
            // The number is spelled out here, so a different kMaxNesting needs this text changed
            // too.
            EXPECT_STREQ(e.what(), "nested deeper than 64 levels");
        }
    }
    // A caller may ask for less.
    EXPECT_THROW(parse("[[[1]]]", 2), NestingError);
    // The limit itself is allowed: two arrays pass with a limit of 2, and the number inside adds
    // no level.
    EXPECT_NO_THROW(parse("[[1]]", 2));
}
