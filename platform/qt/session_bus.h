// Session-bus stand-ins for the desktop services the shell uses:
//  - the single-instance claim: the interactive instance owns a well-known bus
//    name (an atomic claim; never queued), and another process can ask who owns
//    it and call its "Activate" method;
//  - distributed notifications: a signal carrying a notification name and its
//    user information (a{sv}); an observer hears only senders that run under
//    its own uid, as the bus itself reports them.
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <optional>
#include <sys/types.h>

namespace tavro::platform {

inline constexpr const char* kBusObjectPath = "/com/menix/tavro";
inline constexpr const char* kApplicationInterface = "com.menix.tavro.Application";
inline constexpr const char* kNotificationInterface = "com.menix.tavro.DistributedNotification";
inline constexpr const char* kNotificationMember = "Notification";

class SingleInstance : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.menix.tavro.Application")
public:
    SingleInstance(QString busName, QDBusConnection bus, QObject* parent = nullptr);
    ~SingleInstance() override;

    // Claims the name and offers "Activate". False when another process owns
    // it or the bus is not reachable.
    bool claim();
    bool claimed() const { return claimed_; }

    // The owner's pid when the name is owned; the bus answers.
    static std::optional<pid_t> ownerPid(const QDBusConnection& bus, const QString& busName);
    // Asks the owner to come forward. False when the call failed.
    static bool activate(const QDBusConnection& bus, const QString& busName);

public slots:
    Q_SCRIPTABLE void Activate();

signals:
    void activationRequested();

private:
    QString busName_;
    QDBusConnection bus_;
    bool claimed_ = false;
};

class NotificationCenter : public QObject {
    Q_OBJECT
public:
    // Senders must run as `acceptedUid` (this process's uid; tests pass another).
    explicit NotificationCenter(QDBusConnection bus, uid_t acceptedUid = static_cast<uid_t>(-1),
                                QObject* parent = nullptr);

    // Sends the signal; false when the bus refused it.
    bool post(const QString& name, const QVariantMap& userInfo);
    // Starts listening for `name`. False when the bus refused the match.
    bool observe(const QString& name);
    void stopObserving();

signals:
    // A notification from a sender of our own uid, with its user information.
    void received(const QString& name, const QVariantMap& userInfo);
    // A signal that was not taken, and why (for the log).
    void rejected(const QString& reason);

private slots:
    void onSignal(const QDBusMessage& message);

private:
    QDBusConnection bus_;
    uid_t acceptedUid_;
    QString observed_;
    bool observing_ = false;
};

}  // namespace tavro::platform
