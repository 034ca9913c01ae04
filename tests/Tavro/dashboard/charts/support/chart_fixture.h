// A fixture day for the chart tests, the gallery and the benchmark: samples
// of a working day in a fixed zone (+01:00), built into chart series by the
// real data layer, and the wiring of each chart kind as the dashboard does it.
#pragma once

#include "Tavro/dashboard/charts/chart_colors.h"
#include "Tavro/dashboard/charts/cpu_stacked_chart.h"
#include "Tavro/dashboard/charts/multi_series_line_chart.h"
#include "Tavro/dashboard/charts/simple_chart.h"
#include "Tavro/dashboard/charts/step_chart.h"
#include "Tavro/dashboard/data/sample_store.h"
#include "Tavro/dashboard/data/series_builder.h"
#include "Tavro/dashboard/data/timestamps.h"
#include "Tavro/model/metrics.h"

#include <QDateTime>
#include <QTimeZone>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace tavro::dashboard::charts::fixture {

// 2024-03-07 00:00 at +01:00, in seconds since 1970.
inline constexpr std::int64_t kDayStart = 1709766000;

// The format string writes no offset, so the suffix is added by hand and must agree with the 3600
// s of the zone. kDayStart gives "2024-03-07T00:00:00.000+01:00".
inline std::string timestampAt(std::int64_t secs) {
    const auto dt = QDateTime::fromSecsSinceEpoch(secs, QTimeZone(3600));
    return dt.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")).toStdString() + "+01:00";
}

inline Date dateAt(std::int64_t secs) { return Date(std::chrono::seconds(secs)); }

