// A line of the upload queue as the uploader takes it: a watched-process
// line, else a sample, else an alert line (each decided as its own reader
// decides it), read in one pass without a document tree.
#pragma once

#include "Tavro/model/metrics.h"
#include "Tavro/model/metrics_watched.h"
#include "Tavro/storage/alert_event.h"
#include "Tavro/storage/hec_types.h"

#include <string>
#include <string_view>
#include <variant>

namespace tavro::storage {

using QueuedRecord = std::variant<std::monostate, model::WatchedProcessEvent, model::SystemMetrics, AlertEvent>;

// std::monostate for a line that is none of the three.
QueuedRecord decodeQueuedLine(std::string_view line);

// Adds the record to a request's events: its JSON in the upload form ("/" as
// it is), its timestamp text (an alert's date as written) and its host name.
// Throws json::EncodeError as the line codec does. Not for std::monostate.
void addUploadEvent(HECEvents& events, const QueuedRecord& record);

}  // namespace tavro::storage
