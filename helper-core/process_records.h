// The per-process records that travel through the whole system, with their
// JSON form. The daemon writes them, the application reads them back and
// stores them inside samples, so writer and reader share these definitions.
#pragma once

#include "platform/json_codec.h"
#include "process_name.h"
#include "record_list.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::json {
class Writer;

template <>
struct Codec<core::ProcessName> {
    static core::ProcessName decode(const Json& j, std::string_view key) { return Codec<std::string>::decode(j, key); }
    static Json encode(const core::ProcessName& v, std::string_view) { return Json(v.view()); }
};

template <class T>
struct Codec<core::RecordList<T>> {
    static core::RecordList<T> decode(const Json& j, std::string_view key) {
        return Codec<std::vector<T, core::RecordAllocator<T>>>::decode(j, key);
    }
    static Json encode(const core::RecordList<T>& v, std::string_view key) {
        return Codec<std::vector<T, core::RecordAllocator<T>>>::encode(v, key);
    }
};
}  // namespace tavro::json

namespace tavro::core {

using json::Json;

// Multiply by 10, round half away from zero, divide by 10. Written out rather
// than std::round so that the one-shot tools link no libm (loading it costs
// them about as much as one of their passes).
inline double roundOneDecimal(double value) {
    const double scaled = value * 10.0;
    if (!(std::fabs(scaled) < 0x1p52)) return value;  // already whole tenths, or inf/NaN
    auto whole = static_cast<std::int64_t>(scaled);  // toward zero; the rest is exact here
    const double rest = scaled - static_cast<double>(whole);
    if (rest >= 0.5) ++whole;
    else if (rest <= -0.5) --whole;
    return static_cast<double>(whole) / 10.0;
}

// A real number or none, read like a std::optional<double> in half its size:
// none is one NaN bit pattern that no arithmetic makes. A value given with
// that very pattern is kept as the usual NaN, still a NaN.
class OptionalDouble {
public:
    constexpr OptionalDouble() = default;
    constexpr OptionalDouble(std::nullopt_t) {}
    OptionalDouble(double value) : bits_(bitsOf(value)) {}
    OptionalDouble(const std::optional<double>& value) : bits_(value ? bitsOf(*value) : kNone) {}

    bool has_value() const { return bits_ != kNone; }
    explicit operator bool() const { return bits_ != kNone; }
    // The value; throws std::bad_optional_access when there is none.
    double value() const;
    double operator*() const { return std::bit_cast<double>(bits_); }
    double value_or(double fallback) const { return has_value() ? **this : fallback; }
    void reset() { bits_ = kNone; }
    operator std::optional<double>() const { return has_value() ? std::optional<double>(**this) : std::nullopt; }

    // As std::optional: none equals none, a value equals an equal value.
    friend bool operator==(const OptionalDouble& a, const OptionalDouble& b) {
        return a.has_value() == b.has_value() && (!a.has_value() || *a == *b);
    }
    friend bool operator==(const OptionalDouble& a, double b) { return a.has_value() && *a == b; }
    friend bool operator==(const OptionalDouble& a, std::nullopt_t) { return !a.has_value(); }
    friend bool operator==(const OptionalDouble& a, const std::optional<double>& b) { return a == OptionalDouble(b); }

private:
    static constexpr std::uint64_t kNone = 0x7ff4'0000'0000'6e6full;  // a signalling NaN
    static constexpr std::uint64_t kQuietNaN = 0x7ff8'0000'0000'0000ull;
    static std::uint64_t bitsOf(double value) {
        const auto bits = std::bit_cast<std::uint64_t>(value);
        return bits == kNone ? kQuietNaN : bits;
    }
    std::uint64_t bits_ = kNone;
};

std::ostream& operator<<(std::ostream& out, const OptionalDouble& value);

// The user a process runs as, or none: read like a std::optional<std::string>.
// The few names of a machine repeat in every collection, so each is kept once
// for the life of the program and a record holds only a pointer to it (a
// record's list of processes is smaller by a third with these two types).
class UserName {
public:
    UserName() = default;
    UserName(std::nullopt_t) {}
    UserName(std::string_view name);
    UserName(const std::string& name) : UserName(std::string_view(name)) {}
    UserName(const char* name) : UserName(std::string_view(name)) {}
    UserName(const std::optional<std::string>& name) : UserName(name ? UserName(*name) : UserName()) {}