// `count` samples every `interval` seconds from `start`: quiet night, a busy
// working day with a CPU spike after lunch, a battery that runs down and
// charges, thermal and pressure levels that rise with the load.
inline std::vector<model::SystemMetrics> day(int count = 2880, int interval = 30, std::int64_t start = kDayStart) {
    // The fixed seed makes each run yield the same samples. All noise comes from this one
    // generator in sequence, so adding, removing or reordering a draw changes the values after it.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> noise(0, 1);
    static const char* names[] = {"firefox", "code", "Xorg", "gnome-shell", "tavro-endpoint", "clang++", "pipewire"};
    std::vector<model::SystemMetrics> out;
    out.reserve(count);
    // Carried from sample to sample, unlike the other values, which are worked out afresh from the
    // hour and the noise.
    double battery = 100;
    for (int i = 0; i < count; ++i) {
        const std::int64_t t = start + std::int64_t(i) * interval;
        // The hour is counted from kDayStart, not from `start`, so a later start begins at its own
        // time of day: kDayStart + 43200 starts at hour 12. A start before kDayStart would give
        // negative hours, as % keeps the sign.
        const double hour = double((t - kDayStart) % 86400) / 3600;
        const double work = (hour > 8 && hour < 18) ? 1 : 0.15;
        // A bell curve that peaks at 1 at 14:12 and falls to about 0.37 a quarter of an hour to
        // either side.
        const double spike = std::exp(-std::pow((hour - 14.2) / 0.25, 2));
        model::SystemMetrics s;
        s.timestamp = timestampAt(t);
        s.hostname = "gallery-host";
        model::CPUMetrics cpu;
        cpu.cpuCount = 8;
        const double user = std::min(95.0, 4 + 22 * work * (0.6 + 0.4 * std::sin(hour * 1.7)) + 60 * spike + 6 * noise(rng));
        // Capped by what user leaves, so idle can't go below zero: with user at 95, system gets at
        // most 5.
        const double system = std::min(100 - user, 2 + 6 * work + 15 * spike + 3 * noise(rng));
        cpu.userPercent = user;
        cpu.systemPercent = system;
        cpu.idlePercent = 100 - user - system;
        const double load = user + system;
        // The bounds are strict, so a load of exactly 70 is still level 1. The level also indexes
        // the four names below and must stay within 0 to 3.
        cpu.thermalLevel = load > 85 ? 3 : load > 70 ? 2 : load > 45 ? 1 : 0;
        static const char* thermal[] = {"nominal", "fair", "serious", "critical"};
        cpu.thermalState = thermal[*cpu.thermalLevel];
        s.cpu = cpu;
        model::MemoryMetrics mem;
        mem.totalMB = 16384;
        mem.activeMB = 4200 + 3000 * work + 1500 * spike + 300 * noise(rng);
        mem.wiredMB = 2300 + 200 * noise(rng);
        mem.compressedMB = 400 + 900 * work + 80 * noise(rng);
        // The remainder, so the four parts add up to the total. At their highest the others reach
        // 9000 + 2500 + 1380 = 12880, which leaves at least 3504.
        mem.freeMB = *mem.totalMB - *mem.activeMB - *mem.wiredMB - *mem.compressedMB;
        // Climbs through the day and reaches about 180 + 568 + 400 = 1148 at the spike, enough to
        // pass the 1024 mark that swapInputs treats specially.
        mem.swapUsedMB = 180 + 40 * hour + 400 * spike;
        // Level 4 holds for about 12 minutes on each side of the spike's peak; 3 is not used. The
        // noise is drawn only in working hours outside that span, because && and ?: skip it
        // otherwise.
        mem.pressureLevel = spike > 0.5 ? 4 : (work > 0.5 && noise(rng) > 0.93) ? 2 : 1;
        mem.pressureString = *mem.pressureLevel == 4 ? "critical" : *mem.pressureLevel == 2 ? "warning" : "normal";
        s.memory = mem;
        model::DiskMetrics disk;
        // About one sample in ten is a burst of up to 2500 on top of the base; the rest add at
        // most 40.
        disk.readKBPerSec = 150 * work + (noise(rng) > 0.9 ? 2500 * noise(rng) : 40 * noise(rng));
        disk.writeKBPerSec = 90 * work + (noise(rng) > 0.93 ? 1800 * noise(rng) : 30 * noise(rng));
        disk.freeGB = 210;
        s.disk = disk;
        model::NetworkMetrics net;
        net.bytesIn = std::int64_t((0.3 + 6 * work * noise(rng) + 25 * spike) * 1024 * 1024);
        net.bytesOut = std::int64_t((0.1 + 1.5 * work * noise(rng)) * 1024 * 1024);
        s.network = net;
        model::GPUMetrics gpu;
        gpu.deviceUtilization = std::int64_t(5 + 35 * work * noise(rng) + 40 * spike);
        // Shares of the device figure, cut to whole numbers: 51 gives 35 and 15.
        gpu.rendererUtilization = std::int64_t(*gpu.deviceUtilization * 0.7);
        gpu.tilerUtilization = std::int64_t(*gpu.deviceUtilization * 0.3);
        s.gpu = gpu;
        model::PowerMetrics power;
        // The steps are per sample, not per second, so another interval changes the speed. At 30 s
        // the battery loses about 8.4 an hour at work and 4.8 at night, and gains about 71 over
        // the lunch hour.
        battery = hour > 12.5 && hour < 13.5 ? std::min(100.0, battery + 0.6) : std::max(5.0, battery - 0.035 * (1 + work));
        power.batteryPercent = std::int64_t(battery);
        s.power = power;
        core::ProcessMetrics procs;
        // The lists are optional and have to exist before the loops below push into them.
        procs.topCPU.emplace();
        procs.topMemory.emplace();
        procs.topNetwork.emplace();
        procs.topDisk.emplace();
        for (int k = 0; k < 7; ++k) {
            core::ProcessMetricInfo p;
            p.pid = 1000 + k * 37;
            // The names move up one place every 400 samples (3 h 20 min at 30 s) while the pid
            // stays with the place: pid 1000 is firefox first, then code.
            p.name = names[(k + i / 400) % 7];
            p.cpuPercent = (user + system) * 6 / (k + 2) * (0.8 + 0.4 * noise(rng));
            // The steps between places exceed the noise of 50, so memory stays in descending
            // order. The CPU shares vary by a fifth either way, so neighbours there can swap.
            p.memoryMB = 2400.0 / (k + 1) + 50 * noise(rng);
            procs.topCPU->push_back(p);
            procs.topMemory->push_back(p);
        }
        for (int k = 0; k < 5; ++k) {
            core::ProcessNetworkInfo n;
            n.pid = 2000 + k;
            n.name = names[k];
            // The shares run from a half to a sixth and add up to about 1.45 times the total, so
            // the list is not a breakdown of it.
            n.bytesIn = *net.bytesIn / (k + 2);
            n.bytesOut = *net.bytesOut / (k + 2);
            procs.topNetwork->push_back(n);
            core::ProcessDiskInfo d;
            d.pid = 3000 + k;
            // Taken from the end of the names, so pipewire leads here while firefox leads the
            // network list.
            d.name = names[6 - k];
            d.readBytesPerSec = *disk.readKBPerSec * 1024 / (k + 2);
            d.writeBytesPerSec = *disk.writeKBPerSec * 1024 / (k + 2);
            procs.topDisk->push_back(d);
        }
        s.processes = procs;
        out.push_back(std::move(s));
    }
    return out;
}

// The data layer's build of the samples: 2000 points a series and the drawn
// copy of `drawnPoints`.
inline ChartBuild build(const std::vector<model::SystemMetrics>& samples, int drawnPoints = 200) {
    SampleStoreBuilder b;
    for (const auto& s : samples) b.add(s);
    auto view = SampleView::all(b.finish());
    BuildOptions options;
    options.maxPoints = 2000;
    options.drawnPoints = drawnPoints;
    // Copied out of the result, so the caller owns the build and needs neither the store nor the
    // view.
    return *buildChartData(view, options);
}

