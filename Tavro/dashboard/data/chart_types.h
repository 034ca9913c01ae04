// The value records the dashboard's data layer produces and the charts and
// views draw: plotted points with the processes on top at their moment,
// process summaries of a range, the compact copy of a sample for the side
// panel, the result of one chart build, and the load state.
//
// Everything here is a plain value, copied freely between threads; nothing
// holds a service. Records that list views tell apart carry an `id` drawn
// fresh at every construction (a process-wide counter), so equal contents are
// still different rows and a rebuilt series has new identities.
#pragma once

#include "platform/saturating.h"
#include "Tavro/model/metrics.h"
#include "helper-core/process_records.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavro::dashboard {

using Date = std::chrono::system_clock::time_point;

// Milliseconds since 1970, as Qt's date and chart classes take them.
std::int64_t toMSecsSinceEpoch(Date date);
Date dateFromMSecsSinceEpoch(std::int64_t msecs);
// Seconds since 1970 with the fraction, the x coordinate of down-sampling.
double secondsSinceEpoch(Date date);

// Identity of one constructed record; never 0, never repeated in a process.
using RecordId = std::uint64_t;
RecordId newRecordId();

// The divisor of per-core CPU figures: the sample's CPU count when it is at
// least 1, else 8 (no CPU record, or a count of 0 from a failed query).
double perCoreDivisor(std::optional<std::int64_t> cpuCount);

// One process in a CPU or memory read-out.
struct ProcessSnapshot {
    RecordId id = newRecordId();
    std::int64_t pid = 0;
    std::string name;
    double cpu = 0;          // percent in that sample, 0 when it gave none
    double memoryMB = 0;     // 0 when the sample gave none
    std::int64_t cpuCores = 8;  // CPU count of that sample (8 when unknown)

    // "%.1f GB" of MB / 1024 from 1024 MB on, else "%.0f MB".
    std::string formattedMemory() const;
};

struct NetworkProcessSnapshot {
    RecordId id = newRecordId();
    std::int64_t pid = 0;
    std::string name;
    std::int64_t bytesIn = 0;
    std::int64_t bytesOut = 0;
};

struct DiskProcessSnapshot {
    RecordId id = newRecordId();
    std::int64_t pid = 0;
    std::string name;
    double readBytesPerSec = 0;
    double writeBytesPerSec = 0;

    // "%.1f MB/s", "%.1f KB/s", "%.0f B/s" (steps of 1024), "0 B/s" for zero or less.
    std::string formattedRead() const;
    std::string formattedWrite() const;
};

std::string formatBytesPerSecond(double bytesPerSecond);

// One plotted point. Date, value and label are fixed when it is made; the
// three process lists are absent unless the series builder filled them.
class ChartPoint {
public:
    ChartPoint(Date date, double value, std::string label)
        : id_(newRecordId()), date_(date), value_(value), label_(std::move(label)) {}

    RecordId id() const { return id_; }
    Date date() const { return date_; }
    double value() const { return value_; }
    const std::string& label() const { return label_; }  // the series' name ("In", "Used", ...)

    std::optional<std::vector<ProcessSnapshot>> topProcesses;                 // top CPU (or memory) processes
    std::optional<std::vector<NetworkProcessSnapshot>> topNetworkProcesses;
    std::optional<std::vector<DiskProcessSnapshot>> topDiskProcesses;
    // Samples are missing before this point for much longer than the
    // interval (see gapStarts): its line starts anew here.
    bool followsGap = false;

private:
    RecordId id_;
    Date date_;
    double value_;
    std::string label_;
};

using Series = std::vector<ChartPoint>;

// The point nearest to `date` in a series sorted by date, ascending; half-way
// between two points the earlier wins, and of equal dates the first. Null
// for an empty series. The pointer is into `series`.
const ChartPoint* closestPoint(const Series& series, Date date);

// One process name summed up over the samples of a range.
struct ProcessAggregate {
    RecordId id = newRecordId();
    std::string name;
    // Running means over the name's entries: an absent figure counts 0, one
    // left out as impossible not at all.
    double avgCPU = 0;
    double peakCPU = 0;
    double avgMemoryMB = 0;
    double peakMemoryMB = 0;
    std::int64_t sampleCount = 0;   // entries of the name (twice in one sample counts twice)
    std::int64_t eventCount = 0;    // samples listing the name at least once
    std::int64_t totalSamples = 0;  // samples of the range, listed or not
};

struct CompactProcess {
    std::string name;
    double cpuPercent = 0;
    double memoryMB = 0;
    bool operator==(const CompactProcess&) const = default;
};

