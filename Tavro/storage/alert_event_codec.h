// The alert records' readers and writers for the line codecs of the store
// (the upload's mixed reading). Includes simdjson: only codec sources include it.
#pragma once

#include "Tavro/model/line_codec_records.h"
#include "Tavro/storage/alert_event.h"

namespace tavro::storage::lines {

using model::lines::Context;
using model::lines::Field;
namespace od = json::reader::od;
using model::lines::Outcome;

model::lines::Outcome readValue(od::value& v, Context& c, AlertProcessInfo& out);
model::lines::Outcome readValue(od::value& v, Context& c, AlertDetails& out);
void writeValue(json::Writer& w, const AlertProcessInfo& v);
void writeValue(json::Writer& w, const AlertDetails& v);
void writeValue(json::Writer& w, const AlertEvent& v);

// The keys an alert line has beside "timestamp" and "hostname".
struct AlertFields {
    Field<std::string> eventType;
    Field<AlertDetails> alert;

    bool take(std::string_view key, od::value& v, Context& c, bool& known);
    std::optional<AlertEvent> build(const Field<std::string>& timestamp, const Field<std::string>& hostname);
};

}  // namespace tavro::storage::lines
