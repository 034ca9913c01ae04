/*
 * Turns figures, dates and file texts into the strings and colours the dashboard shows. The date
 * functions first move their moments into the clock's zone, because which day or year a moment
 * falls in depends on it. The overloads for optional numbers settle the absent case, then hand the
 * value to the plain ones. Nothing here keeps state: the current moment comes in with the
 * DeviceClock, except in zoneName, which asks the system for it.
 */
#include "Tavro/dashboard/views/dashboard_format.h"

#include "Tavro/dashboard/charts/chart_colors.h"
#include "Tavro/dashboard/data/dashboard_view_model.h"

#include <QDateTime>
#include <QGuiApplication>

#include <algorithm>
#include <cmath>

namespace tavro::dashboard::views {

using charts::NamedColor;
using charts::namedColor;

namespace {

QDateTime onClock(Date date, const DeviceClock& clock) {
    return QDateTime::fromMSecsSinceEpoch(toMSecsSinceEpoch(date), clock.zone);
}

QString joinRange(const QString& a, const QString& b) { return a + QStringLiteral(" \u2013 ") + b; }

// The short form of a range inside one day, or nothing when it spans days.
std::optional<QString> sameDayRange(const QDateTime& s, const QDateTime& e, const QLocale& locale) {
    // Calendar dates are compared, not the time between them: two moments a minute apart around
    // midnight count as two days.
    if (s.date() != e.date()) return std::nullopt;
    return joinRange(locale.toString(s, QStringLiteral("MMM d, h:mm AP")), locale.toString(e, QStringLiteral("h:mm AP")));
}

}  // namespace

QString cFormat(const char* format, double value) { return QString::asprintf(format, value); }

QString cFormat(const char* format, const std::optional<double>& value) {
    return value ? cFormat(format, *value) : kEmDash;
}

QString formatMB(double mb) {
    // The unit is chosen before rounding: 1023.7 still reads "1024 MB", and 1536 reads "1.5 GB".
    if (mb < 1024) return cFormat("%.0f MB", mb);
    return cFormat("%.1f GB", mb / 1024);
}

QString formatMB(const std::optional<double>& mb) { return mb ? formatMB(*mb) : kEmDash; }

QColor pressureColor(const QString& level, const QPalette& palette) {
    const QString l = level.toLower();
    if (l == QLatin1String("normal")) return namedColor(NamedColor::green);
    if (l == QLatin1String("warning")) return namedColor(NamedColor::yellow);
    if (l == QLatin1String("critical")) return namedColor(NamedColor::red);
    return charts::secondaryColor(palette);
}

QColor pressureColor(const QString& level) { return pressureColor(level, QGuiApplication::palette()); }

QString formatUptime(std::int64_t seconds) {
    // 90061 s is 1 day with 3661 s left over, and 3661 / 3600 = 1, so it reads "1d 1h"; the last
    // minute and second are dropped.
    if (seconds >= 86400) return QStringLiteral("%1d %2h").arg(seconds / 86400).arg((seconds % 86400) / 3600);
    if (seconds >= 3600) return QStringLiteral("%1h %2m").arg(seconds / 3600).arg((seconds % 3600) / 60);
    return QStringLiteral("%1m").arg((seconds % 3600) / 60);
}

// The clock is taken by value, so the caller's own stays as it was; locale and current moment
// carry over. An invalid zone counts as none.
DeviceClock shownIn(const std::optional<QTimeZone>& chartZone, DeviceClock clock) {
    if (chartZone && chartZone->isValid()) clock.zone = *chartZone;
    return clock;
}

QString zoneName(const std::optional<QTimeZone>& shown, const QTimeZone& device) {
    // Ids are compared, not offsets: another zone that happens to share the device's offset today
    // is still named.
    if (!shown || !shown->isValid() || shown->id() == device.id()) return QStringLiteral("local time");
    const QString id = QString::fromUtf8(shown->id());
    if (!id.startsWith(QLatin1String("UTC"))) return id;  // a named zone
    // A fixed offset, as the timestamps write it: "UTC+09:00", "UTC-05:30".
    const int offset = shown->offsetFromUtc(QDateTime::currentDateTimeUtc());
    if (offset == 0) return QStringLiteral("UTC");
    // For an offset of -19800 s this is 330 minutes, which gives 330 / 60 = 5 and 330 % 60 = 30:
    // "UTC-05:30". The sign is read from the offset itself, since abs drops it here.
    const int minutes = std::abs(offset) / 60;
    return QStringLiteral("UTC%1%2:%3")
        .arg(offset < 0 ? QLatin1Char('-') : QLatin1Char('+'))
        .arg(minutes / 60, 2, 10, QLatin1Char('0'))
        .arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

QString formatZoomRange(Date start, Date end, const DeviceClock& clock) {
    const QDateTime s = onClock(start, clock), e = onClock(end, clock);
    if (auto shortForm = sameDayRange(s, e, clock.locale)) return *shortForm;
    const QString pattern = QStringLiteral("MMM d, h:mm AP");
    return joinRange(clock.locale.toString(s, pattern), clock.locale.toString(e, pattern));
}

QString formatProcessDataRange(Date start, Date end, const DeviceClock& clock) {
    const QDateTime s = onClock(start, clock), e = onClock(end, clock);
    if (auto shortForm = sameDayRange(s, e, clock.locale)) return *shortForm;
    // The current year is taken in the same zone as the range. The pattern chosen serves both
    // ends, so a range from this December into next January shows no years.
    const bool thisYear = s.date().year() == onClock(clock.now, clock).date().year();
    const QString pattern = thisYear ? QStringLiteral("MMM d, h:mm AP") : QStringLiteral("MMM d, yyyy, h:mm AP");
    return joinRange(clock.locale.toString(s, pattern), clock.locale.toString(e, pattern));
}

QString cpuAverageAndPeak(const DashboardViewModel& m) {
    const bool zoomed = m.isZoomed();
    return QStringLiteral("Avg ") + cFormat("%.1f%%", m.avgCpuUsage()) + (zoomed ? QStringLiteral(" (all)") : QString()) +
           kDetailJoint + QStringLiteral("Peak ") + QString::fromStdString(m.formattedPeakCpu()) +
           (zoomed ? QStringLiteral(" (zoom)") : QString());
}

QColor cpuFigureColor(const std::optional<double>& percent) {
    // Each limit belongs to the lower band: 50 is green and 50.1 yellow, 80 is yellow and 80.1
    // red.
    if (!percent || *percent <= 50) return namedColor(NamedColor::green);
    if (*percent <= 80) return namedColor(NamedColor::yellow);
    return namedColor(NamedColor::red);
}

QString formatDayLabel(const std::optional<std::string>& day, const DeviceClock& clock) {
    if (!day) return QStringLiteral("Select Day");
    const QString key = QString::fromStdString(*day);
    const QDate date = QDate::fromString(key, QStringLiteral("yyyy-MM-dd"));
    if (!date.isValid()) return key;
    const QDate today = onClock(clock.now, clock).date();
    if (date == today) return QStringLiteral("Today");
    // Stepping back a calendar day, not 24 hours, keeps this right on days that daylight saving
    // makes longer or shorter.
    if (date == today.addDays(-1)) return QStringLiteral("Yesterday");
    return clock.locale.toString(date, QStringLiteral("ddd, MMM d"));
}

QString boundedText(std::string_view text, int maxChars) {
    // No character takes more than four bytes: the cut keeps enough of them.
    const std::size_t bytes = std::min(text.size(), std::size_t(std::max(0, maxChars)) * 4);
    // Decoding a prefix keeps the cost bounded however long the text is. With maxChars at 1000, a
    // text of 5000 ASCII letters is decoded to 4000 and cut to 1000 below.
    QString out = QString::fromUtf8(text.data(), qsizetype(bytes));
    // The ellipsis comes on top, so a cut text is maxChars + 1 long. The byte test matters when
    // nothing was decoded: with maxChars 0, a text that isn't empty still reads as an ellipsis.
    if (out.size() > maxChars || bytes < text.size()) out = out.left(maxChars) + QChar(0x2026);
    return out;
}

// Qt takes a single '&' in such texts as the mark of a shortcut letter and hides it: "R&D" would
// show as "RD", while "R&&D" shows as "R&D".
QString menuText(const QString& text) {
    QString out = text;
    out.replace(QLatin1Char('&'), QStringLiteral("&&"));
    return out;
}

}  // namespace tavro::dashboard::views
