// Reading a reply frame straight into its fields, without a document tree: a
// process list's data is the largest string the application reads each
// sample. Kept apart from the rest of the protocol so that the daemon, which
// only writes replies, does not carry the reader.
#include "helper-protocol/helper_protocol.h"

#include "platform/json_reader.h"

namespace tavro::helper {

namespace {

namespace rd = json::reader;
using rd::Context;
using rd::Field;
using rd::keyIs;
namespace od = rd::od;
using rd::Outcome;

// The callers know only that required() or optional() returned false, so the message names both
// causes.
[[noreturn]] void badKey(std::string_view key) {
    throw ProtocolError("key \"" + std::string(key) + "\" is missing or of the wrong kind");
}

// Two readers are nested here: the outer one fills the whole vector for take(), the inner one
// reads a single integer for readList().
bool takeIntegers(Field<std::vector<std::int64_t>>& f, od::value& v, Context& c) {
    return f.take(v, c, [](od::value& x, Context& cc, std::vector<std::int64_t>& out) {
        return rd::readList(x, cc, out, [](od::value& e, Context& ec, std::int64_t& n) { return rd::read(e, ec, n); });
    });
}

// A member object: none when missing or null; the wrong kind fails the frame.
template <class Fields>
struct Member {
    // Starting as null makes a key that never occurs look the same to present() as one given as
    // null.
    Outcome outcome = Outcome::null;
    Fields fields;

    // Stops the parse only when the text is broken. A wrong kind, such as "error":5, is remembered
    // in `outcome`, and present() throws for it after the whole frame has been read.
    template <class TakeFn>
    bool take(od::value& v, Context& c, TakeFn&& takeField) {
        // Without the reset, a domain from a first error object would survive into a second one
        // that lacks it.
        fields = Fields{};  // the last occurrence counts
        outcome = rd::readObject(v, c, [&](std::string_view k, od::value& x) { return takeField(fields, k, x, c); });
        return outcome != Outcome::broken;
    }
    // True when there is an object to build from; throws for any other kind.
    bool present(std::string_view key) const {
        if (outcome == Outcome::wrongKind) throw ProtocolError(std::string(key) + " is not an object");
        return outcome == Outcome::ok;
    }
};

struct UnmeasuredFields {
    Field<std::vector<std::int64_t>> disk, network;
};

struct ErrorFields {
    Field<std::string> domain, description;
    Field<std::int64_t> code;
};

}  // namespace

// Works in two passes. The first walks the frame once and fills the typed fields in whatever order
// the keys arrive; the second checks presence and kind and builds the reply. A missing key can
// only be known after the whole object has been seen. `body` stays unset, so encoding the result
// again works from its fields.
HelperReply HelperReply::decode(std::string_view frame) {
    Field<std::uint64_t> id, pass;
    Field<std::string> version, data, scope;
    Field<double> cpuSeconds, activitySeconds;
    Field<bool> networkUnmeasured;
    Member<UnmeasuredFields> unmeasured;
    Member<ErrorFields> error;
    // Each branch passes the value to a reader or to skip() and hands back that call's result,
    // which tells the walk whether to go on.
    const Outcome o = rd::readDocument(frame, [&](std::string_view k, od::value& x, Context& c) {
        if (keyIs(k, "id")) return id.take(x, c);
        if (keyIs(k, "version")) return version.take(x, c);
        if (keyIs(k, "data")) return data.take(x, c);
        if (keyIs(k, "pass")) return pass.take(x, c);
        if (keyIs(k, "cpu_seconds")) return cpuSeconds.take(x, c);
        if (keyIs(k, "activity_seconds")) return activitySeconds.take(x, c);
        if (keyIs(k, "network_unmeasured")) return networkUnmeasured.take(x, c);
        if (keyIs(k, "activity_scope")) return scope.take(x, c);
        if (keyIs(k, "unmeasured"))
            return unmeasured.take(x, c, [](UnmeasuredFields& f, std::string_view mk, od::value& mx, Context& mc) {
                if (keyIs(mk, "disk")) return takeIntegers(f.disk, mx, mc);
                if (keyIs(mk, "network")) return takeIntegers(f.network, mx, mc);
                // Unknown keys are stepped over here, in the error object and at the top level, so
                // a reply with additional keys still decodes.
                return rd::skip(mx, mc);
            });
        if (keyIs(k, "error"))
            return error.take(x, c, [](ErrorFields& f, std::string_view mk, od::value& mx, Context& mc) {
                if (keyIs(mk, "domain")) return f.domain.take(mx, mc);
                if (keyIs(mk, "code")) return f.code.take(mx, mc);
                if (keyIs(mk, "description")) return f.description.take(mx, mc);
                return rd::skip(mx, mc);
            });
        return rd::skip(x, c);
    });
    // Tested before the fields are used, since a walk that ended early may have filled only some
    // of them.
    if (o != Outcome::ok) throw ProtocolError("frame is not one JSON object");

    HelperReply r;
    if (!id.required(r.id)) badKey("id");
    if (!version.optional(r.version)) badKey("version");
    if (!data.optional(r.data)) badKey("data");
    if (!pass.optional(r.pass)) badKey("pass");
    if (!cpuSeconds.optional(r.cpuSeconds)) badKey("cpu_seconds");
    if (!activitySeconds.optional(r.activitySeconds)) badKey("activity_seconds");
    // The reply holds a plain bool, so a local optional is needed to tell a missing key, which
    // means false, from a value of the wrong kind.
    std::optional<bool> noNetwork;
    if (!networkUnmeasured.optional(noNetwork)) badKey("network_unmeasured");
    r.networkUnmeasured = noNetwork.value_or(false);
    std::optional<std::string> activityScope;
    if (!scope.optional(activityScope)) badKey("activity_scope");
    // An unknown word fails the frame instead of being dropped, because the scope decides how the
    // lists are read: under "own" one entry is a sum over other users.
    if (activityScope) {
        if (*activityScope == "own") r.activityScope = ActivityScope::own;
        else if (*activityScope == "everyone") r.activityScope = ActivityScope::everyone;
        else throw ProtocolError("unknown activity_scope");
    }
    // Both lists are required once the object is there: {"disk":[12]} alone throws for "network".
    if (unmeasured.present("unmeasured")) {
        UnmeasuredPids pids;
        if (!unmeasured.fields.disk.required(pids.disk)) badKey("disk");
        if (!unmeasured.fields.network.required(pids.network)) badKey("network");
        r.unmeasured = std::move(pids);
    }
    // An error object must be complete; one without a description fails the whole frame.
    if (error.present("error")) {
        HelperErrorInfo info;
        if (!error.fields.domain.required(info.domain)) badKey("domain");
        if (!error.fields.code.required(info.code)) badKey("code");
        if (!error.fields.description.required(info.description)) badKey("description");
        r.error = std::move(info);
    }
    // Nothing requires a version, data or error, so {"id":3} alone decodes, and data and error may
    // come together. Telling these apart is left to the caller.
    return r;
}

}  // namespace tavro::helper
