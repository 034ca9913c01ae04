/*
 * Talks to the desktop's notification server over D-Bus. The object keeps only its connection,
 * names and time-out, so nothing is remembered between calls. authorizationError asks the bus
 * itself whether a server runs or could be started, while capabilities and post call the server.
 * post asks for the capabilities each time, because they decide whether the body must be escaped;
 * one notification therefore costs two blocking calls and can wait up to twice the time-out.
 */
#include "platform/qt/desktop_notifications.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QStringList>
#include <QVariantMap>

#include <algorithm>

namespace tavro::platform::qt {

namespace {
constexpr const char* kInterface = "org.freedesktop.Notifications";
}

DesktopNotifications::DesktopNotifications(QDBusConnection bus, std::string service, std::string appName,
                                           std::chrono::milliseconds timeout)
    : bus_(std::move(bus)),
      service_(std::move(service)),
      appName_(std::move(appName)),
      timeoutMs_(static_cast<int>(timeout.count())) {}

// An empty optional is the good result. The bus is asked first for a running server, then for one
// it can start, and the first yes ends the search.
std::optional<std::string> DesktopNotifications::authorizationError() const {
    if (!bus_.isConnected()) {
        const QString why = bus_.lastError().message();
        return why.isEmpty() ? std::string("No session bus") : why.toStdString();
    }
    QDBusConnectionInterface* busInterface = bus_.interface();
    if (!busInterface) return std::string("No session bus");
    const QString name = QString::fromStdString(service_);
    QDBusReply<bool> running = busInterface->isServiceRegistered(name);
    if (running.isValid() && running.value()) return std::nullopt;
    // A server the bus starts on demand counts as present.
    QDBusMessage list = QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                       "org.freedesktop.DBus", "ListActivatableNames");
    QDBusReply<QStringList> activatable = bus_.call(list, QDBus::Block, timeoutMs_);
    if (activatable.isValid() && activatable.value().contains(name)) return std::nullopt;
    // A failed first query is reported only here, since a hit in the activatable list is enough
    // without it.
    if (!running.isValid()) return running.error().message().toStdString();
    return std::string("no notification service runs on the session bus (") + service_ + ")";
}

std::vector<std::string> DesktopNotifications::capabilities() const {
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromStdString(service_), kPath, kInterface,
                                                       "GetCapabilities");
    QDBusReply<QStringList> reply = bus_.call(call, QDBus::Block, timeoutMs_);
    std::vector<std::string> out;
    // A failed call looks like a server without capabilities, so post then sends the body
    // unescaped.
    if (!reply.isValid()) return out;
    for (const QString& c : reply.value()) out.push_back(c.toStdString());
    return out;
}

DesktopNotifications::PostResult DesktopNotifications::post(const std::string& title, const std::string& body) const {
    const auto caps = capabilities();
    const bool markup = std::find(caps.begin(), caps.end(), "body-markup") != caps.end();
    QDBusMessage call =
        QDBusMessage::createMethodCall(QString::fromStdString(service_), kPath, kInterface, "Notify");
    // The order and types of these eight values form the signature of Notify, so 0u must stay
    // unsigned and the last value a signed int.
    call << QString::fromStdString(appName_)              // app_name
         << 0u                                            // replaces_id: always a new notification
         << QString()                                     // app_icon
         << QString::fromStdString(title)                 // summary (always plain text for the server)
         << QString::fromStdString(markup ? escapeMarkup(body) : body)
         << QStringList()                                 // actions
         << QVariantMap{{"sound-name", QStringLiteral("message-new-instant")}}  // the default sound
         << -1;                                           // expire_timeout: the server's default
    QDBusReply<unsigned> reply = bus_.call(call, QDBus::Block, timeoutMs_);
    // Id 0 goes with an error text; callers tell the outcomes apart by the error.
    if (!reply.isValid()) return {0, reply.error().message().toStdString()};
    return {reply.value(), std::nullopt};
}

// Each input character is looked at once, so the ampersand of an entity just written is not
// escaped again. The bytes of a multi-byte UTF-8 character never equal these three and pass
// through unchanged.
std::string DesktopNotifications::escapeMarkup(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
    return out;
}

}  // namespace tavro::platform::qt
