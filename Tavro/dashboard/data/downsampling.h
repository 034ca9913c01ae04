// Reducing data for the charts and tables: Largest-Triangle-Three-Buckets
// down-sampling of a series, and the per-name summaries of the top-process
// lists of a range. Pure functions over values; any thread.
#pragma once

#include "Tavro/dashboard/data/chart_types.h"
#include "Tavro/dashboard/data/sample_store.h"

#include <cstddef>
#include <span>
#include <vector>

namespace tavro::dashboard {

// Positions the down-sampling keeps of the points (x[i], y[i]), x ascending:
// all of them when maxPoints is at least their number or below 2; else
// exactly maxPoints, the first and the last included, chosen bucket by bucket
// by the largest triangle (earliest of equals).
std::vector<std::size_t> downsampleIndices(std::span<const double> x, std::span<const double> y, int maxPoints);

// Where samples are missing for much longer than the interval: the
// positions i (from 1) whose x[i] - x[i-1] is more than kGapFactor times the
// usual spacing there, the median of the up to 16 spacings around it. x
// ascending.
inline constexpr double kGapFactor = 5;
std::vector<std::size_t> gapStarts(std::span<const double> x);

// downsampleIndices within the runs between breaks (positions that start a
// run, ascending, as gapStarts gives them): each run keeps its first and last
// point and a share of the rest by its length, at most maxPoints in all.
// Where there are more runs than a quarter of maxPoints, only the largest
// gaps break the line: `keptBreaks`, when given, receives the breaks kept.
std::vector<std::size_t> downsampleIndices(std::span<const double> x, std::span<const double> y, int maxPoints,
                                           std::span<const std::size_t> breaks,
                                           std::vector<std::size_t>* keptBreaks = nullptr);

// The series reduced to at most maxPoints points: copies of its own points
// (same ids), in order; a point that follows a gap (followsGap) is kept with
// the point before it.
Series downsample(const Series& series, int maxPoints);

// Sets followsGap on the points of a series (sorted by date) that follow a
// gap, by gapStarts.
void markGaps(Series& series);

enum class ProcessList { topCPU, topMemory };
enum class AggregateOrder { avgCPU, avgMemoryMB };

inline constexpr std::size_t kMaxAggregates = 50;

// One aggregate per process name over the given list of every sample of the
// view, ordered by the chosen average (descending, stable), at most 50.
std::vector<ProcessAggregate> aggregateProcesses(const SampleView& samples, ProcessList list, AggregateOrder order);

// Summed network bytes of every name over the samples' top-network lists,
// largest total first (stable), at most 50, pid 0. The sums saturate and stay
// within half the 64-bit range, so bytesIn + bytesOut always fits.
std::vector<core::ProcessNetworkInfo> aggregateNetworkProcesses(const SampleView& samples);

}  // namespace tavro::dashboard
