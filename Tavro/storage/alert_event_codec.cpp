// The alert records' line codec: the readers and writers of alert_event_codec.h
// and the alert line's encoding and decoding of alert_event.h.
#include "Tavro/storage/alert_event_codec.h"

namespace tavro::storage {

namespace lines {

using json::reader::keyIs;
using json::reader::readObject;
using json::reader::skip;
using model::lines::put;
using model::lines::putOptional;

namespace {

// Reads one value into its field. The lambda brings two overload sets into one scope, the model's
// readers and those of this namespace, so that the same call serves plain strings and numbers as
// well as the alert types.
template <class T>
bool take(Field<T>& f, od::value& v, Context& c) {
    return f.take(v, c, [](od::value& x, Context& cc, T& out) {
        using model::lines::readValue;
        using lines::readValue;
        return readValue(x, cc, out);
    });
}

}  // namespace

// Members gather in local fields and are handed to `out` only after the whole object has been
// read. Keys not named here are skipped, so a line with additional members still decodes.
Outcome readValue(od::value& v, Context& c, AlertProcessInfo& out) {
    Field<std::int64_t> pid;
    Field<std::string> name;
    Field<double> cpu, memory;
    const Outcome o = readObject(v, c, [&](std::string_view k, od::value& x) {
        if (keyIs(k, "pid")) return take(pid, x, c);
        if (keyIs(k, "name")) return take(name, x, c);
        if (keyIs(k, "cpuPercent")) return take(cpu, x, c);
        if (keyIs(k, "memoryMB")) return take(memory, x, c);
        return skip(x, c);
    });
    if (o != Outcome::ok) return o;
    // The single & is deliberate in effect: unlike && it evaluates every operand, so each field is
    // handed over even when another fails. A record with just pid and name is accepted and leaves
    // both figures empty; one without a name gives wrongKind.
    const bool good = pid.required(out.pid) & name.required(out.name) & cpu.optional(out.cpuPercent) &
                      memory.optional(out.memoryMB);
    return good ? Outcome::ok : Outcome::wrongKind;
}

Outcome readValue(od::value& v, Context& c, AlertDetails& out) {
    Field<std::string> type, message, value, threshold;
    Field<std::vector<AlertProcessInfo>> topCPU, topMemory;
    // Process lists take their own route: readList() calls the process reader above for each
    // element, and the context is passed down through every level.
    auto list = [&c](Field<std::vector<AlertProcessInfo>>& f, od::value& x) {
        return f.take(x, c, [](od::value& y, Context& cc, std::vector<AlertProcessInfo>& items) {
            return json::reader::readList(y, cc, items,
                                          [](od::value& e, Context& ccc, AlertProcessInfo& item) {
                                              return readValue(e, ccc, item);
                                          });
        });
    };
    const Outcome o = readObject(v, c, [&](std::string_view k, od::value& x) {
        if (keyIs(k, "type")) return take(type, x, c);
        if (keyIs(k, "message")) return take(message, x, c);
        if (keyIs(k, "value")) return take(value, x, c);
        if (keyIs(k, "threshold")) return take(threshold, x, c);
        if (keyIs(k, "topCPUProcesses")) return list(topCPU, x);
        if (keyIs(k, "topMemoryProcesses")) return list(topMemory, x);
        return skip(x, c);
    });
    if (o != Outcome::ok) return o;
    const bool good = type.required(out.type) & message.required(out.message) & value.required(out.value) &
                      threshold.optional(out.threshold) & topCPU.optional(out.topCPUProcesses) &
                      topMemory.optional(out.topMemoryProcesses);
    return good ? Outcome::ok : Outcome::wrongKind;
}

// The return value says whether reading went well, and `known` whether the key belongs to an
// alert. An unknown key gives true with the value still unread, so the caller has to read or skip
// it.
bool AlertFields::take(std::string_view k, od::value& x, Context& c, bool& known) {
    known = true;
    if (keyIs(k, "eventType")) return lines::take(eventType, x, c);
    if (keyIs(k, "alert")) return lines::take(alert, x, c);
    known = false;
    return true;
}

// Timestamp and host name are read by the caller, since take() does not know those keys.
// Everything is assembled in a local event, so a failure halfway leaves nothing half filled
// behind.
std::optional<AlertEvent> AlertFields::build(const Field<std::string>& timestamp, const Field<std::string>& hostname) {
    using State = Field<std::string>::State;
    if (timestamp.state != State::present || hostname.state != State::present) return std::nullopt;
    AlertEvent e;
    if (!eventType.required(e.eventType) || !alert.required(e.alert)) return std::nullopt;
    // A date that does not parse rejects the whole event; there is no default time.
    const auto when = parseAlertDate(timestamp.value);
    if (!when) return std::nullopt;
    e.timestamp = *when;
    e.hostname = hostname.value;
    return e;
}

// The key texts must stay the same as those the matching reader compares with, or written lines
// would no longer decode.
void writeValue(json::Writer& w, const AlertProcessInfo& v) {
    w.beginObject();
    put(w, "pid", v.pid);
    put(w, "name", v.name);
    putOptional(w, "cpuPercent", v.cpuPercent);
    putOptional(w, "memoryMB", v.memoryMB);
    w.endObject();
}

namespace {
// An empty list therefore reads back as an absent one, and an event that held an empty list does
// not compare equal to its decoded copy.
void putProcesses(json::Writer& w, std::string_view key, const std::optional<std::vector<AlertProcessInfo>>& list) {
    // An empty list is written as an absent member, never as [].
    if (!list || list->empty()) return;
    w.key(key);
    w.beginArray();
    for (const auto& p : *list) writeValue(w, p);
    w.endArray();
}
}  // namespace

void writeValue(json::Writer& w, const AlertDetails& v) {
    w.beginObject();
    put(w, "type", v.type);
    put(w, "message", v.message);
    put(w, "value", v.value);
    putOptional(w, "threshold", v.threshold);
    putProcesses(w, "topCPUProcesses", v.topCPUProcesses);
    putProcesses(w, "topMemoryProcesses", v.topMemoryProcesses);
    w.endObject();
}

// The fraction of a second is lost here: a time ending in 05.9 is written as 05, so only events
// with whole seconds survive a round trip unchanged.
void writeValue(json::Writer& w, const AlertEvent& v) {
    w.beginObject();
    put(w, "timestamp", formatAlertDate(v.timestamp));
    put(w, "hostname", v.hostname);
    put(w, "eventType", v.eventType);
    w.key("alert");
    writeValue(w, v.alert);
    w.endObject();
}

}  // namespace lines

void appendAlertEvent(std::string& out, const AlertEvent& event, model::lines::Form form) {
    // `out` may already hold earlier text. Its length is remembered so that a failed write can be
    // cut off again, leaving the earlier content as it was.
    const size_t before = out.size();
    try {
        // The writer lives inside the try block, so it is already destroyed when the handler
        // shortens the string it writes to.
        json::Writer w(out, form == model::lines::Form::stored);
        lines::writeValue(w, event);
    } catch (...) {
        out.resize(before);
        throw;
    }
}

std::string encodeAlertEvent(const AlertEvent& event) {
    std::string out;
    appendAlertEvent(out, event);
    return out;
}

std::optional<AlertEvent> decodeAlertEvent(std::string_view text) {
    using namespace lines;
    Field<std::string> timestamp, hostname;
    AlertFields f;
    const Outcome o = json::reader::readDocument(text, [&](std::string_view k, od::value& x, Context& c) {
        if (keyIs(k, "timestamp")) return lines::take(timestamp, x, c);
        if (keyIs(k, "hostname")) return lines::take(hostname, x, c);
        bool known;
        // take() sets `known` before it returns, and && reads it only afterwards. A failed read
        // gives false at once, a known key is finished, and an unknown one goes on to skip().
        return f.take(k, x, c, known) && (known || skip(x, c));
    });
    if (o != Outcome::ok) return std::nullopt;
    // A well-formed document can still lack a needed member; build() finds that out and returns
    // nullopt.
    return f.build(timestamp, hostname);
}

}  // namespace tavro::storage
