// The command message on the session bus: a call of Post on the running
// instance's name, carrying the notification name and the user information,
// answered once the command has been acted on. The command line's link to the
// running instance over it.
#pragma once

#include "Tavro/app/command_channel.h"
#include "Tavro/app/command_line.h"
#include "platform/qt/session_bus.h"

#include <QDBusConnection>
#include <QVariantMap>

#include <unistd.h>

namespace tavro::app {

QVariantMap toUserInfo(const channel::CommandMessage& message);
// The message when every carried value has its type and range; else nothing, with the reason.
std::optional<channel::CommandMessage> fromUserInfo(const QVariantMap& userInfo, std::string& why);

// An answer as it travels: JSON objects of texts, booleans, numbers and text lists.
QVariantMap toVariantMap(const json::Json& answer);
json::Json fromVariantMap(const QVariantMap& answer);

// The receiving side's reply to one call: the answer, or a D-Bus error for a
// message that is refused or a command that is not known.
platform::NotificationAnswer replyFor(const QVariantMap& userInfo,
                                      const std::function<json::Json(const channel::CommandMessage&)>& handle);

class BusInstanceLink : public InstanceLink {
public:
    // How long the command line waits for the instance's acknowledgement.
    static constexpr int kAnswerTimeoutMs = 10000;

    // The instance must run as `ownUid` (this process's user; tests give another).
    explicit BusInstanceLink(QDBusConnection bus, std::string busName = "com.menix.tavro", uid_t ownUid = ::getuid());
    // Asks the bus for the name's owner and that connection's uid and pid.
    std::optional<pid_t> busInstance() override;
    std::string otherUsersOwner() override { return otherUsersOwner_; }
    // Sent to the owner busInstance() found (its unique name), so a process
    // that takes the name in between never receives it.
    Answer send(const channel::CommandMessage& message) override;
    std::string launchApplication() override;
    void sleepFor(std::chrono::milliseconds duration) override;

private:
    QDBusConnection bus_;
    QString busName_;
    uid_t ownUid_;
    QString owner_;  // the unique name of the last owner found that runs as ownUid_
    std::string otherUsersOwner_;
};

}  // namespace tavro::app
