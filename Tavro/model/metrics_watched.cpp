/*
 * Converts a watched-process event to and from a JSON object. Both directions name the same four
 * keys, so a key changed in one has to change in the other.
 */
#include "Tavro/model/metrics_watched.h"

namespace tavro::model {

using json::put;
using json::required;

WatchedProcessEvent WatchedProcessEvent::fromJson(const Json& j) {
    WatchedProcessEvent e;
    // Taken as it stands, without comparison to kEventType.
    e.eventType = required<std::string>(j, "event_type");
    e.timestamp = required<std::string>(j, "timestamp");
    e.hostname = required<std::string>(j, "hostname");
    e.watched = required<core::WatchedProcessMetrics>(j, "watched");
    return e;
}

Json WatchedProcessEvent::toJson() const {
    Json j = Json::object();
    put(j, "event_type", eventType);
    put(j, "timestamp", timestamp);
    put(j, "hostname", hostname);
    put(j, "watched", watched);
    return j;
}

}  // namespace tavro::model
