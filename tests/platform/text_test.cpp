/*
 * Checks UTF-8 validation and repair, white-space trimming and saturating addition against fixed
 * inputs. The UTF-8 and trimming tests walk tables of cases, and each failure prints the case's
 * name or input. Validation and repair run on the same rows, so the two functions must agree on
 * what is malformed.
 */
#include "platform/text.h"
#include "platform/saturating.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

using namespace tavro::platform;

TEST(Utf8, StrictCheckAndRepairOfEveryKindOfSequence) {
    struct Case {
        const char* name;
        std::string text;
        bool valid;
        std::string repaired;  // empty: the same as text
    };
    // U+FFFD in UTF-8. Repair puts one in for each bad byte, not one per broken sequence: the
    // cut-off E2 82 gives two.
    const std::string fffd = "\xEF\xBF\xBD";
    // Literals such as "a\x80" "b" are split because a hex escape takes in every hex digit that
    // follows, and b is one. The NUL row passes a length, or the string would end at the NUL.
    const Case cases[] = {
        {"empty", "", true, ""},
        {"ascii longer than a word", "abcdefghijklmnopqrstuvwxyz0123456789", true, ""},
        {"two bytes", "caf\xC3\xA9", true, ""},
        {"three bytes", "\xE2\x82\xAC 10", true, ""},
        {"four bytes", "\xF0\x9F\x98\x80", true, ""},
        {"last code point", "\xF4\x8F\xBF\xBF", true, ""},
        {"non-ASCII after a long ASCII run", "abcdefgh\xC3\xA9", true, ""},
        {"lone continuation byte", "a\x80" "b", false, "a" + fffd + "b"},
        {"overlong slash, two bytes", "\xC0\xAF", false, fffd + fffd},
        {"overlong lead C1", "\xC1\xBF", false, fffd + fffd},
        {"overlong, three bytes", "\xE0\x80\xAF", false, fffd + fffd + fffd},
        {"overlong, four bytes", "\xF0\x80\x80\xAF", false, fffd + fffd + fffd + fffd},
        {"surrogate D800", "\xED\xA0\x80", false, fffd + fffd + fffd},
        {"surrogate DFFF", "\xED\xBF\xBF", false, fffd + fffd + fffd},
        {"last before surrogates", "\xED\x9F\xBF", true, ""},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false, fffd + fffd + fffd + fffd},
        {"lead F5", "\xF5\x80\x80\x80", false, fffd + fffd + fffd + fffd},
        {"byte FF", "x\xFF", false, "x" + fffd},
        {"truncated at the end", "ab\xE2\x82", false, "ab" + fffd + fffd},
        {"truncated before ASCII", "\xC3" "a", false, fffd + "a"},
        {"NUL is valid", std::string("a\0b", 3), true, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isValidUtf8(c.text), c.valid) << c.name;
        // The flag decides, not an empty `repaired`: an invalid row left without a repaired text
        // would expect an empty result.
        const std::string expected = c.valid ? c.text : c.repaired;
        EXPECT_EQ(repairedUtf8(c.text), expected) << c.name;
        // Repaired text must itself pass the strict check, whatever the input was.
        EXPECT_TRUE(isValidUtf8(repairedUtf8(c.text))) << c.name;
    }
}

TEST(Text, TrimmedDropsWhiteSpaceAtBothEndsOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {" \t\r\n\v\f", ""}, {"  a b \n", "a b"}, {"x", "x"}, {"\tkey = value\r", "key = value"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(trimmed(in), out) << in;
}

// Byte counters summed by the collectors and the dashboard stop at the ends
// of a 64-bit integer instead of wrapping round.
TEST(Saturating, SumsStopAtTheEnds) {
    using tavro::platform::saturatingAdd;
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    // The true sum lies 4 past the maximum, so the result is the maximum.
    EXPECT_EQ(saturatingAdd(max - 1, 5), max);
    EXPECT_EQ(saturatingAdd(min + 1, -5), min);
    EXPECT_EQ(saturatingAdd(std::int64_t{2}, 3), 5);
    // The limit does not stick: a sum that starts at the maximum can still come down.
    EXPECT_EQ(saturatingAdd(max, -1), max - 1);
    constexpr auto umax = std::numeric_limits<std::uint64_t>::max();
    // Plain unsigned addition would wrap round to 3 here.
    EXPECT_EQ(saturatingAdd(umax - 1, std::uint64_t{5}), umax);
    EXPECT_EQ(saturatingAdd(std::uint64_t{2}, std::uint64_t{3}), 5u);
}
