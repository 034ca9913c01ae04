// Memory figures of this machine from /proc/meminfo, /proc/vmstat,
// /proc/pressure/memory and the zram devices. Each field is absent when its
// source did not answer.
#pragma once

#include "platform/fs_util.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::platform {

struct MemoryReading {
    std::optional<uint64_t> totalBytes;       // MemTotal
    std::optional<uint64_t> freeBytes;        // MemFree
    std::optional<uint64_t> activeBytes;      // Active
    std::optional<uint64_t> inactiveBytes;    // Inactive
    std::optional<uint64_t> wiredBytes;       // Unevictable + KernelStack + PageTables + SUnreclaim
    std::optional<uint64_t> compressedBytes;  // Zswap + zram mem_used_total
    std::optional<int64_t> pageIns;           // vmstat pgmajfault
    std::optional<int64_t> pageOuts;          // vmstat nr_vmscan_write
    std::optional<int64_t> swapIns;           // vmstat pswpin
    std::optional<int64_t> swapOuts;          // vmstat pswpout
    std::optional<uint64_t> swapTotalBytes;   // SwapTotal
    std::optional<uint64_t> swapFreeBytes;    // SwapFree
    std::optional<uint64_t> swapUsedBytes;    // SwapTotal - SwapFree
    std::optional<int> pressureLevel;         // 1 normal, 2 warning, 4 critical
};

// The "avg10" shares of /proc/pressure/memory, percent of the last 10 s.
struct MemoryPressureStall {
    double someAvg10 = 0;
    double fullAvg10 = 0;
};

// Pressure thresholds (percent of the last 10 s in which tasks waited for memory):
// critical when all runnable tasks stalled ("full") at least 10 %, or some task
// stalled at least 40 %; warning when some task stalled at least 10 %, or all
// tasks at least 2 %; otherwise normal.
inline constexpr double kPressureWarningSome = 10.0;
inline constexpr double kPressureWarningFull = 2.0;
inline constexpr double kPressureCriticalSome = 40.0;
inline constexpr double kPressureCriticalFull = 10.0;

std::optional<MemoryPressureStall> parsePressure(std::string_view text);
int pressureLevelFor(const MemoryPressureStall& stall);

class MemorySource {
public:
    virtual ~MemorySource() = default;
    virtual MemoryReading read() = 0;
};

class LinuxMemorySource : public MemorySource {
public:
    explicit LinuxMemorySource(SystemRoot root = SystemRoot()) : root_(std::move(root)) {}
    MemoryReading read() override;

private:
    // The zram devices' memory in use, summed; nothing without a device.
    std::optional<uint64_t> zramBytes();

    SystemRoot root_;
    std::mutex lock_;
    std::map<std::string, KeptFile> mmStats_;  // of the zram devices last found, by name
};

}  // namespace tavro::platform
