// The dashboard's small text and colour rules: sizes in megabytes, uptime,
// memory-pressure colours, the CPU level colour of headline figures, zoom and
// process date ranges, and the day labels of the controls header.
//
// Numbers are formatted the C way (a point before the decimals, no grouping)
// whatever the locale. The range texts read as the charts' times do: in the
// zone the charts use (shownIn), with the default locale's month names and
// AM/PM times. Tests pass the zone, locale and current moment.
#pragma once

#include "Tavro/dashboard/data/chart_types.h"

#include <QColor>
#include <QDate>
#include <QLocale>
#include <QPalette>
#include <QString>
#include <QTimeZone>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::dashboard {
class DashboardViewModel;
}

namespace tavro::dashboard::views {

// What an absent figure reads, and the joint of the parts of a detail line.
inline const QString kEmDash = QStringLiteral("\u2014");
inline const QString kDetailJoint = QStringLiteral(" \u00B7 ");

// The machine's clock as the date texts see it.
struct DeviceClock {
    QTimeZone zone = QTimeZone::systemTimeZone();
    QLocale locale = QLocale();
    Date now = std::chrono::system_clock::now();
};

// The clock with the zone the charts show times in (the view model's
// sourceTimezone) when there is one.
DeviceClock shownIn(const std::optional<QTimeZone>& chartZone, DeviceClock clock = {});

// The zone times are shown in, for the reader: "local time" for the
// device's own zone (or none), "UTC" for UTC, else the offset of a fixed zone
// ("UTC+09:00") or the zone's name.
QString zoneName(const std::optional<QTimeZone>& shown, const QTimeZone& device = QTimeZone::systemTimeZone());

// "%.0f MB" below 1024, else "%.1f GB" of mb / 1024 (1024 reads "1.0 GB").
QString formatMB(double mb);
// An optional size: formatMB, or the em dash when absent.
QString formatMB(const std::optional<double>& mb);

// Green for "normal", yellow for "warning", red for "critical" (any letter
// case); the palette's secondary text colour for anything else.
QColor pressureColor(const QString& level, const QPalette& palette);
QColor pressureColor(const QString& level);  // the application's palette

// "1d 1h" from a day on, "1h 2m" from an hour on, else "59m" (divisions cut).
QString formatUptime(std::int64_t seconds);

// "Mar 7, 9:15 AM – 5:40 PM" within one day of the clock's zone, else
// "Mar 7, 11:59 PM – Mar 8, 12:00 AM".
QString formatZoomRange(Date start, Date end, const DeviceClock& clock = {});
// As formatZoomRange, except that a range across days starting in another
// year than the current one gives the years: "Dec 30, 2023, 9:15 AM – Jan 2,
// 2024, 10:00 AM" (the start's year alone decides).
QString formatProcessDataRange(Date start, Date end, const DeviceClock& clock = {});

// "Avg 12.3% · Peak 88%": the CPU average of the whole loaded range and the
// peak of the shown one. While zoomed they cover different ranges and say
// so: "Avg 12.3% (all) · Peak 19% (zoom)".
QString cpuAverageAndPeak(const DashboardViewModel& model);

// The CPU colour of headline and summary figures: green when absent or at
// most 50, yellow up to 80, red above.
QColor cpuFigureColor(const std::optional<double>& percent);

// The C-style text of a number: cFormat("%.1f%%", 12.34) is "12.3%".
QString cFormat(const char* format, double value);
// cFormat of a value, or the em dash when absent.
QString cFormat(const char* format, const std::optional<double>& value);

// The label of a stored day key ("yyyy-MM-dd"): "Select Day" without one,
// the key itself when it does not parse, "Today", "Yesterday", else
// "Mon, Mar 3" in the clock's locale.
QString formatDayLabel(const std::optional<std::string>& day, const DeviceClock& clock = {});

// A text read from a file, kept to at most `maxChars` characters (an
// ellipsis after them): long enough to be read whole where it is asked for,
// short enough never to cost a layout dear.
inline constexpr int kMaxShownChars = 1000;
QString boundedText(std::string_view text, int maxChars = kMaxShownChars);

// A text made safe for a menu entry or a button: '&' doubled.
QString menuText(const QString& text);

}  // namespace tavro::dashboard::views
