/*
 * Pins down the exact texts and colours the dashboard shows for memory, pressure, uptime, CPU
 * load, days and date ranges. The plain number tests call a formatter directly, often over a table
 * of inputs chosen around its limits. The date tests go through at(), which turns a Berlin
 * wall-clock time into a Date, and berlin(), which supplies a clock with fixed zone, locale and
 * current time, so their results do not change with the machine or the day. The only global state
 * touched is Qt's default locale, which is put back afterwards.
 */
#include "Tavro/dashboard/charts/chart_colors.h"
#include "Tavro/dashboard/views/dashboard_format.h"

#include <gtest/gtest.h>

#include <QDateTime>

namespace tavro::dashboard::views {
namespace {

using charts::NamedColor;
using charts::namedColor;

// The unit is chosen before rounding: 1023.6 is still below 1024 and rounds to "1024 MB", while
// 1024 itself becomes "1.0 GB". Negative values stay in MB.
TEST(FormatMB, MegabytesBelow1024GigabytesFrom1024) {
    const struct {
        double mb;
        const char* text;
    } cases[] = {
        {0, "0 MB"},       {1023.4, "1023 MB"}, {1023.6, "1024 MB"}, {1024, "1.0 GB"},
        {1536, "1.5 GB"},  {-5, "-5 MB"},       {512, "512 MB"},     {2048, "2.0 GB"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatMB(c.mb), QString::fromUtf8(c.text)) << c.mb;
    EXPECT_EQ(formatMB(std::optional<double>()), QStringLiteral("\u2014"));
}

TEST(PressureColor, LevelNamesInAnyCaseElseSecondary) {
    QPalette palette;
    EXPECT_EQ(pressureColor("normal", palette), namedColor(NamedColor::green));
    EXPECT_EQ(pressureColor("Warning", palette), namedColor(NamedColor::yellow));
    EXPECT_EQ(pressureColor("WARNING", palette), namedColor(NamedColor::yellow));
    EXPECT_EQ(pressureColor("Critical", palette), namedColor(NamedColor::red));
    // An unknown level falls back to the palette's secondary colour and does not count as normal.
    for (const char* other : {"", "Unknown", "urgent"}) {
        EXPECT_EQ(pressureColor(other, palette), charts::secondaryColor(palette)) << other;
    }
}

// Two units at most, the rest cut off: 10 * 86400 + 7199 seconds is 10 days, 1 hour, 59 minutes
// and 59 seconds, shown as "10d 1h". A zero second unit stays, as in "1d 0h".
TEST(FormatUptime, DaysHoursMinutesCutNotRounded) {
    const struct {
        std::int64_t seconds;
        const char* text;
    } cases[] = {
        {0, "0m"},          {59, "0m"},        {3599, "59m"},     {3600, "1h 0m"}, {3725, "1h 2m"},
        {86399, "23h 59m"}, {86400, "1d 0h"},  {90001, "1d 1h"},  {10 * 86400 + 7199, "10d 1h"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatUptime(c.seconds), QString::fromUtf8(c.text)) << c.seconds;
}

// The limits belong to the lower colour: exactly 50 is green and exactly 80 is yellow. A missing
// figure counts as green.
TEST(CpuFigureColor, GreenToFiftyYellowToEightyRedAbove) {
    EXPECT_EQ(cpuFigureColor(std::nullopt), namedColor(NamedColor::green));
    EXPECT_EQ(cpuFigureColor(50.0), namedColor(NamedColor::green));
    EXPECT_EQ(cpuFigureColor(50.1), namedColor(NamedColor::yellow));
    EXPECT_EQ(cpuFigureColor(80.0), namedColor(NamedColor::yellow));
    EXPECT_EQ(cpuFigureColor(80.1), namedColor(NamedColor::red));
}

Date at(const char* localBerlin) {
    const QDateTime dt = QDateTime::fromString(QString::fromUtf8(localBerlin), Qt::ISODate);
    // The parsed value carries the machine's zone, so only its date and time are taken and read
    // again as Berlin time.
    return dateFromMSecsSinceEpoch(QDateTime(dt.date(), dt.time(), QTimeZone("Europe/Berlin")).toMSecsSinceEpoch());
}

// The device clock of the date tests: Berlin, English, "now" in mid 2025.
DeviceClock berlin() {
    DeviceClock c;
    c.zone = QTimeZone("Europe/Berlin");
    c.locale = QLocale(QLocale::English, QLocale::UnitedStates);
    // Fixes both the current year, which decides whether a process range shows years, and the day
    // that counts as "Today".
    c.now = at("2025-06-15T12:00:00");
    return c;
}

TEST(DateRanges, OneDayShortFormAcrossDaysLongForm) {
    const auto clock = berlin();
    // The charts' clock: 12-hour times with AM/PM.
    EXPECT_EQ(formatZoomRange(at("2025-03-07T09:15:00"), at("2025-03-07T17:40:00"), clock),
              QStringLiteral("Mar 7, 9:15 AM \u2013 5:40 PM"));
    // One minute apart across local midnight: both dates.
    EXPECT_EQ(formatZoomRange(at("2025-03-07T23:59:30"), at("2025-03-08T00:00:30"), clock),
              QStringLiteral("Mar 7, 11:59 PM \u2013 Mar 8, 12:00 AM"));
    // Within one day the date is written once, before the start time.
    EXPECT_EQ(formatProcessDataRange(at("2025-03-07T09:15:00"), at("2025-03-07T17:40:00"), clock),
              QStringLiteral("Mar 7, 9:15 AM \u2013 5:40 PM"));
    EXPECT_EQ(formatProcessDataRange(at("2025-03-07T09:15:00"), at("2025-03-09T10:00:00"), clock),
              QStringLiteral("Mar 7, 9:15 AM \u2013 Mar 9, 10:00 AM"));
    // Only the start's year decides: a range from an earlier year shows both years.
    EXPECT_EQ(formatProcessDataRange(at("2024-12-30T09:15:00"), at("2025-01-02T10:00:00"), clock),
              QStringLiteral("Dec 30, 2024, 9:15 AM \u2013 Jan 2, 2025, 10:00 AM"));
    // The same range as above, but the zoom form leaves the years out.
    EXPECT_EQ(formatZoomRange(at("2024-12-30T09:15:00"), at("2025-01-02T10:00:00"), clock),
              QStringLiteral("Dec 30, 9:15 AM \u2013 Jan 2, 10:00 AM"));
}

TEST(DateRanges, InTheZoneTheChartsUse) {
    auto clock = berlin();
    // Berlin is at UTC+1 on this date and New York at UTC-5, so 23:30 becomes 22:30 UTC and then
    // 5:30 PM.
    const Date start = at("2025-03-07T23:30:00"), end = at("2025-03-07T23:45:00");
    // The samples' zone when they bring one, else the clock's own.
    EXPECT_EQ(formatZoomRange(start, end, shownIn(QTimeZone("America/New_York"), clock)),
              QStringLiteral("Mar 7, 5:30 PM \u2013 5:45 PM"));
    EXPECT_EQ(formatZoomRange(start, end, shownIn(std::nullopt, clock)),
              QStringLiteral("Mar 7, 11:30 PM \u2013 11:45 PM"));
    clock.locale = QLocale(QLocale::German, QLocale::Germany);
    // The month name follows the locale, while the order and the 12-hour time stay. Only the start
    // is compared, which leaves the AM/PM text open.
    EXPECT_TRUE(formatZoomRange(start, end, shownIn(QTimeZone(-5 * 3600), clock)).startsWith(QStringLiteral("März 7, 5:30")));
}

TEST(DayLabel, SelectTodayYesterdayWeekdayOrTheKey) {
    const auto clock = berlin();  // 2025-06-15, a Sunday
    EXPECT_EQ(formatDayLabel(std::nullopt, clock), QStringLiteral("Select Day"));
    EXPECT_EQ(formatDayLabel(std::string("2025-06-15"), clock), QStringLiteral("Today"));
    EXPECT_EQ(formatDayLabel(std::string("2025-06-14"), clock), QStringLiteral("Yesterday"));
    EXPECT_EQ(formatDayLabel(std::string("2025-03-03"), clock), QStringLiteral("Mon, Mar 3"));
    // The day after "now" gets no word of its own, only weekday and date.
    EXPECT_EQ(formatDayLabel(std::string("2025-06-16"), clock), QStringLiteral("Mon, Jun 16"));
    // A key that is not a valid, zero-padded date is shown as it stands: there is no month 13, and
    // "2025-3-1" lacks its zeros.
    for (const char* bad : {"yesterday", "2025-13-01", "2025-3-1", ""}) {
        EXPECT_EQ(formatDayLabel(std::string(bad), clock), QString::fromUtf8(bad)) << bad;
    }
}

// Qt menus take a single ampersand as a shortcut mark and draw a doubled one as a plain ampersand.
TEST(MenuText, AmpersandsDoubled) {
    EXPECT_EQ(menuText(QStringLiteral("R&D & QA")), QStringLiteral("R&&D && QA"));
    EXPECT_EQ(menuText(QStringLiteral("plain")), QStringLiteral("plain"));
}

TEST(CFormat, PointDecimalsAndEmDashForAbsent) {
    EXPECT_EQ(cFormat("%.1f%%", 12.345), QStringLiteral("12.3%"));
    EXPECT_EQ(cFormat("%.0f%%", 87.6), QStringLiteral("88%"));
    EXPECT_EQ(cFormat("%.1f GB", std::optional<double>()), QStringLiteral("\u2014"));
    EXPECT_EQ(cFormat("%.1fG", 12.34), QStringLiteral("12.3G"));
    // A default-constructed QLocale copies the current default. It is restored below because the
    // setting is process-wide and would carry over into later tests.
    const QLocale before;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    // German would write a decimal comma; the output must keep the point and add no thousands
    // separator.
    EXPECT_EQ(cFormat("%.1f GB", 1234.5), QStringLiteral("1234.5 GB"));
    EXPECT_EQ(formatMB(1536.0), QStringLiteral("1.5 GB"));
    QLocale::setDefault(before);
}

}  // namespace
}  // namespace tavro::dashboard::views
