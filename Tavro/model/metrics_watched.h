// One watched-process line of the metrics files: the totals of one watched
// pattern, with the time it was written and the host. Every key is required;
// "event_type" is what tells it from a sample line and is not checked.
// JSON form: Tavro/model/line_codec.h.
#pragma once

#include "helper-core/process_records.h"
#include "platform/json_codec.h"

#include <string>

namespace tavro::model {

using json::Json;

struct WatchedProcessEvent {
    static constexpr const char* kEventType = "watched_process";

    std::string eventType = kEventType;
    std::string timestamp;  // ISO 8601 with milliseconds in UTC ("Z")
    std::string hostname;
    core::WatchedProcessMetrics watched;  // `pids` is never written and reads back empty

    bool operator==(const WatchedProcessEvent&) const = default;
};

}  // namespace tavro::model
