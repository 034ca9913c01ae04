/*
 * Checks the text that the display helpers make from raw numbers. Most tests walk a table of
 * inputs and expected texts in one loop and stream the input into the failure message, so a
 * failing row names itself. Bytes, rates and megabytes change unit in steps of 1024. The later
 * tests cover locale independence, truncation to a whole number and decimal text that reads back
 * exactly.
 */
#include "Tavro/model/display_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace tavro::model;

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
}  // namespace

// The unit is picked before rounding: 1048575 is one byte short of a megabyte, so it stays in KB
// and 1023.999 rounds to "1024.0 KB". A negative count stays in plain bytes.
TEST(DisplayFormat, BytesStepBy1024) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "0 B"},          {1023, "1023 B"},         {1024, "1.0 KB"},          {1536, "1.5 KB"},
        {1048575, "1024.0 KB"}, {1572864, "1.5 MB"},  {1073741824, "1.0 GB"},    {5368709120, "5.0 GB"},
        {-5, "-5 B"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(formatBytes(bytes), text) << bytes;
}

// Negative rates clamp to zero. 1023.6 is still below 1024, so it keeps the B/s unit and only then
// rounds to 1024.
TEST(DisplayFormat, RatesStepBy1024) {
    const std::pair<double, const char*> cases[] = {
        {0, "0 B/s"},        {-3, "0 B/s"},       {0.4, "0 B/s"},         {512, "512 B/s"},
        {1023.6, "1024 B/s"}, {1536, "1.5 KB/s"}, {1048576, "1.0 MB/s"}, {kNaN, "N/A"},
    };
    for (const auto& [rate, text] : cases) EXPECT_EQ(formatRate(rate), text) << rate;
}

TEST(DisplayFormat, MegabytesBecomeGigabytesFrom1024) {
    const std::pair<double, const char*> cases[] = {
        {0, "0 MB"}, {512.4, "512 MB"}, {1023.4, "1023 MB"}, {1024, "1.0 GB"}, {1536, "1.5 GB"}, {kInf, "N/A"},
    };
    for (const auto& [mb, text] : cases) EXPECT_EQ(formatMB(mb), text) << mb;
}

// Hours are cut, not rounded: 47.99 is one day and 23.99 hours, shown as "1d 23h". 1e300 is finite
// but far beyond any integer type, so it also gives "N/A".
TEST(DisplayFormat, UptimeInDaysAndHours) {
    const std::pair<double, const char*> cases[] = {
        {0.4, "0h"},      {7.9, "7h"},         {24, "1d 0h"}, {47.99, "1d 23h"},
        {100, "4d 4h"},   {kNaN, "N/A"},       {kInf, "N/A"}, {1e300, "N/A"},
    };
    for (const auto& [hours, text] : cases) EXPECT_EQ(formatUptime(hours), text) << hours;
}

TEST(DisplayFormat, PercentAndFixedUseAPointWhateverTheLocale) {
    std::setlocale(LC_ALL, "de_DE.UTF-8");  // where installed; the digits must not follow it
    EXPECT_EQ(formatPercent(12.34), "12.3%");
    EXPECT_EQ(formatPercent(0), "0.0%");
    EXPECT_EQ(formatPercent(250), "250.0%");
    EXPECT_EQ(formatPercent(kNaN), "N/A");
    EXPECT_EQ(formatFixed(0.05, 1), "0.1");
    EXPECT_EQ(formatFixed(0.15, 1), "0.1");  // as printf: the nearest double lies below .15
    // The locale belongs to the whole process, so it is put back for the tests that follow.
    std::setlocale(LC_ALL, "C");
}

TEST(DisplayFormat, WholePartTruncatesTowardZeroWithinRange) {
    EXPECT_EQ(wholePart(50.9), 50);
    EXPECT_EQ(wholePart(-0.5), 0);
    EXPECT_EQ(wholePart(-7.9), -7);
    // The largest 64-bit integer is about 9.22e18, so 9.2e18 fits and 9.3e18 has no result.
    EXPECT_EQ(wholePart(9.2e18), std::int64_t(9200000000000000000));
    EXPECT_EQ(wholePart(9.3e18), std::nullopt);
    EXPECT_EQ(wholePart(kNaN), std::nullopt);
    EXPECT_EQ(wholePart(-kInf), std::nullopt);
}

// The audit line's "target_mb" and the alert history's identities: each
// double's shortest text that reads back as itself, whole numbers with ".0".
TEST(DisplayFormat, ShortestDecimalReadsBackAsTheSameDouble) {
    const std::pair<double, const char*> cases[] = {
        {400, "400.0"}, {819.2, "819.2"}, {0.1, "0.1"}, {-3, "-3.0"}, {1704067200.5, "1704067200.5"},
        {1e21, "1e+21"}, {kInf, "inf"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(shortestDecimal(value), text) << value;
    // The sum is not the double nearest 0.3, so text shortened to "0.3" would read back as a
    // different value.
    EXPECT_EQ(std::stod(shortestDecimal(0.1 + 0.2)), 0.1 + 0.2);
}
