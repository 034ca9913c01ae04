// The marks of a chart's time axis: round clock times of the data's own time
// zone (every 5 minutes, every hour, ...), spaced so their texts fit.
#pragma once

#include <QString>
#include <QTimeZone>

#include <cstdint>
#include <optional>
#include <vector>

namespace tavro::dashboard::charts {

struct TimeTick {
    double msecs;  // since 1970
    QString label;
};

// Marks inside [lowerMs, upperMs], away from its ends, at most `maxTicks` of them, on multiples of
// a round step counted in `zone`'s local time (the machine's when absent).
// Texts: "h:mm:ss AP" for steps under a minute, "h:mm AP" up to hours,
// "MMM d, h AP" when the range spans more than a day, "MMM d" for day steps,
// "yyyy" for steps of a year or more; when the range's ends lie in different
// years, dates carry the year ("MMM d, yyyy", "MMM d, yyyy, h AP").
// No two texts are equal. Empty when the range is empty or not finite.
std::vector<TimeTick> timeAxisTicks(double lowerMs, double upperMs, int maxTicks,
                                    const std::optional<QTimeZone>& zone);

}  // namespace tavro::dashboard::charts
