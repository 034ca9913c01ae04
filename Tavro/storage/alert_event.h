// The stored alert records: one AlertEvent per raised alert, written as one
// JSON line beside the samples. Keys are the field names (camel case); dates
// are ISO 8601 text in UTC with whole seconds ("2026-12-14T09:30:05Z").
#pragma once

#include "Tavro/model/line_codec.h"
#include "platform/json_codec.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::storage {

using json::Json;
using SystemTime = std::chrono::system_clock::time_point;

// One busy process at the moment of the alert: the same-named fields of a
// sample's process record, carried over unchanged.
struct AlertProcessInfo {
    std::int64_t pid = 0;
    std::string name;
    std::optional<double> cpuPercent;
    std::optional<double> memoryMB;

    bool operator==(const AlertProcessInfo&) const = default;
};

struct AlertDetails {
    std::string type;     // "cpu_high", "memory_warning", "memory_critical"
    std::string message;  // e.g. "CPU usage exceeded threshold"
    std::string value;    // measured value as display text, e.g. "95.2%"
    std::optional<std::string> threshold;
    // Absent rather than empty when there is nothing to list.
    std::optional<std::vector<AlertProcessInfo>> topCPUProcesses;
    std::optional<std::vector<AlertProcessInfo>> topMemoryProcesses;

    bool operator==(const AlertDetails&) const = default;
};

struct AlertEvent {
    SystemTime timestamp;  // written in whole seconds
    std::string hostname;
    std::string eventType = "alert";
    AlertDetails alert;

    bool operator==(const AlertEvent&) const = default;
};

// The date text of alert lines (Formatters' ISO 8601 encoder): UTC, whole
// seconds, "Z"; the fraction is cut off.
std::string formatAlertDate(SystemTime t);
// Reads "yyyy-MM-ddTHH:mm:ss" followed by "Z" or an offset "+HH:MM"; nullopt otherwise.
std::optional<SystemTime> parseAlertDate(std::string_view text);

// The alert line codec, as the sample line codec (Tavro/model/line_codec.h):
// members in declaration order, optionals and empty process lists left out;
// reading is strict and the date must be an ISO 8601 date-time in whole seconds.
void appendAlertEvent(std::string& out, const AlertEvent& event,
                      model::lines::Form form = model::lines::Form::stored);
std::string encodeAlertEvent(const AlertEvent& event);
std::optional<AlertEvent> decodeAlertEvent(std::string_view text);

}  // namespace tavro::storage
