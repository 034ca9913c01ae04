// The two shapes every host collector follows. The aggregator calls the
// concrete collectors directly; these only state the shape and are checked at
// compile time.
#pragma once

#include <cmath>
#include <concepts>

namespace tavro::engine {

// A collector with a record type and collect() returning it.
template <class C>
concept MetricCollector = requires(C c) {
    typename C::MetricType;
    { c.collect() } -> std::same_as<typename C::MetricType>;
};

// A collector that measures against a baseline: seed() takes the first one,
// collect(updateBaseline) moves it only when asked.
template <class C>
concept StatefulCollector = MetricCollector<C> && requires(C c, bool updateBaseline) {
    c.seed();
    { c.collect(updateBaseline) } -> std::same_as<typename C::MetricType>;
};

// Rounding half away from zero to 0.1 and 0.01; a non-finite value gives 0 so
// that no collector ever produces a sample that cannot be written.
inline double roundTo1(double v) {
    double r = std::round(v * 10.0) / 10.0;
    return std::isfinite(r) ? r : 0.0;
}
inline double roundTo2(double v) {
    double r = std::round(v * 100.0) / 100.0;
    return std::isfinite(r) ? r : 0.0;
}

}  // namespace tavro::engine
