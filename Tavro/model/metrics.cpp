/*
 * Expresses a load average as a percentage of the processor count, with 0 for unusable input.
 */
#include "Tavro/model/metrics.h"

#include <cmath>

namespace tavro::model {

double CPUMetrics::loadPercentFor(double load1m, std::int64_t cpuCount) {
    if (cpuCount < 1 || !std::isfinite(load1m)) return 0;
    // Load 1.234 on 8 processors: 154.25 rounds to 154, giving 15.4.
    const double percent = std::round(load1m / static_cast<double>(cpuCount) * 1000.0) / 10.0;
    return std::isfinite(percent) ? percent : 0;
}

}  // namespace tavro::model
