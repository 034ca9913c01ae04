/*
 * Asks systemd over D-Bus for the state of the helper's socket unit and, when it is installed but
 * not enabled, tries to enable and start it. HelperRegistrar makes the decisions and reaches the
 * bus only through the ServiceManager interface; SystemdServiceManager turns that interface into
 * blocking calls that share one function, call(). Failures travel as Error values, and the D-Bus
 * name in them decides between not installed, waiting for approval and failed. After an attempt
 * the outcome comes from reading the state again, not from the replies to enabling and starting.
 */
#include "Tavro/engine/helper_registrar.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QStringList>

#include <array>
#include <atomic>
#include <string_view>

namespace tavro::engine {

namespace {

const QString kDestination = QStringLiteral("org.freedesktop.systemd1");
const QString kPath = QStringLiteral("/org/freedesktop/systemd1");
const QString kInterface = QStringLiteral("org.freedesktop.systemd1.Manager");

// Answers that mean the unit file is not installed.
bool isNotFound(const ServiceManager::Error& e) {
    return e.name == "org.freedesktop.DBus.Error.FileNotFound" || e.name == "org.freedesktop.systemd1.NoSuchUnit";
}

// Refusals that leave the unit installed but waiting for someone allowed to enable it.
bool isRefusal(const ServiceManager::Error& e) {
    return e.name == "org.freedesktop.DBus.Error.AccessDenied" ||
           e.name == "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired" ||
           e.name == "org.freedesktop.systemd1.UnitMasked";
}

ServiceManager::Error failed(std::string text) { return {"org.freedesktop.DBus.Error.Failed", std::move(text)}; }

// One method call over a connection of its own (the system bus, or the bus at
// `address`), closed again after the answer; the reply's arguments go to `reply`.
// Qt's D-Bus is in the process already for the session bus: a call costs no
// library of its own.
std::optional<ServiceManager::Error> call(const std::string& address, const char* method, const QVariantList& arguments,
                                          QVariantList* reply = nullptr) {
    static std::atomic<unsigned> calls{0};
    // Qt finds connections by name, so the counter keeps overlapping calls apart; with a shared
    // name one call would disconnect the other's connection.
    const QString name = QStringLiteral("tavro-service-manager-%1").arg(calls++);
    std::optional<ServiceManager::Error> result;
    {
        // The object lives only in this block: Qt keeps a connection open while a QDBusConnection
        // still refers to it, so it must be gone before disconnectFromBus() below.
        QDBusConnection bus = address.empty()
                                  ? QDBusConnection::connectToBus(QDBusConnection::SystemBus, name)
                                  : QDBusConnection::connectToBus(QString::fromStdString(address), name);
        if (!bus.isConnected()) {
            const QString why = bus.lastError().message();
            result = failed("system bus: " + (why.isEmpty() ? std::string("cannot connect") : why.toStdString()));
        } else {
            QDBusMessage m = QDBusMessage::createMethodCall(kDestination, kPath, kInterface, QString::fromLatin1(method));
            m.setArguments(arguments);
            m.setInteractiveAuthorizationAllowed(true);
            // Holds up the calling thread until the answer or Qt's timeout; a timeout arrives as
            // an error message too and so becomes an Error.
            const QDBusMessage answer = bus.call(m, QDBus::Block);
            if (answer.type() == QDBusMessage::ErrorMessage)
                result = ServiceManager::Error{answer.errorName().toStdString(), answer.errorMessage().toStdString()};
            else if (answer.type() != QDBusMessage::ReplyMessage)
                result = failed(std::string(method) + ": no reply");
            else if (reply)
                *reply = answer.arguments();
        }
    }
    // Also reached after a failed connect. Without it Qt would keep one named connection for each
    // call made.
    QDBusConnection::disconnectFromBus(name);
    return result;
}

}  // namespace

ServiceManager::StateReply SystemdServiceManager::unitFileState(const std::string& unit) {
    StateReply out;
    QVariantList reply;
    auto e = call(address_, "GetUnitFileState", {QString::fromStdString(unit)}, &reply);
    // The size is tested first, so reply[0] is never read from an empty list. A malformed reply
    // becomes an error, which leaves exactly one of state and error set.
    if (!e && (reply.size() != 1 || reply[0].metaType() != QMetaType::fromType<QString>()))
        e = failed("GetUnitFileState: the reply is not one string");
    if (e)
        out.error = std::move(e);
    else
        out.state = reply[0].toString().toStdString();
    return out;
}

std::optional<ServiceManager::Error> SystemdServiceManager::enableUnitFiles(const std::string& unit) {
    // Not at runtime, not forced.
    return call(address_, "EnableUnitFiles", {QStringList{QString::fromStdString(unit)}, false, false});
}

// systemd answers with a queued job, and that reply is dropped here: nullopt means the job was
// accepted, not that the unit is already running.
std::optional<ServiceManager::Error> SystemdServiceManager::startUnit(const std::string& unit) {
    return call(address_, "StartUnit", {QString::fromStdString(unit), QStringLiteral("replace")});
}

HelperRegistrar::HelperRegistrar() : HelperRegistrar(std::make_shared<SystemdServiceManager>()) {}

HelperRegistrar::HelperRegistrar(std::shared_ptr<ServiceManager> manager) : manager_(std::move(manager)) {}

HelperServiceStatus HelperRegistrar::statusForUnitFileState(const std::string& state) {
    static constexpr std::array<std::string_view, 5> enabled{"enabled", "enabled-runtime", "static", "generated",
                                                             "transient"};
    static constexpr std::array<std::string_view, 6> waiting{"disabled", "linked", "linked-runtime",
                                                             "masked",   "masked-runtime", "indirect"};
    for (auto s : enabled)
        if (state == s) return HelperServiceStatus::enabled;
    for (auto s : waiting)
        if (state == s) return HelperServiceStatus::requiresApproval;
    // An unlisted text such as "bad" ends here, so registerIfNeeded() answers notEnabled and does
    // not try to enable the unit.
    return HelperServiceStatus::notRegistered;
}

HelperServiceStatus HelperRegistrar::statusFrom(const ServiceManager::StateReply& reply) const {
    // The error's name and text are lost at this point, which is why registerIfNeeded() looks at
    // the error before it comes here.
    if (!reply.state) return HelperServiceStatus::notRegistered;
    return statusForUnitFileState(*reply.state);
}

HelperServiceStatus HelperRegistrar::status() { return statusFrom(manager_->unitFileState(kUnitName)); }

HelperRegistrationOutcome HelperRegistrar::registerIfNeeded() {
    auto toOutcome = [](HelperServiceStatus s) {
        switch (s) {
        case HelperServiceStatus::enabled: return HelperRegistrationOutcome::enabled;
        case HelperServiceStatus::requiresApproval: return HelperRegistrationOutcome::requiresApproval;
        case HelperServiceStatus::notRegistered: break;
        }
        return HelperRegistrationOutcome::notEnabled;
    };
    auto fail = [this](const ServiceManager::Error& e) {
        log_.error("SMAppService.register failed: " + e.message);
        return HelperRegistrationOutcome::failed;
    };

    auto first = manager_->unitFileState(kUnitName);
    if (first.error) {
        if (isNotFound(*first.error)) return HelperRegistrationOutcome::notEnabled;
        return fail(*first.error);
    }
    HelperServiceStatus current = statusFrom(first);
    // Only requiresApproval goes on to the bus calls below; a unit that is already enabled is
    // reported without being started.
    if (current != HelperServiceStatus::requiresApproval) return toOutcome(current);

    // Installed but not enabled: ask for it to be enabled and started.
    auto error = manager_->enableUnitFiles(kUnitName);
    // Starting is tried only once enabling has succeeded, so error holds the first failure of the
    // two.
    if (!error) error = manager_->startUnit(kUnitName);
    // A refusal is not a failure here. If enabling gives AccessDenied and the unit stays
    // "disabled", the second reading below maps to requiresApproval.
    if (error && !isRefusal(*error)) return fail(*error);
    return toOutcome(status());
}

}  // namespace tavro::engine
