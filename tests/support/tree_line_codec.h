// The lines' earlier codec, kept only so tests can hold the new codec to it:
// records built from and written as nlohmann document trees (keys in
// declaration order), stored lines with "/" escaped after the dump, and the
// readers' and uploader's decisions as they were made with trees.
#pragma once

#include "Tavro/model/metrics.h"
#include "Tavro/model/metrics_watched.h"
#include "Tavro/storage/alert_event.h"
#include "platform/json_codec.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tavro::test::tree {

using json::Json;

// No general body is given, so a type works here once it has its own specialization. The lookups
// by key (required, optional) reach it for a nested record through the json::Codec defined below,
// while decode() calls it straight for a top-level one. Writing has no such template: it goes
// through toJson overloads picked by argument type.
template <class T>
T fromJson(const Json& j);

}  // namespace tavro::test::tree

// The tree codec's per-type adapters, so json::required/optional/put work for
// the records that no longer carry a tree form of their own.
#define TAVRO_TREE_CODEC(Type)                                                                  \
    namespace tavro::test::tree {                                                               \
    inline Json toJson(const Type& v);                                                          \
    template <>                                                                                 \
    inline Type fromJson<Type>(const Json& j);                                                  \
    }                                                                                           \
    template <>                                                                                 \
    struct tavro::json::Codec<Type> {                                                           \
        static Type decode(const Json& j, std::string_view key) {                               \
            if (!j.is_object()) throw DecodeError("key \"" + std::string(key) + "\": expected an object"); \
            return tavro::test::tree::fromJson<Type>(j);                                        \
        }                                                                                       \
        static Json encode(const Type& v, std::string_view) { return tavro::test::tree::toJson(v); } \
    };

// The lines stand at global scope, since the macro opens namespaces itself, and ahead of the
// bodies, since SystemMetrics asks for Codec<CPUMetrics> and the like and a specialization must be
// declared before it is first used. A new record needs a line here plus a fromJson and a toJson
// body below. ProcessMetrics and WatchedProcessMetrics from core have no line, so their conversion
// must come from the included headers.
TAVRO_TREE_CODEC(tavro::model::CPUMetrics)
TAVRO_TREE_CODEC(tavro::model::MemoryMetrics)
TAVRO_TREE_CODEC(tavro::model::DiskMetrics)
TAVRO_TREE_CODEC(tavro::model::TunnelInterfaceMetrics)
TAVRO_TREE_CODEC(tavro::model::NetworkMetrics)
TAVRO_TREE_CODEC(tavro::model::PowerMetrics)
TAVRO_TREE_CODEC(tavro::model::GPUProcessInfo)
TAVRO_TREE_CODEC(tavro::model::GPUMetrics)
TAVRO_TREE_CODEC(tavro::model::SystemInfo)
TAVRO_TREE_CODEC(tavro::model::SystemMetrics)
TAVRO_TREE_CODEC(tavro::model::WatchedProcessEvent)
TAVRO_TREE_CODEC(tavro::storage::AlertProcessInfo)
TAVRO_TREE_CODEC(tavro::storage::AlertDetails)
TAVRO_TREE_CODEC(tavro::storage::AlertEvent)
#undef TAVRO_TREE_CODEC

template <>
struct tavro::json::Codec<tavro::model::ProcessCollectionStatus> {
    // Two steps, two kinds of refusal: the string codec deals with a value that is not text, then
    // the lookup deals with text that names no status. An unknown status is an error and is not
    // mapped to some default, so a sample carrying one is refused.
    static model::ProcessCollectionStatus decode(const Json& j, std::string_view key) {
        const std::string text = Codec<std::string>::decode(j, key);
        if (auto s = model::processCollectionStatusFromRawValue(text)) return *s;
        throw DecodeError("key \"" + std::string(key) + "\": not a known status text");
    }
    // The key goes unnamed because encoding reports no error that would mention it; the parameter
    // stays so that the signature matches the other codecs. The text comes from rawValue, the
    // counterpart of the lookup used in decode.
    static Json encode(model::ProcessCollectionStatus v, std::string_view) {
        return std::string(model::rawValue(v));
    }
};

