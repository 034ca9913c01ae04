// The per-process records that travel through the whole system, with their
// JSON form. The daemon writes them, the application reads them back and
// stores them inside samples, so writer and reader share these definitions.
#pragma once

#include "platform/json_codec.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavro::core {

using json::Json;

// Multiply by 10, round half away from zero, divide by 10.
inline double roundOneDecimal(double value) { return std::round(value * 10.0) / 10.0; }

// One process with its CPU and memory figures. `user` stays in memory only.
struct ProcessMetricInfo {
    std::int64_t pid = 0;
    std::optional<std::int64_t> ppid;
    std::string name;
    std::optional<double> cpuPercent;
    std::optional<double> memoryMB;
    std::optional<std::string> user;

    static ProcessMetricInfo fromJson(const Json& j);
    Json toJson() const;
    bool operator==(const ProcessMetricInfo&) const = default;
};

// One process's network bytes over the producer's measuring window.
struct ProcessNetworkInfo {
    std::int64_t pid = 0;
    std::string name;
    std::int64_t bytesIn = 0;
    std::int64_t bytesOut = 0;

    std::int64_t totalBytes() const { return bytesIn + bytesOut; }

    static ProcessNetworkInfo fromJson(const Json& j);
    Json toJson() const;
    bool operator==(const ProcessNetworkInfo&) const = default;
};

// One process's disk rates in bytes per second.
struct ProcessDiskInfo {
    std::int64_t pid = 0;
    std::string name;
    double readBytesPerSec = 0;
    double writeBytesPerSec = 0;

    double totalBytesPerSec() const { return readBytesPerSec + writeBytesPerSec; }

    static ProcessDiskInfo fromJson(const Json& j);
    Json toJson() const;
    bool operator==(const ProcessDiskInfo&) const = default;
};

// The process figures of one collection.
struct ProcessMetrics {
    std::optional<std::vector<ProcessMetricInfo>> topCPU;
    std::optional<std::vector<ProcessMetricInfo>> topMemory;
    std::optional<std::vector<ProcessNetworkInfo>> topNetwork;
    std::optional<std::vector<ProcessDiskInfo>> topDisk;
    std::optional<std::int64_t> processCount;

    static ProcessMetrics fromJson(const Json& j);
    Json toJson() const;
    bool operator==(const ProcessMetrics&) const = default;
};

// Summed figures of every process matching one watched name or prefix.
// `pids` is never written; a record read back has it empty.
struct WatchedProcessMetrics {
    std::string pattern;
    std::int64_t processCount = 0;
    double cpuPercent = 0;
    double memoryMB = 0;
    std::int64_t networkBytesIn = 0;
    std::int64_t networkBytesOut = 0;
    double diskReadBytesPerSec = 0;
    double diskWriteBytesPerSec = 0;
    std::vector<std::int64_t> pids;

    const std::string& id() const { return pattern; }
    std::int64_t networkTotalBytes() const { return networkBytesIn + networkBytesOut; }
    double diskTotalBytesPerSec() const { return diskReadBytesPerSec + diskWriteBytesPerSec; }

    static WatchedProcessMetrics fromJson(const Json& j);
    Json toJson() const;
    bool operator==(const WatchedProcessMetrics&) const = default;
};

// One hit of a process search (memory only).
struct ProcessSearchResult {
    std::string name;
    double cpuPercent = 0;
    double memoryMB = 0;
    std::int64_t instanceCount = 0;

    const std::string& id() const { return name; }
    bool operator==(const ProcessSearchResult&) const = default;
};

// One application with its helper processes (memory only). Fixed once built;
// every construction draws a fresh random id.
class AggregatedProcess {
public:
    AggregatedProcess(std::string baseName, std::int64_t processCount, std::optional<double> totalCPU,
                      std::optional<double> totalMemory, std::vector<std::int64_t> pids);

    const std::string& id() const { return id_; }
    const std::string& baseName() const { return baseName_; }
    std::int64_t processCount() const { return processCount_; }
    const std::optional<double>& totalCPU() const { return totalCPU_; }
    const std::optional<double>& totalMemory() const { return totalMemory_; }
    const std::vector<std::int64_t>& pids() const { return pids_; }

private:
    std::string id_;
    std::string baseName_;
    std::int64_t processCount_;
    std::optional<double> totalCPU_;
    std::optional<double> totalMemory_;
    std::vector<std::int64_t> pids_;
};

// The measure an aggregation is ordered by.
enum class ProcessValueType { cpu, memory };

// A random (version 4) UUID in its usual text form.
std::string makeUuid();

}  // namespace tavro::core
