/*
 * Translates command messages and answers between their C++ and JSON forms and D-Bus variant maps,
 * and carries them from the command line to the running instance. On the sending side
 * busInstance() resolves the bus name to a unique owner and checks its user, send() posts the
 * message to that owner, and the reply comes back as JSON. On the receiving side replyFor() checks
 * the map, runs the given handler and turns its answer into a map or a D-Bus error. Lookup and
 * sending share owner_ and otherUsersOwner_, which a new lookup clears first.
 */
#include "Tavro/app/command_transport.h"

#include "Tavro/model/formatters.h"
#include "platform/detached_launch.h"

#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QStringList>

#include <algorithm>
#include <thread>
#include <unistd.h>

namespace tavro::app {
namespace {

// Accepts several integer widths, because a D-Bus caller chooses the width. Booleans, doubles and
// texts give nothing instead of being converted, so a duration sent as the text "5" is refused.
std::optional<std::int64_t> integerOf(const QVariant& v) {
    switch (v.metaType().id()) {
        case QMetaType::Int:
        case QMetaType::Short:
        case QMetaType::LongLong:
        case QMetaType::Long:
            return v.toLongLong();
        case QMetaType::UInt:
        case QMetaType::UShort:
        case QMetaType::UChar:
            return static_cast<std::int64_t>(v.toULongLong());
        case QMetaType::ULongLong:
        case QMetaType::ULong: {
            auto u = v.toULongLong();
            // Without this clamp the cast would turn 18446744073709551615 into -1.
            if (u > static_cast<qulonglong>(INT64_MAX)) return INT64_MAX;  // out of every range below
            return static_cast<std::int64_t>(u);
        }
        default:
            return std::nullopt;
    }
}

}  // namespace

// A setting that was not given gets no key at all, which is how fromUserInfo() tells "not given"
// from a value. A watch list that is given but empty still travels, as an empty list.
QVariantMap toUserInfo(const channel::CommandMessage& m) {
    QVariantMap info;
    info["command"] = QString::fromStdString(m.command);
    if (m.durationMinutes) info["durationMinutes"] = static_cast<qlonglong>(*m.durationMinutes);
    if (m.intervalSeconds) info["intervalSeconds"] = static_cast<qlonglong>(*m.intervalSeconds);
    if (m.watchedProcesses) {
        QStringList names;
        for (const auto& n : *m.watchedProcesses) names << QString::fromStdString(n);
        info["watchedProcesses"] = names;
    }
    return info;
}

// Stops at the first bad value and leaves its reason in `why`. Keys it does not know are ignored.
std::optional<channel::CommandMessage> fromUserInfo(const QVariantMap& info, std::string& why) {
    channel::CommandMessage m;
    // A missing key yields an invalid QVariant, whose type is not QString, so a missing command
    // and one of the wrong type are refused alike.
    auto command = info.value("command");
    if (command.metaType().id() != QMetaType::QString) {
        why = "no command text";
        return std::nullopt;
    }
    m.command = command.toString().toStdString();
    for (const char* key : {"durationMinutes", "intervalSeconds"}) {
        if (!info.contains(key)) continue;
        auto value = integerOf(info.value(key));
        if (!value) {
            why = std::string(key) + " is not an integer";
            return std::nullopt;
        }
        (std::string_view(key) == "durationMinutes" ? m.durationMinutes : m.intervalSeconds) = *value;
    }
    if (info.contains("watchedProcesses")) {
        auto list = info.value("watchedProcesses");
        // The exact type is checked first because toStringList() would also turn a single text
        // into a list of one.
        if (list.metaType().id() != QMetaType::QStringList) {
            why = "watchedProcesses is not a list of texts";
            return std::nullopt;
        }
        std::vector<std::string> names;
        for (const auto& n : list.toStringList()) names.push_back(n.toStdString());
        m.watchedProcesses = names;
    }
    // The types are right by now; problem() judges the message as a whole. Its empty text means
    // accepted, so `why` is empty on success.
    why = m.problem();
    if (!why.empty()) return std::nullopt;
    return m;
}

// Anything but an object gives an empty map. Nulls and nested objects match no branch, so their
// keys are left out.
QVariantMap toVariantMap(const json::Json& answer) {
    QVariantMap map;
    if (!answer.is_object()) return map;
    for (auto it = answer.begin(); it != answer.end(); ++it) {
        const QString key = QString::fromStdString(it.key());
        const json::Json& v = it.value();
        if (v.is_boolean()) map[key] = v.get<bool>();
        else if (v.is_number_integer()) map[key] = static_cast<qlonglong>(v.get<std::int64_t>());
        else if (v.is_number_unsigned()) map[key] = static_cast<qulonglong>(v.get<std::uint64_t>());
        else if (v.is_number()) map[key] = v.get<double>();
        else if (v.is_string()) map[key] = QString::fromStdString(v.get<std::string>());
        else if (v.is_array()) {
            // Elements that are not texts are skipped: ["a", 1, "b"] travels as a, b.
            QStringList list;
            for (const auto& e : v)
                if (e.is_string()) list << QString::fromStdString(e.get<std::string>());
            map[key] = list;
        }
    }
    return map;
}

// The way back from toVariantMap(). The result is an object even for an empty map, and integers of
// any accepted width come back as signed 64-bit values.
json::Json fromVariantMap(const QVariantMap& answer) {
    json::Json out = json::Json::object();
    for (auto it = answer.begin(); it != answer.end(); ++it) {
        const std::string key = it.key().toStdString();
        const QVariant& v = it.value();
        switch (v.metaType().id()) {
            case QMetaType::Bool: out[key] = v.toBool(); break;
            case QMetaType::Double: out[key] = v.toDouble(); break;
            case QMetaType::QString: out[key] = v.toString().toStdString(); break;
            case QMetaType::QStringList: {
                json::Json list = json::Json::array();
                for (const auto& e : v.toStringList()) list.push_back(e.toStdString());
                out[key] = list;
                break;
            }
            default:
                if (auto i = integerOf(v)) out[key] = *i;  // anything else is left out: readers take defaults
                break;
        }
    }
    return out;
}

// The handler runs only for a message that passed fromUserInfo(); a refused one is answered with
// the reason and causes no action.
platform::NotificationAnswer replyFor(const QVariantMap& userInfo,
                                      const std::function<json::Json(const channel::CommandMessage&)>& handle) {
    std::string why;
    auto message = fromUserInfo(userInfo, why);
    if (!message) return platform::NotificationAnswer::error(platform::kErrorInvalidArgs, QString::fromStdString(why));
    json::Json answer = handle(*message);
    // An answer object without "result" gives null here, which does not match, so it goes out as
    // an ordinary answer.
    if (answer.value("result", json::Json()) == channel::kResultUnknownCommand)
        return platform::NotificationAnswer::error("com.menix.tavro.Error.UnknownCommand",
                                                   "Unknown command: " + QString::fromStdString(message->command));
    return {toVariantMap(answer), {}, {}};
}

BusInstanceLink::BusInstanceLink(QDBusConnection bus, std::string busName, uid_t ownUid)
    : bus_(bus), busName_(QString::fromStdString(busName)), ownUid_(ownUid) {}

// Forgets the previous lookup first, so no failure below can leave an old owner in place for
// send(). Nothing is returned both when nobody owns the name and when another user does;
// otherUsersOwner_ tells the two apart.
std::optional<pid_t> BusInstanceLink::busInstance() {
    owner_.clear();
    otherUsersOwner_.clear();
    if (!bus_.isConnected()) return std::nullopt;
    auto* bus = bus_.interface();
    // The owner's unique name, then who runs that connection: the bus knows
    // it from the connection's credentials.
    QDBusReply<QString> owner = bus->serviceOwner(busName_);
    if (!owner.isValid() || owner.value().isEmpty()) return std::nullopt;
    // Both questions name the unique connection, not busName_, so uid and pid describe the same
    // process even if the name changes hands in between.
    QDBusReply<uint> uid = bus->serviceUid(owner.value());
    QDBusReply<uint> pid = bus->servicePid(owner.value());
    if (!uid.isValid() || !pid.isValid()) return std::nullopt;  // it has just gone
    if (uid.value() != ownUid_) {
        otherUsersOwner_ = busName_.toStdString() + " is held by a process of another user (uid " +
                           std::to_string(uid.value()) + ", pid " + std::to_string(pid.value()) +
                           "), not by Tavro Endpoint of this user (uid " + std::to_string(ownUid_) + ")";
        return std::nullopt;
    }
    // Set before the pid check: when the owner is this very process the caller gets no pid, but
    // send() still has its address.
    owner_ = owner.value();
    if (pid.value() == 0 || static_cast<pid_t>(pid.value()) == ::getpid()) return std::nullopt;
    return static_cast<pid_t>(pid.value());
}

InstanceLink::Answer BusInstanceLink::send(const channel::CommandMessage& message) {
    Answer a;
    if (!bus_.isConnected()) {
        a.outcome = Answer::noInstance;
        return a;
    }
    // Looks up only when no owner is kept. An owner already found is not refreshed, so the message
    // goes to the process that busInstance() reported.
    if (owner_.isEmpty()) busInstance();
    if (owner_.isEmpty()) {
        // A name held by another user is a failure with its reason; a name without an owner is
        // simply no instance.
        a.outcome = otherUsersOwner_.empty() ? Answer::noInstance : Answer::failed;
        a.error = otherUsersOwner_;
        return a;
    }
    auto r = platform::NotificationCenter::post(bus_, owner_, QString::fromStdString(channel::commandName()),
                                                toUserInfo(message), kAnswerTimeoutMs);
    if (r.answered) {
        a.outcome = Answer::answered;
        a.values = fromVariantMap(r.values);
    } else if (r.errorName == platform::kErrorServiceUnknown || r.errorName == platform::kErrorNameHasNoOwner) {
        // The bus does not reuse unique names, so an owner that has quit since the lookup ends up
        // here and not at its successor.
        a.outcome = Answer::noInstance;
    } else {
        a.outcome = Answer::failed;
        // Falls back to the error's name when it carries no text, so the user still sees a cause.
        a.error = (r.errorText.isEmpty() ? r.errorName : r.errorText).toStdString();
    }
    return a;
}

// Starts the same executable that is running now, with no arguments passed on.
std::string BusInstanceLink::launchApplication() {
    std::string self = platform::ownExecutablePath();
    if (self.empty()) return "the application's own path cannot be read";
    return platform::launchDetached(self, {});
}

void BusInstanceLink::sleepFor(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

}  // namespace tavro::app
