// The line codec's JSON of a sample and of its sub-records, as document trees,
// for tests that look at keys. Encoding errors pass on (json::EncodeError).
#pragma once

#include "Tavro/model/line_codec.h"
#include "platform/json_codec.h"

#include <string>

namespace tavro::test {

inline json::Json lineJson(const model::SystemMetrics& s) {
    std::string out;
    model::lines::append(out, s, model::lines::Form::upload);
    return json::parse(out);
}

// One sub-record as a sample carries it.
template <class T>
json::Json lineJson(const T& record) {
    model::SystemMetrics s;
    const char* key = nullptr;
    if constexpr (std::is_same_v<T, model::CPUMetrics>) s.cpu = record, key = "cpu";
    else if constexpr (std::is_same_v<T, model::MemoryMetrics>) s.memory = record, key = "memory";
    else if constexpr (std::is_same_v<T, model::DiskMetrics>) s.disk = record, key = "disk";
    else if constexpr (std::is_same_v<T, model::NetworkMetrics>) s.network = record, key = "network";
    else if constexpr (std::is_same_v<T, model::PowerMetrics>) s.power = record, key = "power";
    else if constexpr (std::is_same_v<T, model::GPUMetrics>) s.gpu = record, key = "gpu";
    else if constexpr (std::is_same_v<T, model::SystemInfo>) s.system = record, key = "system";
    else static_assert(sizeof(T) == 0, "not a sub-record of a sample");
    return lineJson(s)[key];
}

}  // namespace tavro::test
