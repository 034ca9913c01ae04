/*
 * Builds the CPU part of a sample from load averages, cumulative tick counters and the thermal
 * state. Ticks become percentages only as the difference between two readings, so the constructor
 * takes a baseline and later collections measure against it, moving it when the caller asks. The
 * baseline and its time belong together and change under one lock, because collections can
 * overlap. A reading that fails leaves its own fields unset and the rest of the sample is still
 * filled.
 */
#include "Tavro/engine/cpu_collector.h"

#include "Tavro/model/logger.h"

#include <cmath>

namespace tavro::engine {

using model::Logger;
using Category = model::Logger::Category;

CPUCollector::CPUCollector(std::shared_ptr<platform::CpuSource> source, std::function<Clock::time_point()> now)
    : source_(std::move(source)), now_(now ? std::move(now) : std::function<Clock::time_point()>([] { return Clock::now(); })) {
    seed();
}

// If the counters cannot be read, the baseline stays as it was. Without any baseline the next
// collection gives no percentages, but it can store the first one.
void CPUCollector::seed() {
    auto ticks = source_->ticks();
    if (!ticks) {
        Logger::warning("Failed to seed CPU ticks: /proc/stat unreadable", Category::collection);
        return;
    }
    std::lock_guard lock(sampleLock_);
    lastTickSample_ = *ticks;
    lastTickTime_ = now_();
}

model::CPUMetrics CPUCollector::collect(bool updateBaseline, Clock::duration minimumWindow) {
    model::CPUMetrics m;
    // Must come before the load averages, whose percentage is computed from this count.
    m.cpuCount = source_->processorCount();
    collectLoadAverages(m);
    collectUsagePercentages(m, updateBaseline, minimumWindow);
    collectThermalState(m);
    return m;
}

void CPUCollector::collectLoadAverages(model::CPUMetrics& m) {
    auto loads = source_->loadAverages();
    if (!loads) {
        Logger::debug("getloadavg failed", Category::collection);
        return;
    }
    m.loadAverage1m = roundTo2(loads->one);
    m.loadAverage5m = roundTo2(loads->five);
    m.loadAverage15m = roundTo2(loads->fifteen);
    m.loadPercent = model::CPUMetrics::loadPercentFor(loads->one, m.cpuCount);
}

void CPUCollector::collectUsagePercentages(model::CPUMetrics& m, bool updateBaseline, Clock::duration minimumWindow) {
    // Clock and counters are read outside the lock, so overlapping collections may reach it in a
    // different order than they read; the comparison with the baseline below allows for that.
    const auto at = now_();
    auto current = source_->ticks();
    if (!current) {
        Logger::warning("Failed to read CPU ticks from /proc/stat", Category::collection);
        return;
    }
    struct Shares {
        double user, system, idle;
    };
    std::optional<Shares> shares;
    {
        std::lock_guard lock(sampleLock_);
        if (lastTickSample_ && at - lastTickTime_ >= minimumWindow) {
            const auto& base = *lastTickSample_;
            // A counter below its baseline means an overlapping collection stored a
            // newer baseline after this one read the kernel (or the counters were
            // reset): no percentages this time, rather than a wrapped difference.
            bool backwards = current->user < base.user || current->system < base.system ||
                             current->idle < base.idle || current->nice < base.nice;
            if (!backwards) {
                double dUser = static_cast<double>(current->user - base.user);
                double dSystem = static_cast<double>(current->system - base.system);
                double dIdle = static_cast<double>(current->idle - base.idle);
                double dNice = static_cast<double>(current->nice - base.nice);
                // With 30 user, 10 nice, 20 system and 140 idle ticks the total is 200, which
                // gives 20.0, 10.0 and 70.0 percent. A total of zero, when no tick has passed,
                // gives no shares and avoids the division.
                double total = dSystem + dUser + dIdle + dNice;
                // Niced work (builds, indexers) is user time, as top's us + ni.
                if (total > 0) shares = Shares{(dUser + dNice) / total, dSystem / total, dIdle / total};
            }
        }
        // Happens even when no shares were computed, so after a counter reset the next collection
        // measures from the new, lower values.
        if (updateBaseline) {
            lastTickSample_ = *current;
            lastTickTime_ = at;
        }
    }
    if (shares) {
        // Rounds to one decimal of a percent: a share of 0.1234 becomes 123.4, then 123, then
        // 12.3.
        m.userPercent = std::round(shares->user * 1000.0) / 10.0;
        m.systemPercent = std::round(shares->system * 1000.0) / 10.0;
        m.idlePercent = std::round(shares->idle * 1000.0) / 10.0;
    }
}

void CPUCollector::collectThermalState(model::CPUMetrics& m) {
    using platform::ThermalState;
    switch (source_->thermalState()) {
        case ThermalState::Nominal: m.thermalState = "nominal"; m.thermalLevel = 0; m.thermalThrottle = false; break;
        case ThermalState::Fair: m.thermalState = "fair"; m.thermalLevel = 1; m.thermalThrottle = true; break;
        case ThermalState::Serious: m.thermalState = "serious"; m.thermalLevel = 2; m.thermalThrottle = true; break;
        case ThermalState::Critical: m.thermalState = "critical"; m.thermalLevel = 3; m.thermalThrottle = true; break;
        // Level -1 keeps an unknown state apart from nominal, which is 0.
        default: m.thermalState = "unknown"; m.thermalLevel = -1; m.thermalThrottle = false; break;
    }
}

}  // namespace tavro::engine
