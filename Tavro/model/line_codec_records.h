// The record-level pieces of the line codec, for the codecs of other line
// kinds (alert lines, the upload's mixed reading): each record's reader and
// writer, and the collectors of a sample's and a watched-process line's
// top-level keys. Includes simdjson: only the codecs' sources include it.
#pragma once

#include "Tavro/model/line_codec.h"
#include "platform/json_reader.h"
#include "platform/json_writer.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::model::lines {

namespace od = json::reader::od;
using json::reader::Context;
using json::reader::Field;
using json::reader::Outcome;

// ---- readers: ok, null, wrongKind or broken, as json::reader::read --------------

Outcome readValue(od::value& v, Context& c, std::string& out);
Outcome readValue(od::value& v, Context& c, core::ProcessName& out);
Outcome readValue(od::value& v, Context& c, double& out);
Outcome readValue(od::value& v, Context& c, std::int64_t& out);
Outcome readValue(od::value& v, Context& c, bool& out);
Outcome readValue(od::value& v, Context& c, CPUMetrics& out);
Outcome readValue(od::value& v, Context& c, MemoryMetrics& out);
Outcome readValue(od::value& v, Context& c, DiskMetrics& out);
Outcome readValue(od::value& v, Context& c, TunnelInterfaceMetrics& out);
Outcome readValue(od::value& v, Context& c, NetworkMetrics& out);
Outcome readValue(od::value& v, Context& c, PowerMetrics& out);
Outcome readValue(od::value& v, Context& c, GPUProcessInfo& out);
Outcome readValue(od::value& v, Context& c, GPUMetrics& out);
Outcome readValue(od::value& v, Context& c, SystemInfo& out);
Outcome readValue(od::value& v, Context& c, ProcessCollectionStatus& out);
Outcome readValue(od::value& v, Context& c, core::ProcessMetricInfo& out);
Outcome readValue(od::value& v, Context& c, core::ProcessNetworkInfo& out);
Outcome readValue(od::value& v, Context& c, core::ProcessDiskInfo& out);
Outcome readValue(od::value& v, Context& c, core::ProcessMetrics& out);
Outcome readValue(od::value& v, Context& c, core::WatchedProcessMetrics& out);

template <class T, class A>
Outcome readValue(od::value& v, Context& c, std::vector<T, A>& out) {
    return json::reader::readList(v, c, out, [](od::value& e, Context& cc, T& item) { return readValue(e, cc, item); });
}

// Reads the value into the field; false when the text is broken.
template <class T>
bool take(Field<T>& f, od::value& v, Context& c) {
    return f.take(v, c, [](od::value& x, Context& cc, T& out) { return readValue(x, cc, out); });
}

// The top-level keys of a sample line.
struct SampleFields {
    Field<std::string> timestamp, hostname;
    Field<CPUMetrics> cpu;
    Field<MemoryMetrics> memory;
    Field<DiskMetrics> disk;
    Field<NetworkMetrics> network;
    Field<core::ProcessMetrics> processes;
    Field<PowerMetrics> power;
    Field<GPUMetrics> gpu;
    Field<SystemInfo> system;
    Field<ProcessCollectionStatus> status;

    // Takes the key when it is one of the sample's ("timestamp" and
    // "hostname" included); `known` tells whether it was. False when broken.
    bool take(std::string_view key, od::value& v, Context& c, bool& known);
    // The sample, when every key was right. Moves the values out.
    std::optional<SystemMetrics> build();
};

// The keys a watched-process line has beside "timestamp" and "hostname".
struct WatchedFields {
    Field<std::string> eventType;
    Field<core::WatchedProcessMetrics> watched;

    bool take(std::string_view key, od::value& v, Context& c, bool& known);
    // The event with the given timestamp and host name fields (copied, not moved).
    std::optional<WatchedProcessEvent> build(const Field<std::string>& timestamp, const Field<std::string>& hostname);
};

// ---- writers ----------------------------------------------------------------------

void writeValue(json::Writer& w, const CPUMetrics& v);
void writeValue(json::Writer& w, const MemoryMetrics& v);
void writeValue(json::Writer& w, const DiskMetrics& v);
void writeValue(json::Writer& w, const TunnelInterfaceMetrics& v);
void writeValue(json::Writer& w, const NetworkMetrics& v);
void writeValue(json::Writer& w, const PowerMetrics& v);
void writeValue(json::Writer& w, const GPUProcessInfo& v);
void writeValue(json::Writer& w, const GPUMetrics& v);
void writeValue(json::Writer& w, const SystemInfo& v);
void writeValue(json::Writer& w, const core::WatchedProcessMetrics& v);
// The process lists' writers are the records' own (core::writeValue).
void writeValue(json::Writer& w, const SystemMetrics& v);
void writeValue(json::Writer& w, const WatchedProcessEvent& v);

inline void writeValue(json::Writer& w, const std::string& v) { w.value(v); }
inline void writeValue(json::Writer& w, const core::ProcessName& v) { w.value(v.view()); }
inline void writeValue(json::Writer& w, double v) { w.value(v); }
inline void writeValue(json::Writer& w, std::int64_t v) { w.value(v); }
inline void writeValue(json::Writer& w, bool v) { w.value(v); }

template <class T, class A>
void writeValue(json::Writer& w, const std::vector<T, A>& list) {
    w.beginArray();
    for (const auto& item : list) writeValue(w, item);
    w.endArray();
}

template <class T>
void put(json::Writer& w, std::string_view key, const T& value) {
    w.key(key);
    writeValue(w, value);
}

// Leaves the key out when there is no value.
template <class T>
void putOptional(json::Writer& w, std::string_view key, const std::optional<T>& value) {
    if (value) put(w, key, *value);
}
inline void putOptional(json::Writer& w, std::string_view key, const core::OptionalDouble& value) {
    if (value) put(w, key, *value);
}

}  // namespace tavro::model::lines
