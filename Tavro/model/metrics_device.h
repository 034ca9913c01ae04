// Power, GPU and system-information sub-records of a sample, and the status of
// the per-process collection that every sample carries. Plain values; no Qt,
// so every layer can use them. JSON form: Tavro/model/line_codec.h.
#pragma once

#include "platform/json_codec.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::model {

using json::Json;

struct PowerMetrics {
    std::optional<bool> onBattery;
    std::optional<bool> onAC;
    std::optional<std::int64_t> batteryPercent;
    std::optional<std::string> batteryState;  // "charging", "discharging" or "charged"
    std::optional<std::int64_t> preventSleepAssertions;

    bool operator==(const PowerMetrics&) const = default;
};

struct GPUProcessInfo {
    std::int64_t pid = 0;
    std::string name;
    std::int64_t accumulatedGPUTimeNs = 0;

    bool operator==(const GPUProcessInfo&) const = default;
};

struct GPUMetrics {
    std::optional<std::string> model;
    std::optional<std::int64_t> coreCount;
    std::optional<std::int64_t> deviceUtilization;
    std::optional<std::int64_t> rendererUtilization;
    std::optional<std::int64_t> tilerUtilization;
    std::optional<std::int64_t> inUseMemoryBytes;
    std::optional<std::int64_t> allocatedMemoryBytes;
    std::optional<std::vector<GPUProcessInfo>> topGPU;  // never collected; read when a line holds it

    bool operator==(const GPUMetrics&) const = default;
};

struct SystemInfo {
    std::optional<std::int64_t> uptimeSeconds;
    std::optional<double> uptimeHours;
    std::optional<std::string> macOSVersion;  // the OS version; the key stays "macos_version"
    std::optional<std::string> hardwareModel;
    std::optional<std::string> cpuBrand;
    std::optional<std::string> consoleUser;
    std::optional<std::int64_t> performanceCores;
    std::optional<std::int64_t> efficiencyCores;
    std::optional<std::int64_t> gpuCores;
    std::optional<std::string> chipDescription;

    bool operator==(const SystemInfo&) const = default;
};

// State of the per-process collection through the privileged helper.
enum class ProcessCollectionStatus {
    ok,
    helperUnavailable,
    helperRequiresApproval,
    helperVersionMismatch,
};

// "ok", "helper_unavailable", "helper_requires_approval", "helper_version_mismatch".
std::string_view rawValue(ProcessCollectionStatus status);

// Exact match of one of the four texts; any other text gives no value.
std::optional<ProcessCollectionStatus> processCollectionStatusFromRawValue(std::string_view text);

}  // namespace tavro::model
