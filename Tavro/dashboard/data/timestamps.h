// Timestamps of stored lines and the time zone the dashboard shows them in.
#pragma once

#include "Tavro/dashboard/data/chart_types.h"

#include <QTimeZone>

#include <optional>
#include <string>
#include <string_view>

namespace tavro::dashboard {

class SampleView;

// ISO 8601 with fractional seconds, else without: a sample's local-offset
// text, an alert's whole-second UTC text and a watched line's UTC text with
// milliseconds all parse. Nothing for any other text.
std::optional<Date> parseTimestamp(std::string_view text);

// The offset a timestamp ends in, in seconds east of UTC: "+HH:MM"/"-HH:MM",
// or 0 for "Z". Nothing when it ends in neither.
std::optional<int> timestampUtcOffset(std::string_view text);

// The fixed-offset zone of a timestamp's trailing "+HH:MM"/"-HH:MM", UTC for a
// trailing "Z", nothing otherwise or when Qt refuses the offset.
std::optional<QTimeZone> extractTimezone(std::string_view text);

// The zone the samples of a view are shown in. When every offset the samples
// carry is the offset of `deviceZone` at that sample's moment (samples of this
// machine, daylight-saving changes included), the device zone; otherwise the
// fixed offset of the first sample. Nothing for no samples or no offset.
std::optional<QTimeZone> sourceTimeZone(const SampleView& samples, const QTimeZone& deviceZone);

// "MMM d, h:mm AP" of both ends ("MMM d, yyyy, h:mm AP" when they lie in
// different years), joined by " – " (en dash), in `zone` when given (else the
// system zone), with the current locale; "No data" when either end is missing.
std::string formatTimeRange(std::optional<Date> start, std::optional<Date> end,
                            const std::optional<QTimeZone>& zone);

}  // namespace tavro::dashboard
