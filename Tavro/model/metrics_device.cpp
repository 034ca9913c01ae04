#include "Tavro/model/metrics_device.h"

namespace tavro::model {

using json::optional;
using json::put;
using json::putOptional;
using json::required;

PowerMetrics PowerMetrics::fromJson(const Json& j) {
    PowerMetrics m;
    m.onBattery = optional<bool>(j, "on_battery");
    m.onAC = optional<bool>(j, "on_ac");
    m.batteryPercent = optional<std::int64_t>(j, "battery_percent");
    m.batteryState = optional<std::string>(j, "battery_state");
    m.preventSleepAssertions = optional<std::int64_t>(j, "prevent_sleep_assertions");
    return m;
}

Json PowerMetrics::toJson() const {
    Json j = Json::object();
    putOptional(j, "on_battery", onBattery);
    putOptional(j, "on_ac", onAC);
    putOptional(j, "battery_percent", batteryPercent);
    putOptional(j, "battery_state", batteryState);
    putOptional(j, "prevent_sleep_assertions", preventSleepAssertions);
    return j;
}

GPUProcessInfo GPUProcessInfo::fromJson(const Json& j) {
    GPUProcessInfo p;
    p.pid = required<std::int64_t>(j, "pid");
    p.name = required<std::string>(j, "name");
    p.accumulatedGPUTimeNs = required<std::int64_t>(j, "gpu_time_ns");
    return p;
}

Json GPUProcessInfo::toJson() const {
    Json j = Json::object();
    put(j, "pid", pid);
    put(j, "name", name);
    put(j, "gpu_time_ns", accumulatedGPUTimeNs);
    return j;
}

GPUMetrics GPUMetrics::fromJson(const Json& j) {
    GPUMetrics m;
    m.model = optional<std::string>(j, "gpu_model");
    m.coreCount = optional<std::int64_t>(j, "gpu_core_count");
    m.deviceUtilization = optional<std::int64_t>(j, "gpu_utilization_percent");
    m.rendererUtilization = optional<std::int64_t>(j, "gpu_renderer_percent");
    m.tilerUtilization = optional<std::int64_t>(j, "gpu_tiler_percent");
    m.inUseMemoryBytes = optional<std::int64_t>(j, "gpu_memory_in_use_bytes");
    m.allocatedMemoryBytes = optional<std::int64_t>(j, "gpu_memory_allocated_bytes");
    m.topGPU = optional<std::vector<GPUProcessInfo>>(j, "top_gpu_processes");
    return m;
}

Json GPUMetrics::toJson() const {
    Json j = Json::object();
    putOptional(j, "gpu_model", model);
    putOptional(j, "gpu_core_count", coreCount);
    putOptional(j, "gpu_utilization_percent", deviceUtilization);
    putOptional(j, "gpu_renderer_percent", rendererUtilization);
    putOptional(j, "gpu_tiler_percent", tilerUtilization);
    putOptional(j, "gpu_memory_in_use_bytes", inUseMemoryBytes);
    putOptional(j, "gpu_memory_allocated_bytes", allocatedMemoryBytes);
    putOptional(j, "top_gpu_processes", topGPU);
    return j;
}

SystemInfo SystemInfo::fromJson(const Json& j) {
    SystemInfo s;
    s.uptimeSeconds = optional<std::int64_t>(j, "uptime_seconds");
    s.uptimeHours = optional<double>(j, "uptime_hours");
    s.macOSVersion = optional<std::string>(j, "macos_version");
    s.hardwareModel = optional<std::string>(j, "hardware_model");
    s.cpuBrand = optional<std::string>(j, "cpu_brand");
    s.consoleUser = optional<std::string>(j, "console_user");
    s.performanceCores = optional<std::int64_t>(j, "performance_cores");
    s.efficiencyCores = optional<std::int64_t>(j, "efficiency_cores");
    s.gpuCores = optional<std::int64_t>(j, "gpu_cores");
    s.chipDescription = optional<std::string>(j, "chip_description");
    return s;
}

Json SystemInfo::toJson() const {
    Json j = Json::object();
    putOptional(j, "uptime_seconds", uptimeSeconds);
    putOptional(j, "uptime_hours", uptimeHours);
    putOptional(j, "macos_version", macOSVersion);
    putOptional(j, "hardware_model", hardwareModel);
    putOptional(j, "cpu_brand", cpuBrand);
    putOptional(j, "console_user", consoleUser);
    putOptional(j, "performance_cores", performanceCores);
    putOptional(j, "efficiency_cores", efficiencyCores);
    putOptional(j, "gpu_cores", gpuCores);
    putOptional(j, "chip_description", chipDescription);
    return j;
}

std::string_view rawValue(ProcessCollectionStatus status) {
    switch (status) {
        case ProcessCollectionStatus::ok: return "ok";
        case ProcessCollectionStatus::helperUnavailable: return "helper_unavailable";
        case ProcessCollectionStatus::helperRequiresApproval: return "helper_requires_approval";
        case ProcessCollectionStatus::helperVersionMismatch: return "helper_version_mismatch";
    }
    return "helper_unavailable";  // not reached: the switch covers every case
}

std::optional<ProcessCollectionStatus> processCollectionStatusFromRawValue(std::string_view text) {
    for (auto s : {ProcessCollectionStatus::ok, ProcessCollectionStatus::helperUnavailable,
                   ProcessCollectionStatus::helperRequiresApproval, ProcessCollectionStatus::helperVersionMismatch}) {
        if (rawValue(s) == text) return s;
    }
    return std::nullopt;
}

}  // namespace tavro::model

namespace tavro::json {

model::ProcessCollectionStatus Codec<model::ProcessCollectionStatus>::decode(const Json& j, std::string_view key) {
    const std::string text = Codec<std::string>::decode(j, key);
    if (auto s = model::processCollectionStatusFromRawValue(text)) return *s;
    throw DecodeError("key \"" + std::string(key) + "\": not a known status text");
}

Json Codec<model::ProcessCollectionStatus>::encode(model::ProcessCollectionStatus v, std::string_view) {
    return std::string(model::rawValue(v));
}

}  // namespace tavro::json
