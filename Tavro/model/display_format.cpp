/*
 * Picks a unit from the unrounded figure, then lets formatFixed round and print it; percentages go
 * to formatFixed directly. wholePart guards the step from double to integer that formatUptime
 * depends on. shortestDecimal stands apart, as it lets the value decide how many digits are
 * printed.
 */
#include "Tavro/model/display_format.h"

#include <charconv>
#include <cmath>

namespace tavro::model {

std::string formatFixed(double value, int decimals) {
    if (!std::isfinite(value)) return kNotAvailable;
    // The largest double has 309 digits before the point, so 400 characters also hold a sign, the
    // point and the one decimal used here.
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    return std::string(buf, r.ptr);
}

std::optional<std::int64_t> wholePart(double value) {
    if (!std::isfinite(value)) return std::nullopt;
    const double t = std::trunc(value);
    // 2^63 is the first double outside the range; -2^63 is inside.
    if (t >= 9223372036854775808.0 || t < -9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(t);
}

// 1536 gives kb = 1.5 and reads "1.5 KB". A negative count passes none of the thresholds and is
// printed as plain bytes.
std::string formatBytes(std::int64_t bytes) {
    const double kb = static_cast<double>(bytes) / 1024.0;
    const double mb = kb / 1024.0;
    const double gb = mb / 1024.0;
    if (gb >= 1) return formatFixed(gb, 1) + " GB";
    if (mb >= 1) return formatFixed(mb, 1) + " MB";
    if (kb >= 1) return formatFixed(kb, 1) + " KB";
    return std::to_string(bytes) + " B";
}

std::string formatRate(double value) {
    if (!std::isfinite(value)) return kNotAvailable;
    if (value / 1024 / 1024 >= 1) return formatFixed(value / 1024 / 1024, 1) + " MB/s";
    if (value / 1024 >= 1) return formatFixed(value / 1024, 1) + " KB/s";
    if (value > 0) return formatFixed(value, 0) + " B/s";
    return "0 B/s";
}

std::string formatMB(double megabytes) {
    if (!std::isfinite(megabytes)) return kNotAvailable;
    if (megabytes >= 1024) return formatFixed(megabytes / 1024, 1) + " GB";
    return formatFixed(megabytes, 0) + " MB";
}

std::string formatUptime(double hours) {
    auto whole = wholePart(hours);
    if (!whole) return kNotAvailable;
    if (hours >= 24) {
        // For 77.9 hours, 77.9 / 24 = 3.2 gives 3 days and the remainder 5.9 gives 5, so "3d 5h".
        // Both results can be dereferenced because hours already passed wholePart and these
        // figures are no larger.
        const auto days = *wholePart(hours / 24);
        const auto rest = *wholePart(std::fmod(hours, 24.0));
        return std::to_string(days) + "d " + std::to_string(rest) + "h";
    }
    return std::to_string(*whole) + "h";
}

std::string formatPercent(double percent) {
    if (!std::isfinite(percent)) return kNotAvailable;
    return formatFixed(percent, 1) + "%";
}

std::string shortestDecimal(double value) {
    char buf[64];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    std::string text(buf, ec == std::errc() ? end : buf);
    // Text made up of digits and a sign alone is a whole number, so "400" becomes "400.0".
    // "1e+21", "inf" and "nan" hold other characters and stay as they are.
    if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
    return text;
}

}  // namespace tavro::model
