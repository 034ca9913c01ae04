/*
 * Turns /proc and /sys text into tick counts, load averages, a processor count and a thermal
 * state, computed anew on each call with no earlier reading kept. Load averages and the count go
 * through two callables settled in the constructor, either the caller's or defaults built on the
 * system root. The methods check what those callables return before passing it on. Unusable input
 * ends as nullopt, as Unknown or, for the count, as 1.
 */
#include "platform/host_cpu.h"

#include "platform/host_parse.h"
#include "platform/host_system.h"

#include <cmath>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace tavro::platform {

// The exact match on "cpu" passes over the per-processor lines such as "cpu0". For "cpu 10 1 5 100
// 3 0 2 0" the result is user 10, nice 1, system 5+0+2+0 = 7 and idle 100+3 = 103.
std::optional<CpuTicks> parseProcStatCpu(std::string_view procStat) {
    LineCursor lines(procStat);
    for (std::string_view line; lines.next(line);) {
        std::string_view fields[9];
        const size_t count = firstFields(line, fields);
        if (count == 0 || fields[0] != "cpu") continue;
        // user nice system idle iowait irq softirq steal [guest guest_nice]; the
        // guest times are already inside user and nice. Old kernels stop early.
        if (count < 5) return std::nullopt;
        // Columns that an old kernel does not print stay 0, so the sums below need no case for
        // them.
        uint64_t v[8] = {};
        for (size_t i = 0; i + 1 < count; ++i) {
            auto n = parseUnsigned(fields[i + 1]);
            if (!n) return std::nullopt;
            v[i] = *n;
        }
        CpuTicks t;
        t.user = v[0];
        t.nice = v[1];
        t.system = v[2] + v[5] + v[6] + v[7];
        t.idle = v[3] + v[4];
        return t;
    }
    return std::nullopt;
}

ThermalState readThermalState(const SystemRoot& root) {
    const std::string base = root.path("/sys/class/thermal");
    int worst = -1;  // -1 none, 0 nominal .. 3 critical
    forEachFolderEntry(base, [&](std::string_view zone) {
        if (zone.rfind("thermal_zone", 0) != 0) return;
        std::string dir = base;
        dir.append("/").append(zone).append("/");
        auto temp = readTrimmedFile(dir + "temp");
        auto tempValue = temp ? parseSigned(*temp) : std::nullopt;
        if (!tempValue) return;
        // With a temperature of 85000, a passive trip of 80000 and a critical one of 100000, level
        // goes to 1 and stays there: Fair.
        int level = -1;
        for (int i = 0; i < 64; ++i) {
            auto type = readTrimmedFile(dir + "trip_point_" + std::to_string(i) + "_type");
            if (!type) break;
            auto tripText = readTrimmedFile(dir + "trip_point_" + std::to_string(i) + "_temp");
            auto trip = tripText ? parseSigned(*tripText) : std::nullopt;
            // Drivers mark unused trip points with a temperature of 0 or below.
            if (!trip || *trip <= 0) continue;
            int reached = 0;
            if (*type == "critical") reached = 3;
            else if (*type == "hot") reached = 2;
            else if (*type == "passive") reached = 1;
            else if (*type != "active") continue;
            // A usable trip point lifts the zone from -1 to 0 even when it is not reached, which
            // separates Nominal from Unknown. An "active" one can do no more, as its reached stays
            // 0.
            level = std::max(level, 0);
            if (*tempValue >= *trip) level = std::max(level, reached);
        }
        worst = std::max(worst, level);
    });
    switch (worst) {
        case 0: return ThermalState::Nominal;
        case 1: return ThermalState::Fair;
        case 2: return ThermalState::Serious;
        case 3: return ThermalState::Critical;
        default: return ThermalState::Unknown;
    }
}

LinuxCpuSource::LinuxCpuSource(SystemRoot root, LoadAvgFn loadavg, CountFn processorCount)
    : root_(std::move(root)), loadavg_(std::move(loadavg)), count_(std::move(processorCount)) {
    // Keeps the contract of getloadavg: the number of values stored, or -1 on failure.
    if (!loadavg_)
        loadavg_ = [path = root_.path("/proc/loadavg")](double* v, int n) {
            auto text = readTrimmedFile(path);
            if (!text) return -1;
            std::string_view fields[3];
            const int count = static_cast<int>(firstFields(*text, fields));
            int got = 0;
            for (; got < n && got < count; ++got) {
                auto value = parseReal(fields[static_cast<size_t>(got)]);
                if (!value) return -1;
                v[got] = *value;
            }
            return got;
        };
    if (!count_)
        count_ = [path = root_.path("/sys/devices/system/cpu/online")]() -> long {
            auto text = readTrimmedFile(path);
            auto online = text ? countCpuList(*text) : std::nullopt;
            return online ? static_cast<long>(*online) : ::sysconf(_SC_NPROCESSORS_ONLN);
        };
}

std::optional<CpuTicks> LinuxCpuSource::ticks() {
    auto text = readFile(root_.path("/proc/stat"));
    if (!text) return std::nullopt;
    return parseProcStatCpu(*text);
}

std::optional<LoadAverages> LinuxCpuSource::loadAverages() {
    double v[3] = {0, 0, 0};
    if (loadavg_(v, 3) != 3) return std::nullopt;
    for (double x : v)
        if (!std::isfinite(x) || x < 0) return std::nullopt;
    return LoadAverages{v[0], v[1], v[2]};
}

int64_t LinuxCpuSource::processorCount() {
    // sysconf gives -1 on failure; callers may divide by the result, so it is raised to 1.
    long n = count_();
    return n < 1 ? 1 : n;
}

ThermalState LinuxCpuSource::thermalState() { return readThermalState(root_); }

}  // namespace tavro::platform
