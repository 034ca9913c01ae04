/*
 * Turns one queue line into a typed record, and such a record into an upload event. A single pass
 * over the keys fills three sets of fields side by side; only afterwards do the build calls decide
 * which kind the line is. A line that fails to parse or fits no kind comes back as std::monostate.
 */
#include "Tavro/storage/queued_line.h"

#include "Tavro/storage/alert_event_codec.h"

namespace tavro::storage {

using namespace lines;

QueuedRecord decodeQueuedLine(std::string_view line) {
    model::lines::SampleFields sample;  // holds "timestamp" and "hostname" for all three
    model::lines::WatchedFields watched;
    AlertFields alert;
    const Outcome o = json::reader::readDocument(line, [&](std::string_view k, od::value& x, Context& c) {
        bool known;
        // sample is asked first because it collects the keys that the three kinds share. A false
        // from take fails the line, while known says the key was claimed, so the later sets see
        // only keys that are still unclaimed.
        if (!sample.take(k, x, c, known)) return false;
        if (known) return true;
        if (!watched.take(k, x, c, known)) return false;
        if (known) return true;
        if (!alert.take(k, x, c, known)) return false;
        return known || json::reader::skip(x, c);
    });
    if (o != Outcome::ok) return std::monostate{};
    if (auto w = watched.build(sample.timestamp, sample.hostname)) return std::move(*w);
    if (auto a = alert.build(sample.timestamp, sample.hostname)) {
        // A sample goes before an alert line; build() moves the shared keys out.
        if (auto s = sample.build()) return std::move(*s);
        return std::move(*a);
    }
    if (auto s = sample.build()) return std::move(*s);
    return std::monostate{};
}

void addUploadEvent(HECEvents& events, const QueuedRecord& record) {
    using model::lines::Form;
    if (auto* w = std::get_if<model::WatchedProcessEvent>(&record)) {
        events.add(w->timestamp, w->hostname, [w](std::string& out) { model::lines::append(out, *w, Form::upload); });
    } else if (auto* s = std::get_if<model::SystemMetrics>(&record)) {
        events.add(s->timestamp, s->hostname, [s](std::string& out) { model::lines::append(out, *s, Form::upload); });
    } else if (auto* a = std::get_if<AlertEvent>(&record)) {
        events.add(formatAlertDate(a->timestamp), a->hostname,
                   [a](std::string& out) { appendAlertEvent(out, *a, Form::upload); });
    }
}

}  // namespace tavro::storage
