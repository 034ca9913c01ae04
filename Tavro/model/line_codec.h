// The codec of the stored and uploaded lines: samples and watched-process
// lines written by a writer of our own into a buffer the caller reuses, and
// read straight into the records (simdjson, no document tree).
//
// The text is what the records' JSON form defines: keys in declaration order,
// absent optionals left out, "/" written as "\/" in the stored form (plain in
// the upload form). Reading is strict (a missing or null required key, any
// key of the wrong kind, a bad sub-record or list element fails the line) and
// rejects exactly the lines the JSON library rejects.
//
// Encoding throws json::EncodeError (a real that is not finite, text that is
// not UTF-8); decoding never throws and gives no value for a line that fails.
#pragma once

#include "Tavro/model/metrics.h"
#include "Tavro/model/metrics_watched.h"

#include <optional>
#include <string>
#include <string_view>

namespace tavro::model::lines {

// Stored lines escape "/" as "\/"; upload bodies do not.
enum class Form { stored, upload };

// Append the record as one JSON object (no line feed) to `out`. On a failure
// `out` is cut back to its length before the call.
void append(std::string& out, const SystemMetrics& sample, Form form = Form::stored);
void append(std::string& out, const WatchedProcessEvent& event, Form form = Form::stored);

// The stored text of one record, without the line feed.
std::string encode(const SystemMetrics& sample);
std::string encode(const WatchedProcessEvent& event);

// The record of one JSON text; nothing when it does not decode as one.
std::optional<SystemMetrics> decodeSample(std::string_view text);
std::optional<WatchedProcessEvent> decodeWatchedEvent(std::string_view text);

// A process-list record (the daemon's reply data) read the same strict way;
// nothing when the text is not one.
std::optional<core::ProcessMetrics> decodeProcessMetrics(std::string_view text);

// What the sample readers take from a stored line: a sample, unless the line
// is an event line (its top-level object has "event_type" or "eventType").
std::optional<SystemMetrics> decodeStoredSample(std::string_view line);

// For a reader that shows what it can of a line the strict reading refuses:
// the sample with the damaged parts left out. Text that is not UTF-8 or holds
// raw control characters is mended first (see json::reader::mendedText); a
// value of the wrong kind or out of range reads as missing, so only the
// figure or sub-record that needs it is lost, and a bad list element is
// dropped from its list. A battery or GPU percentage written with decimals
// (other tools' files) is rounded. Nothing for event lines and for lines
// without a readable timestamp, host name and collection status.
// `leftOut`, when given, tells whether any value was left out.
std::optional<SystemMetrics> salvageStoredSample(std::string_view line, bool* leftOut = nullptr);

}  // namespace tavro::model::lines
