/*
 * Turns dates, byte rates and memory sizes into the numbers and texts the charts show, finds the
 * point nearest a date, and copies a full sample down to its compact form. The functions keep no
 * state between calls except the record counter, which is atomic so that records can be built on
 * several threads at once. Series are reached by number through one switch that serves both const
 * and mutable access.
 */
#include "chart_types.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>

namespace tavro::dashboard {

std::int64_t toMSecsSinceEpoch(Date date) {
    // Anything finer than a millisecond is dropped, so a date converted there and back can come
    // out slightly different.
    return std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
}

Date dateFromMSecsSinceEpoch(std::int64_t msecs) {
    return Date(std::chrono::duration_cast<Date::duration>(std::chrono::milliseconds(msecs)));
}

double secondsSinceEpoch(Date date) {
    return std::chrono::duration<double>(date.time_since_epoch()).count();
}

RecordId newRecordId() {
    static std::atomic<RecordId> next{1};
    // Relaxed order is enough: the ids need to be distinct, not to order other memory between
    // threads.
    return next.fetch_add(1, std::memory_order_relaxed);
}

double perCoreDivisor(std::optional<std::int64_t> cpuCount) {
    return cpuCount && *cpuCount >= 1 ? static_cast<double>(*cpuCount) : 8.0;
}

namespace {
std::string printf1(const char* format, double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, value);
    return buf;
}
}  // namespace

std::string ProcessSnapshot::formattedMemory() const {
    return memoryMB >= 1024 ? printf1("%.1f GB", memoryMB / 1024) : printf1("%.0f MB", memoryMB);
}

std::string formatBytesPerSecond(double b) {
    const double k = b / 1024;
    const double m = k / 1024;
    // The unit is picked before rounding: 1536 gives "1.5 KB/s", while a rate just under 1 MB/s
    // can still print as "1024.0 KB/s".
    if (m >= 1) return printf1("%.1f MB/s", m);
    if (k >= 1) return printf1("%.1f KB/s", k);
    if (b > 0) return printf1("%.0f B/s", b);
    return "0 B/s";
}

std::string DiskProcessSnapshot::formattedRead() const { return formatBytesPerSecond(readBytesPerSec); }
std::string DiskProcessSnapshot::formattedWrite() const { return formatBytesPerSecond(writeBytesPerSec); }

const ChartPoint* closestPoint(const Series& series, Date date) {
    if (series.empty()) return nullptr;
    if (series.size() == 1) return &series.front();
    // Searches for the first point not before `date`. Since hi starts at the last index, a date
    // beyond the end settles on the last point and lo stays a valid index.
    size_t lo = 0, hi = series.size() - 1;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (series[mid].date() < date) lo = mid + 1;
        else hi = mid;
    }
    if (lo == 0) return &series.front();
    const auto before = date - series[lo - 1].date();
    const auto after = series[lo].date() - date;
    auto magnitude = [](Date::duration d) { return d < Date::duration::zero() ? -d : d; };
    // With points at 10 s and 20 s, 15 s is 5 s from both and `<=` picks the earlier. For 30 s the
    // distances are 20 and 10, so the last point wins.
    return magnitude(before) <= magnitude(after) ? &series[lo - 1] : &series[lo];
}

CompactMetric CompactMetric::from(const model::SystemMetrics& s, bool includeSystemInfo) {
    CompactMetric c;
    c.timestamp = s.timestamp;
    c.hostname = s.hostname;
    if (s.memory) {
        c.memoryActiveMB = s.memory->activeMB;
        c.memoryWiredMB = s.memory->wiredMB;
        c.memoryCompressedMB = s.memory->compressedMB;
        c.pressureString = s.memory->pressureString;
    }
    if (s.cpu) c.thermalState = s.cpu->thermalState;
    auto compact = [](const std::optional<core::RecordList<core::ProcessMetricInfo>>& list) {
        std::optional<std::vector<CompactProcess>> out;
        // An absent list stays absent, while a present but empty one becomes an empty vector, so
        // the two cases remain distinguishable.
        if (!list) return out;
        out.emplace();
        out->reserve(list->size());
        for (const auto& p : *list) out->push_back({p.name, p.cpuPercent.value_or(0), p.memoryMB.value_or(0)});
        return out;
    };
    if (s.processes) {
        c.topCPU = compact(s.processes->topCPU);
        c.topMemory = compact(s.processes->topMemory);
    }
    if (includeSystemInfo) {
        c.system = s.system;
        if (s.cpu) c.cpuCount = s.cpu->cpuCount;
        if (s.memory) c.totalMemoryMB = s.memory->totalMB;
        if (s.processes && s.processes->topNetwork)
            c.topNetwork.emplace(s.processes->topNetwork->begin(), s.processes->topNetwork->end());
    }
    return c;
}

Series& CachedChartData::series(int index) {
    // The cast is sound because this overload runs on a non-const object; it merely restores the
    // access the caller already had.
    return const_cast<Series&>(static_cast<const CachedChartData*>(this)->series(index));
}

const Series& CachedChartData::series(int index) const {
    switch (index) {
    case 0: return cpuUser;
    case 1: return cpuSystem;
    case 2: return cpuIdle;
    case 3: return cpuUsage;
    case 4: return memoryActive;
    case 5: return memoryWired;
    case 6: return memoryCompressed;
    case 7: return memoryFree;
    case 8: return swapUsed;
    case 9: return diskRead;
    case 10: return diskWrite;
    case 11: return networkIn;
    case 12: return networkOut;
    case 13: return gpuUtilization;
    case 14: return gpuRenderer;
    case 15: return gpuTiler;
    case 16: return battery;
    case 17: return thermalState;
    case 18: return memoryPressure;
    // Takes index 19 and also any number out of range, so a wrong index yields memoryUsed rather
    // than an error.
    default: return memoryUsed;
    }
}

std::string DashboardError::errorDescription() const {
    switch (kind) {
    case Kind::loadFailed: return "Failed to load metrics: " + message;
    case Kind::storageNotAvailable: return "Metrics storage is not available";
    }
    return {};
}

std::string formatPeakCpu(const std::optional<PeakValue>& peak) {
    return peak ? printf1("%.0f%%", peak->value) : "\u2014";
}

}  // namespace tavro::dashboard
