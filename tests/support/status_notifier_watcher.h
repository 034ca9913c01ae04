// A StatusNotifierWatcher of the tests' own, as the desktop's panel offers it:
// it owns org.kde.StatusNotifierWatcher on the given bus, records every item
// registered with it, and says whether a host shows items. Calls are answered
// on its own thread, so the code under test may block on them.
#pragma once

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QStringList>
#include <QThread>

#include <mutex>

namespace tavro::test {

class StatusNotifierWatcher : public QDBusVirtualObject {
public:
    static constexpr const char* kName = "org.kde.StatusNotifierWatcher";

    // `bus` is a connection of the watcher's own (it is served on this object's thread).
    StatusNotifierWatcher(QDBusConnection bus, bool hostRegistered) : bus_(std::move(bus)), host_(hostRegistered) {
        moveToThread(&thread_);
        thread_.start();
        bus_.registerVirtualObject("/StatusNotifierWatcher", this);
        owned_ = bus_.registerService(kName);
    }
    ~StatusNotifierWatcher() override {
        bus_.unregisterService(kName);
        bus_.unregisterObject("/StatusNotifierWatcher");
        thread_.quit();
        thread_.wait();
    }

    bool owned() const { return owned_; }

    // The watcher goes and comes back knowing no items, as when the panel restarts.
    void restart() {
        bus_.unregisterService(kName);
        {
            std::lock_guard lock(mutex_);
            items_.clear();
        }
        owned_ = bus_.registerService(kName);
    }

    QStringList items() const {
        std::lock_guard lock(mutex_);
        return items_;
    }

    QString introspect(const QString&) const override {
        return R"(<interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
</interface>)";
    }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.member() == "RegisterStatusNotifierItem" && message.arguments().size() == 1) {
            {
                std::lock_guard lock(mutex_);
                items_ << message.arguments().first().toString();
            }
            connection.send(message.createReply());
            return true;
        }
        if (message.interface() == "org.freedesktop.DBus.Properties" && message.member() == "Get" &&
            message.arguments().size() == 2) {
            const QString name = message.arguments().at(1).toString();
            QVariant value;
            if (name == "IsStatusNotifierHostRegistered") value = host_;
            else if (name == "RegisteredStatusNotifierItems") value = items();
            else if (name == "ProtocolVersion") value = 0;
            connection.send(value.isValid() ? message.createReply(QVariant::fromValue(QDBusVariant(value)))
                                            : message.createErrorReply(QDBusError::UnknownProperty, name));
            return true;
        }
        return false;
    }

private:
    QDBusConnection bus_;
    bool host_;
    bool owned_ = false;
    QThread thread_;
    mutable std::mutex mutex_;
    QStringList items_;
};

}  // namespace tavro::test
