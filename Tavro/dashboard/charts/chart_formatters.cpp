/*
 * Turns moments and numbers into the short texts of the charts. Clock texts go through
 * zonedDateTime first and are then spelled by the default locale, while number texts are built
 * with fixed formats that pick their unit or decimals by size. The functions keep no state.
 */
#include "Tavro/dashboard/charts/chart_formatters.h"

#include <QLocale>

#include <algorithm>
#include <cmath>

namespace tavro::dashboard::charts {

QDateTime zonedDateTime(Date date, const std::optional<QTimeZone>& zone) {
    const auto ms = toMSecsSinceEpoch(date);
    // An invalid zone is treated like an absent one, so the time falls back to the machine's zone.
    if (zone && zone->isValid()) return QDateTime::fromMSecsSinceEpoch(ms, *zone);
    return QDateTime::fromMSecsSinceEpoch(ms);
}

QString ChartFormatters::time(Date date, const std::optional<QTimeZone>& zone) {
    return QLocale().toString(zonedDateTime(date, zone), QStringLiteral("h:mm:ss AP"));
}

QString ChartFormatters::dateTime(Date date, const std::optional<QTimeZone>& zone) {
    return QLocale().toString(zonedDateTime(date, zone), QStringLiteral("MMM d, h:mm:ss AP"));
}

QString formatLineValue(double value) {
    if (value >= 1000) return QString::asprintf("%.1fK", value / 1000);
    // 250.4 reads 250 here, while formatSimpleValue gives 250.4.
    if (value >= 100) return QString::asprintf("%.0f", value);
    return QString::asprintf("%.1f", value);
}

QString formatSimpleValue(double value) {
    if (value >= 1000) return QString::asprintf("%.1fK", value / 1000);
    if (value == std::floor(value)) return QString::asprintf("%.0f", value);
    return QString::asprintf("%.1f", value);
}

QString formatDuration(double seconds) {
    // Whole seconds, cut toward zero; a span that is not a number reads 0s.
    const double whole = std::isfinite(seconds) ? std::trunc(seconds) : 0;
    // The clamp keeps the cast within the range of long long.
    const auto s = static_cast<long long>(std::clamp(whole, -9.0e15, 9.0e15));
    if (s < 60) return QStringLiteral("%1s").arg(s);
    if (s < 3600) return QStringLiteral("%1m %2s").arg(s / 60).arg(s % 60);
    // 3725 seconds read 1h 2m: 3725 / 3600 is 1, and the remaining 125 / 60 is 2.
    return QStringLiteral("%1h %2m").arg(s / 3600).arg((s % 3600) / 60);
}

QString formatByteCount(std::int64_t bytes) {
    const double k = static_cast<double>(bytes) / 1024;
    const double m = k / 1024;
    const double g = m / 1024;
    if (g >= 1) return QString::asprintf("%.1f GB", g);
    if (m >= 1) return QString::asprintf("%.1f MB", m);
    // Negative counts end here too, since every scaled value is below 1; they stay in bytes.
    if (k < 1) return QStringLiteral("%1 B").arg(bytes);
    return QString::asprintf("%.1f KB", k);
}

QString formatPercent(double percent, int decimals) { return QString::asprintf("%.*f%%", decimals, percent); }

}  // namespace tavro::dashboard::charts
