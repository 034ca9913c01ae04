// A notification server of the tests' own on the session bus: it answers
// org.freedesktop.Notifications under a bus name of its own (so parallel tests
// do not meet), records every Notify call and advertises the capabilities it
// is given. Header-only so every test folder can use it.
#pragma once

#include "support/qt_app.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVirtualObject>
#include <QStringList>
#include <QThread>
#include <QVariantMap>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace tavro::test {

// One record per accepted Notify call. The icon and action arguments of the call are not kept.
struct PostedNotification {
    std::string appName;
    unsigned replacesId = 0;
    std::string summary;
    std::string body;
    int expireTimeout = 0;
    unsigned id = 0;
    std::map<std::string, std::string> hints;  // values as text
};

// Calls are answered on the server's own thread, so a test may block on them.
class NotificationServer : public QDBusVirtualObject {
public:
    // Members initialise in declaration order, so the comma expression runs qtApp() before bus_
    // connects. The pid and counter make the name unique: the second server of process 4321 ends
    // in "p4321_1". The "p" is needed because no element of a bus name may start with a digit.
    explicit NotificationServer(QStringList capabilities = {"body"})
        : capabilities_((qtApp(), std::move(capabilities))),
          service_("com.menix.tavro.test.notifications.p" + std::to_string(::getpid()) + "_" +
                   std::to_string(counter()++)),
          bus_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, QString::fromStdString(service_))) {
        // QtDBus delivers calls in the thread the object lives in, so the move comes before
        // anything is registered. The name is claimed last: whoever sees it on the bus finds the
        // object already there.
        moveToThread(&thread_);
        thread_.start();
        bus_.registerVirtualObject("/org/freedesktop/Notifications", this);
        registered_ = bus_.registerService(QString::fromStdString(service_));
    }
    // The thread must have finished before the members go, since handleMessage uses them and a
    // QThread may not be destroyed while running.
    ~NotificationServer() override {
        bus_.unregisterService(QString::fromStdString(service_));
        bus_.unregisterObject("/org/freedesktop/Notifications");
        QDBusConnection::disconnectFromBus(QString::fromStdString(service_));
        thread_.quit();
        thread_.wait();
    }

    bool registered() const { return registered_; }
    const std::string& service() const { return service_; }

    // Returns a copy, so the caller can walk it while further calls arrive.
    std::vector<PostedNotification> posted() const {
        std::lock_guard lock(mutex_);
        return posted_;
    }
    // `count` is the total since construction, as posted_ is never emptied: after two posts, wait
    // for the next with 3, not 1. False means the timeout passed first.
    bool waitForPosts(size_t count, std::chrono::milliseconds timeout) const {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return posted_.size() >= count; });
    }

    QString introspect(const QString&) const override {
        return R"(<interface name="org.freedesktop.Notifications">
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/><arg type="s" direction="out"/></method>
</interface>)";
    }

    // False hands the message back to QtDBus; true means a reply was sent here. A Notify with
    // another signature ends in the UnknownMethod error.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.interface() != "org.freedesktop.Notifications") return false;
        const QString member = message.member();
        if (member == "GetCapabilities") {
            connection.send(message.createReply(QVariant(capabilities_)));
        } else if (member == "GetServerInformation") {
            connection.send(message.createReply(QVariantList{"tavro-test", "tavro", "1", "1.2"}));
        } else if (member == "CloseNotification") {
            connection.send(message.createReply());
        } else if (member == "Notify" && message.signature() == "susssasa{sv}i") {
            // The signature check above guarantees eight arguments, so indexes 0 to 7 exist.
            const QVariantList a = message.arguments();
            PostedNotification n;
            n.appName = a[0].toString().toStdString();
            n.replacesId = a[1].toUInt();
            n.summary = a[3].toString().toStdString();
            n.body = a[4].toString().toStdString();
            n.expireTimeout = a[7].toInt();
            // A nested a{sv} arrives as an undecoded QDBusArgument and needs the cast. A hint
            // without a string form, such as a struct, keeps its key with empty text.
            const QVariantMap hints = qdbus_cast<QVariantMap>(a[6]);
            for (auto it = hints.begin(); it != hints.end(); ++it)
                n.hints[it.key().toStdString()] = it.value().toString().toStdString();
            {
                std::lock_guard lock(mutex_);
                // Ids count from 1 in order of arrival, so posted_[0] has id 1.
                n.id = ++lastId_;
                posted_.push_back(n);
            }
            cv_.notify_all();
            // Sent after the record is stored: a client that has its reply will find its post in
            // posted().
            connection.send(message.createReply(QVariant::fromValue(n.id)));
        } else {
            connection.send(message.createErrorReply(QDBusError::UnknownMethod, member));
        }
        return true;
    }

private:
    static std::atomic<int>& counter() {
        static std::atomic<int> c{0};
        return c;
    }
    QThread thread_;
    QStringList capabilities_;
    std::string service_;
    QDBusConnection bus_;
    bool registered_ = false;
    // Guards posted_ and lastId_, which the server's thread writes while the test's thread reads.
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<PostedNotification> posted_;
    unsigned lastId_ = 0;
};

}  // namespace tavro::test
