// Session-bus stand-ins for the desktop services the shell uses:
//  - the single-instance claim: the interactive instance owns a well-known bus
//    name (an atomic claim; never queued), and another process can ask who owns
//    it and call its "Activate" method;
//  - distributed notifications, delivered as a method call on the owner of that
//    name: Post(name, user information a{sv}) -> answer a{sv}. The caller waits
//    for the reply, so the bus can still say who it is when the receiver asks,
//    and the reply is sent only once the notification has been acted on.
#pragma once

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <optional>
#include <sys/types.h>
#include <vector>

namespace tavro::platform {

inline constexpr const char* kBusObjectPath = "/com/menix/tavro";
inline constexpr const char* kApplicationInterface = "com.menix.tavro.Application";
inline constexpr const char* kNotificationPath = "/com/menix/tavro/notification";
inline constexpr const char* kNotificationInterface = "com.menix.tavro.DistributedNotification";
inline constexpr const char* kPostMember = "Post";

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

// Tells once when a connection to a bus is lost (the bus daemon ended with
// the session, or dropped us): from the bus's own "Disconnected" signal, and
// by a look every `poll` in case that signal was missed.
class BusLossWatch : public QObject {
    Q_OBJECT
public:
    explicit BusLossWatch(QDBusConnection bus, int pollMs = 5000, QObject* parent = nullptr);
    bool lost() const { return lost_; }

signals:
    void busLost();

private slots:
    void onDisconnected();

private:
    void check();
    QDBusConnection bus_;
    bool lost_ = false;
};

// What the receiver answers to one notification: the answer's values, or an
// error (a D-Bus error name and text) the caller gets instead.
struct NotificationAnswer {
    QVariantMap values;
    QString errorName;
    QString errorText;

    static NotificationAnswer error(QString name, QString text) { return {{}, std::move(name), std::move(text)}; }
};

// The outcome of a post as the sender sees it.
struct PostResult {
    bool answered = false;  // the receiver replied with an answer
    QVariantMap values;
    QString errorName;      // else why not: the receiver's error, or the bus's
    QString errorText;
};

inline constexpr const char* kErrorAccessDenied = "org.freedesktop.DBus.Error.AccessDenied";
inline constexpr const char* kErrorInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
inline constexpr const char* kErrorServiceUnknown = "org.freedesktop.DBus.Error.ServiceUnknown";
inline constexpr const char* kErrorNameHasNoOwner = "org.freedesktop.DBus.Error.NameHasNoOwner";
inline constexpr const char* kErrorShuttingDown = "com.menix.tavro.Error.ShuttingDown";

class NotificationCenter : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.menix.tavro.DistributedNotification")
public:
    // Takes notifications for one name from senders that run as `acceptedUid`
    // (this process's uid; tests pass another).
    using Handler = std::function<NotificationAnswer(const QVariantMap& userInfo)>;

    explicit NotificationCenter(QDBusConnection bus, uid_t acceptedUid = static_cast<uid_t>(-1),
                                QObject* parent = nullptr);
    ~NotificationCenter() override;

    // Offers Post on the connection. Calls that arrive before observe() wait
    // for it, unanswered: register before claiming the name, observe once ready.
    bool registerObject();
    // Starts taking notifications for `name`, the waiting ones first.
    void observe(const QString& name, Handler handler);
    // Stops taking them; later calls get an error.
    void stopObserving();

    // Sends a notification to the owner of `busName` and waits for its answer.
    static PostResult post(const QDBusConnection& bus, const QString& busName, const QString& name,
                           const QVariantMap& userInfo, int timeoutMs);

    // Nested containers of an a{sv} arrive still marshalled: string lists are
    // unpacked, other values are left for the receiver to refuse.
    static QVariantMap unpacked(const QVariant& raw);

public slots:
    Q_SCRIPTABLE QVariantMap Post(const QString& name, const QVariantMap& userInfo);

signals:
    // A call refused before any handler saw it (caller of another uid), and why.
    void rejected(const QString& reason);

private:
    NotificationAnswer answer(const QDBusMessage& call, const QString& name, const QVariantMap& userInfo);
    void reply(const QDBusMessage& call, const NotificationAnswer& a);

    QDBusConnection bus_;
    uid_t acceptedUid_;
    bool registered_ = false;
    bool observing_ = false;
    bool stopped_ = false;
    QString observed_;
    Handler handler_;
    std::vector<QDBusMessage> waiting_;
};

}  // namespace tavro::platform
