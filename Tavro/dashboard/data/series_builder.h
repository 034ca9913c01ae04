// Turns the samples of a view into the chart series, top-process tables and
// summary figures of one CachedChartData. Pure: reads only the samples it is
// given, so it runs on a background thread.
#pragma once

#include "Tavro/dashboard/data/chart_types.h"
#include "Tavro/dashboard/data/sample_store.h"

#include <atomic>
#include <optional>
#include <span>

namespace tavro::dashboard {

struct BuildOptions {
    int maxPoints = 2000;   // points a series keeps
    int drawnPoints = 0;    // also build the charts' copy with this many points (0: none)
    const std::atomic<bool>* cancel = nullptr;  // checked between the steps
};

struct ChartBuild {
    CachedChartData full;   // maxPoints a series, with every figure of the range
    CachedChartData drawn;  // the same at drawnPoints (series only differ), when asked for
};

// Every series takes one point per sample that carries its figure; samples
// whose timestamp does not parse add no point and no figure, but count in
// sampleCount and the top-process tables (the view model leaves them out
// before building). A figure left out as impossible (kLeftOut) is in no
// average, where an absent one may count as 0. Series that are drawn together
// share their reduction: CPU user and system are kept at the dates chosen for
// CPU usage, memory active, wired and compressed at those chosen for the
// used-memory series, so stacked and summed values belong to one sample.
// Nothing when cancelled.
std::optional<ChartBuild> buildChartData(const SampleView& samples, const BuildOptions& options);

// The position of the time nearest to t in ascending times; on equal
// distance the later one. times must not be empty.
std::size_t nearestSampleIndex(std::span<const double> times, double t);

// "fair" -> "Fair", "SERIOUS level" -> "Serious Level".
std::string capitalized(std::string_view text);

}  // namespace tavro::dashboard
