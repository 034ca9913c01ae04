// The shapes of the library's collectors. Callers use the collectors
// directly; nothing dispatches through these.
#pragma once

namespace tavro::core {

template <class MetricType>
class CoreMetricCollector {
public:
    virtual ~CoreMetricCollector() = default;
    virtual MetricType collect() = 0;
};

// A collector with a baseline: collect(false) samples without moving it.
template <class MetricType>
class CoreStatefulCollector : public CoreMetricCollector<MetricType> {
public:
    virtual void seed() = 0;
    virtual MetricType collect(bool updateBaseline) = 0;
    MetricType collect() override { return collect(true); }
};

}  // namespace tavro::core
