#include "Tavro/dashboard/charts/time_axis.h"

#include <QDateTime>
#include <QLocale>

#include <array>
#include <cmath>
#include <set>

namespace tavro::dashboard::charts {

namespace {

constexpr double kSecond = 1000;
constexpr double kMinute = 60 * kSecond;
constexpr double kHour = 60 * kMinute;
constexpr double kDay = 24 * kHour;
constexpr double kYear = 365 * kDay;

constexpr std::array<double, 20> kSteps = {
    1 * kSecond,  2 * kSecond,  5 * kSecond,  10 * kSecond, 15 * kSecond, 30 * kSecond, 1 * kMinute,
    2 * kMinute,  5 * kMinute,  10 * kMinute, 15 * kMinute, 30 * kMinute, 1 * kHour,   2 * kHour,
    3 * kHour,    6 * kHour,    12 * kHour,   1 * kDay,     2 * kDay,     7 * kDay};

// Seconds east of UTC of the zone at that moment.
int offsetAt(double ms, const std::optional<QTimeZone>& zone) {
    const auto dt = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(ms));
    if (zone && zone->isValid()) return zone->offsetFromUtc(dt);
    return dt.offsetFromUtc();
}

}  // namespace

std::vector<TimeTick> timeAxisTicks(double lowerMs, double upperMs, int maxTicks,
                                    const std::optional<QTimeZone>& zone) {
    std::vector<TimeTick> ticks;
    if (!std::isfinite(lowerMs) || !std::isfinite(upperMs) || upperMs <= lowerMs || maxTicks < 1) return ticks;
    const double span = upperMs - lowerMs;
    double step = kSteps.back();
    for (double s : kSteps) {
        if (span / s <= maxTicks) {
            step = s;
            break;
        }
    }
    while (span / step > maxTicks) step *= 2;  // spans of months

    auto zoned = [&zone](double ms) {
        QDateTime dt = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(ms));
        return zone && zone->isValid() ? dt.toTimeZone(*zone) : dt;
    };
    // Dates carry their year where the range passes into another year.
    const bool years = zoned(lowerMs).date().year() != zoned(upperMs).date().year();
    QString pattern;
    if (step < kMinute) pattern = QStringLiteral("h:mm:ss AP");
    else if (step >= kYear) pattern = QStringLiteral("yyyy");
    else if (step >= kDay) pattern = years ? QStringLiteral("MMM d, yyyy") : QStringLiteral("MMM d");
    else if (span > kDay) pattern = years ? QStringLiteral("MMM d, yyyy, h AP") : QStringLiteral("MMM d, h AP");
    else pattern = QStringLiteral("h:mm AP");

    const QLocale locale;
    std::set<QString> seen;
    // Round in local time: shift by the zone's offset, round, shift back. The
    // offset is taken again at each mark, so daylight-saving changes inside
    // the range keep the marks on round local times.
    const double firstOffset = offsetAt(lowerMs, zone) * kSecond;
    double local = std::ceil((lowerMs + firstOffset) / step) * step;
    for (int guard = 0; guard < maxTicks + 4; ++guard, local += step) {
        double ms = local - offsetAt(local - firstOffset, zone) * kSecond;
        // Marks at the very ends would have their texts cut by the plot's edge.
        if (ms < lowerMs + span * 0.03) continue;
        if (ms > upperMs - span * 0.03) break;
        QString label = locale.toString(zoned(ms), pattern);
        if (!seen.insert(label).second) continue;
        ticks.push_back({ms, std::move(label)});
    }
    return ticks;
}

}  // namespace tavro::dashboard::charts
