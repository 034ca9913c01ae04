// The periods of the day (or hour) files: the local date "yyyy-MM-dd" (or
// "yyyy-MM-dd-HH") a time falls in, and the count of local days (or hours)
// since 1970 the append path compares.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tavro::storage {

using SystemTime = std::chrono::system_clock::time_point;

namespace detail {

// "yyyy-MM-dd" or "yyyy-MM-dd-HH" in the local time zone.
std::string localPeriod(SystemTime t, bool hourly);

// The local day (or hour) of `t` as a count since 1970-01-01 00:00 local time,
// in the time zone last read (no look at TZ or /etc/localtime: rereadTimeZone
// does that), and its text as localPeriod gives it.
std::int64_t localPeriodIndex(SystemTime t, bool hourly);
std::string periodText(std::int64_t index, bool hourly);
void rereadTimeZone();

}  // namespace detail
}  // namespace tavro::storage
