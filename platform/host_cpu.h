// Processor figures of this machine: cumulative CPU ticks, load averages,
// processor count and thermal state.
#pragma once

#include "platform/fs_util.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace tavro::platform {

// Cumulative ticks of all processors since boot.
struct CpuTicks {
    uint64_t user = 0;    // user
    uint64_t system = 0;  // system + irq + softirq + steal
    uint64_t idle = 0;    // idle + iowait
    uint64_t nice = 0;    // nice
    bool operator==(const CpuTicks&) const = default;
};

struct LoadAverages {
    double one = 0, five = 0, fifteen = 0;
};

enum class ThermalState { Nominal, Fair, Serious, Critical, Unknown };

class CpuSource {
public:
    virtual ~CpuSource() = default;
    virtual std::optional<CpuTicks> ticks() = 0;
    virtual std::optional<LoadAverages> loadAverages() = 0;
    virtual int64_t processorCount() = 0;  // never below 1
    virtual ThermalState thermalState() = 0;
};

// The aggregate "cpu" line of /proc/stat; nullopt when missing or truncated.
std::optional<CpuTicks> parseProcStatCpu(std::string_view procStat);

// Worst state over the thermal zones under <root>/sys/class/thermal: a zone at or
// above its "critical" trip point is Critical, "hot" Serious, "passive" Fair, else
// Nominal. Unknown when no zone has both a temperature and a trip point.
ThermalState readThermalState(const SystemRoot& root);

class LinuxCpuSource : public CpuSource {
public:
    using LoadAvgFn = std::function<int(double*, int)>;
    using CountFn = std::function<long()>;
    // The defaults read <root>/proc/loadavg and <root>/sys/devices/system/cpu/online
    // (the machine's are kept open: getloadavg and sysconf(_SC_NPROCESSORS_ONLN)
    // would open them on every collection); sysconf where the list cannot be read.
    explicit LinuxCpuSource(SystemRoot root = SystemRoot(), LoadAvgFn loadavg = {}, CountFn processorCount = {});

    std::optional<CpuTicks> ticks() override;
    std::optional<LoadAverages> loadAverages() override;
    int64_t processorCount() override;
    ThermalState thermalState() override;

private:
    SystemRoot root_;
    LoadAvgFn loadavg_;
    CountFn count_;
};

}  // namespace tavro::platform
