// Power figures of a sample: power source, battery charge and state from the
// batteries and UPSes that power the machine, and the number of logind locks
// that keep it from sleeping.
#pragma once

#include "Tavro/engine/metric_collector.h"
#include "Tavro/model/metrics.h"
#include "platform/power_supply.h"
#include "platform/sleep_inhibitors.h"

#include <memory>
#include <vector>

namespace tavro::engine {

class PowerSupplySource {
public:
    virtual ~PowerSupplySource() = default;
    virtual std::vector<platform::PowerSupply> list() = 0;
};

class SysfsPowerSupplies : public PowerSupplySource {
public:
    explicit SysfsPowerSupplies(platform::SystemRoot root = platform::SystemRoot()) : reader_(std::move(root)) {}
    std::vector<platform::PowerSupply> list() override { return reader_.list(); }

private:
    platform::PowerSupplyReader reader_;
};

class PowerCollector {
public:
    using MetricType = model::PowerMetrics;

    explicit PowerCollector(
        std::shared_ptr<PowerSupplySource> supplies = std::make_shared<SysfsPowerSupplies>(),
        std::shared_ptr<platform::SleepInhibitorSource> inhibitors =
            std::make_shared<platform::LogindSleepInhibitors>());

    model::PowerMetrics collect();

private:
    void collectBatteryInfo(model::PowerMetrics& m);
    void collectSleepAssertions(model::PowerMetrics& m);

    std::shared_ptr<PowerSupplySource> supplies_;
    std::shared_ptr<platform::SleepInhibitorSource> inhibitors_;
};

static_assert(MetricCollector<PowerCollector>);

}  // namespace tavro::engine
