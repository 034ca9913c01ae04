// Text forms of figures shown to a person: byte counts, rates, sizes in
// megabytes, percentages and uptime. Digits are locale-independent (a point
// before the decimals); a figure that is not finite reads "N/A".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tavro::model {

// Byte counts in steps of 1024: "1.5 GB", "1.5 MB", "1.5 KB", or "1023 B".
std::string formatBytes(std::int64_t bytes);
// Bytes per second in steps of 1024: "1.0 MB/s", "1.5 KB/s", "512 B/s", "0 B/s".
std::string formatRate(double bytesPerSecond);
// Megabytes: "512 MB", or "1.5 GB" from 1024 MB on.
std::string formatMB(double megabytes);
// Hours since start: "3d 5h" from 24 hours on, else "7h".
std::string formatUptime(double hours);
// One decimal and a percent sign: "12.3%".
std::string formatPercent(double percent);
// `value` with exactly `decimals` digits after the point.
std::string formatFixed(double value, int decimals);
// The whole part of a figure (truncated toward zero); none when it is not
// finite or lies outside a 64-bit integer.
std::optional<std::int64_t> wholePart(double value);
// The shortest decimal that reads back as the same double, with ".0" after
// a whole number: "400.0", "819.2", "-3.0", "1e+21".
std::string shortestDecimal(double value);

inline constexpr const char* kNotAvailable = "N/A";

}  // namespace tavro::model
