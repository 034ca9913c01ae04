#include "alert_event.h"

#include "Tavro/model/formatters.h"

namespace tavro::storage {

using namespace tavro::json;

std::string formatAlertDate(SystemTime t) {
    return model::Formatters::iso8601Encoder().dateText(std::chrono::floor<std::chrono::seconds>(t));
}

std::optional<SystemTime> parseAlertDate(std::string_view text) { return model::Formatters::iso8601().date(text); }

AlertProcessInfo AlertProcessInfo::fromJson(const Json& j) {
    return {required<std::int64_t>(j, "pid"), required<std::string>(j, "name"), optional<double>(j, "cpuPercent"),
            optional<double>(j, "memoryMB")};
}

Json AlertProcessInfo::toJson() const {
    Json j = Json::object();
    put(j, "pid", pid);
    put(j, "name", name);
    putOptional(j, "cpuPercent", cpuPercent);
    putOptional(j, "memoryMB", memoryMB);
    return j;
}

AlertDetails AlertDetails::fromJson(const Json& j) {
    return {required<std::string>(j, "type"),
            required<std::string>(j, "message"),
            required<std::string>(j, "value"),
            optional<std::string>(j, "threshold"),
            optional<std::vector<AlertProcessInfo>>(j, "topCPUProcesses"),
            optional<std::vector<AlertProcessInfo>>(j, "topMemoryProcesses")};
}

Json AlertDetails::toJson() const {
    Json j = Json::object();
    put(j, "type", type);
    put(j, "message", message);
    put(j, "value", value);
    putOptional(j, "threshold", threshold);
    // An empty list is written as an absent member, never as [].
    if (topCPUProcesses && !topCPUProcesses->empty()) put(j, "topCPUProcesses", *topCPUProcesses);
    if (topMemoryProcesses && !topMemoryProcesses->empty()) put(j, "topMemoryProcesses", *topMemoryProcesses);
    return j;
}

AlertEvent AlertEvent::fromJson(const Json& j) {
    const auto text = required<std::string>(j, "timestamp");
    const auto when = parseAlertDate(text);
    if (!when) throw DecodeError("key \"timestamp\": not an ISO 8601 date: " + text);
    return {*when, required<std::string>(j, "hostname"), required<std::string>(j, "eventType"),
            required<AlertDetails>(j, "alert")};
}

Json AlertEvent::toJson() const {
    Json j = Json::object();
    put(j, "timestamp", formatAlertDate(timestamp));
    put(j, "hostname", hostname);
    put(j, "eventType", eventType);
    put(j, "alert", alert);
    return j;
}

}  // namespace tavro::storage
