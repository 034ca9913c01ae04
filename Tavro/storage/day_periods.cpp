/*
 * Maps a time to the local day or hour it falls in, as text or as a count since 1970, and turns
 * such a count back into text without asking the time zone again.
 */
#include "Tavro/storage/day_periods.h"

#include "Tavro/model/formatters.h"

#include <cstdio>
#include <ctime>

namespace tavro::storage::detail {

std::string localPeriod(SystemTime t, bool hourly) {
    return (hourly ? model::Formatters::hourlyRotation() : model::Formatters::dailyRotation()).string(t);
}

std::int64_t localPeriodIndex(SystemTime t, bool hourly) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(t);
    const std::time_t tt = std::chrono::system_clock::to_time_t(seconds);
    std::tm tm{};
    // When the conversion fails, the time counts as UTC.
    const long offset = ::localtime_r(&tt, &tm) ? tm.tm_gmtoff : 0;
    const std::int64_t local = seconds.time_since_epoch().count() + offset;
    const std::int64_t unit = hourly ? 3600 : 86400;
    // Division truncates toward zero, so a negative remainder takes one off: local -1 gives day 0
    // - 1 = -1.
    return local / unit - (local % unit < 0 ? 1 : 0);
}

std::string periodText(std::int64_t index, bool hourly) {
    using namespace std::chrono;
    // Rounds down likewise: hour index -1 is day -1, hour -1 + 24 = 23.
    const std::int64_t day = hourly ? index / 24 - (index % 24 < 0 ? 1 : 0) : index;
    const year_month_day ymd{sys_days{days{day}}};
    char buf[48];
    const int y = int(ymd.year()), m = int(unsigned(ymd.month())), d = int(unsigned(ymd.day()));
    if (hourly)
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d-%02d", y, m, d, int(index - day * 24));
    else
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
    return buf;
}

void rereadTimeZone() { ::tzset(); }

}  // namespace tavro::storage::detail
