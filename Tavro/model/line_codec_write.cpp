/*
 * Serializes sample and watched-process records as JSON text straight into a string the caller
 * owns. The public append and encode functions go through appendRecord, which sets up a
 * json::Writer on that string and calls the writeValue overload for the record. From there put and
 * putOptional choose the next overload by the member's type, so nested records and lists are
 * written by recursion. Keys appear in the order of the calls, so moving a call changes the stored
 * text. An exception from the writer passes through all these functions, and appendRecord alone
 * undoes the partial output.
 */
#include "Tavro/model/line_codec_records.h"

namespace tavro::model::lines {

// ---- writers ----------------------------------------------------------------------

void writeValue(json::Writer& w, const CPUMetrics& v) {
    // The load figures and the core count are plain values and are written even when zero; the
    // keys after them disappear when unset.
    w.beginObject();
    put(w, "load_1m", v.loadAverage1m);
    put(w, "load_5m", v.loadAverage5m);
    put(w, "load_15m", v.loadAverage15m);
    put(w, "cpu_count", v.cpuCount);
    put(w, "load_percent", v.loadPercent);
    putOptional(w, "cpu_user", v.userPercent);
    putOptional(w, "cpu_sys", v.systemPercent);
    putOptional(w, "cpu_idle", v.idlePercent);
    putOptional(w, "thermal_throttle", v.thermalThrottle);
    putOptional(w, "thermal_state", v.thermalState);
    putOptional(w, "thermal_level", v.thermalLevel);
    w.endObject();
}

void writeValue(json::Writer& w, const MemoryMetrics& v) {
    // Nothing here is required, so a record without a single figure still gives an empty object,
    // {}. Whether "memory" appears at all is decided by the sample's own optional, not here.
    w.beginObject();
    putOptional(w, "mem_total_mb", v.totalMB);
    putOptional(w, "mem_free_mb", v.freeMB);
    putOptional(w, "mem_active_mb", v.activeMB);
    putOptional(w, "mem_inactive_mb", v.inactiveMB);
    putOptional(w, "mem_wired_mb", v.wiredMB);
    putOptional(w, "mem_compressed_mb", v.compressedMB);
    putOptional(w, "memory_pressure_level", v.pressureLevel);
    putOptional(w, "memory_pressure", v.pressureString);
    putOptional(w, "pageins", v.pageIns);
    putOptional(w, "pageouts", v.pageOuts);
    putOptional(w, "swapins", v.swapIns);
    putOptional(w, "swapouts", v.swapOuts);
    putOptional(w, "swap_total_mb", v.swapTotalMB);
    putOptional(w, "swap_used_mb", v.swapUsedMB);
    putOptional(w, "swap_free_mb", v.swapFreeMB);
    w.endObject();
}

void writeValue(json::Writer& w, const DiskMetrics& v) {
    w.beginObject();
    putOptional(w, "disk_total_gb", v.totalGB);
    putOptional(w, "disk_used_gb", v.usedGB);
    putOptional(w, "disk_free_gb", v.freeGB);
    putOptional(w, "disk_percent_used", v.percentUsed);
    putOptional(w, "disk_kb_read_sec", v.readKBPerSec);
    putOptional(w, "disk_kb_write_sec", v.writeKBPerSec);
    putOptional(w, "disk_transfers_sec", v.transfersPerSec);
    w.endObject();
}

void writeValue(json::Writer& w, const TunnelInterfaceMetrics& v) {
    // The key names repeat those of the enclosing network record. They don't clash because each
    // tunnel is an object of its own inside the "tunnel_interfaces" list.
    w.beginObject();
    putOptional(w, "interface", v.interface);
    putOptional(w, "net_packets_in", v.packetsIn);
    putOptional(w, "net_packets_out", v.packetsOut);
    putOptional(w, "net_bytes_in", v.bytesIn);
    putOptional(w, "net_bytes_out", v.bytesOut);
    w.endObject();
}

void writeValue(json::Writer& w, const NetworkMetrics& v) {
    w.beginObject();
    putOptional(w, "interface", v.interface);
    putOptional(w, "net_packets_in", v.packetsIn);
    putOptional(w, "net_packets_out", v.packetsOut);
    putOptional(w, "net_bytes_in", v.bytesIn);
    putOptional(w, "net_bytes_out", v.bytesOut);
    putOptional(w, "net_errors_in", v.errorsIn);
    putOptional(w, "net_errors_out", v.errorsOut);
    putOptional(w, "internet_connected", v.internetConnected);
    // An unset list leaves the key out, while a list that is set but empty is written as []. The
    // two cases stay distinct in the text.
    putOptional(w, "tunnel_interfaces", v.tunnelInterfaces);
    w.endObject();
}

void writeValue(json::Writer& w, const PowerMetrics& v) {
    w.beginObject();
    putOptional(w, "on_battery", v.onBattery);
    putOptional(w, "on_ac", v.onAC);
    putOptional(w, "battery_percent", v.batteryPercent);
    putOptional(w, "battery_state", v.batteryState);
    putOptional(w, "prevent_sleep_assertions", v.preventSleepAssertions);
    w.endObject();
}

void writeValue(json::Writer& w, const GPUProcessInfo& v) {
    w.beginObject();
    // A list entry has no optional parts: all three keys are written for each process.
    put(w, "pid", v.pid);
    put(w, "name", v.name);
    put(w, "gpu_time_ns", v.accumulatedGPUTimeNs);
    w.endObject();
}

void writeValue(json::Writer& w, const GPUMetrics& v) {
    w.beginObject();
    putOptional(w, "gpu_model", v.model);
    putOptional(w, "gpu_core_count", v.coreCount);
    putOptional(w, "gpu_utilization_percent", v.deviceUtilization);
    putOptional(w, "gpu_renderer_percent", v.rendererUtilization);
    putOptional(w, "gpu_tiler_percent", v.tilerUtilization);
    putOptional(w, "gpu_memory_in_use_bytes", v.inUseMemoryBytes);
    putOptional(w, "gpu_memory_allocated_bytes", v.allocatedMemoryBytes);
    // The optional holds a list, so this goes through putOptional, put, the vector overload and
    // then the GPUProcessInfo writer for each item.
    putOptional(w, "top_gpu_processes", v.topGPU);
    w.endObject();
}

void writeValue(json::Writer& w, const SystemInfo& v) {
    w.beginObject();
    putOptional(w, "uptime_seconds", v.uptimeSeconds);
    putOptional(w, "uptime_hours", v.uptimeHours);
    putOptional(w, "macos_version", v.macOSVersion);
    putOptional(w, "hardware_model", v.hardwareModel);
    putOptional(w, "cpu_brand", v.cpuBrand);
    putOptional(w, "console_user", v.consoleUser);
    putOptional(w, "performance_cores", v.performanceCores);
    putOptional(w, "efficiency_cores", v.efficiencyCores);
    putOptional(w, "gpu_cores", v.gpuCores);
    putOptional(w, "chip_description", v.chipDescription);
    w.endObject();
}

void writeValue(json::Writer& w, const core::WatchedProcessMetrics& v) {
    w.beginObject();
    put(w, "process_pattern", v.pattern);
    put(w, "process_count", v.processCount);
    put(w, "cpu_percent", v.cpuPercent);
    put(w, "memory_mb", v.memoryMB);
    put(w, "network_bytes_in", v.networkBytesIn);
    put(w, "network_bytes_out", v.networkBytesOut);
    put(w, "disk_read_bytes_per_sec", v.diskReadBytesPerSec);
    put(w, "disk_write_bytes_per_sec", v.diskWriteBytesPerSec);
    // This is a plain list, not an optional, so the emptiness test does the work of putOptional.
    // An empty list leaves no trace in the text, unlike an empty tunnel list, which is written as
    // [].
    if (!v.unmeasured.empty()) put(w, "unmeasured", v.unmeasured);
    w.endObject();
}

void writeValue(json::Writer& w, const SystemMetrics& v) {
    w.beginObject();
    put(w, "timestamp", v.timestamp);
    put(w, "hostname", v.hostname);
    putOptional(w, "cpu", v.cpu);
    putOptional(w, "memory", v.memory);
    putOptional(w, "disk", v.disk);
    putOptional(w, "network", v.network);
    // The writer for this member lives in the core namespace and is found through the argument's
    // type, so no overload is declared for it here.
    putOptional(w, "processes", v.processes);
    putOptional(w, "power", v.power);
    putOptional(w, "gpu", v.gpu);
    putOptional(w, "system", v.system);
    // The status has no writeValue overload, so the key and its raw value are written by hand, in
    // the order put would use. It is not optional: even the salvaging reader gives nothing for a
    // line without a readable status.
    w.key("process_collection_status");
    w.value(rawValue(v.processCollectionStatus));
    w.endObject();
}

void writeValue(json::Writer& w, const WatchedProcessEvent& v) {
    w.beginObject();
    // This top-level key is what marks the line as an event; decodeStoredSample gives no sample
    // for a line that has it.
    put(w, "event_type", v.eventType);
    put(w, "timestamp", v.timestamp);
    put(w, "hostname", v.hostname);
    put(w, "watched", v.watched);
    w.endObject();
}

namespace {

template <class R>
void appendRecord(std::string& out, const R& record, Form form) {
    // The string may already hold earlier lines, so the cut goes back to this length and not to
    // zero. With 100 bytes present and a failure after 40 more, the string ends at 100 again.
    const size_t before = out.size();
    try {
        // The flag turns on the escaping of "/": a stored "a/b" becomes "a\/b", and an upload
        // keeps it plain.
        json::Writer w(out, form == Form::stored);
        writeValue(w, record);
    } catch (...) {
        // The writer is destroyed before this handler runs, so it can't add text after the cut.
        // Shrinking needs no new memory, and the rethrow leaves the caller to decide about the
        // failed record.
        out.resize(before);
        throw;
    }
}

}  // namespace

void append(std::string& out, const SystemMetrics& sample, Form form) { appendRecord(out, sample, form); }
void append(std::string& out, const WatchedProcessEvent& event, Form form) { appendRecord(out, event, form); }

std::string encode(const SystemMetrics& sample) {
    std::string out;
    // A starting capacity to spare regrowth, not a limit. The call below takes the default form,
    // so encode gives stored text.
    out.reserve(4096);
    append(out, sample);
    return out;
}

std::string encode(const WatchedProcessEvent& event) {
    std::string out;
    out.reserve(512);
    append(out, event);
    return out;
}

}  // namespace tavro::model::lines
