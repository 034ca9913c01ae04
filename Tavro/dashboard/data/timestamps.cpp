/*
 * Reads ISO 8601 text into moments and offsets, picks the zone a view of samples is shown in, and
 * writes a time span as text in that zone. The zone is picked by comparing the samples' own
 * offsets with those the device zone had at the same moments; where they disagree, the end of one
 * timestamp's text decides. Without a zone the span is written in the system zone.
 */
#include "timestamps.h"

#include "Tavro/dashboard/data/sample_store.h"
#include "Tavro/model/formatters.h"

#include <QDateTime>
#include <QLocale>

namespace tavro::dashboard {

namespace {
// Built on first use and then shared, so parsing many lines does not build a formatter for each.
const model::Iso8601Formatter& fractionalParser() {
    static const model::Iso8601Formatter f(true);
    return f;
}
const model::Iso8601Formatter& plainParser() {
    static const model::Iso8601Formatter f(false);
    return f;
}
bool digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

std::optional<Date> parseTimestamp(std::string_view text) {
    if (auto d = fractionalParser().date(text)) return *d;
    if (auto d = plainParser().date(text)) return *d;
    return std::nullopt;
}

std::optional<int> timestampUtcOffset(std::string_view t) {
    if (t.size() >= 6) {
        auto tail = t.substr(t.size() - 6);
        // The colon keeps a bare date from passing as an offset: "2024-01-01" ends in "-01-01",
        // whose fourth character is '-'. Digits are checked for form, not range.
        if ((tail[0] == '+' || tail[0] == '-') && digit(tail[1]) && digit(tail[2]) && tail[3] == ':' &&
            digit(tail[4]) && digit(tail[5])) {
            // "+05:30" gives 5 * 3600 + 30 * 60 = 19800, and "-05:30" gives -19800.
            int seconds = ((tail[1] - '0') * 10 + (tail[2] - '0')) * 3600 + ((tail[4] - '0') * 10 + (tail[5] - '0')) * 60;
            return tail[0] == '-' ? -seconds : seconds;
        }
    }
    if (!t.empty() && t.back() == 'Z') return 0;
    return std::nullopt;
}

std::optional<QTimeZone> extractTimezone(std::string_view text) {
    const bool endsInZ = !text.empty() && text.back() == 'Z';
    auto offset = timestampUtcOffset(text);
    if (!offset) return std::nullopt;
    if (endsInZ) return QTimeZone::utc();
    QTimeZone zone(*offset);
    if (!zone.isValid()) return std::nullopt;
    return zone;
}

std::optional<QTimeZone> sourceTimeZone(const SampleView& samples, const QTimeZone& deviceZone) {
    if (samples.empty()) return std::nullopt;
    const std::size_t firstParsed = samples.firstParsed();
    // With no parsed sample firstParsed equals the size, so sample 0 gives the fallback its text.
    const auto& first = samples[firstParsed < samples.size() ? firstParsed : 0];
    auto fallback = [&] { return extractTimezone(samples.store().timestamp(first)); };
    if (!deviceZone.isValid() || firstParsed == samples.size()) return fallback();

    // Between two places where either the samples' offset or the device zone's
    // offset changes, neither changes: checking each such place is enough.
    auto matches = [&](std::size_t i) {
        const auto& s = samples[i];
        const auto when = QDateTime::fromMSecsSinceEpoch(s.instantNs / 1'000'000, QTimeZone::utc());
        return s.has(DashboardSample::hasOffset) && deviceZone.offsetFromUtc(when) == s.utcOffsetSeconds;
    };
    for (std::size_t i = firstParsed; i < samples.size(); ++i) {
        // A sample that repeats its predecessor's offset is skipped; one without an offset is
        // checked, fails in matches and so ends in the fallback.
        if (i == firstParsed || samples[i].utcOffsetSeconds != samples[i - 1].utcOffsetSeconds ||
            !samples[i].has(DashboardSample::hasOffset)) {
            if (!matches(i)) return fallback();
        }
    }
    const auto from = QDateTime::fromMSecsSinceEpoch(samples[firstParsed].instantNs / 1'000'000, QTimeZone::utc());
    const auto to = QDateTime::fromMSecsSinceEpoch(samples[samples.size() - 1].instantNs / 1'000'000, QTimeZone::utc());
    for (const auto& transition : deviceZone.transitions(from, to)) {
        const Date at = dateFromMSecsSinceEpoch(transition.atUtc.toMSecsSinceEpoch());
        // The samples from the change on. With 10 samples, 4 of them after it, index 10 - 4 = 6 is
        // checked; a change with no sample after it needs no check.
        auto after = samples.range(at, Date::max());
        if (!after.empty() && !matches(samples.size() - after.size())) return fallback();
    }
    return deviceZone;
}

std::string formatTimeRange(std::optional<Date> start, std::optional<Date> end, const std::optional<QTimeZone>& zone) {
    if (!start || !end) return "No data";
    const QTimeZone tz = zone ? *zone : QTimeZone::systemTimeZone();
    const QLocale locale;
    // Years are compared in the shown zone: 23:30 and 00:30 UTC around New Year both fall on
    // December 31 at -05:00, so no year is written.
    const auto at = [&](Date d) { return QDateTime::fromMSecsSinceEpoch(toMSecsSinceEpoch(d), tz); };
    // Both ends name their year where the span passes into another.
    const bool years = at(*start).date().year() != at(*end).date().year();
    auto text = [&](Date d) {
        return locale.toString(at(d), years ? QStringLiteral("MMM d, yyyy, h:mm AP") : QStringLiteral("MMM d, h:mm AP"));
    };
    return (text(*start) + QStringLiteral(" \u2013 ") + text(*end)).toStdString();
}

}  // namespace tavro::dashboard
