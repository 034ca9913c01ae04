/*
 * Rebuilds metric records from JSON text. Each readValue overload for a record walks the object
 * once, collects what it finds in local Field variables whatever the order of the keys, and hands
 * them to the output through required or optional checks after the object has ended. Nested
 * records and lists are Fields of the outer record and are taken in the same way. The decode
 * functions at the end apply this to whole texts and return nothing on failure. Stored samples
 * have a strict and a salvaging entry, which share one reading path.
 */
#include "Tavro/model/line_codec_records.h"

#include <cmath>

namespace tavro::model::lines {

using json::reader::keyIs;
using json::reader::readObject;
using json::reader::skip;

// ---- readers ----------------------------------------------------------------------

Outcome readValue(od::value& v, Context& c, std::string& out) { return json::reader::read(v, c, out); }
// Reads the name as a view and assigns it only on success, so a failed read leaves out unchanged.
Outcome readValue(od::value& v, Context& c, core::ProcessName& out) {
    std::string_view text;
    const Outcome o = json::reader::read(v, c, text);
    if (o == Outcome::ok) out = text;
    return o;
}
Outcome readValue(od::value& v, Context& c, double& out) { return json::reader::read(v, c, out); }
Outcome readValue(od::value& v, Context& c, std::int64_t& out) { return json::reader::read(v, c, out); }
Outcome readValue(od::value& v, Context& c, bool& out) { return json::reader::read(v, c, out); }

namespace {

// A percentage: a whole number in stored lines; one that another tool wrote
// with decimals is rounded when salvaging.
Outcome readPercent(od::value& v, Context& c, std::int64_t& out) {
    // Strict reading asks for an integer directly. Salvage reads a double first, which llround
    // then rounds with halves away from zero: 41.6 becomes 42 and 12.5 becomes 13.
    if (!c.salvage) return read(v, c, out);
    double d = 0;
    const Outcome o = read(v, c, d);
    if (o != Outcome::ok) return o;
    // llround has no defined result for a value outside the 64-bit range, so NaN, infinities and
    // magnitudes above 1e15 are turned away before the call.
    if (!std::isfinite(d) || std::abs(d) > 1e15) return Outcome::wrongKind;
    out = std::llround(d);
    return Outcome::ok;
}

// Every check runs (no short cut), so the result is the AND of all.
template <class... Checks>
Outcome all(Checks... checks) {
    // The checks are function arguments, so they have finished before the fold joins their
    // results. The language does not fix the order in which they run, so no check may rely on
    // another. At least one must be passed, because & has no result for an empty pack.
    return (checks & ...) ? Outcome::ok : Outcome::wrongKind;
}

}  // namespace

// The three load averages, the core count and the load percentage are required. The user, system
// and idle shares and the thermal fields are optional, so a record without them can still be read.
Outcome readValue(od::value& v, Context& c, CPUMetrics& out) {
    Field<double> l1, l5, l15, percent, user, sys, idle;
    Field<std::int64_t> count, level;
    Field<bool> throttle;
    Field<std::string> state;
    const Outcome o = readObject(v, c, [&](std::string_view k, od::value& x) {
        if (keyIs(k, "load_1m")) return take(l1, x, c);
        if (keyIs(k, "load_5m")) return take(l5, x, c);
        if (keyIs(k, "load_15m")) return take(l15, x, c);
        if (keyIs(k, "cpu_count")) return take(count, x, c);
        if (keyIs(k, "load_percent")) return take(percent, x, c);
        if (keyIs(k, "cpu_user")) return take(user, x, c);
        if (keyIs(k, "cpu_sys")) return take(sys, x, c);
        if (keyIs(k, "cpu_idle")) return take(idle, x, c);
        if (keyIs(k, "thermal_throttle")) return take(throttle, x, c);
        if (keyIs(k, "thermal_state")) return take(state, x, c);
        if (keyIs(k, "thermal_level")) return take(level, x, c);
        // A key that is not listed is skipped instead of refused, so an object with additional
        // keys can still be decoded. The other record readers end their key lists the same way.
        return skip(x, c);
    });
    // Up to here only the local Fields have been filled, so an object that could not be read
    // leaves out untouched. After a failed check below, out may already hold some of the values;
    // use it only when the outcome is ok. The same holds for the record readers that follow.
    if (o != Outcome::ok) return o;
    return all(l1.required(out.loadAverage1m), l5.required(out.loadAverage5m), l15.required(out.loadAverage15m),
               count.required(out.cpuCount), percent.required(out.loadPercent), user.optional(out.userPercent),
               sys.optional(out.systemPercent), idle.optional(out.idlePercent), throttle.optional(out.thermalThrottle),
               state.optional(out.thermalState), level.optional(out.thermalLevel));
}

// Every field is optional, so a partial record is accepted and a missing figure stays
// distinguishable from a measured zero.
Outcome readValue(od::value& v, Context& c, MemoryMetrics& out) {
    Field<double> total, free, active, inactive, wired, compressed, swapTotal, swapUsed, swapFree;
    Field<std::int64_t> level, pageIns, pageOuts, swapIns, swapOuts;
    Field<std::string> pressure;
    const Outcome o = readObject(v, c, [&](std::string_view k, od::value& x) {
        if (keyIs(k, "mem_total_mb")) return take(total, x, c);
        if (keyIs(k, "mem_free_mb")) return take(free, x, c);
        if (keyIs(k, "mem_active_mb")) return take(active, x, c);
        if (keyIs(k, "mem_inactive_mb")) return take(inactive, x, c);
        if (keyIs(k, "mem_wired_mb")) return take(wired, x, c);
        if (keyIs(k, "mem_compressed_mb")) return take(compressed, x, c);
        if (keyIs(k, "memory_pressure_level")) return take(level, x, c);
        if (keyIs(k, "memory_pressure")) return take(pressure, x, c);
        if (keyIs(k, "pageins")) return take(pageIns, x, c);
        if (keyIs(k, "pageouts")) return take(pageOuts, x, c);
        if (keyIs(k, "swapins")) return take(swapIns, x, c);
        if (keyIs(k, "swapouts")) return take(swapOuts, x, c);
        if (keyIs(k, "swap_total_mb")) return take(swapTotal, x, c);
        if (keyIs(k, "swap_used_mb")) return take(swapUsed, x, c);
        if (keyIs(k, "swap_free_mb")) return take(swapFree, x, c);
        return skip(x, c);
    });
    if (o != Outcome::ok) return o;
    return all(total.optional(out.totalMB), free.optional(out.freeMB), active.optional(out.activeMB),
               inactive.optional(out.inactiveMB), wired.optional(out.wiredMB), compressed.optional(out.compressedMB),
               level.optional(out.pressureLevel), pressure.optional(out.pressureString), pageIns.optional(out.pageIns),
               pageOuts.optional(out.pageOuts), swapIns.optional(out.swapIns), swapOuts.optional(out.swapOuts),
               swapTotal.optional(out.swapTotalMB), swapUsed.optional(out.swapUsedMB),
               swapFree.optional(out.swapFreeMB));
}

Outcome readValue(od::value& v, Context& c, DiskMetrics& out) {
    // The Field named read hides any function of that name for the rest of this body, the lambda
    // included. Values are therefore read through take here, and a direct call to a read function
    // would need a qualified name.
    Field<double> total, used, free, read, write, transfers;
    Field<std::int64_t> percent;
    const Outcome o = readObject(v, c, [&](std::string_view k, od::value& x) {
        if (keyIs(k, "disk_total_gb")) return take(total, x, c);
        if (keyIs(k, "disk_used_gb")) return take(used, x, c);
        if (keyIs(k, "disk_free_gb")) return take(free, x, c);
        if (keyIs(k, "disk_percent_used")) return take(percent, x, c);
        if (keyIs(k, "disk_kb_read_sec")) return take(read, x, c);
        if (keyIs(k, "disk_kb_write_sec")) return take(write, x, c);
        if (keyIs(k, "disk_transfers_sec")) return take(transfers, x, c);
        return skip(x, c);
    });
    if (o != Outcome::ok) return o;
    return all(total.optional(out.totalGB), used.optional(out.usedGB), free.optional(out.freeGB),
               percent.optional(out.percentUsed), read.optional(out.readKBPerSec), write.optional(out.writeKBPerSec),
               transfers.optional(out.transfersPerSec));
}

// Reads one element of the tunnel_interfaces list. Nothing is required, not even the interface
// name.
Outcome readValue(od::value& v, Context& c, TunnelInterfaceMetrics& out) {
    Field<std::string> name;
    Field<std::int64_t> packetsIn, packetsOut, bytesIn, bytesOut;
    const Outcome o = readObject(v, c, [&](std::string_view k, od::value& x) {
        if (keyIs(k, "interface")) return take(name, x, c);
        if (keyIs(k, "net_packets_in")) return take(packetsIn, x, c);
        if (keyIs(k, "net_packets_out")) return take(packetsOut, x, c);
        if (keyIs(k, "net_bytes_in")) return take(bytesIn, x, c);
        if (keyIs(k, "net_bytes_out")) return take(bytesOut, x, c);
        return skip(x, c);
    });
    if (o != Outcome::ok) return o;
    return all(name.optional(out.interface), packetsIn.optional(out.packetsIn), packetsOut.optional(out.packetsOut),
               bytesIn.optional(out.bytesIn), bytesOut.optional(out.bytesOut));
}

// The outer record and its tunnels use the same key names for interface, packets and bytes. They
// cannot mix, because each tunnel object is read by its own overload into its own Fields, and this
// lambda sees the keys of the outer object alone.
Outcome readValue(od::value& v, Context& c, NetworkMetrics& out) {
    Field<std::string> name;
    Field<std::int64_t> packetsIn, packetsOut, bytesIn, bytesOut, errorsIn, errorsOut;
    Field<bool> internet;
    Field<std::vector<TunnelInterfaceMetrics>> tunnels;
    const Outcome o = readObject(v, c, [&](std::string_view k, od::value& x) {
        if (keyIs(k, "interface")) return take(name, x, c);
        if (keyIs(k, "net_packets_in")) return take(packetsIn, x, c);
        if (keyIs(k, "net_packets_out")) return take(packetsOut, x, c);
        if (keyIs(k, "net_bytes_in")) return take(bytesIn, x, c);
        if (keyIs(k, "net_bytes_out")) return take(bytesOut, x, c);
        if (keyIs(k, "net_errors_in")) return take(errorsIn, x, c);
        if (keyIs(k, "net_errors_out")) return take(errorsOut, x, c);
        if (keyIs(k, "internet_connected")) return take(internet, x, c);
        // The list is one optional Field: it is collected as a whole and reaches out only with the
        // other values, after the object has ended.
        if (keyIs(k, "tunnel_interfaces")) return take(tunnels, x, c);
        return skip(x, c);
    });
    if (o != Outcome::ok) return o;
    return all(name.optional(out.interface), packetsIn.optional(out.packetsIn), packetsOut.optional(out.packetsOut),
               bytesIn.optional(out.bytesIn), bytesOut.optional(out.bytesOut), errorsIn.optional(out.errorsIn),
               errorsOut.optional(out.errorsOut), internet.optional(out.internetConnected),
               tunnels.optional(out.tunnelInterfaces));
}

// on_battery and on_ac are read independently and are not compared, so a record may carry one
// without the other.
Outcome readValue(od::value& v, Context& c, PowerMetrics& out) {
    Field<bool> onBattery, onAC;
    Field<std::int64_t> percent, assertions;
    Field<std::string> state;
    const Outcome o = readObject(v, c, [&](std::string_view k, od::value& x) {
        if (keyIs(k, "on_battery")) return take(onBattery, x, c);
        if (keyIs(k, "on_ac")) return take(onAC, x, c);
        // Passes readPercent as the reader in place of the usual integer one, so that a salvaged
        // 87.5 becomes 88. The count of sleep assertions below stays with the plain integer
        // reader.
        if (keyIs(k, "battery_percent")) return percent.take(x, c, readPercent);
        if (keyIs(k, "battery_state")) return take(state, x, c);
        if (keyIs(k, "prevent_sleep_assertions")) return take(assertions, x, c);
        return skip(x, c);
    });
    if (o != Outcome::ok) return o;
    return all(onBattery.optional(out.onBattery), onAC.optional(out.onAC), percent.optional(out.batteryPercent),
               state.optional(out.batteryState), assertions.optional(out.preventSleepAssertions));
}

// All three fields are required: an entry needs its pid, its name and its accumulated time.
Outcome readValue(od::value& v, Context& c, GPUProcessInfo& out) {
    Field<std::int64_t> pid, time;
    Field<std::string> name;
    const Outcome o = readObject(v, c, [&](std::string_view k, od::value& x) {
        if (keyIs(k, "pid")) return take(pid, x, c);
        if (keyIs(k, "name")) return take(name, x, c);
        if (keyIs(k, "gpu_time_ns")) return take(time, x, c);
        return skip(x, c);
    });
    if (o != Outcome::ok) return o;
    return all(pid.required(out.pid), name.required(out.name), time.required(out.accumulatedGPUTimeNs));
}

// The three utilization figures use readPercent and so accept decimals when salvaging. The core
// count and the two memory sizes are read as plain integers in both modes.
Outcome readValue(od::value& v, Context& c, GPUMetrics& out) {
    Field<std::string> model;
    Field<std::int64_t> cores, device, renderer, tiler, inUse, allocated;
    Field<std::vector<GPUProcessInfo>> top;
    const Outcome o = readObject(v, c, [&](std::string_view k, od::value& x) {
        if (keyIs(k, "gpu_model")) return take(model, x, c);
        if (keyIs(k, "gpu_core_count")) return take(cores, x, c);
        if (keyIs(k, "gpu_utilization_percent")) return device.take(x, c, readPercent);
        if (keyIs(k, "gpu_renderer_percent")) return renderer.take(x, c, readPercent);
        if (keyIs(k, "gpu_tiler_percent")) return tiler.take(x, c, readPercent);
        if (keyIs(k, "gpu_memory_in_use_bytes")) return take(inUse, x, c);
        if (keyIs(k, "gpu_memory_allocated_bytes")) return take(allocated, x, c);
        if (keyIs(k, "top_gpu_processes")) return take(top, x, c);
        return skip(x, c);
    });
    if (o != Outcome::ok) return o;
    return all(model.optional(out.model), cores.optional(out.coreCount), device.optional(out.deviceUtilization),
               renderer.optional(out.rendererUtilization), tiler.optional(out.tilerUtilization),
               inUse.optional(out.inUseMemoryBytes), allocated.optional(out.allocatedMemoryBytes),
               top.optional(out.topGPU));
}

// Seconds and hours of uptime are two separate fields, an integer and a double. Neither is derived
// from the other, and a difference between them is not checked. All fields are optional.
Outcome readValue(od::value& v, Context& c, SystemInfo& out) {
    Field<std::int64_t> seconds, performance, efficiency, gpu;
    Field<double> hours;
    Field<std::string> os, hardware, brand, user, chip;
    const Outcome o = readObject(v, c, [&](std::string_view k, od::value& x) {
        if (keyIs(k, "uptime_seconds")) return take(seconds, x, c);
        if (keyIs(k, "uptime_hours")) return take(hours, x, c);
        if (keyIs(k, "macos_version")) return take(os, x, c);
        if (keyIs(k, "hardware_model")) return take(hardware, x, c);
        if (keyIs(k, "cpu_brand")) return take(brand, x, c);
        if (keyIs(k, "console_user")) return take(user, x, c);
        if (keyIs(k, "performance_cores")) return take(performance, x, c);
        if (keyIs(k, "efficiency_cores")) return take(efficiency, x, c);
        if (keyIs(k, "gpu_cores")) return take(gpu, x, c);
        if (keyIs(k, "chip_description")) return take(chip, x, c);
        return skip(x, c);
    });
    if (o != Outcome::ok) return o;
    return all(seconds.optional(out.uptimeSeconds), hours.optional(out.uptimeHours), os.optional(out.macOSVersion),
               hardware.optional(out.hardwareModel), brand.optional(out.cpuBrand), user.optional(out.consoleUser),
               performance.optional(out.performanceCores), efficiency.optional(out.efficiencyCores),
               gpu.optional(out.gpuCores), chip.optional(out.chipDescription));
}

Outcome readValue(od::value& v, Context& c, ProcessCollectionStatus& out) {
    std::string text;
    const Outcome o = json::reader::read(v, c, text);
    if (o != Outcome::ok) return o;
    // Text that names no known status is reported as wrongKind, and out keeps its earlier value.
    // This matters for whole samples, since SampleFields::build requires a status.
    const auto status = processCollectionStatusFromRawValue(text);
    if (!status) return Outcome::wrongKind;
    out = *status;
    return Outcome::ok;
}

Outcome readValue(od::value& v, Context& c, core::ProcessMetricInfo& out) {
    Field<std::int64_t> pid, ppid;
    Field<core::ProcessName> name;
    Field<double> cpu, memory;
    const Outcome o = readObject(v, c, [&](std::string_view k, od::value& x) {
        if (keyIs(k, "pid")) return take(pid, x, c);
        if (keyIs(k, "ppid")) return take(ppid, x, c);
        if (keyIs(k, "name")) return take(name, x, c);
        if (keyIs(k, "cpu_percent")) return take(cpu, x, c);
        if (keyIs(k, "memory_mb")) return take(memory, x, c);
        return skip(x, c);
    });
    if (o != Outcome::ok) return o;
    // Cleared even though no key fills it, so that an out object used before does not keep the
    // user of an earlier record.
    out.user.reset();  // never travels
    // The pid and the name are enough for an entry. The parent pid, CPU and memory figures may be
    // missing.
    return all(pid.required(out.pid), ppid.optional(out.ppid), name.required(out.name), cpu.optional(out.cpuPercent),
               memory.optional(out.memoryMB));
}

Outcome readValue(od::value& v, Context& c, core::ProcessNetworkInfo& out) {
    // Named outBytes because out is already the record being filled.
    Field<std::int64_t> pid, in, outBytes;
    Field<core::ProcessName> name;
    const Outcome o = readObject(v, c, [&](std::string_view k, od::value& x) {
        if (keyIs(k, "pid")) return take(pid, x, c);
        if (keyIs(k, "name")) return take(name, x, c);
        if (keyIs(k, "bytes_in")) return take(in, x, c);
        if (keyIs(k, "bytes_out")) return take(outBytes, x, c);
        return skip(x, c);
    });
    if (o != Outcome::ok) return o;
    // Both directions are required along with pid and name, so an entry that has bytes_in but
    // lacks bytes_out is refused. That is stricter than the CPU and memory entries, whose figures
    // are optional.
    return all(pid.required(out.pid), name.required(out.name), in.required(out.bytesIn),
               outBytes.required(out.bytesOut));
}

Outcome readValue(od::value& v, Context& c, core::ProcessDiskInfo& out) {
    Field<std::int64_t> pid;
    Field<core::ProcessName> name;
    // As in the disk record, the name read now means this Field, so the lambda reads its values
    // through take. Both rates are required below.
    Field<double> read, write;
    const Outcome o = readObject(v, c, [&](std::string_view k, od::value& x) {
        if (keyIs(k, "pid")) return take(pid, x, c);
        if (keyIs(k, "name")) return take(name, x, c);
        if (keyIs(k, "read_bytes_per_sec")) return take(read, x, c);
        if (keyIs(k, "write_bytes_per_sec")) return take(write, x, c);
        return skip(x, c);
    });
    if (o != Outcome::ok) return o;
    return all(pid.required(out.pid), name.required(out.name), read.required(out.readBytesPerSec),
               write.required(out.writeBytesPerSec));
}

namespace {

// The keys of a process-list record, whether it is a value or a whole text.
struct ProcessListFields {
    Field<core::RecordList<core::ProcessMetricInfo>> cpu, memory;
    Field<core::RecordList<core::ProcessNetworkInfo>> network;
    Field<core::RecordList<core::ProcessDiskInfo>> disk;
    Field<std::int64_t> count;

