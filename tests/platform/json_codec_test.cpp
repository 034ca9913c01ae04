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
    for (double bad : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                       std::numeric_limits<double>::quiet_NaN()}) {
        Outer o{"x", bad, {}};
        EXPECT_THROW(encode(o), EncodeError);
    }
}

TEST(JsonCodec, InvalidUtf8FailsEncoding) {
    Outer o{std::string("bad\xff"), std::nullopt, {}};
    EXPECT_THROW(encode(o), EncodeError);
}