// The part of one sample the side panel and summaries need.
struct CompactMetric {
    std::string timestamp;  // as stored
    std::string hostname;
    std::optional<double> memoryActiveMB;
    std::optional<double> memoryWiredMB;
    std::optional<double> memoryCompressedMB;
    std::optional<std::string> thermalState;
    std::optional<std::string> pressureString;
    std::optional<std::vector<CompactProcess>> topCPU;
    std::optional<std::vector<CompactProcess>> topMemory;
    // Only when made with system information:
    std::optional<model::SystemInfo> system;
    std::optional<std::int64_t> cpuCount;
    std::optional<double> totalMemoryMB;
    std::optional<std::vector<core::ProcessNetworkInfo>> topNetwork;

    static CompactMetric from(const model::SystemMetrics& sample, bool includeSystemInfo);
};

// The highest point of a series: its value and date.
struct PeakValue {
    double value = 0;
    Date date;
};

// Everything one chart build produces. Series are in date order; a metric the
// samples lack gives an empty series.
struct CachedChartData {
    Series cpuUser, cpuSystem, cpuIdle, cpuUsage;                       // percent
    Series memoryActive, memoryWired, memoryCompressed, memoryFree;     // GB
    Series swapUsed;                                                    // MB
    Series diskRead, diskWrite;                                         // KB/s
    Series networkIn, networkOut;                                       // MB
    Series gpuUtilization, gpuRenderer, gpuTiler;                       // percent
    Series battery;                                                     // percent
    Series thermalState;                                                // level 0..3 (-1 unknown)
    Series memoryPressure;                                              // level 1, 2, 4
    // Active + wired + compressed of each sample, on the dates the three
    // memory series share ("Used", GB).
    Series memoryUsed;

    std::vector<ProcessAggregate> topCPU;      // by avgCPU, at most 50
    std::vector<ProcessAggregate> topMemory;   // by avgMemoryMB, at most 50
    std::vector<core::ProcessNetworkInfo> topNetwork;  // by total bytes, at most 50, pid 0

    std::int64_t sampleCount = 0;
    std::optional<Date> timeRangeStartDate, timeRangeEndDate;  // first and last sample time
    std::optional<CompactMetric> latestMetrics;  // newest sample with system information

    std::optional<double> avgCpuIdle, avgCpuUsage;
    std::string peakThermalState = "Unknown";
    std::string peakMemoryPressure = "Unknown";
    std::optional<double> avgSwapUsedMB, avgBatteryPercent, avgGpuUtilization, avgDiskFreeGB;
    std::optional<double> avgMemoryUsedGB, peakMemoryUsedGB;
    std::int64_t thermalWarningCount = 0;  // samples in a ranked state above nominal
    // Some sample has a ranked thermal state (nominal to critical): false on
    // machines without thermal sensors, whose samples store "unknown".
    bool hasThermalData = false;
    std::int64_t memoryPressureEventCount = 0;

    // Over every sample of the build, not over the reduced points: the highest
    // CPU usage (first of equals) and the network bytes, summed saturating.
    std::optional<PeakValue> peakCpuUsage;
    std::int64_t totalNetworkBytesIn = 0;
    std::int64_t totalNetworkBytesOut = 0;

    // The nineteen series of the stored record in field order, then memoryUsed.
    static constexpr int kSeriesCount = 20;
    Series& series(int index);
    const Series& series(int index) const;
};

// The dashboard's load failure.
struct DashboardError {
    enum class Kind { loadFailed, storageNotAvailable };
    Kind kind = Kind::loadFailed;
    std::string message;  // loadFailed only

    static DashboardError loadFailed(std::string message) { return {Kind::loadFailed, std::move(message)}; }
    static DashboardError storageNotAvailable() { return {Kind::storageNotAvailable, {}}; }
    // "Failed to load metrics: <message>" or "Metrics storage is not available".
    std::string errorDescription() const;
    bool operator==(const DashboardError&) const = default;
};

// The load state of the dashboard, over the payload of a successful load.
template <class Payload>
struct FetchPhase {
    enum class Kind { success, failure, initial, fetching, empty };
    Kind kind = Kind::initial;
    Payload payload{};                     // success only
    std::optional<DashboardError> error;   // failure only

    static FetchPhase initial() { return {}; }
    static FetchPhase fetching() { return {Kind::fetching, {}, {}}; }
    static FetchPhase empty() { return {Kind::empty, {}, {}}; }
    static FetchPhase success(Payload p) { return {Kind::success, std::move(p), {}}; }
    static FetchPhase failure(DashboardError e) { return {Kind::failure, {}, std::move(e)}; }
};

// "%.0f%%" of the peak, or an em dash without one.
std::string formatPeakCpu(const std::optional<PeakValue>& peak);

using platform::saturatingAdd;

}  // namespace tavro::dashboard
