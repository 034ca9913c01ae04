// Texts of the charts: read-out numbers, spans, byte counts, clock times in
// the data's zone, load colours and the time axis marks.
#include "Tavro/dashboard/charts/chart_colors.h"
#include "Tavro/dashboard/charts/chart_formatters.h"
#include "Tavro/dashboard/charts/time_axis.h"

#include <gtest/gtest.h>

#include <QLocale>

#include <cmath>
#include <limits>
#include <set>

namespace tavro::dashboard::charts {
namespace {

// Every case here compares literal English texts, so the fixture fixes the locale before each one
// runs.
class ChartTexts : public ::testing::Test {
protected:
    // The default locale is process-wide, and a plain QLocale() picks it up, as two cases below
    // do. Set here, texts like "7:34:56 AM" and "Mar 7" do not depend on the machine.
    void SetUp() override { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }
};

// The K form starts at 1000 before rounding, so 999.96 misses it and still rounds to 1000.
// Negative values never reach it: -1500 keeps its digits. The line format drops the decimal from
// 100 up; the simple one drops it for whole numbers, so 12 reads "12.0" and "12".
TEST_F(ChartTexts, ReadoutValuesOfTheLineAndSingleSeriesCharts) {
    struct Case {
        double value;
        const char* line;
        const char* simple;
    } cases[] = {
        {999.95, "1000", nullptr},  // "%.0f" rounds up below the K rule
        {999.96, "1000", "1000.0"},
        {1000, "1.0K", "1.0K"},
        {2345, "2.3K", "2.3K"},
        {99.94, "99.9", "99.9"},
        {100, "100", "100"},
        {12, "12.0", "12"},
        {12.5, "12.5", "12.5"},
        {0, "0.0", "0"},
        {-3, "-3.0", "-3"},
        {-1500, "-1500.0", "-1500"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatLineValue(c.value).toStdString(), c.line) << c.value;
        // A null simple text checks the line format alone. 999.95 lies on the border between 999.9
        // and 1000.0 at one decimal.
        if (c.simple) {
            EXPECT_EQ(formatSimpleValue(c.value).toStdString(), c.simple) << c.value;
        }
    }
}

// Spans are cut, not rounded: 59.9 reads "59s". From an hour on the seconds are dropped, so 7325 =
// 2 * 3600 + 2 * 60 + 5 reads "2h 2m". NaN must give a text too.
TEST_F(ChartTexts, DragSpans) {
    struct Case {
        double seconds;
        const char* text;
    } cases[] = {{0, "0s"}, {59.9, "59s"}, {60, "1m 0s"}, {3599, "59m 59s"}, {3600, "1h 0m"}, {7325, "2h 2m"},
                 {std::numeric_limits<double>::quiet_NaN(), "0s"}};
    for (const auto& c : cases) EXPECT_EQ(formatDuration(c.seconds).toStdString(), c.text) << c.seconds;
}

// Below 1024 the count stays whole, with no decimal; above it 1536 / 1024 gives "1.5 KB". A
// negative count reads in plain bytes.
TEST_F(ChartTexts, ByteCountsInStepsOf1024) {
    struct Case {
        std::int64_t bytes;
        const char* text;
    } cases[] = {{0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KB"}, {1536, "1.5 KB"}, {1048576, "1.0 MB"},
                 {1073741824, "1.0 GB"}, {-5, "-5 B"}};
    for (const auto& c : cases) EXPECT_EQ(formatByteCount(c.bytes).toStdString(), c.text) << c.bytes;
}

TEST_F(ChartTexts, ClockTimesFollowTheGivenZoneOnEveryCall) {
    // 2024-03-07 12:34:56 UTC.
    const Date t{std::chrono::seconds(1709814896)};
    // Offsets are in seconds east of UTC: 12:34:56 becomes 7:34:56 in the west and 21:34:56 in the
    // east.
    const QTimeZone west(-5 * 3600), east(9 * 3600);
    EXPECT_EQ(ChartFormatters::time(t, west).toStdString(), "7:34:56 AM");
    EXPECT_EQ(ChartFormatters::time(t, east).toStdString(), "9:34:56 PM");
    // West again after east: a formatter that kept the zone of an earlier call would fail here or
    // on the line before.
    EXPECT_EQ(ChartFormatters::time(t, west).toStdString(), "7:34:56 AM");
    EXPECT_EQ(ChartFormatters::dateTime(t, east).toStdString(), "Mar 7, 9:34:56 PM");
    EXPECT_EQ(ChartFormatters::time(t, QTimeZone::utc()).toStdString(), "12:34:56 PM");
    // Qt 6.4 has no QTimeZone(Qt::UTC): that reads as an offset of one second.
    EXPECT_EQ(ChartFormatters::time(t, QTimeZone(Qt::UTC)).toStdString(), "12:34:57 PM");
    // Without a zone: the machine's.
    const QString local = QLocale().toString(QDateTime::fromSecsSinceEpoch(1709814896), QStringLiteral("h:mm:ss AP"));
    EXPECT_EQ(ChartFormatters::time(t, std::nullopt), local);
}

// Green lies below 50, yellow from 50 to below 80, red from there on. Negative totals and NaN
// belong to neither lower band and read red.
TEST_F(ChartTexts, LoadColoursOfCpuTotals) {
    const QColor green = namedColor(NamedColor::green), yellow = namedColor(NamedColor::yellow),
                 red = namedColor(NamedColor::red);
    struct Case {
        double total;
        QColor color;
    } cases[] = {{0, green},   {49.99, green}, {50, yellow}, {79.99, yellow},
                 {80, red},    {150, red},     {-0.1, red},  {std::numeric_limits<double>::quiet_NaN(), red}};
    for (const auto& c : cases) EXPECT_EQ(loadLevelColor(c.total), c.color) << c.total;
}

TEST_F(ChartTexts, TimeAxisMarksAreRoundTimesOfTheDataZone) {
    // 08:00 to 18:00 at +05:30: hourly or coarser marks on whole local hours.
    const QTimeZone india(5 * 3600 + 1800);
    const double lo = QDateTime(QDate(2024, 3, 7), QTime(8, 0), india).toMSecsSinceEpoch();
    const double hi = QDateTime(QDate(2024, 3, 7), QTime(18, 0), india).toMSecsSinceEpoch();
    const auto ticks = timeAxisTicks(lo, hi, 6, india);
    ASSERT_GE(ticks.size(), 3u);
    ASSERT_LE(ticks.size(), 6u);
    std::set<QString> labels;
    for (const auto& tick : ticks) {
        // Both bounds are strict: a mark on either edge of the range fails, though 08:00 and 18:00
        // are round hours themselves.
        EXPECT_GT(tick.msecs, lo);
        EXPECT_LT(tick.msecs, hi);
        const auto local = QDateTime::fromMSecsSinceEpoch(qint64(tick.msecs), india).time();
        EXPECT_EQ(local.minute(), 0) << tick.label.toStdString();
        EXPECT_TRUE(tick.label.endsWith("AM") || tick.label.endsWith("PM")) << tick.label.toStdString();
        // insert() reports false for a text already in the set, which is how a repeated label
        // shows.
        EXPECT_TRUE(labels.insert(tick.label).second) << "repeated " << tick.label.toStdString();
    }
    // A minute: second marks.
    const auto seconds = timeAxisTicks(lo, lo + 60000, 6, india);
    ASSERT_FALSE(seconds.empty());
    // Two colons mean hours, minutes and seconds.
    EXPECT_EQ(seconds.front().label.count(':'), 2);
    // Nothing for an empty or broken range.
    EXPECT_TRUE(timeAxisTicks(lo, lo, 6, india).empty());
    EXPECT_TRUE(timeAxisTicks(std::nan(""), hi, 6, india).empty());
    // Two days: the day is part of the text, and no text repeats.
    const auto days = timeAxisTicks(lo, lo + 2 * 86400000.0, 8, india);
    std::set<QString> dayLabels;
    for (const auto& tick : days) EXPECT_TRUE(dayLabels.insert(tick.label).second) << tick.label.toStdString();
    ASSERT_FALSE(days.empty());
    EXPECT_TRUE(days.front().label.startsWith("Mar ")) << days.front().label.toStdString();
}

TEST_F(ChartTexts, TimeAxisMarksGiveTheYearWhereTheRangePassesIntoAnother) {
    const QTimeZone zone(3600);
    // Milliseconds go in as double, the type timeAxisTicks takes its bounds in.
    auto ms = [&](int y, int m, int d, int h = 0) {
        return double(QDateTime(QDate(y, m, d), QTime(h, 0), zone).toMSecsSinceEpoch());
    };
    const struct {
        const char* what;
        double lo, hi;
        QString pattern;  // every mark reads so
    } cases[] = {
        {"a day", ms(2024, 3, 7), ms(2024, 3, 8), "h:mm AP"},
        {"days of one year", ms(2024, 3, 1), ms(2024, 3, 20), "MMM d"},
        {"the turn of a year, hours", ms(2024, 12, 30, 12), ms(2025, 1, 2), "MMM d, yyyy, h AP"},
        {"the turn of a year, days", ms(2024, 12, 1), ms(2025, 1, 20), "MMM d, yyyy"},
        {"four hundred years", ms(1900, 1, 1), ms(2300, 1, 1), "yyyy"},
    };
    const QLocale locale;
    for (const auto& c : cases) {
        const auto ticks = timeAxisTicks(c.lo, c.hi, 6, zone);
        // Without this floor an empty result would pass, as the loop below would check nothing.
        ASSERT_GE(ticks.size(), 2u) << c.what;
        for (const auto& tick : ticks) {
            const auto at = QDateTime::fromMSecsSinceEpoch(qint64(tick.msecs), zone);
            // The expected text is built from the mark's own time, so this checks the wording and
            // not the placing. Across a turn of the year the December marks must carry their year
            // as well.
            EXPECT_EQ(tick.label, locale.toString(at, c.pattern)) << c.what;
        }
    }
}

}  // namespace
}  // namespace tavro::dashboard::charts
