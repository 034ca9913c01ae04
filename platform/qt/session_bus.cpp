/*
 * Lets one process claim a bus name, carries notifications to it as blocking method calls, and
 * watches for the loss of the bus connection. A sender blocks in post until the receiver's Post
 * has replied. Post asks the bus for the caller's uid, then answers through the handler, or parks
 * the call in waiting_ until observe supplies a handler or stopObserving refuses it. Parked and
 * direct calls both go through answer, so they meet the same name check and get the same errors.
 */
#include "platform/qt/session_bus.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QStringList>
#include <QTimer>

#include <unistd.h>

namespace tavro::platform {

SingleInstance::SingleInstance(QString busName, QDBusConnection bus, QObject* parent)
    : QObject(parent), busName_(std::move(busName)), bus_(std::move(bus)) {}

// Only an instance that won the name gives anything back, so a process that lost the claim leaves
// the owner's registration alone.
SingleInstance::~SingleInstance() {
    if (claimed_) {
        bus_.unregisterObject(kBusObjectPath);
        bus_.unregisterService(busName_);
    }
}

// Repeated calls after a win return true without asking the bus again; after a failure the claim
// can be tried anew.
bool SingleInstance::claim() {
    if (claimed_) return true;
    if (!bus_.isConnected()) return false;
    // DoNotQueue and no replacement: exactly one process can win.
    auto reply = bus_.interface()->registerService(busName_, QDBusConnectionInterface::DontQueueService,
                                                   QDBusConnectionInterface::DontAllowReplacement);
    if (!reply.isValid() || reply.value() != QDBusConnectionInterface::ServiceRegistered) return false;
    claimed_ = true;
    bus_.registerObject(kBusObjectPath, this, QDBusConnection::ExportScriptableSlots);
    return true;
}

// The name can lose its owner between the two questions, so the second reply is checked as well; a
// pid of 0 also counts as no owner.
std::optional<pid_t> SingleInstance::ownerPid(const QDBusConnection& bus, const QString& busName) {
    if (!bus.isConnected()) return std::nullopt;
    auto* iface = bus.interface();
    QDBusReply<bool> owned = iface->isServiceRegistered(busName);
    if (!owned.isValid() || !owned.value()) return std::nullopt;
    QDBusReply<uint> pid = iface->servicePid(busName);
    if (!pid.isValid() || pid.value() == 0) return std::nullopt;
    return static_cast<pid_t>(pid.value());
}

bool SingleInstance::activate(const QDBusConnection& bus, const QString& busName) {
    auto call = QDBusMessage::createMethodCall(busName, kBusObjectPath, kApplicationInterface, "Activate");
    // Blocks for at most two seconds. A timeout comes back as an error message, so it gives false
    // like any other failure.
    auto reply = bus.call(call, QDBus::Block, 2000);
    return reply.type() == QDBusMessage::ReplyMessage;
}

void SingleInstance::Activate() { emit activationRequested(); }

// --- notifications ------------------------------------------------------------

NotificationCenter::NotificationCenter(QDBusConnection bus, uid_t acceptedUid, QObject* parent)
    : QObject(parent),
      bus_(std::move(bus)),
      acceptedUid_(acceptedUid == static_cast<uid_t>(-1) ? ::getuid() : acceptedUid) {}

// Parked callers get their error replies first, so they need not wait for their own timeouts.
NotificationCenter::~NotificationCenter() {
    stopObserving();
    if (registered_) bus_.unregisterObject(kNotificationPath);
}

bool NotificationCenter::registerObject() {
    if (registered_) return true;
    if (!bus_.isConnected()) return false;
    // The flag keeps the real outcome: a failed attempt can be repeated, and the destructor
    // unregisters only what was registered.
    registered_ = bus_.registerObject(kNotificationPath, this, QDBusConnection::ExportScriptableSlots);
    return registered_;
}

// Holds one name and one handler; a second call replaces both, and a call after stopObserving
// starts the service again.
void NotificationCenter::observe(const QString& name, Handler handler) {
    observed_ = name;
    handler_ = std::move(handler);
    observing_ = true;
    stopped_ = false;
    // The queue is moved out before any handler runs, so the loop does not depend on waiting_
    // staying unchanged meanwhile.
    auto waiting = std::move(waiting_);
    waiting_.clear();
    for (const auto& call : waiting) {
        const auto args = call.arguments();
        reply(call, answer(call, args.at(0).toString(), unpacked(args.at(1))));
    }
}

// observing_ is false both before the start and after the stop; stopped_ tells them apart, so that
// Post parks early calls but refuses late ones.
void NotificationCenter::stopObserving() {
    observing_ = false;
    stopped_ = true;
    handler_ = nullptr;
    auto waiting = std::move(waiting_);
    waiting_.clear();
    for (const auto& call : waiting)
        reply(call, NotificationAnswer::error(kErrorShuttingDown, "the application is shutting down"));
}

QVariantMap NotificationCenter::Post(const QString& name, const QVariantMap& userInfo) {
    const QDBusMessage call = message();
    // Trust comes from the bus's own record of the caller, asked while it waits for this reply.
    QDBusReply<uint> uid = connection().interface()->serviceUid(call.service());
    // The uid is settled before anything else, so a refused call is neither parked nor shown to
    // the handler. With acceptedUid_ 1000, a caller with uid 1001 is refused, and so is one whose
    // lookup failed.
    if (!uid.isValid() || uid.value() != acceptedUid_) {
        const QString why = uid.isValid() ? "caller " + call.service() + " runs as uid " + QString::number(uid.value())
                                          : "caller " + call.service() + " could not be identified";
        sendErrorReply(kErrorAccessDenied, why);
        emit rejected(why);
        return {};
    }
    if (!observing_) {
        if (stopped_) {
            sendErrorReply(kErrorShuttingDown, "the application is shutting down");
            return {};
        }
        // Still starting: answered once the application listens.
        setDelayedReply(true);
        // The copy of the message is what the later reply is built from; with the reply delayed,
        // the empty map returned here is not sent.
        waiting_.push_back(call);
        return {};
    }
    NotificationAnswer a = answer(call, name, unpacked(QVariant::fromValue(userInfo)));
    if (!a.errorName.isEmpty()) {
        sendErrorReply(a.errorName, a.errorText);
        return {};
    }
    return a.values;
}

NotificationAnswer NotificationCenter::answer(const QDBusMessage&, const QString& name, const QVariantMap& userInfo) {
    if (name != observed_ || !handler_)
        return NotificationAnswer::error(kErrorInvalidArgs, "no observer for notification '" + name + "'");
    return handler_(userInfo);
}

// Replies through the connection and the stored message, because a parked call is answered after
// its slot has returned. An empty errorName marks success.
void NotificationCenter::reply(const QDBusMessage& call, const NotificationAnswer& a) {
    bus_.send(a.errorName.isEmpty() ? call.createReply(QVariant(a.values)) : call.createErrorReply(a.errorName, a.errorText));
}

// Takes the map either still marshalled or already converted, so parked calls, direct calls and
// received answers can share it.
QVariantMap NotificationCenter::unpacked(const QVariant& raw) {
    QVariantMap info;
    if (raw.canConvert<QDBusArgument>() && raw.metaType().id() == qMetaTypeId<QDBusArgument>()) {
        raw.value<QDBusArgument>() >> info;
    } else {
        info = raw.toMap();
    }
    for (auto it = info.begin(); it != info.end(); ++it) {
        if (it->metaType().id() == qMetaTypeId<QDBusArgument>()) {
            const auto arg = it->value<QDBusArgument>();
            // The signature is looked at before extracting: an "as" value becomes a QStringList,
            // while an "ai" value stays a QDBusArgument.
            if (arg.currentSignature() == "as") {
                QStringList list;
                arg >> list;
                *it = list;
            }
        }
    }
    return info;
}

PostResult NotificationCenter::post(const QDBusConnection& bus, const QString& busName, const QString& name,
                                    const QVariantMap& userInfo, int timeoutMs) {
    PostResult r;
    auto call = QDBusMessage::createMethodCall(busName, kNotificationPath, kNotificationInterface, kPostMember);
    call << name << userInfo;
    QDBusMessage reply = bus.call(call, QDBus::Block, timeoutMs);
    // Checking the signature first guarantees that there is an argument to take; a reply of
    // another shape is reported as an error below.
    if (reply.type() == QDBusMessage::ReplyMessage && reply.signature() == "a{sv}") {
        r.answered = true;
        r.values = unpacked(reply.arguments().at(0));
        return r;
    }
    if (reply.type() == QDBusMessage::ReplyMessage) {
        r.errorName = kErrorInvalidArgs;
        r.errorText = "answer with signature '" + reply.signature() + "'";
        return r;
    }
    r.errorName = reply.errorName();
    r.errorText = reply.errorMessage();
    return r;
}

BusLossWatch::BusLossWatch(QDBusConnection bus, int pollMs, QObject* parent)
    : QObject(parent), bus_(std::move(bus)) {
    // libdbus reports the loss as this local signal before the connection closes.
    bus_.connect(QString(), QStringLiteral("/org/freedesktop/DBus/Local"), QStringLiteral("org.freedesktop.DBus.Local"),
                 QStringLiteral("Disconnected"), this, SLOT(onDisconnected()));
    auto* timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &BusLossWatch::check);
    timer->start(pollMs);
    // A connection already lost at construction is noted here, before anyone can have connected to
    // busLost; lost() shows it.
    check();
}

void BusLossWatch::onDisconnected() {
    // Looked at on the next turn: the connection is closed by then.
    QTimer::singleShot(0, this, &BusLossWatch::check);
}

// The lost_ latch keeps the signal to a single emission, though the timer goes on polling and the
// bus signal may arrive too.
void BusLossWatch::check() {
    if (lost_ || bus_.isConnected()) return;
    lost_ = true;
    emit busLost();
}

}  // namespace tavro::platform
