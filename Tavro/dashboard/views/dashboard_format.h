// The dashboard's small text and colour rules: sizes in megabytes, uptime,
// memory-pressure colours, the CPU level colour of headline figures, zoom and
// process date ranges, and the day labels of the controls header.
//
// Numbers are formatted the C way (a point before the decimals, no grouping)
// whatever the locale. The date texts use the machine's clock: its time zone,
// the default locale's month and day names, and 24-hour times; they never
// take the zone recorded with the loaded samples. Tests pass the zone, locale
// and current moment; callers leave the defaults.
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

// "Mar 7, 09:15 – 17:40" within one day of the device's calendar, else
// "Mar 7 23:59 – Mar 8 00:00".
QString formatZoomRange(Date start, Date end, const DeviceClock& clock = {});
// As formatZoomRange within one day; across days "Mar 7 09:15 – Mar 9 10:00"
// when the start lies in the current year, else "Dec 30, 2023 09:15 – Jan 2,
// 2024 10:00" (the start's year alone decides).
QString formatProcessDataRange(Date start, Date end, const DeviceClock& clock = {});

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

// A text made safe for a menu entry or a button: '&' doubled.
QString menuText(const QString& text);

}  // namespace tavro::dashboard::views