    // Skips unlisted keys itself. Callers can therefore pass its result straight on, with no known
    // flag as in SampleFields::take and WatchedFields::take.
    bool take(std::string_view k, od::value& x, Context& c) {
        // The lines:: prefix is needed because this member function hides the free function take
        // inside the struct.
        if (keyIs(k, "top_cpu_processes")) return lines::take(cpu, x, c);
        if (keyIs(k, "top_mem_processes")) return lines::take(memory, x, c);
        if (keyIs(k, "top_net_processes")) return lines::take(network, x, c);
        if (keyIs(k, "top_disk_processes")) return lines::take(disk, x, c);
        if (keyIs(k, "process_count")) return lines::take(count, x, c);
        return skip(x, c);
    }
    // Call this once, after the whole object has been read. The four lists and the count are all
    // optional, so any of them may be missing.
    Outcome build(core::ProcessMetrics& out) {
        return all(cpu.optional(out.topCPU), memory.optional(out.topMemory), network.optional(out.topNetwork),
                   disk.optional(out.topDisk), count.optional(out.processCount));
    }
};

}  // namespace

// Reads the process list where it is a value inside another object. decodeProcessMetrics uses the
// same Fields for a text of its own, so a key added to ProcessListFields works in both places.
Outcome readValue(od::value& v, Context& c, core::ProcessMetrics& out) {
    ProcessListFields f;
    const Outcome o = readObject(v, c, [&](std::string_view k, od::value& x) { return f.take(k, x, c); });
    if (o != Outcome::ok) return o;
    return f.build(out);
}

Outcome readValue(od::value& v, Context& c, core::WatchedProcessMetrics& out) {
    Field<std::string> pattern;
    Field<std::int64_t> count, netIn, netOut;
    Field<double> cpu, memory, diskRead, diskWrite;
    Field<std::vector<std::string>> unmeasured;
    const Outcome o = readObject(v, c, [&](std::string_view k, od::value& x) {
        if (keyIs(k, "process_pattern")) return take(pattern, x, c);
        if (keyIs(k, "process_count")) return take(count, x, c);
        if (keyIs(k, "cpu_percent")) return take(cpu, x, c);
        if (keyIs(k, "memory_mb")) return take(memory, x, c);
        if (keyIs(k, "network_bytes_in")) return take(netIn, x, c);
        if (keyIs(k, "network_bytes_out")) return take(netOut, x, c);
        if (keyIs(k, "disk_read_bytes_per_sec")) return take(diskRead, x, c);
        if (keyIs(k, "disk_write_bytes_per_sec")) return take(diskWrite, x, c);
        if (keyIs(k, "unmeasured")) return take(unmeasured, x, c);
        return skip(x, c);
    });
    if (o != Outcome::ok) return o;
    // Emptied for the same reason as the user of a process entry: a reused out would otherwise
    // keep pids from an earlier record.
    out.pids.clear();  // never travel
    std::optional<std::vector<std::string>> leftOut;
    // The record holds a plain list, while the optional check fills a std::optional, so the value
    // goes through leftOut. The check has to run before the next statement reads leftOut, which is
    // why it is not written inside the all call; its result is kept and joined there.
    const bool leftOutRead = unmeasured.optional(leftOut);
    // A missing list becomes an empty one, which also replaces whatever out held before.
    out.unmeasured = leftOut.value_or(std::vector<std::string>{});
    // Apart from the unmeasured list, every figure is required, so a record that lacks one of them
    // is refused.
    return all(leftOutRead, pattern.required(out.pattern), count.required(out.processCount), cpu.required(out.cpuPercent),
               memory.required(out.memoryMB), netIn.required(out.networkBytesIn),
               netOut.required(out.networkBytesOut), diskRead.required(out.diskReadBytesPerSec),
               diskWrite.required(out.diskWriteBytesPerSec));
}

// Returns two answers. For a listed key known is true and the result is that of reading the value.
// For another key known is false, the result is true and x has not been touched, so the caller
// must still skip the value, and may look at the key first.
bool SampleFields::take(std::string_view k, od::value& x, Context& c, bool& known) {
    known = true;
    if (keyIs(k, "timestamp")) return lines::take(timestamp, x, c);
    if (keyIs(k, "hostname")) return lines::take(hostname, x, c);
    if (keyIs(k, "cpu")) return lines::take(cpu, x, c);
    if (keyIs(k, "memory")) return lines::take(memory, x, c);
    if (keyIs(k, "disk")) return lines::take(disk, x, c);
    if (keyIs(k, "network")) return lines::take(network, x, c);
    if (keyIs(k, "processes")) return lines::take(processes, x, c);
    if (keyIs(k, "power")) return lines::take(power, x, c);
    if (keyIs(k, "gpu")) return lines::take(gpu, x, c);
    if (keyIs(k, "system")) return lines::take(system, x, c);
    if (keyIs(k, "process_collection_status")) return lines::take(status, x, c);
    known = false;
    return true;
}

std::optional<SystemMetrics> SampleFields::build() {
    SystemMetrics s;
    // Uses & and not &&, so a failed check does not keep the others from running. Timestamp,
    // hostname and collection status are required; the metric sections are optional, so a sample
    // with a cpu section alone can be built.
    const bool good = timestamp.required(s.timestamp) & hostname.required(s.hostname) & cpu.optional(s.cpu) &
                      memory.optional(s.memory) & disk.optional(s.disk) & network.optional(s.network) &
                      processes.optional(s.processes) & power.optional(s.power) & gpu.optional(s.gpu) &
                      system.optional(s.system) & status.required(s.processCollectionStatus);
    // The sample is local until this point, so a caller gets a complete one or nothing, never one
    // that is partly filled.
    if (!good) return std::nullopt;
    return s;
}

// Follows the same contract as SampleFields::take. Timestamp and hostname are not listed here: the
// caller collects them and passes them to build.
bool WatchedFields::take(std::string_view k, od::value& x, Context& c, bool& known) {
    known = true;
    if (keyIs(k, "event_type")) return lines::take(eventType, x, c);
    if (keyIs(k, "watched")) return lines::take(watched, x, c);
    known = false;
    return true;
}

std::optional<WatchedProcessEvent> WatchedFields::build(const Field<std::string>& timestamp,
                                                        const Field<std::string>& hostname) {
    using State = Field<std::string>::State;
    // Only the state is inspected and the values are copied further down, because the two Fields
    // are const and belong to the caller.
    if (timestamp.state != State::present || hostname.state != State::present) return std::nullopt;
    WatchedProcessEvent e;
    // Stopping at the first failure loses nothing, since e is dropped. The event type must be
    // there, but its text is not compared with anything, so any type is accepted.
    if (!eventType.required(e.eventType) || !watched.required(e.watched)) return std::nullopt;
    e.timestamp = timestamp.value;
    e.hostname = hostname.value;
    return e;
}

// ---- decoding whole lines ---------------------------------------------------------

std::optional<SystemMetrics> decodeSample(std::string_view text) {
    SampleFields f;
    const Outcome o = json::reader::readDocument(text, [&](std::string_view k, od::value& x, Context& c) {
        bool known;
        // The order matters: take sets known before the right side of && reads it. If a listed key
        // fails, the result is false at once and skip is not called on a value that take has
        // already handled.
        return f.take(k, x, c, known) && (known || skip(x, c));
    });
    if (o != Outcome::ok) return std::nullopt;
    return f.build();
}

std::optional<core::ProcessMetrics> decodeProcessMetrics(std::string_view text) {
    ProcessListFields f;
    const Outcome o = json::reader::readDocument(text, [&](std::string_view k, od::value& x, Context& c) {
        return f.take(k, x, c);
    });
    core::ProcessMetrics out;
    // The || makes sure build runs only after a successful read. A failed build also gives
    // nothing, so a partly filled out is not returned.
    if (o != Outcome::ok || f.build(out) != Outcome::ok) return std::nullopt;
    return out;
}

namespace {

// leftOut is written only when the text was read to the end and is not an event. It keeps its old
// value otherwise, so a caller should set it beforehand. It can be set even when the result is
// empty, because build runs after it.
std::optional<SystemMetrics> readStoredSample(std::string_view line, bool salvage, bool* leftOut = nullptr) {
    SampleFields f;
    bool event = false;
    std::uint32_t dropped = 0;
    const Outcome o = json::reader::readDocument(
        line,
        [&](std::string_view k, od::value& x, Context& c) {
            bool known;
            if (!f.take(k, x, c, known)) return false;
            if (known) return true;
            // Events are told by their top-level keys only: a process named
            // "event_type" inside a sample does not make it an event.
            if (keyIs(k, "event_type") || keyIs(k, "eventType")) event = true;
            // Reading goes on after an event key, so the verdict is the same wherever the key
            // stands in the line. The value of the key plays no part in it.
            return skip(x, c);
        },
        salvage, &dropped);
    if (o != Outcome::ok || event) return std::nullopt;
    // Turns the reader's count into a yes or no for callers that asked; a null pointer means that
    // nobody did.
    if (leftOut) *leftOut = dropped > 0;
    return f.build();
}

}  // namespace

// Strict form: salvage is off, so percentages must be whole numbers, and no report of dropped
// parts is given.
std::optional<SystemMetrics> decodeStoredSample(std::string_view line) { return readStoredSample(line, false); }

std::optional<SystemMetrics> salvageStoredSample(std::string_view line, bool* leftOut) {
    // When there is a mended text, its result is final: the original line is not tried again if
    // that text fails too. The mended text lives until the return statement has finished, so it
    // outlasts the read.
    if (auto mended = json::reader::mendedText(line)) return readStoredSample(*mended, true, leftOut);
    return readStoredSample(line, true, leftOut);
}

std::optional<WatchedProcessEvent> decodeWatchedEvent(std::string_view text) {
    // Kept outside WatchedFields and handled first in the lambda, so these two keys do not reach
    // f.take, which would report them as unknown.
    Field<std::string> timestamp, hostname;
    WatchedFields f;
    const Outcome o = json::reader::readDocument(text, [&](std::string_view k, od::value& x, Context& c) {
        if (keyIs(k, "timestamp")) return take(timestamp, x, c);
        if (keyIs(k, "hostname")) return take(hostname, x, c);
        bool known;
        return f.take(k, x, c, known) && (known || skip(x, c));
    });
    if (o != Outcome::ok) return std::nullopt;
    // All four fields have to be present for an event, including the two collected here, so an
    // ordinary sample without event_type and watched gives nothing.
    return f.build(timestamp, hostname);
}

}  // namespace tavro::model::lines
