// Desktop notifications through org.freedesktop.Notifications on the session
// bus. "Authorized" means a notification server is there to show them (running,
// or startable by the bus). Every notification is new (replaces_id 0), so none
// replaces another. Calls block for at most the time-out; callers that must not
// wait run them on a worker.
#pragma once

#include <QDBusConnection>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::platform::qt {

class DesktopNotifications {
public:
    static constexpr const char* kService = "org.freedesktop.Notifications";
    static constexpr const char* kPath = "/org/freedesktop/Notifications";

    // Tests pass their own server's bus name.
    explicit DesktopNotifications(QDBusConnection bus = QDBusConnection::sessionBus(),
                                  std::string service = kService, std::string appName = "Tavro Endpoint",
                                  std::chrono::milliseconds timeout = std::chrono::seconds(5));

    bool busConnected() const { return bus_.isConnected(); }
    // Empty when a server is present; otherwise why not (no bus, no server).
    std::optional<std::string> authorizationError() const;
    bool isAuthorized() const { return !authorizationError().has_value(); }

    // The server's capabilities, e.g. "body", "body-markup"; empty on failure.
    std::vector<std::string> capabilities() const;

    // Shows a notification at once. Returns the server's id, or the error text.
    // The body is escaped when the server renders markup in bodies; every
    // notification asks for the default sound ("sound-name" hint).
    struct PostResult {
        unsigned id = 0;
        std::optional<std::string> error;
    };
    PostResult post(const std::string& title, const std::string& body) const;

    // &, < and > as entities, so text shows as written where markup is rendered.
    static std::string escapeMarkup(std::string_view text);

private:
    QDBusConnection bus_;
    std::string service_;
    std::string appName_;
    int timeoutMs_;
};

}  // namespace tavro::platform::qt