inline std::optional<QTimeZone> zoneOf(const std::vector<model::SystemMetrics>& samples) {
    // Only the first sample is looked at, which is enough for day(), where all share one offset.
    // No samples, no zone.
    if (samples.empty()) return std::nullopt;
    return extractTimezone(samples.front().timestamp);
}

// The nine charts as the dashboard configures them.
inline CPUStackedChart::Inputs cpuInputs(const CachedChartData& d, ChartLink link, std::uint64_t stamp = 1) {
    return {d.cpuUser, d.cpuSystem, false, std::move(link), stamp};
}

inline MultiSeriesLineChart::Inputs memoryInputs(const CachedChartData& d, ChartLink link, std::uint64_t stamp = 1) {
    // Series, names and colours are matched by position, so a series added or moved here needs the
    // same change in the two lists below. The top of 16 is day()'s totalMB of 16384 divided by
    // 1024.
    return {{d.memoryActive, d.memoryWired, d.memoryCompressed},
            {"Active", "Wired", "Compressed"},
            {namedColor(NamedColor::purple), namedColor(NamedColor::orange), namedColor(NamedColor::blue)},
            ValueRange{0, 16},
            std::move(link),
            stamp};
}

inline MultiSeriesLineChart::Inputs networkInputs(const CachedChartData& d, ChartLink link, std::uint64_t stamp = 1) {
    // Unlike memory and GPU, no fixed range is given, as traffic has no natural upper limit.
    return {{d.networkIn, d.networkOut},
            {"In", "Out"},
            {namedColor(NamedColor::blue), namedColor(NamedColor::cyan)},
            std::nullopt,
            std::move(link),
            stamp};
}

inline MultiSeriesLineChart::Inputs diskInputs(const CachedChartData& d, ChartLink link, std::uint64_t stamp = 1) {
    return {{d.diskRead, d.diskWrite},
            {"Read", "Write"},
            {namedColor(NamedColor::green), namedColor(NamedColor::orange)},
            std::nullopt,
            std::move(link),
            stamp};
}

inline MultiSeriesLineChart::Inputs gpuInputs(const CachedChartData& d, ChartLink link, std::uint64_t stamp = 1) {
    return {{d.gpuUtilization, d.gpuRenderer, d.gpuTiler},
            {"Utilization", "Renderer", "Tiler"},
            {namedColor(NamedColor::green), namedColor(NamedColor::orange), namedColor(NamedColor::cyan)},
            ValueRange{0, 100},
            std::move(link),
            stamp};
}

inline StepChart::Inputs thermalInputs(const CachedChartData& d, ChartLink link, std::uint64_t stamp = 1) {
    // The range ends one above the highest level day() makes, 3; the pressure chart does the same
    // with 5 over 4.
    return {d.thermalState, StepChart::thermalZones(), {0, 4}, namedColor(NamedColor::red), std::move(link), stamp};
}

inline StepChart::Inputs pressureInputs(const CachedChartData& d, ChartLink link, std::uint64_t stamp = 1) {
    return {d.memoryPressure, StepChart::pressureZones(), {0, 5}, namedColor(NamedColor::purple), std::move(link), stamp};
}

inline SimpleChart::Inputs swapInputs(const CachedChartData& d, ChartLink link, std::uint64_t stamp = 1) {
    // Starts at 0, so an empty series falls back to the range 0 to 1024 below. Small use is then
    // not blown up to full height, while a peak of 1148 raises the top to 1148.
    double top = 0;
    for (const auto& p : d.swapUsed) top = std::max(top, p.value());
    SimpleChart::Inputs in;
    in.data = d.swapUsed;
    in.color = namedColor(NamedColor::red);
    in.showArea = true;
    in.yDomain = ValueRange{0, std::max(1024.0, top)};
    in.link = std::move(link);
    // The unit is part of the text because it changes with the size: 1000 reads "1000 MB", 1148
    // reads "1.1 GB".
    in.valueFormatter = [](double mb) {
        return mb >= 1024 ? QString::asprintf("%.1f GB", mb / 1024) : QString::asprintf("%.0f MB", mb);
    };
    in.buildStamp = stamp;
    return in;
}

inline SimpleChart::Inputs batteryInputs(const CachedChartData& d, ChartLink link, std::uint64_t stamp = 1) {
    SimpleChart::Inputs in;
    in.data = d.battery;
    in.color = namedColor(NamedColor::yellow);
    in.showArea = true;
    in.yDomain = ValueRange{0, 100};
    in.link = std::move(link);
    // Gives the bare number, since the percent sign is handed over separately as the unit label.
    in.valueFormatter = [](double v) { return QString::asprintf("%.0f", v); };
    in.unitLabel = QStringLiteral("%");
    in.buildStamp = stamp;
    return in;
}

}  // namespace tavro::dashboard::charts::fixture
