// A stored day for the page's lower sections: the working day of the chart
// fixture (processes on every sample, a CPU spike after lunch) with watched-
// process lines of seven patterns and a dozen alert lines, written into a
// metrics folder as the store writes them. Used by the section tests and the
// screenshot tool.
#pragma once

#include "Tavro/model/line_codec.h"
#include "Tavro/model/metrics_watched.h"
#include "Tavro/storage/alert_event.h"
#include "support/chart_fixture.h"

#include <QDateTime>
#include <QTimeZone>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tavro::dashboard::views::sections {

namespace fs = std::filesystem;

// The patterns of the watched-process lines, as the store lists them. The
// first three are recorded all day; the others only now and then.
inline const std::vector<std::string>& patterns() {
    static const std::vector<std::string> p = {
        "firefox", "code", "Web Content (Renderer) \u00DCbersicht", "pipewire", "slack", "zoom", "tavro-endpoint"};
    return p;
}

// The day key ("yyyy-MM-dd") of a midnight at +01:00.
inline std::string dayKey(std::int64_t dayStart) {
    return QDateTime::fromSecsSinceEpoch(dayStart, QTimeZone(3600)).toString(QStringLiteral("yyyy-MM-dd")).toStdString();
}

inline std::string utcTimestamp(std::int64_t secs) {
    return QDateTime::fromSecsSinceEpoch(secs, QTimeZone::utc()).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ")).toStdString();
}

inline model::WatchedProcessEvent watched(std::int64_t secs, const std::string& pattern, double cpu, double memoryMB,
                                          std::int64_t netIn, std::int64_t netOut, double diskRead, double diskWrite) {
    model::WatchedProcessEvent e;
    e.timestamp = utcTimestamp(secs);
    e.hostname = "tavro-lab-01";
    e.watched.pattern = pattern;
    e.watched.processCount = 3;
    e.watched.cpuPercent = cpu;
    e.watched.memoryMB = memoryMB;
    e.watched.networkBytesIn = netIn;
    e.watched.networkBytesOut = netOut;
    e.watched.diskReadBytesPerSec = diskRead;
    e.watched.diskWriteBytesPerSec = diskWrite;
    return e;
}

inline storage::AlertProcessInfo alertProcess(std::int64_t pid, const std::string& name, std::optional<double> cpu,
                                              std::optional<double> memoryMB) {
    return {pid, name, cpu, memoryMB};
}

// Twelve alerts over the day, newest last: CPU alerts with seven listed
// processes, memory warnings and a critical one, and one of a type the
// dashboard does not know.
inline std::vector<storage::AlertEvent> alerts(std::int64_t dayStart) {
    std::vector<storage::AlertEvent> out;
    static const char* types[] = {"cpu_high", "memory_warning", "cpu_high", "memory_critical", "cpu_high", "disk_full"};
    for (int i = 0; i < 12; ++i) {
        storage::AlertEvent e;
        e.timestamp = std::chrono::system_clock::time_point(std::chrono::seconds(dayStart + 8 * 3600 + i * 2400));
        e.hostname = "tavro-lab-01";
        e.alert.type = types[i % 6];
        if (e.alert.type == "cpu_high") {
            e.alert.message = "CPU usage exceeded threshold";
            e.alert.value = QString::asprintf("%.1f%%", 91.0 + i * 0.7).toStdString();
            e.alert.threshold = "90%";
        } else if (e.alert.type == "disk_full") {
            e.alert.message = "Disk almost full";
            e.alert.value = "97%";
        } else {
            e.alert.message = "Memory pressure";
            e.alert.value = e.alert.type == "memory_critical" ? "critical" : "warning";
            e.alert.threshold = "warning";
        }
        std::vector<storage::AlertProcessInfo> cpu = {
            alertProcess(4211, "firefox", 187.46, 2431.5),
            alertProcess(3120, "code", 96.2, 1536),
            alertProcess(991, "Web Content (Renderer) \u00DCbersicht with a very long process name indeed", 44.0, 512.4),
            alertProcess(12, "Xorg", 12.5, 1023.6),
            alertProcess(77, "pipewire", 3.1, std::nullopt),
            alertProcess(78, "tracker-miner-fs-3", 2.0, 80),
            alertProcess(79, "gnome-shell", 1.5, 400),
        };
        if (e.alert.type != "disk_full") e.alert.topCPUProcesses = cpu;
        if (e.alert.type != "cpu_high" || i == 0) {
            std::vector<storage::AlertProcessInfo> mem(cpu.begin(), cpu.begin() + 4);
            mem[3].cpuPercent = std::nullopt;
            e.alert.topMemoryProcesses = mem;
        }
        out.push_back(std::move(e));
    }
    return out;
}

// The lines of the day: the samples, watched-process lines every 30 s for
// the first three patterns (firefox all day, "code" during working hours,
// the renderer without network or disk figures) and every 20 minutes for the
// others, and the alerts.
inline std::vector<std::string> dayLines(std::int64_t dayStart, int count = 2880, int interval = 30) {
    auto samples = charts::fixture::day(count, interval, dayStart);
    std::vector<std::string> lines;
    const auto& p = patterns();
    for (int i = 0; i < int(samples.size()); ++i) {
        auto& s = samples[std::size_t(i)];
        s.hostname = "tavro-lab-01";
        lines.push_back(model::lines::encode(s));
        const std::int64_t t = dayStart + std::int64_t(i) * interval;
        const double hour = double(t - dayStart) / 3600;
        const double work = (hour > 8 && hour < 18) ? 1 : 0.1;
        const double wave = 0.5 + 0.5 * std::sin(hour * 2.1);
        lines.push_back(model::lines::encode(watched(t, p[0], 8 + 30 * work * wave, 1800 + 600 * wave, std::int64_t(40000 * work * wave),
                                           std::int64_t(9000 * work), 20000 * wave, 8000 * work)));
        if (work > 0.5) {
            lines.push_back(model::lines::encode(watched(t, p[1], 25 * wave + 120 * (hour > 14 && hour < 14.4), 900 + 300 * wave, 0, 0,
                                               60000 * wave, 30000 * wave)));
        }
        lines.push_back(model::lines::encode(watched(t, p[2], 3 + 2 * wave, 350, 0, 0, 0, 0)));
        if (i % 40 == 0) {
            for (std::size_t k = 3; k < p.size(); ++k) {
                lines.push_back(model::lines::encode(watched(t, p[k], 1 + double(k), 120 + 10 * double(k), 1000, 500, 0, 0)));
            }
        }
    }
    for (const auto& a : alerts(dayStart)) lines.push_back(storage::encodeAlertEvent(a));
    return lines;
}

inline void writeLines(const fs::path& path, const std::vector<std::string>& lines) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (const auto& l : lines) out << l << '\n';
}

}  // namespace tavro::dashboard::views::sections
