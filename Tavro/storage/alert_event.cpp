#include "alert_event.h"

#include <cstdio>
#include <ctime>

namespace tavro::storage {

using namespace tavro::json;

std::string formatAlertDate(SystemTime t) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

namespace {

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

}  // namespace

std::optional<SystemTime> parseAlertDate(std::string_view s) {
    int y, mo, d, h, mi, sec;
    if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
        !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
        return std::nullopt;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
    long offset = 0;
    std::string_view zone = s.substr(19);
    if (zone == "Z" || zone == "z") {
        offset = 0;
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
        int oh, om;
        if (!digits(zone, 1, 2, oh) || !digits(zone, 4, 2, om) || oh > 23 || om > 59) return std::nullopt;
        offset = (oh * 3600L + om * 60L) * (zone[0] == '-' ? -1 : 1);
    } else {
        return std::nullopt;
    }
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = sec;
    const std::time_t utc = ::timegm(&tm);
    return std::chrono::system_clock::from_time_t(utc - offset);
}

AlertProcessInfo AlertProcessInfo::fromJson(const Json& j) {
    return {required<int>(j, "pid"), required<std::string>(j, "name"), optional<double>(j, "cpuPercent"),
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
