#include "Tavro/model/metrics.h"

#include <cmath>

namespace tavro::model {

using json::optional;
using json::put;
using json::putOptional;
using json::required;

double CPUMetrics::loadPercentFor(double load1m, std::int64_t cpuCount) {
    if (cpuCount < 1 || !std::isfinite(load1m)) return 0;
    const double percent = std::round(load1m / static_cast<double>(cpuCount) * 1000.0) / 10.0;
    return std::isfinite(percent) ? percent : 0;
}

CPUMetrics CPUMetrics::fromJson(const Json& j) {
    CPUMetrics c;
    c.loadAverage1m = required<double>(j, "load_1m");
    c.loadAverage5m = required<double>(j, "load_5m");
    c.loadAverage15m = required<double>(j, "load_15m");
    c.cpuCount = required<std::int64_t>(j, "cpu_count");
    c.loadPercent = required<double>(j, "load_percent");
    c.userPercent = optional<double>(j, "cpu_user");
    c.systemPercent = optional<double>(j, "cpu_sys");
    c.idlePercent = optional<double>(j, "cpu_idle");
    c.thermalThrottle = optional<bool>(j, "thermal_throttle");
    c.thermalState = optional<std::string>(j, "thermal_state");
    c.thermalLevel = optional<std::int64_t>(j, "thermal_level");
    return c;
}

Json CPUMetrics::toJson() const {
    Json j = Json::object();
    put(j, "load_1m", loadAverage1m);
    put(j, "load_5m", loadAverage5m);
    put(j, "load_15m", loadAverage15m);
    put(j, "cpu_count", cpuCount);
    put(j, "load_percent", loadPercent);
    putOptional(j, "cpu_user", userPercent);
    putOptional(j, "cpu_sys", systemPercent);
    putOptional(j, "cpu_idle", idlePercent);
    putOptional(j, "thermal_throttle", thermalThrottle);
    putOptional(j, "thermal_state", thermalState);
    putOptional(j, "thermal_level", thermalLevel);
    return j;
}

MemoryMetrics MemoryMetrics::fromJson(const Json& j) {
    MemoryMetrics m;
    m.totalMB = optional<double>(j, "mem_total_mb");
    m.freeMB = optional<double>(j, "mem_free_mb");
    m.activeMB = optional<double>(j, "mem_active_mb");
    m.inactiveMB = optional<double>(j, "mem_inactive_mb");
    m.wiredMB = optional<double>(j, "mem_wired_mb");
    m.compressedMB = optional<double>(j, "mem_compressed_mb");
    m.pressureLevel = optional<std::int64_t>(j, "memory_pressure_level");
    m.pressureString = optional<std::string>(j, "memory_pressure");
    m.pageIns = optional<std::int64_t>(j, "pageins");
    m.pageOuts = optional<std::int64_t>(j, "pageouts");
    m.swapIns = optional<std::int64_t>(j, "swapins");
    m.swapOuts = optional<std::int64_t>(j, "swapouts");
    m.swapTotalMB = optional<double>(j, "swap_total_mb");
    m.swapUsedMB = optional<double>(j, "swap_used_mb");
    m.swapFreeMB = optional<double>(j, "swap_free_mb");
    return m;
}

Json MemoryMetrics::toJson() const {
    Json j = Json::object();
    putOptional(j, "mem_total_mb", totalMB);
    putOptional(j, "mem_free_mb", freeMB);
    putOptional(j, "mem_active_mb", activeMB);
    putOptional(j, "mem_inactive_mb", inactiveMB);
    putOptional(j, "mem_wired_mb", wiredMB);
    putOptional(j, "mem_compressed_mb", compressedMB);
    putOptional(j, "memory_pressure_level", pressureLevel);
    putOptional(j, "memory_pressure", pressureString);
    putOptional(j, "pageins", pageIns);
    putOptional(j, "pageouts", pageOuts);
    putOptional(j, "swapins", swapIns);
    putOptional(j, "swapouts", swapOuts);
    putOptional(j, "swap_total_mb", swapTotalMB);
    putOptional(j, "swap_used_mb", swapUsedMB);
    putOptional(j, "swap_free_mb", swapFreeMB);
    return j;
}

DiskMetrics DiskMetrics::fromJson(const Json& j) {
    DiskMetrics d;
    d.totalGB = optional<double>(j, "disk_total_gb");
    d.usedGB = optional<double>(j, "disk_used_gb");
    d.freeGB = optional<double>(j, "disk_free_gb");
    d.percentUsed = optional<std::int64_t>(j, "disk_percent_used");
    d.readKBPerSec = optional<double>(j, "disk_kb_read_sec");
    d.writeKBPerSec = optional<double>(j, "disk_kb_write_sec");
    d.transfersPerSec = optional<double>(j, "disk_transfers_sec");
    return d;
}

Json DiskMetrics::toJson() const {
    Json j = Json::object();
    putOptional(j, "disk_total_gb", totalGB);
    putOptional(j, "disk_used_gb", usedGB);
    putOptional(j, "disk_free_gb", freeGB);
    putOptional(j, "disk_percent_used", percentUsed);
    putOptional(j, "disk_kb_read_sec", readKBPerSec);
    putOptional(j, "disk_kb_write_sec", writeKBPerSec);
    putOptional(j, "disk_transfers_sec", transfersPerSec);
    return j;
}

TunnelInterfaceMetrics TunnelInterfaceMetrics::fromJson(const Json& j) {
    TunnelInterfaceMetrics t;
    t.interface = optional<std::string>(j, "interface");
    t.packetsIn = optional<std::int64_t>(j, "net_packets_in");
    t.packetsOut = optional<std::int64_t>(j, "net_packets_out");
    t.bytesIn = optional<std::int64_t>(j, "net_bytes_in");
    t.bytesOut = optional<std::int64_t>(j, "net_bytes_out");
    return t;
}

Json TunnelInterfaceMetrics::toJson() const {
    Json j = Json::object();
    putOptional(j, "interface", interface);
    putOptional(j, "net_packets_in", packetsIn);
    putOptional(j, "net_packets_out", packetsOut);
    putOptional(j, "net_bytes_in", bytesIn);
    putOptional(j, "net_bytes_out", bytesOut);
    return j;
}

NetworkMetrics NetworkMetrics::fromJson(const Json& j) {
    NetworkMetrics n;
    n.interface = optional<std::string>(j, "interface");
    n.packetsIn = optional<std::int64_t>(j, "net_packets_in");
    n.packetsOut = optional<std::int64_t>(j, "net_packets_out");
    n.bytesIn = optional<std::int64_t>(j, "net_bytes_in");
    n.bytesOut = optional<std::int64_t>(j, "net_bytes_out");
    n.errorsIn = optional<std::int64_t>(j, "net_errors_in");
    n.errorsOut = optional<std::int64_t>(j, "net_errors_out");
    n.internetConnected = optional<bool>(j, "internet_connected");
    n.tunnelInterfaces = optional<std::vector<TunnelInterfaceMetrics>>(j, "tunnel_interfaces");
    return n;
}

Json NetworkMetrics::toJson() const {
    Json j = Json::object();
    putOptional(j, "interface", interface);
    putOptional(j, "net_packets_in", packetsIn);
    putOptional(j, "net_packets_out", packetsOut);
    putOptional(j, "net_bytes_in", bytesIn);
    putOptional(j, "net_bytes_out", bytesOut);
    putOptional(j, "net_errors_in", errorsIn);
    putOptional(j, "net_errors_out", errorsOut);
    putOptional(j, "internet_connected", internetConnected);
    putOptional(j, "tunnel_interfaces", tunnelInterfaces);
    return j;
}

SystemMetrics SystemMetrics::fromJson(const Json& j) {
    SystemMetrics s;
    s.timestamp = required<std::string>(j, "timestamp");
    s.hostname = required<std::string>(j, "hostname");
    s.cpu = optional<CPUMetrics>(j, "cpu");
    s.memory = optional<MemoryMetrics>(j, "memory");
    s.disk = optional<DiskMetrics>(j, "disk");
    s.network = optional<NetworkMetrics>(j, "network");
    s.processes = optional<core::ProcessMetrics>(j, "processes");
    s.power = optional<PowerMetrics>(j, "power");
    s.gpu = optional<GPUMetrics>(j, "gpu");
    s.system = optional<SystemInfo>(j, "system");
    s.processCollectionStatus = required<ProcessCollectionStatus>(j, "process_collection_status");
    return s;
}

Json SystemMetrics::toJson() const {
    Json j = Json::object();
    put(j, "timestamp", timestamp);
    put(j, "hostname", hostname);
    putOptional(j, "cpu", cpu);
    putOptional(j, "memory", memory);
    putOptional(j, "disk", disk);
    putOptional(j, "network", network);
    putOptional(j, "processes", processes);
    putOptional(j, "power", power);
    putOptional(j, "gpu", gpu);
    putOptional(j, "system", system);
    put(j, "process_collection_status", processCollectionStatus);
    return j;
}

}  // namespace tavro::model
