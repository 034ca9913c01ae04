#include "Tavro/engine/power_collector.h"

#include "Tavro/model/logger.h"

#include <algorithm>
#include <optional>

namespace tavro::engine {

using model::Logger;
using Category = model::Logger::Category;

PowerCollector::PowerCollector(std::shared_ptr<PowerSupplySource> supplies,
                               std::shared_ptr<platform::SleepInhibitorSource> inhibitors)
    : supplies_(std::move(supplies)), inhibitors_(std::move(inhibitors)) {}

model::PowerMetrics PowerCollector::collect() {
    model::PowerMetrics m;
    collectBatteryInfo(m);
    collectSleepAssertions(m);
    return m;
}

void PowerCollector::collectBatteryInfo(model::PowerMetrics& m) {
    const auto all = supplies_->list();
    // External power: any mains or USB adapter of the machine that reports whether it is online.
    std::optional<bool> external;
    for (const auto& s : all) {
        if (s.scope == "Device" || !s.online || (s.type != "Mains" && s.type != "USB")) continue;
        external = external.value_or(false) || *s.online;
    }
    for (const auto& s : all) {
        if (!s.powersSystem()) continue;  // batteries and UPSes only; a mouse's battery is not ours
        // Which power the machine draws: from the adapters when they tell, else from the battery's own status.
        std::optional<bool> onAC = external;
        if (!onAC) {
            if (s.status == "Discharging") onAC = false;
            else if (s.status == "Charging" || s.status == "Full" || s.status == "Not charging") onAC = true;
        }
        if (onAC) {
            m.onAC = *onAC;
            m.onBattery = !*onAC;
        }
        if (s.capacity) m.batteryPercent = std::clamp(*s.capacity, 0, 100);
        if (s.status == "Charging") m.batteryState = "charging";
        else if (s.status == "Full") m.batteryState = "charged";
        else if (s.status == "Discharging" || s.status == "Not charging") m.batteryState = "discharging";
    }
}

void PowerCollector::collectSleepAssertions(model::PowerMetrics& m) {
    auto locks = inhibitors_->inhibitors();
    if (!locks) {
        Logger::debug("Failed to get power assertions", Category::collection);
        return;
    }
    m.preventSleepAssertions = platform::countSleepPreventing(*locks);
}

}  // namespace tavro::engine