    bool has_value() const { return name_ != nullptr; }
    explicit operator bool() const { return name_ != nullptr; }
    // The name; throws std::bad_optional_access when there is none.
    const std::string& value() const;
    const std::string& operator*() const { return *name_; }
    const std::string* operator->() const { return name_; }
    std::string value_or(std::string_view fallback) const { return name_ ? *name_ : std::string(fallback); }
    void reset() { name_ = nullptr; }
    operator std::optional<std::string>() const { return name_ ? std::optional<std::string>(*name_) : std::nullopt; }

    // One kept copy per name: equal names are the same pointer.
    friend bool operator==(const UserName& a, const UserName& b) { return a.name_ == b.name_; }
    friend bool operator==(const UserName& a, std::nullopt_t) { return !a.name_; }
    friend bool operator==(const UserName& a, std::string_view b) { return a.name_ && *a.name_ == b; }
    friend bool operator==(const UserName& a, const std::string& b) { return a == std::string_view(b); }
    friend bool operator==(const UserName& a, const char* b) { return a == std::string_view(b); }
    friend bool operator==(const UserName& a, const std::optional<std::string>& b) {
        return b ? a == std::string_view(*b) : !a.name_;
    }

private:
    const std::string* name_ = nullptr;
};

// One process with its CPU and memory figures. `user` stays in memory only.
struct ProcessMetricInfo {
    std::int64_t pid = 0;
    std::optional<std::int64_t> ppid;
    ProcessName name;
    OptionalDouble cpuPercent;
    OptionalDouble memoryMB;
    UserName user;

    static ProcessMetricInfo fromJson(const Json& j);
    Json toJson() const;
    bool operator==(const ProcessMetricInfo&) const = default;
};

// One process's network bytes over the producer's measuring window.
struct ProcessNetworkInfo {
    std::int64_t pid = 0;
    ProcessName name;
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
    ProcessName name;
    double readBytesPerSec = 0;
    double writeBytesPerSec = 0;

    double totalBytesPerSec() const { return readBytesPerSec + writeBytesPerSec; }

    static ProcessDiskInfo fromJson(const Json& j);
    Json toJson() const;
    bool operator==(const ProcessDiskInfo&) const = default;
};

// The process figures of one collection.
struct ProcessMetrics {
    std::optional<RecordList<ProcessMetricInfo>> topCPU;
    std::optional<RecordList<ProcessMetricInfo>> topMemory;
    std::optional<RecordList<ProcessNetworkInfo>> topNetwork;
    std::optional<RecordList<ProcessDiskInfo>> topDisk;
    std::optional<std::int64_t> processCount;

    static ProcessMetrics fromJson(const Json& j);
    Json toJson() const;
    bool operator==(const ProcessMetrics&) const = default;
};

// The text toJson() dumps to, written without a document tree: the daemon's
// lists each collection, and the application's stored lines.
void writeValue(json::Writer& w, const ProcessMetricInfo& v);
void writeValue(json::Writer& w, const ProcessNetworkInfo& v);
void writeValue(json::Writer& w, const ProcessDiskInfo& v);
void writeValue(json::Writer& w, const ProcessMetrics& v);

// Summed figures of every process matching one watched name or prefix.
// `pids` is never written; a record read back has it empty. `unmeasured`
// names the keys of the figures that leave out some of the matching processes
// (their counters could not be read): written only when it names any, so
// readers that do not know it read the line as before.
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
    std::vector<std::string> unmeasured;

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
