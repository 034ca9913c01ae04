/*
 * Turns requests into JSON frames and back, and writes replies. Requests go through a Json
 * document tree in both directions, while a reply is written straight into a string. Codec
 * failures met while decoding a request leave as ProtocolError, so the reader of a frame has one
 * exception type to handle. A reply is put together from two parts, an id and a body without one,
 * so the same body can serve several callers.
 */
#include "helper-protocol/helper_protocol.h"

#include "platform/json_codec.h"
#include "platform/json_writer.h"

namespace tavro::helper {

using json::Json;

std::string_view callName(HelperCall call) {
    switch (call) {
        case HelperCall::version: return "version";
        case HelperCall::collectProcesses: return "collectProcesses";
        case HelperCall::memoryFootprint: return "memoryFootprint";
    }
    // Only a value outside the enumerators gets here.
    return "version";
}

namespace {

// A bare number, string or array parses well but is refused here, so callers can look up keys
// without checking the kind first.
Json parseObject(std::string_view frame, int maxDepth = json::kMaxNesting) {
    Json j;
    try {
        j = json::parse(frame, maxDepth);
    } catch (const json::NestingError&) {
        throw ProtocolError("nesting too deep");
    } catch (const json::DecodeError& e) {
        throw ProtocolError(std::string("frame is not JSON: ") + e.what());
    }
    if (!j.is_object()) throw ProtocolError("frame is not a JSON object");
    return j;
}

// Gives a DecodeError from a field lookup inside `fn` the type callers expect. A ProtocolError
// thrown inside `fn` passes through unchanged.
template <class Fn>
auto decoding(Fn fn) {
    try {
        return fn();
    } catch (const json::DecodeError& e) {
        throw ProtocolError(e.what());
    }
}

}  // namespace

std::string HelperRequest::encode() const {
    Json j = Json::object();
    json::put(j, "id", id);
    j["call"] = std::string(callName(call));
    if (call == HelperCall::collectProcesses) json::put(j, "limit", limit);
    // Both keys are left out unless `activity` is set, so a plain list request holds just id, call
    // and limit. A `since` without `activity` is not sent.
    if (call == HelperCall::collectProcesses && activity) json::put(j, "activity", true);
    if (call == HelperCall::collectProcesses && activity) json::putOptional(j, "since", since);
    if (call == HelperCall::memoryFootprint) json::put(j, "pids", pids);
    return json::dump(j);
}

HelperRequest HelperRequest::decode(std::string_view frame) {
    Json j = parseObject(frame, kMaxRequestNesting);
    return decoding([&] {
        HelperRequest r;
        r.id = json::required<std::uint64_t>(j, "id");
        auto call = json::required<std::string>(j, "call");
        if (call == "version") {
            r.call = HelperCall::version;
        } else if (call == "collectProcesses") {
            r.call = HelperCall::collectProcesses;
            r.limit = json::required<std::int64_t>(j, "limit");
            r.activity = json::optional<bool>(j, "activity").value_or(false);
            r.since = json::optional<std::uint64_t>(j, "since");
        } else if (call == "memoryFootprint") {
            r.call = HelperCall::memoryFootprint;
            auto it = j.find("pids");
            if (it == j.end() || !it->is_array()) throw ProtocolError("memoryFootprint without a pids array");
            // Counts the array as sent, before elements are dropped. Of three elements with one
            // string among them, pidCount is 3 and pids holds 2. With 10001 elements pids stays
            // empty, so the size limit has to be judged by pidCount, not by pids.
            r.pidCount = it->size();
            if (r.pidCount <= kMaxFootprintPids) {
                r.pids.reserve(r.pidCount);
                // Elements that are not 32-bit process ids are left out; no caller sends them.
                for (const auto& e : *it) {
                    // Caught for each element, because the same exception reaching decoding()
                    // would refuse the whole request.
                    try {
                        r.pids.push_back(json::Codec<std::int32_t>::decode(e, "pids"));
                    } catch (const json::DecodeError&) {
                    }
                }
            }
        } else {
            throw ProtocolError("unknown call");
        }
        return r;
    });
}

HelperErrorInfo pidArrayTooLargeError() {
    return HelperErrorInfo{std::string(kHelperErrorDomain), -1, "pid array too large"};
}

HelperErrorInfo timeBudgetExceededError() {
    return HelperErrorInfo{std::string(kHelperErrorDomain), -3, "time budget exceeded"};
}

// Once `body` is set the other fields except `id` no longer count: changing them afterwards does
// not change the encoding.
std::string HelperReply::encode() const { return withId(id, body ? *body : encodeBody()); }

// Joins the texts without parsing: id 7 and {"version":"1"} give {"id":7,"version":"1"}. The body
// must therefore start with its opening brace, with no space before it. A body of {} has no
// members, so it gets a closing brace and no comma.
std::string HelperReply::withId(std::uint64_t id, std::string_view body) {
    std::string out = "{\"id\":" + std::to_string(id);
    // The comma takes the place of the dropped brace, so with members this is the exact final
    // length.
    out.reserve(out.size() + body.size());
    if (body.size() > 2) {
        out.push_back(',');
        out.append(body.substr(1));
    } else {
        out.push_back('}');
    }
    return out;
}

namespace {

// An empty list is still written as [], since HelperReply::decode requires both lists once
// "unmeasured" is there.
void putIntegers(json::Writer& w, std::string_view key, const std::vector<std::int64_t>& list) {
    w.key(key);
    w.beginArray();
    for (auto n : list) w.value(n);
    w.endArray();
}

}  // namespace

// Written without a document tree: a process list's data is the largest
// string the daemon writes, once a pass for each kind of caller.
std::string HelperReply::encodeBody() const {
    std::string out;
    json::Writer w(out);
    w.beginObject();
    w.optionalMember("version", version);
    w.optionalMember("data", data);
    w.optionalMember("pass", pass);
    w.optionalMember("cpu_seconds", cpuSeconds);
    w.optionalMember("activity_seconds", activitySeconds);
    // False is expressed by leaving the key out; decode reads a missing key as false.
    if (networkUnmeasured) w.member("network_unmeasured", true);
    // decode accepts these two words and throws on others, so a new scope has to be added on both
    // sides.
    if (activityScope) w.member("activity_scope", *activityScope == ActivityScope::own ? "own" : "everyone");
    if (unmeasured) {
        w.key("unmeasured");
        w.beginObject();
        putIntegers(w, "disk", unmeasured->disk);
        putIntegers(w, "network", unmeasured->network);
        w.endObject();
    }
    if (error) {
        w.key("error");
        w.beginObject();
        w.member("domain", error->domain);
        w.member("code", error->code);
        w.member("description", error->description);
        w.endObject();
    }
    w.endObject();
    w.finish();
    return out;
}

// HelperReply::decode is in helper_reply_decode.cpp: only callers read replies.

}  // namespace tavro::helper
