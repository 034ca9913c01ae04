// Texts of the dashboard's charts: the clock times of read-outs and drag
// labels, in the time zone of the data shown, and the number texts of the
// read-outs. Numbers never depend on the locale (a point before the
// decimals); clock times use the current default locale's AM/PM texts and
// month names.
#pragma once

#include "Tavro/dashboard/data/chart_types.h"

#include <QDateTime>
#include <QString>
#include <QTimeZone>

#include <cstdint>
#include <optional>

namespace tavro::dashboard::charts {

// The moment as a date-time in `zone`, or in the machine's zone when absent.
QDateTime zonedDateTime(Date date, const std::optional<QTimeZone>& zone);

struct ChartFormatters {
    // "h:mm:ss AP", for example "3:04:05 PM".
    static QString time(Date date, const std::optional<QTimeZone>& zone);
    // "MMM d, h:mm:ss AP", for example "Mar 7, 3:04:05 PM".
    static QString dateTime(Date date, const std::optional<QTimeZone>& zone);
};

// Read-out values of the multi-series chart: "1.5K" from 1000 on, "%.0f" from
// 100 on, else "%.1f" (negative values too).
QString formatLineValue(double value);

// Read-out values of the single-series chart: "1.5K" from 1000 on, a whole
// number without decimals, else "%.1f".
QString formatSimpleValue(double value);

// Span of a drag selection, whole parts cut toward zero: "59s", "1m 0s",
// "2h 2m" (seconds dropped from an hour on).
QString formatDuration(double seconds);

// Byte counts in steps of 1024: "1.5 GB", "1.5 MB", "1.5 KB", else "1023 B".
QString formatByteCount(std::int64_t bytes);

// Percent with the given decimals and a percent sign: "12.3%".
QString formatPercent(double percent, int decimals);

}  // namespace tavro::dashboard::charts