namespace tavro::test::tree {

using json::optional;
using json::put;
using json::putOptional;
using json::required;
using namespace tavro::model;
using storage::AlertDetails;
using storage::AlertEvent;
using storage::AlertProcessInfo;

// The three loads, the count and the load percentage are required, the rest optional. A "cpu"
// object lacking "load_5m" is therefore a decoding error and not a record with a zero load, while
// one lacking "thermal_state" still decodes with that field unset.
template <>
inline CPUMetrics fromJson<CPUMetrics>(const Json& j) {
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

// The order of the puts is the order of the keys in the text, and the tests compare text, so
// moving a line changes the expected output even though the JSON means the same. This holds for
// the other toJson bodies too. put is for plain fields, putOptional for std::optional ones,
// matching required and optional on the reading side.
inline Json toJson(const CPUMetrics& c) {
    Json j = Json::object();
    put(j, "load_1m", c.loadAverage1m);
    put(j, "load_5m", c.loadAverage5m);
    put(j, "load_15m", c.loadAverage15m);
    put(j, "cpu_count", c.cpuCount);
    put(j, "load_percent", c.loadPercent);
    putOptional(j, "cpu_user", c.userPercent);
    putOptional(j, "cpu_sys", c.systemPercent);
    putOptional(j, "cpu_idle", c.idlePercent);
    putOptional(j, "thermal_throttle", c.thermalThrottle);
    putOptional(j, "thermal_state", c.thermalState);
    putOptional(j, "thermal_level", c.thermalLevel);
    return j;
}

// No key is required, so an empty object decodes to a record with no field set. Absence stays
// distinct from zero: a missing "swapins" leaves swapIns unset, whereas "swapins": 0 sets it to 0.
template <>
inline MemoryMetrics fromJson<MemoryMetrics>(const Json& j) {
    MemoryMetrics m;
    m.totalMB = optional<double>(j, "mem_total_mb");
    m.freeMB = optional<double>(j, "mem_free_mb");
    m.activeMB = optional<double>(j, "mem_active_mb");
    m.inactiveMB = optional<double>(j, "mem_inactive_mb");
    m.wiredMB = optional<double>(j, "mem_wired_mb");
    m.compressedMB = optional<double>(j, "mem_compressed_mb");
    // The level is a number and the text beside it a string under nearly the same key; swapping
    // the two keys would still compile and show up at decoding time.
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

inline Json toJson(const MemoryMetrics& m) {
    Json j = Json::object();
    putOptional(j, "mem_total_mb", m.totalMB);
    putOptional(j, "mem_free_mb", m.freeMB);
    putOptional(j, "mem_active_mb", m.activeMB);
    putOptional(j, "mem_inactive_mb", m.inactiveMB);
    putOptional(j, "mem_wired_mb", m.wiredMB);
    putOptional(j, "mem_compressed_mb", m.compressedMB);
    putOptional(j, "memory_pressure_level", m.pressureLevel);
    putOptional(j, "memory_pressure", m.pressureString);
    putOptional(j, "pageins", m.pageIns);
    putOptional(j, "pageouts", m.pageOuts);
    putOptional(j, "swapins", m.swapIns);
    putOptional(j, "swapouts", m.swapOuts);
    putOptional(j, "swap_total_mb", m.swapTotalMB);
    putOptional(j, "swap_used_mb", m.swapUsedMB);
    putOptional(j, "swap_free_mb", m.swapFreeMB);
    return j;
}

// The percentage is read as a 64-bit integer, while sizes and rates are doubles. The value is
// taken as stored and not worked out from the used and total sizes, so the three need not agree.
template <>
inline DiskMetrics fromJson<DiskMetrics>(const Json& j) {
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

inline Json toJson(const DiskMetrics& d) {
    Json j = Json::object();
    putOptional(j, "disk_total_gb", d.totalGB);
    putOptional(j, "disk_used_gb", d.usedGB);
    putOptional(j, "disk_free_gb", d.freeGB);
    putOptional(j, "disk_percent_used", d.percentUsed);
    putOptional(j, "disk_kb_read_sec", d.readKBPerSec);
    putOptional(j, "disk_kb_write_sec", d.writeKBPerSec);
    putOptional(j, "disk_transfers_sec", d.transfersPerSec);
    return j;
}

// The keys are the same as those of NetworkMetrics. They do not collide because these objects sit
// inside the "tunnel_interfaces" array and not beside the outer counters.
template <>
inline TunnelInterfaceMetrics fromJson<TunnelInterfaceMetrics>(const Json& j) {
    TunnelInterfaceMetrics t;
    t.interface = optional<std::string>(j, "interface");
    t.packetsIn = optional<std::int64_t>(j, "net_packets_in");
    t.packetsOut = optional<std::int64_t>(j, "net_packets_out");
    t.bytesIn = optional<std::int64_t>(j, "net_bytes_in");
    t.bytesOut = optional<std::int64_t>(j, "net_bytes_out");
    return t;
}

inline Json toJson(const TunnelInterfaceMetrics& t) {
    Json j = Json::object();
    putOptional(j, "interface", t.interface);
    putOptional(j, "net_packets_in", t.packetsIn);
    putOptional(j, "net_packets_out", t.packetsOut);
    putOptional(j, "net_bytes_in", t.bytesIn);
    putOptional(j, "net_bytes_out", t.bytesOut);
    return j;
}

template <>
inline NetworkMetrics fromJson<NetworkMetrics>(const Json& j) {
    NetworkMetrics n;
    n.interface = optional<std::string>(j, "interface");
    n.packetsIn = optional<std::int64_t>(j, "net_packets_in");
    n.packetsOut = optional<std::int64_t>(j, "net_packets_out");
    n.bytesIn = optional<std::int64_t>(j, "net_bytes_in");
    n.bytesOut = optional<std::int64_t>(j, "net_bytes_out");
    n.errorsIn = optional<std::int64_t>(j, "net_errors_in");
    n.errorsOut = optional<std::int64_t>(j, "net_errors_out");
    n.internetConnected = optional<bool>(j, "internet_connected");
    // The element type has its own codec from the macro list above, and that codec insists on an
    // object before it calls the fromJson for tunnels.
    n.tunnelInterfaces = optional<std::vector<TunnelInterfaceMetrics>>(j, "tunnel_interfaces");
    return n;
}

inline Json toJson(const NetworkMetrics& n) {
    Json j = Json::object();
    putOptional(j, "interface", n.interface);
    putOptional(j, "net_packets_in", n.packetsIn);
    putOptional(j, "net_packets_out", n.packetsOut);
    putOptional(j, "net_bytes_in", n.bytesIn);
    putOptional(j, "net_bytes_out", n.bytesOut);
    putOptional(j, "net_errors_in", n.errorsIn);
    putOptional(j, "net_errors_out", n.errorsOut);
    putOptional(j, "internet_connected", n.internetConnected);
    // The list is handed over without a test for emptiness, unlike the process lists in
    // AlertDetails, so this function does not merge "no list" with "a list of none".
    putOptional(j, "tunnel_interfaces", n.tunnelInterfaces);
    return j;
}

// Battery and AC flags are read independently: both may be unset, and no check makes one the
// opposite of the other.
template <>
inline PowerMetrics fromJson<PowerMetrics>(const Json& j) {
    PowerMetrics m;
    m.onBattery = optional<bool>(j, "on_battery");
    m.onAC = optional<bool>(j, "on_ac");
    m.batteryPercent = optional<std::int64_t>(j, "battery_percent");
    m.batteryState = optional<std::string>(j, "battery_state");
    m.preventSleepAssertions = optional<std::int64_t>(j, "prevent_sleep_assertions");
    return m;
}

inline Json toJson(const PowerMetrics& m) {
    Json j = Json::object();
    putOptional(j, "on_battery", m.onBattery);
    putOptional(j, "on_ac", m.onAC);
    putOptional(j, "battery_percent", m.batteryPercent);
    putOptional(j, "battery_state", m.batteryState);
    putOptional(j, "prevent_sleep_assertions", m.preventSleepAssertions);
    return j;
}

// The three keys are required, so an entry without a name or a time is an error and no half-filled
// process is produced.
template <>
inline GPUProcessInfo fromJson<GPUProcessInfo>(const Json& j) {
    GPUProcessInfo p;
    p.pid = required<std::int64_t>(j, "pid");
    p.name = required<std::string>(j, "name");
    p.accumulatedGPUTimeNs = required<std::int64_t>(j, "gpu_time_ns");
    return p;
}

inline Json toJson(const GPUProcessInfo& p) {
    Json j = Json::object();
    put(j, "pid", p.pid);
    put(j, "name", p.name);
    put(j, "gpu_time_ns", p.accumulatedGPUTimeNs);
    return j;
}

// Memory is in bytes here, whereas MemoryMetrics uses megabytes; no conversion takes place in
// either direction.
template <>
inline GPUMetrics fromJson<GPUMetrics>(const Json& j) {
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

inline Json toJson(const GPUMetrics& m) {
    Json j = Json::object();
    putOptional(j, "gpu_model", m.model);
    putOptional(j, "gpu_core_count", m.coreCount);
    putOptional(j, "gpu_utilization_percent", m.deviceUtilization);
    putOptional(j, "gpu_renderer_percent", m.rendererUtilization);
    putOptional(j, "gpu_tiler_percent", m.tilerUtilization);
    putOptional(j, "gpu_memory_in_use_bytes", m.inUseMemoryBytes);
    putOptional(j, "gpu_memory_allocated_bytes", m.allocatedMemoryBytes);
    putOptional(j, "top_gpu_processes", m.topGPU);
    return j;
}

// Uptime in seconds and in hours are two stored values, and neither is computed from the other.
// Likewise "gpu_cores" here and "gpu_core_count" in GPUMetrics are separate fields that are not
// compared.
template <>
inline SystemInfo fromJson<SystemInfo>(const Json& j) {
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

inline Json toJson(const SystemInfo& s) {
    Json j = Json::object();
    putOptional(j, "uptime_seconds", s.uptimeSeconds);
    putOptional(j, "uptime_hours", s.uptimeHours);
    putOptional(j, "macos_version", s.macOSVersion);
    putOptional(j, "hardware_model", s.hardwareModel);
    putOptional(j, "cpu_brand", s.cpuBrand);
    putOptional(j, "console_user", s.consoleUser);
    putOptional(j, "performance_cores", s.performanceCores);
    putOptional(j, "efficiency_cores", s.efficiencyCores);
    putOptional(j, "gpu_cores", s.gpuCores);
    putOptional(j, "chip_description", s.chipDescription);
    return j;
}

// The smallest sample has a timestamp, a hostname and a known status text; the metric blocks may
// be missing. The required status also keeps alert lines out: an alert written by toJson has a
// timestamp and a hostname but no "process_collection_status", so it fails here and queued() can
// go on to try AlertEvent.
template <>
inline SystemMetrics fromJson<SystemMetrics>(const Json& j) {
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

// Nested blocks go through their Codec's encode, which leads back to the toJson overloads above,
// so one call builds the whole tree. The timestamp is plain text and is written as it was read,
// without being parsed as a date.
inline Json toJson(const SystemMetrics& s) {
    Json j = Json::object();
    put(j, "timestamp", s.timestamp);
    put(j, "hostname", s.hostname);
    putOptional(j, "cpu", s.cpu);
    putOptional(j, "memory", s.memory);
    putOptional(j, "disk", s.disk);
    putOptional(j, "network", s.network);
    putOptional(j, "processes", s.processes);
    putOptional(j, "power", s.power);
    putOptional(j, "gpu", s.gpu);
    putOptional(j, "system", s.system);
    // The status comes after the optional blocks because the position of a key is part of the
    // compared text.
    put(j, "process_collection_status", s.processCollectionStatus);
    return j;
}

// The four keys are required, and the "watched" object is what sets this shape apart from samples
// and alerts. The value of "event_type" is not checked: whatever string stands there is accepted.
template <>
inline WatchedProcessEvent fromJson<WatchedProcessEvent>(const Json& j) {
    WatchedProcessEvent e;
    e.eventType = required<std::string>(j, "event_type");
    e.timestamp = required<std::string>(j, "timestamp");
    e.hostname = required<std::string>(j, "hostname");
    e.watched = required<core::WatchedProcessMetrics>(j, "watched");
    return e;
}

inline Json toJson(const WatchedProcessEvent& e) {
    Json j = Json::object();
    put(j, "event_type", e.eventType);
    put(j, "timestamp", e.timestamp);
    put(j, "hostname", e.hostname);
    put(j, "watched", e.watched);
    return j;
}

// The braces fill the struct by position, so the order here must follow its members. The last two
// have the same type, and swapping them would compile and exchange CPU and memory silently. The
// optional keys are in camel case, unlike the snake case of the metric records.
template <>
inline AlertProcessInfo fromJson<AlertProcessInfo>(const Json& j) {
    return {required<std::int64_t>(j, "pid"), required<std::string>(j, "name"), optional<double>(j, "cpuPercent"),
            optional<double>(j, "memoryMB")};
}

inline Json toJson(const AlertProcessInfo& p) {
    Json j = Json::object();
    put(j, "pid", p.pid);
    put(j, "name", p.name);
    putOptional(j, "cpuPercent", p.cpuPercent);
    putOptional(j, "memoryMB", p.memoryMB);
    return j;
}

// Filled by position as well. The first three are strings and the two lists share one type, so the
// compiler would not notice a wrong order.
template <>
inline AlertDetails fromJson<AlertDetails>(const Json& j) {
    return {required<std::string>(j, "type"),
            required<std::string>(j, "message"),
            required<std::string>(j, "value"),
            optional<std::string>(j, "threshold"),
            optional<std::vector<AlertProcessInfo>>(j, "topCPUProcesses"),
            optional<std::vector<AlertProcessInfo>>(j, "topMemoryProcesses")};
}

inline Json toJson(const AlertDetails& d) {
    Json j = Json::object();
    put(j, "type", d.type);
    put(j, "message", d.message);
    put(j, "value", d.value);
    putOptional(j, "threshold", d.threshold);
    // An empty list is left out like an absent one. A record whose topCPUProcesses holds zero
    // entries is written without that key and reads back as unset, so such a record does not
    // survive a round trip unchanged.
    if (d.topCPUProcesses && !d.topCPUProcesses->empty()) put(j, "topCPUProcesses", *d.topCPUProcesses);
    if (d.topMemoryProcesses && !d.topMemoryProcesses->empty()) put(j, "topMemoryProcesses", *d.topMemoryProcesses);
    return j;
}

// The timestamp is parsed into a date here, while samples and watched events keep theirs as text.
// Text that is no date is thrown as a DecodeError, which refuses the whole event.
template <>
inline AlertEvent fromJson<AlertEvent>(const Json& j) {
    const auto text = required<std::string>(j, "timestamp");
    const auto when = storage::parseAlertDate(text);
    if (!when) throw json::DecodeError("key \"timestamp\": not an ISO 8601 date: " + text);
    return {*when, required<std::string>(j, "hostname"), required<std::string>(j, "eventType"),
            required<AlertDetails>(j, "alert")};
}

// The date is formatted anew, so the spelling in the output is that of formatAlertDate, whatever
// accepted spelling the line had.
inline Json toJson(const AlertEvent& e) {
    Json j = Json::object();
    put(j, "timestamp", storage::formatAlertDate(e.timestamp));
    put(j, "hostname", e.hostname);
    put(j, "eventType", e.eventType);
    put(j, "alert", e.alert);
    return j;
}

// ---- lines as the tree codec wrote and read them ---------------------------------

// The stored text: the compact dump with every "/" escaped.
inline std::string storedText(const Json& j) {
    // Escaping the finished text works because a slash in JSON can occur only inside a string,
    // where "\/" is a valid escape for it. {"name":"/bin/sh"} becomes {"name":"\/bin\/sh"}, and
    // parsing gives back the plain slashes. Doing this before the dump would fail, as the dump
    // would escape the added backslashes.
    std::string text = json::dump(j), out;
    for (char c : text) {
        if (c == '/') out += '\\';
        out += c;
    }
    return out;
}

// The result carries no line break; a caller that builds a file adds its own. The record types
// live in other namespaces, so their toJson overloads must be declared above this template to be
// found.
template <class T>
std::string storedLine(const T& record) {
    return storedText(toJson(record));
}

// Broken JSON, a missing required key and a wrong type all end as nullopt, so the caller cannot
// tell them apart. Keys the record does not know are ignored.
template <class T>
std::optional<T> decode(std::string_view text) {
    try {
        Json j = json::parse(text);
        // The top-level value does not pass through Codec::decode, which makes this check for
        // nested records, so it is made here.
        if (!j.is_object()) return std::nullopt;
        return fromJson<T>(j);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The sample readers: event lines (top-level "event_type" or "eventType") are skipped.
inline std::optional<SystemMetrics> storedSample(std::string_view line) {
    try {
        Json j = json::parse(line);
        // Presence alone decides, even with a null value, and only at the top level. A line with
        // all the keys of a sample plus "eventType" is skipped here, though decode<SystemMetrics>
        // would accept it.
        if (!j.is_object() || j.contains("event_type") || j.contains("eventType")) return std::nullopt;
        return fromJson<SystemMetrics>(j);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The uploader: a watched-process line, else a sample, else an alert line.
using Queued = std::variant<std::monostate, WatchedProcessEvent, SystemMetrics, AlertEvent>;
// The order matters, since a line that fits several shapes becomes the first one that decodes.
// There is no test for event keys as in storedSample, so a full sample that also has "eventType"
// counts as a sample here. Each attempt parses the line again, and one that fits none gives
// monostate.
inline Queued queued(std::string_view line) {
    if (auto w = decode<WatchedProcessEvent>(line)) return *w;
    if (auto s = decode<SystemMetrics>(line)) return *s;
    if (auto a = decode<AlertEvent>(line)) return *a;
    return std::monostate{};
}

// The event text and timestamp text the uploader sent for a queued record.
inline std::optional<std::pair<std::string, std::string>> uploadedEvent(const Queued& q) {
    // The text is rebuilt from the record and not copied from the line, so unknown keys are gone.
    // It is the plain dump, without the slash escaping of storedText: a stored "\/bin" is sent as
    // "/bin".
    if (auto* w = std::get_if<WatchedProcessEvent>(&q)) return std::pair{json::dump(toJson(*w)), w->timestamp};
    if (auto* s = std::get_if<SystemMetrics>(&q)) return std::pair{json::dump(toJson(*s)), s->timestamp};
    if (auto* a = std::get_if<AlertEvent>(&q))
        return std::pair{json::dump(toJson(*a)), storage::formatAlertDate(a->timestamp)};
    // Reached for monostate, a line that was not recognized: there is nothing to send.
    return std::nullopt;
}

// The "time" member of an uploaded event: the shortest "%.Ng" (N from 10) that reads back.
inline std::string uploadedTime(double time) {
    // Seventeen significant digits identify a double exactly, so this text is the fallback when no
    // shorter one reads back. The longest such text, with sign, point and exponent, is 24
    // characters and fits the buffer.
    char number[40];
    std::snprintf(number, sizeof number, "%.17g", time);
    // 1700000000.5 gives "1700000000" at 10 digits, which reads back as another number, then
    // "1700000000.5" at 11, which matches and ends the loop. Starting at 10 keeps ten-digit whole
    // seconds in plain form: at 9 digits 1700000000 would match as "1.7e+09".
    for (int precision = 10; precision < 17; ++precision) {
        char shorter[40];
        std::snprintf(shorter, sizeof shorter, "%.*g", precision, time);
        if (std::strtod(shorter, nullptr) == time) {
            std::snprintf(number, sizeof number, "%s", shorter);
            break;
        }
    }
    return number;
}

}  // namespace tavro::test::tree
