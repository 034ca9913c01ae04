/*
 * Converts the process records to and from JSON and implements the small value types they are
 * built from. A record is written either through toJson, as a document, or through writeValue,
 * straight to a json::Writer, and fromJson reads the same keys back, so a key must be changed in
 * all of them together. A process's user and the pids of a watched total are left out, so they are
 * lost on a round trip. User names share one table behind a mutex, while random ids come from a
 * generator per thread.
 */
#include "helper-core/process_records.h"

#include "platform/json_writer.h"

#include <array>
#include <cstdio>
#include <mutex>
#include <ostream>
#include <random>
#include <set>

namespace tavro::core {

using json::optional;
using json::put;
using json::putOptional;
using json::required;

// Finds or adds the name in the shared table and keeps the address of the stored string. Comparing
// two UserName objects compares these addresses, so every name must come from this table. An empty
// string is a name too, distinct from none.
UserName::UserName(std::string_view name) {
    // Never erased: a node's string stays where it is for the program's life.
    static std::mutex mutex;
    // The transparent comparison lets a string_view be looked up without building a string; only a
    // new name is copied.
    static std::set<std::string, std::less<>> names;
    // Held over both lookup and insertion, as the set may not be changed while another thread uses
    // it. Reading a stored name later needs no lock, because it never changes.
    std::lock_guard lock(mutex);
    auto it = names.find(name);
    if (it == names.end()) it = names.emplace(name).first;
    name_ = &*it;
}

// Checks first, because operator* does not: on none it would return the marker pattern as a NaN.
double OptionalDouble::value() const {
    if (!has_value()) throw std::bad_optional_access();
    return **this;
}

std::ostream& operator<<(std::ostream& out, const OptionalDouble& value) {
    if (!value) return out << "none";
    return out << *value;
}

// Unlike operator*, which would dereference a null pointer on none, this throws.
const std::string& UserName::value() const {
    if (!name_) throw std::bad_optional_access();
    return *name_;
}

// Only pid and name must be present; the other figures become none when their key is missing. A
// record that had a user therefore does not compare equal after a round trip.
ProcessMetricInfo ProcessMetricInfo::fromJson(const Json& j) {
    ProcessMetricInfo r;
    r.pid = required<std::int64_t>(j, "pid");
    r.ppid = optional<std::int64_t>(j, "ppid");
    r.name = required<std::string>(j, "name");
    r.cpuPercent = optional<double>(j, "cpu_percent");
    r.memoryMB = optional<double>(j, "memory_mb");
    return r;  // user never travels
}

Json ProcessMetricInfo::toJson() const {
    Json j = Json::object();
    put(j, "pid", pid);
    putOptional(j, "ppid", ppid);
    put(j, "name", name);
    putOptional(j, "cpu_percent", std::optional<double>(cpuPercent));
    putOptional(j, "memory_mb", std::optional<double>(memoryMB));
    return j;
}

// The values are assigned by position, in the order the fields are declared. Swapping the two byte
// counts would still compile, as they have the same type.
ProcessNetworkInfo ProcessNetworkInfo::fromJson(const Json& j) {
    return {required<std::int64_t>(j, "pid"), required<std::string>(j, "name"), required<std::int64_t>(j, "bytes_in"),
            required<std::int64_t>(j, "bytes_out")};
}

Json ProcessNetworkInfo::toJson() const {
    Json j = Json::object();
    put(j, "pid", pid);
    put(j, "name", name);
    put(j, "bytes_in", bytesIn);
    put(j, "bytes_out", bytesOut);
    return j;
}

// Filled by position as well: read rate before write rate.
ProcessDiskInfo ProcessDiskInfo::fromJson(const Json& j) {
    return {required<std::int64_t>(j, "pid"), required<std::string>(j, "name"),
            required<double>(j, "read_bytes_per_sec"), required<double>(j, "write_bytes_per_sec")};
}

Json ProcessDiskInfo::toJson() const {
    Json j = Json::object();
    put(j, "pid", pid);
    put(j, "name", name);
    put(j, "read_bytes_per_sec", readBytesPerSec);
    put(j, "write_bytes_per_sec", writeBytesPerSec);
    return j;
}

// Every member is optional, so a collection that lacks a list still reads, with that list as none.
ProcessMetrics ProcessMetrics::fromJson(const Json& j) {
    ProcessMetrics r;
    r.topCPU = optional<RecordList<ProcessMetricInfo>>(j, "top_cpu_processes");
    r.topMemory = optional<RecordList<ProcessMetricInfo>>(j, "top_mem_processes");
    r.topNetwork = optional<RecordList<ProcessNetworkInfo>>(j, "top_net_processes");
    r.topDisk = optional<RecordList<ProcessDiskInfo>>(j, "top_disk_processes");
    r.processCount = optional<std::int64_t>(j, "process_count");
    return r;
}

Json ProcessMetrics::toJson() const {
    Json j = Json::object();
    putOptional(j, "top_cpu_processes", topCPU);
    putOptional(j, "top_mem_processes", topMemory);
    putOptional(j, "top_net_processes", topNetwork);
    putOptional(j, "top_disk_processes", topDisk);
    putOptional(j, "process_count", processCount);
    return j;
}

namespace {

// A list that is none writes no key at all, while an empty one writes an empty array, so a reader
// can tell them apart.
template <class T>
void putList(json::Writer& w, std::string_view key, const std::optional<RecordList<T>>& list) {
    if (!list) return;
    w.key(key);
    w.beginArray();
    for (const auto& item : *list) writeValue(w, item);
    w.endArray();
}

}  // namespace

// Must keep to the keys of ProcessMetricInfo::toJson, and like it leaves out the user.
void writeValue(json::Writer& w, const ProcessMetricInfo& v) {
    w.beginObject();
    w.member("pid", v.pid);
    w.optionalMember("ppid", v.ppid);
    w.member("name", v.name.view());
    w.optionalMember("cpu_percent", v.cpuPercent);
    w.optionalMember("memory_mb", v.memoryMB);
    w.endObject();
}

void writeValue(json::Writer& w, const ProcessNetworkInfo& v) {
    w.beginObject();
    w.member("pid", v.pid);
    w.member("name", v.name.view());
    w.member("bytes_in", v.bytesIn);
    w.member("bytes_out", v.bytesOut);
    w.endObject();
}

void writeValue(json::Writer& w, const ProcessDiskInfo& v) {
    w.beginObject();
    w.member("pid", v.pid);
    w.member("name", v.name.view());
    w.member("read_bytes_per_sec", v.readBytesPerSec);
    w.member("write_bytes_per_sec", v.writeBytesPerSec);
    w.endObject();
}

void writeValue(json::Writer& w, const ProcessMetrics& v) {
    w.beginObject();
    putList(w, "top_cpu_processes", v.topCPU);
    putList(w, "top_mem_processes", v.topMemory);
    putList(w, "top_net_processes", v.topNetwork);
    putList(w, "top_disk_processes", v.topDisk);
    w.optionalMember("process_count", v.processCount);
    w.endObject();
}

// All figures are required except the list of unmeasured keys, which becomes empty when absent.
WatchedProcessMetrics WatchedProcessMetrics::fromJson(const Json& j) {
    WatchedProcessMetrics r;
    r.pattern = required<std::string>(j, "process_pattern");
    r.processCount = required<std::int64_t>(j, "process_count");
    r.cpuPercent = required<double>(j, "cpu_percent");
    r.memoryMB = required<double>(j, "memory_mb");
    r.networkBytesIn = required<std::int64_t>(j, "network_bytes_in");
    r.networkBytesOut = required<std::int64_t>(j, "network_bytes_out");
    r.diskReadBytesPerSec = required<double>(j, "disk_read_bytes_per_sec");
    r.diskWriteBytesPerSec = required<double>(j, "disk_write_bytes_per_sec");
    r.unmeasured = optional<std::vector<std::string>>(j, "unmeasured").value_or(std::vector<std::string>{});
    return r;  // pids never travel
}

Json WatchedProcessMetrics::toJson() const {
    Json j = Json::object();
    put(j, "process_pattern", pattern);
    put(j, "process_count", processCount);
    put(j, "cpu_percent", cpuPercent);
    put(j, "memory_mb", memoryMB);
    put(j, "network_bytes_in", networkBytesIn);
    put(j, "network_bytes_out", networkBytesOut);
    put(j, "disk_read_bytes_per_sec", diskReadBytesPerSec);
    put(j, "disk_write_bytes_per_sec", diskWriteBytesPerSec);
    if (!unmeasured.empty()) put(j, "unmeasured", unmeasured);
    return j;
}

// Only this constructor draws an id; a copy of the object keeps the id of its source.
AggregatedProcess::AggregatedProcess(std::string baseName, std::int64_t processCount, std::optional<double> totalCPU,
                                     std::optional<double> totalMemory, std::vector<std::int64_t> pids)
    : id_(makeUuid()),
      baseName_(std::move(baseName)),
      processCount_(processCount),
      totalCPU_(totalCPU),
      totalMemory_(totalMemory),
      pids_(std::move(pids)) {}

// Fills 16 bytes from two 64-bit draws, then overwrites 6 bits with the version and variant,
// leaving 122 random ones. With a generator per thread, no lock is needed.
std::string makeUuid() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::array<unsigned char, 16> b{};
    for (size_t i = 0; i < b.size(); i += 8) {
        std::uint64_t v = rng();
        // Takes the lowest byte first: a draw ending in 0x0102 puts 0x02 in the first byte and
        // 0x01 in the second.
        for (size_t k = 0; k < 8; ++k) b[i + k] = static_cast<unsigned char>(v >> (8 * k));
    }
    // The high half of byte 6 becomes the version: 0xAB turns into 0x4B.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    // The top two bits of byte 8 become 10, the standard variant: 0xFF turns into 0xBF, so this
    // group starts with 8, 9, A or B.
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    // Holds 32 hex digits, 4 hyphens and the closing null.
    char out[37];
    std::snprintf(out, sizeof out, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return out;
}

}  // namespace tavro::core
