// One sample of the machine (SystemMetrics) and its CPU, memory, disk and
// network sub-records. Plain values, no Qt. Their JSON form is written and
// read by the line codec (Tavro/model/line_codec.h).
//
// JSON: keys are written in declaration order ("timestamp" first); an absent
// optional is left out (never null); on reading, null is absent, unknown keys
// are ignored and a wrong kind anywhere fails the whole sample. A non-finite
// real makes the encoding fail (json::EncodeError).
#pragma once

#include "Tavro/model/metrics_device.h"
#include "helper-core/process_records.h"
#include "platform/json_codec.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::model {

struct CPUMetrics {
    double loadAverage1m = 0;
    double loadAverage5m = 0;
    double loadAverage15m = 0;
    std::int64_t cpuCount = 0;
    double loadPercent = 0;  // 1-minute load as a percentage of cpuCount
    std::optional<double> userPercent;
    std::optional<double> systemPercent;
    std::optional<double> idlePercent;
    std::optional<bool> thermalThrottle;
    std::optional<std::string> thermalState;  // "nominal", "fair", "serious", "critical" or "unknown"
    std::optional<std::int64_t> thermalLevel;  // 0..3, -1 for "unknown"

    // load / cpuCount × 100, rounded to 0.1 (half away from zero). A processor
    // count below 1 or a non-finite load gives 0, so a failed query never
    // leaves a sample that cannot be encoded.
    static double loadPercentFor(double load1m, std::int64_t cpuCount);

    bool operator==(const CPUMetrics&) const = default;
};

// MB = 1,048,576 bytes.
struct MemoryMetrics {
    std::optional<double> totalMB;
    std::optional<double> freeMB;
    std::optional<double> activeMB;
    std::optional<double> inactiveMB;
    std::optional<double> wiredMB;
    std::optional<double> compressedMB;
    std::optional<std::int64_t> pressureLevel;  // 2 warning, 4 critical, else normal
    std::optional<std::string> pressureString;  // "normal", "warning" or "critical"
    std::optional<std::int64_t> pageIns;
    std::optional<std::int64_t> pageOuts;
    std::optional<std::int64_t> swapIns;
    std::optional<std::int64_t> swapOuts;
    std::optional<double> swapTotalMB;
    std::optional<double> swapUsedMB;
    std::optional<double> swapFreeMB;

    bool operator==(const MemoryMetrics&) const = default;
};

// GB = 10^9 bytes, KB = 1,024 bytes.
struct DiskMetrics {
    std::optional<double> totalGB;
    std::optional<double> usedGB;
    std::optional<double> freeGB;
    std::optional<std::int64_t> percentUsed;
    std::optional<double> readKBPerSec;
    std::optional<double> writeKBPerSec;
    std::optional<double> transfersPerSec;

    bool operator==(const DiskMetrics&) const = default;
};

// Running totals of one tunnel interface (not changes since the last reading).
struct TunnelInterfaceMetrics {
    std::optional<std::string> interface;
    std::optional<std::int64_t> packetsIn;
    std::optional<std::int64_t> packetsOut;
    std::optional<std::int64_t> bytesIn;
    std::optional<std::int64_t> bytesOut;

    bool operator==(const TunnelInterfaceMetrics&) const = default;
};

// Counters of the primary interface are changes since the previous reading.
struct NetworkMetrics {
    std::optional<std::string> interface;
    std::optional<std::int64_t> packetsIn;
    std::optional<std::int64_t> packetsOut;
    std::optional<std::int64_t> bytesIn;
    std::optional<std::int64_t> bytesOut;
    std::optional<std::int64_t> errorsIn;
    std::optional<std::int64_t> errorsOut;
    std::optional<bool> internetConnected;
    std::optional<std::vector<TunnelInterfaceMetrics>> tunnelInterfaces;  // empty list is kept apart from absent

    bool operator==(const NetworkMetrics&) const = default;
};

struct SystemMetrics {
    std::string timestamp;  // ISO 8601 with milliseconds and local offset, kept as text
    std::string hostname;
    std::optional<CPUMetrics> cpu;
    std::optional<MemoryMetrics> memory;
    std::optional<DiskMetrics> disk;
    std::optional<NetworkMetrics> network;
    std::optional<core::ProcessMetrics> processes;  // same form as the helper's reply
    std::optional<PowerMetrics> power;
    std::optional<GPUMetrics> gpu;
    std::optional<SystemInfo> system;
    ProcessCollectionStatus processCollectionStatus = ProcessCollectionStatus::ok;

    bool operator==(const SystemMetrics&) const = default;
};

}  // namespace tavro::model
