#include "platform/qt/session_bus.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusReply>

#include <unistd.h>

namespace tavro::platform {

SingleInstance::SingleInstance(QString busName, QDBusConnection bus, QObject* parent)
    : QObject(parent), busName_(std::move(busName)), bus_(std::move(bus)) {}

SingleInstance::~SingleInstance() {
    if (claimed_) {
        bus_.unregisterObject(kBusObjectPath);
        bus_.unregisterService(busName_);
    }
}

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
    auto reply = bus.call(call, QDBus::Block, 2000);
    return reply.type() == QDBusMessage::ReplyMessage;
}

void SingleInstance::Activate() { emit activationRequested(); }

NotificationCenter::NotificationCenter(QDBusConnection bus, uid_t acceptedUid, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), acceptedUid_(acceptedUid == static_cast<uid_t>(-1) ? ::getuid() : acceptedUid) {}

bool NotificationCenter::post(const QString& name, const QVariantMap& userInfo) {
    auto signal = QDBusMessage::createSignal(kBusObjectPath, kNotificationInterface, kNotificationMember);
    signal << name << userInfo;
    return bus_.send(signal);
}

bool NotificationCenter::observe(const QString& name) {
    stopObserving();
    observed_ = name;
    observing_ = bus_.connect(QString(), kBusObjectPath, kNotificationInterface, kNotificationMember, this,
                              SLOT(onSignal(QDBusMessage)));
    return observing_;
}

void NotificationCenter::stopObserving() {
    if (!observing_) return;
    bus_.disconnect(QString(), kBusObjectPath, kNotificationInterface, kNotificationMember, this,
                    SLOT(onSignal(QDBusMessage)));
    observing_ = false;
}

void NotificationCenter::onSignal(const QDBusMessage& message) {
    if (message.signature() != "sa{sv}") {
        emit rejected("signal with signature '" + message.signature() + "'");
        return;
    }
    const auto args = message.arguments();
    QString name = args.at(0).toString();
    if (name != observed_) return;  // someone else's notification

    // Trust comes from the bus's own record of the sender, never from the message.
    QDBusReply<uint> uid = bus_.interface()->serviceUid(message.service());
    if (!uid.isValid()) {
        emit rejected("sender " + message.service() + " could not be identified");
        return;
    }
    if (uid.value() != acceptedUid_) {
        emit rejected("sender " + message.service() + " runs as uid " + QString::number(uid.value()));
        return;
    }
    QVariantMap info;
    const QVariant& raw = args.at(1);
    if (raw.canConvert<QDBusArgument>()) {
        raw.value<QDBusArgument>() >> info;
    } else {
        info = raw.toMap();
    }
    // Nested containers arrive still marshalled; unpack string lists, leave the rest for the receiver to refuse.
    for (auto it = info.begin(); it != info.end(); ++it) {
        if (it->canConvert<QDBusArgument>()) {
            const auto arg = it->value<QDBusArgument>();
            if (arg.currentSignature() == "as") {
                QStringList list;
                arg >> list;
                *it = list;
            }
        }
    }
    emit received(name, info);
}

}  // namespace tavro::platform
