// The line writer: doubles with exactly the shortest digits, and text that
// stays whole when the writer's buffer grows, follows other text or is cut
// short by a failure.
#include "platform/json_writer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

using namespace tavro;

namespace {

std::string textOf(double v) {
    std::string out;
    json::appendDouble(out, v);
    return out;
}

// The significant digits and decimal exponent of a number's text.
struct Digits {
    std::string digits;
    int exponent = 0;
    bool operator==(const Digits&) const = default;
};

Digits digitsOf(std::string_view text) {
    Digits d;
    int point = 0;
    bool seenPoint = false;
    size_t i = text.front() == '-' ? 1 : 0;
    for (; i < text.size() && text[i] != 'e'; ++i) {
        if (text[i] == '.') {
            seenPoint = true;
            continue;
        }
        if (d.digits.empty() && text[i] == '0') {
            if (seenPoint) --point;
            continue;
        }
        d.digits += text[i];
        if (!seenPoint) ++point;
    }
    while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back();
    int e = 0;
    if (i < text.size()) std::from_chars(text.data() + i + (text[i + 1] == '+' ? 2 : 1), text.data() + text.size(), e);
    d.exponent = point + e;
    return d;
}

Digits shortestOf(double v) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    return digitsOf(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

}  // namespace

// Whatever way a double's digits are found, they are the ones std::to_chars
// gives (the shortest that read back, the nearest among equals), and the text
// reads back to the same double.
TEST(JsonWriter, DoublesHaveTheShortestDigits) {
    std::mt19937_64 rng(11);
    auto check = [](double v) {
        const std::string text = textOf(v);
        ASSERT_EQ(digitsOf(text), shortestOf(v)) << text;
        double back = 0;
        std::from_chars(text.data(), text.data() + text.size(), back);
        ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << text;
    };
    // Decimals as collectors make them, from none to many, at every size.
    for (int i = 0; i < 100000; ++i) {
        const auto decimals = static_cast<int>(rng() % 18);
        const auto digits = static_cast<double>(rng() % 100000000000000000ULL);
        const double v = digits / std::pow(10.0, decimals) * std::pow(10.0, static_cast<int>(rng() % 9) - 4);
        check(i % 2 ? v : -v);
    }
    // Any double at all.
    for (int i = 0; i < 100000; ++i) {
        double v;
        const std::uint64_t bits = rng();
        std::memcpy(&v, &bits, sizeof v);
        if (std::isfinite(v)) check(v);
    }
    for (double v : {0.1, 0.2, 0.30000000000000004, 24103.66796875, 999999999999999.0, 1e15, 123456789012345.6,
                     9007199254740993.0, 5e-324, std::numeric_limits<double>::min(),
                     std::numeric_limits<double>::max(), 1e-5, 0.0001, 1e22, 1e23})
        check(v);
}

TEST(JsonWriter, DoubleLayout) {
    const std::pair<double, const char*> cases[] = {
        {400.0, "400.0"},       {0.0, "0.0"},          {-0.0, "-0.0"},       {0.0001, "0.0001"},
        {1e-5, "1e-05"},        {1.5e16, "1.5e+16"},   {1e15, "1e+15"},      {999999999999999.0, "999999999999999.0"},
        {12.25, "12.25"},       {-3.5e-7, "-3.5e-07"}, {1e100, "1e+100"},    {0.30000000000000004, "0.30000000000000004"},
        {5e-324, "5e-324"},     {76.3, "76.3"},        {2048.5, "2048.5"},   {1.7976931348623157e308, "1.7976931348623157e+308"},
    };
    for (const auto& [v, text] : cases) {
        EXPECT_EQ(textOf(v), text);
        EXPECT_EQ(textOf(v), nlohmann::json(v).dump());
    }
}

// Long runs of members and strings with escapes at every place, so the
// buffer grows in the middle of values: the text is the JSON library's.
TEST(JsonWriter, TextStaysWholeAcrossGrowth) {
    std::mt19937 rng(5);
    nlohmann::ordered_json expected = nlohmann::ordered_json::array();
    std::string out = "prefix:";
    {
        json::Writer w(out);
        w.beginArray();
        for (int i = 0; i < 3000; ++i) {
            std::string s(rng() % 300, 'a');
            for (auto& c : s) {
                const auto r = rng() % 40;
                c = r == 0 ? '"' : r == 1 ? '\\' : r == 2 ? '\x01' : r == 3 ? '\n' : static_cast<char>('a' + r % 26);
            }
            w.beginObject();
            w.key("text");
            w.value(s);
            w.key("n");
            w.value(static_cast<std::int64_t>(i) * -7919);
            w.key("x");
            w.value(i / 8.0);
            w.key("ok");
            w.value(i % 2 == 0);
            w.endObject();
            expected.push_back({{"text", s}, {"n", static_cast<std::int64_t>(i) * -7919}, {"x", i / 8.0}, {"ok", i % 2 == 0}});
        }
        w.endArray();
    }
    EXPECT_EQ(out, "prefix:" + expected.dump());
}

// A writer adds to what the buffer holds, without a comma before its first
// value and without spare bytes after it, however large the buffer's room.
TEST(JsonWriter, FollowsOtherTextAndLeavesNoSpareBytes) {
    std::string body = R"({"host":)";
    body.reserve(1 << 20);
    json::Writer(body).value("ws-01/a");
    body += R"(,"event":)";
    {
        json::Writer w(body, true);
        w.raw(R"({"a":1})");
        w.value(2.5);
        w.finish();
        EXPECT_EQ(body, R"({"host":"ws-01/a","event":{"a":1},2.5)");
        w.value(std::string_view("a/b"));  // goes on after finish()
    }
    EXPECT_EQ(body, R"({"host":"ws-01/a","event":{"a":1},2.5,"a\/b")");
}

TEST(JsonWriter, FailureKeepsOnlyTheTextWritten) {
    std::string out;
    EXPECT_THROW(
        {
            json::Writer w(out);
            w.beginObject();
            w.key("name");
            w.value(std::string_view("ok\xff"));
        },
        json::EncodeError);
    EXPECT_EQ(out.find('\0'), std::string::npos);
    EXPECT_EQ(out.rfind(R"({"name":")", 0), 0u) << out;
    EXPECT_LE(out.size(), 12u);

    out.clear();
    try {
        json::Writer w(out);
        w.beginObject();
        w.key("cpu");
        w.value(std::numeric_limits<double>::quiet_NaN());
        FAIL();
    } catch (const json::EncodeError& e) {
        EXPECT_NE(std::string(e.what()).find("key \"cpu\": value is not finite"), std::string::npos) << e.what();
    }
    EXPECT_EQ(out, R"({"cpu":)");
}
