// The command message on the session bus, and the command line's link to the
// running instance over it.
#pragma once

#include "Tavro/app/command_channel.h"
#include "Tavro/app/command_line.h"
#include "platform/qt/session_bus.h"

#include <QDBusConnection>
#include <QVariantMap>

namespace tavro::app {

QVariantMap toUserInfo(const channel::CommandMessage& message);
// The message when every carried value has its type and range; else nothing, with the reason.
std::optional<channel::CommandMessage> fromUserInfo(const QVariantMap& userInfo, std::string& why);

// The application executable's command name ("pgrep -x" stand-in).
inline constexpr const char* kAppProcessName = "tavro-endpoint";

class BusInstanceLink : public InstanceLink {
public:
    explicit BusInstanceLink(QDBusConnection bus);
    std::optional<pid_t> busInstance() override;
    std::optional<pid_t> otherAppProcess() override;
    bool processAlive(pid_t pid) override;
    bool post(const channel::CommandMessage& message) override;
    std::string launchApplication() override;
    void sleepFor(std::chrono::milliseconds duration) override;

private:
    QDBusConnection bus_;
    platform::NotificationCenter center_;
};

}  // namespace tavro::app
