/*
 * Stores, reads and deletes secrets by account through the Secret Service, using blocking D-Bus
 * calls, and falls back to a file store when the bus offers no such service. search finds the
 * items, unlock opens locked ones, if need be through a prompt, and openSession gives the session
 * under which a secret is transferred. A finished prompt does not tell whether the user agreed, so
 * write and remove confirm their result with a fresh read or search. The D-Bus types must be
 * registered before the first call, which the constructor does.
 */
#include "platform/qt/secret_service.h"

#include "platform/unified_log.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QEventLoop>
#include <QMap>
#include <QTimer>

#include <memory>
#include <mutex>

namespace {

// The (oayays) secret structure of the Secret Service API.
struct DBusSecret {
    QDBusObjectPath session;
    // Parameters of the transfer encryption; write leaves them empty, since openSession asks for
    // the "plain" algorithm.
    QByteArray parameters;
    QByteArray value;
    QString contentType;
};

using StringMap = QMap<QString, QString>;

}  // namespace

// These declarations must stand outside any namespace and ahead of the code that puts the types
// into a QVariant.
Q_DECLARE_METATYPE(DBusSecret)
Q_DECLARE_METATYPE(StringMap)

namespace {

// The order of the fields is the wire format, so it must stay the same here, in the reading
// operator and in the API's structure.
QDBusArgument& operator<<(QDBusArgument& a, const DBusSecret& s) {
    a.beginStructure();
    a << s.session << s.parameters << s.value << s.contentType;
    a.endStructure();
    return a;
}

const QDBusArgument& operator>>(const QDBusArgument& a, DBusSecret& s) {
    a.beginStructure();
    a >> s.session >> s.parameters >> s.value >> s.contentType;
    a.endStructure();
    return a;
}

const QString kService = QStringLiteral("org.freedesktop.secrets");
const QString kServicePath = QStringLiteral("/org/freedesktop/secrets");
const QString kServiceIface = QStringLiteral("org.freedesktop.Secret.Service");
const QString kItemIface = QStringLiteral("org.freedesktop.Secret.Item");
const QString kCollectionIface = QStringLiteral("org.freedesktop.Secret.Collection");
const QString kPromptIface = QStringLiteral("org.freedesktop.Secret.Prompt");
// Limits one D-Bus call; the wait for the user's answer to a prompt has its own limit,
// promptTimeoutMs_.
constexpr int kCallTimeoutMs = 10000;

// Without registration QtDBus cannot marshal these types as arguments. The once flag lets several
// stores be constructed, also from different threads.
void registerTypes() {
    static std::once_flag once;
    std::call_once(once, [] {
        qDBusRegisterMetaType<DBusSecret>();
        qDBusRegisterMetaType<StringMap>();
    });
}

std::vector<QString> paths(const QVariant& v) {
    std::vector<QString> out;
    for (const auto& p : qdbus_cast<QList<QDBusObjectPath>>(v)) out.push_back(p.path());
    return out;
}

QList<QDBusObjectPath> objectPaths(const std::vector<QString>& v) {
    QList<QDBusObjectPath> out;
    for (const auto& p : v) out << QDBusObjectPath(p);
    return out;
}

// D-Bus has no null object path, so the service answers "/" for "none". write uses the same test
// for a missing default collection.
bool noPrompt(const QString& path) { return path.isEmpty() || path == QLatin1String("/"); }

}  // namespace

namespace tavro::platform::qt {

// A service that the bus can start on demand counts as available, as the first call to it starts
// it.
bool SecretServiceStore::available(const QDBusConnection& bus) {
    if (!bus.isConnected() || !bus.interface()) return false;
    if (bus.interface()->isServiceRegistered(kService)) return true;
    auto reply = bus.interface()->call(QStringLiteral("ListActivatableNames"));
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
    return reply.arguments().first().toStringList().contains(kService);
}

SecretServiceStore::SecretServiceStore(QDBusConnection bus, QString application, int promptTimeoutMs)
    : bus_(std::move(bus)), application_(std::move(application)), promptTimeoutMs_(promptTimeoutMs) {
    registerTypes();
}

// Returns the session's object path, or an empty text with the error set. The caller closes the
// session.
QString SecretServiceStore::openSession(QString& error) {
    auto m = QDBusMessage::createMethodCall(kService, kServicePath, kServiceIface, QStringLiteral("OpenSession"));
    // The QDBusVariant wrapper makes the argument arrive as a variant, as the method's signature
    // demands; a bare QString would be sent as a plain string.
    m << QStringLiteral("plain") << QVariant::fromValue(QDBusVariant(QString()));
    auto reply = bus_.call(m, QDBus::Block, kCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2) {
        error = "cannot open a session: " + reply.errorMessage();
        return {};
    }
    return qvariant_cast<QDBusObjectPath>(reply.arguments().at(1)).path();
}

// An item must match both attributes. write stores the same pair, so changing a key or value in
// only one of the two places would hide stored secrets.
SecretServiceStore::Found SecretServiceStore::search(const std::string& account) {
    Found found;
    auto m = QDBusMessage::createMethodCall(kService, kServicePath, kServiceIface, QStringLiteral("SearchItems"));
    StringMap attributes{{QStringLiteral("service"), application_},
                         {QStringLiteral("account"), QString::fromStdString(account)}};
    m << QVariant::fromValue(attributes);
    auto reply = bus_.call(m, QDBus::Block, kCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2) {
        found.error = "cannot search: " + reply.errorMessage();
        return found;
    }
    // The service answers with two lists, first the unlocked items, then the locked ones.
    found.unlocked = paths(reply.arguments().at(0));
    found.locked = paths(reply.arguments().at(1));
    return found;
}

// Blocks the caller but runs a nested event loop, so other events of this thread are handled
// during the wait and may re-enter its objects. True means only that the prompt finished, not that
// the user agreed.
bool SecretServiceStore::waitForPrompt(const QString& promptPath, QString& error) {
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    // The slot takes none of the signal's arguments; whether the user agreed shows in the next call.
    const QString signal = QStringLiteral("Completed");
    // Subscribed before Prompt is called; a Completed signal sent between the two would be lost
    // and the wait would run to its time-out.
    if (!bus_.connect(kService, promptPath, kPromptIface, signal, &loop, SLOT(quit()))) {
        error = QStringLiteral("cannot watch the unlock prompt");
        return false;
    }
    auto m = QDBusMessage::createMethodCall(kService, promptPath, kPromptIface, QStringLiteral("Prompt"));
    // The argument is the id of a parent window for the prompt; none is given.
    m << QString();
    auto reply = bus_.call(m, QDBus::Block, kCallTimeoutMs);
    bool completed = false;
    if (reply.type() != QDBusMessage::ReplyMessage) {
        error = "the unlock prompt failed: " + reply.errorMessage();
    } else {
        // The user's time starts once the service has accepted the prompt, so the call before it
        // does not use any of it up.
        timer.start(promptTimeoutMs_);
        loop.exec();
        completed = timer.isActive();  // still running: the prompt finished first
        if (!completed) error = QStringLiteral("the unlock prompt was not answered in time");
    }
    bus_.disconnect(kService, promptPath, kPromptIface, signal, &loop, SLOT(quit()));
    return completed;
}

// Callers must test the error, since an empty list alone does not mean failure.
std::vector<QString> SecretServiceStore::unlock(const std::vector<QString>& objects, QString& error) {
    auto m = QDBusMessage::createMethodCall(kService, kServicePath, kServiceIface, QStringLiteral("Unlock"));
    m << QVariant::fromValue(objectPaths(objects));
    auto reply = bus_.call(m, QDBus::Block, kCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2) {
        error = "cannot unlock: " + reply.errorMessage();
        return {};
    }
    auto unlocked = paths(reply.arguments().at(0));
    auto prompt = qvariant_cast<QDBusObjectPath>(reply.arguments().at(1)).path();
    // Without a prompt the first list is the final answer. With one, that list covers only what
    // needed no prompt, so the whole input is returned instead.
    if (noPrompt(prompt)) return unlocked;
    if (!waitForPrompt(prompt, error)) return {};
    return objects;  // the caller's next call shows whether the unlock took effect
}

// A result with neither error nor secret set means that no item was found.
SecretStore::ReadResult SecretServiceStore::read(const std::string& account) {
    ReadResult result;
    auto found = search(account);
    if (!found.error.isEmpty()) {
        result.error = found.error.toStdString();
        return result;
    }
    auto items = found.unlocked;
    // Locked items are tried only when no unlocked one matches, so a secret that can be read
    // already does not raise a prompt.
    if (items.empty() && !found.locked.empty()) {
        QString err;
        items = unlock(found.locked, err);
        if (!err.isEmpty()) {
            result.error = err.toStdString();
            return result;
        }
    }
    if (items.empty()) return result;
    QString err;
    QString session = openSession(err);
    if (session.isEmpty()) {
        result.error = err.toStdString();
        return result;
    }
    // Of several matches only the first is read. If the user dismissed the unlock prompt, the item
    // is still locked and the refusal shows as an error of this call.
    auto m = QDBusMessage::createMethodCall(kService, items.front(), kItemIface, QStringLiteral("GetSecret"));
    m << QVariant::fromValue(QDBusObjectPath(session));
    auto reply = bus_.call(m, QDBus::Block, kCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        result.error = ("cannot read the secret: " + reply.errorMessage()).toStdString();
    } else {
        auto secret = qdbus_cast<DBusSecret>(reply.arguments().at(0));
        // Copied by length, so a secret that contains zero bytes is kept whole.
        result.secret = std::string(secret.value.constData(), static_cast<size_t>(secret.value.size()));
    }
    // Reached after a failed read too, so the session does not stay open. The answer is ignored,
    // as it does not change what was read.
    auto close = QDBusMessage::createMethodCall(kService, session, QStringLiteral("org.freedesktop.Secret.Session"),
                                                QStringLiteral("Close"));
    bus_.call(close, QDBus::Block, kCallTimeoutMs);
    return result;
}

// Returns an empty text on success, else the reason. The order matters: the collection must be
// known and unlocked, and a session open, before the item can be created.
std::string SecretServiceStore::write(const std::string& account, const std::string& secret) {
    QString err;
    // Without a default collection there is nowhere to store it; creating one would need a prompt.
    auto alias = QDBusMessage::createMethodCall(kService, kServicePath, kServiceIface, QStringLiteral("ReadAlias"));
    alias << QStringLiteral("default");
    auto aliasReply = bus_.call(alias, QDBus::Block, kCallTimeoutMs);
    if (aliasReply.type() != QDBusMessage::ReplyMessage || aliasReply.arguments().isEmpty())
        return ("cannot find the default keyring: " + aliasReply.errorMessage()).toStdString();
    const QString collection = qvariant_cast<QDBusObjectPath>(aliasReply.arguments().at(0)).path();
    if (noPrompt(collection)) return "the Secret Service has no default keyring";
    // The collection must be unlocked to take a new item.
    unlock({collection}, err);
    if (!err.isEmpty()) return err.toStdString();
    QString session = openSession(err);
    if (session.isEmpty()) return err.toStdString();

    QVariantMap properties;
    properties.insert(QStringLiteral("org.freedesktop.Secret.Item.Label"),
                      QStringLiteral("Tavro Endpoint HEC token"));
    StringMap attributes{{QStringLiteral("service"), application_},
                         {QStringLiteral("account"), QString::fromStdString(account)}};
    // Wrapped as a StringMap so that it travels as a map of strings to strings; a QVariantMap
    // would travel as a map to variants, which is not the type of this property.
    properties.insert(QStringLiteral("org.freedesktop.Secret.Item.Attributes"), QVariant::fromValue(attributes));
    DBusSecret value{QDBusObjectPath(session), QByteArray(),
                     QByteArray(secret.data(), static_cast<qsizetype>(secret.size())),
                     QStringLiteral("text/plain; charset=utf8")};
    auto m = QDBusMessage::createMethodCall(kService, collection, kCollectionIface,
                                            QStringLiteral("CreateItem"));
    // The final true asks the service to replace an item with the same attributes, so a second
    // write for an account does not add another item.
    m << properties << QVariant::fromValue(value) << true;
    auto reply = bus_.call(m, QDBus::Block, kCallTimeoutMs);
    auto close = QDBusMessage::createMethodCall(kService, session, QStringLiteral("org.freedesktop.Secret.Session"),
                                                QStringLiteral("Close"));
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2) {
        bus_.call(close, QDBus::Block, kCallTimeoutMs);
        return ("cannot store the secret: " + reply.errorMessage()).toStdString();
    }
    // The reply holds the new item's path and then a prompt; with a prompt, the item is not
    // created until that has finished.
    auto prompt = qvariant_cast<QDBusObjectPath>(reply.arguments().at(1)).path();
    bus_.call(close, QDBus::Block, kCallTimeoutMs);
    if (!noPrompt(prompt) && !waitForPrompt(prompt, err)) return err.toStdString();
    // Confirmed only by reading it back.
    auto back = read(account);
    if (!back.error.empty()) return "cannot confirm the stored secret: " + back.error;
    if (back.secret != secret) return "the stored secret did not read back";
    return {};
}

// Deletes every match, not only the first. An account without items succeeds: the loop has nothing
// to do and the second search finds nothing.
std::string SecretServiceStore::remove(const std::string& account) {
    auto found = search(account);
    if (!found.error.isEmpty()) return found.error.toStdString();
    auto items = found.unlocked;
    // Unlike in read, locked items are opened even when unlocked ones exist, because they must go
    // too: two unlocked and one locked item give three deletions.
    if (!found.locked.empty()) {
        QString err;
        auto more = unlock(found.locked, err);
        if (!err.isEmpty()) return err.toStdString();
        items.insert(items.end(), more.begin(), more.end());
    }
    for (const auto& item : items) {
        auto m = QDBusMessage::createMethodCall(kService, item, kItemIface, QStringLiteral("Delete"));
        auto reply = bus_.call(m, QDBus::Block, kCallTimeoutMs);
        // The first failure ends the loop; items deleted before it stay deleted.
        if (reply.type() != QDBusMessage::ReplyMessage)
            return ("cannot delete the secret: " + reply.errorMessage()).toStdString();
        if (!reply.arguments().isEmpty()) {
            auto prompt = qvariant_cast<QDBusObjectPath>(reply.arguments().at(0)).path();
            QString err;
            if (!noPrompt(prompt) && !waitForPrompt(prompt, err)) return err.toStdString();
        }
    }
    // A dismissed prompt gives no error above, so only this search shows whether the items are
    // gone. Locked leftovers count as well.
    auto after = search(account);
    if (!after.error.isEmpty()) return after.error.toStdString();
    if (!after.unlocked.empty() || !after.locked.empty()) return "the secret is still there after deleting it";
    return {};
}

// The choice is made once, on first use, and holds until the process ends: a Secret Service that
// appears later is not picked up. The store is never deleted, so the reference stays valid even
// during static destruction.
SecretStore& standardSecretStore() {
    static SecretStore* store = [] () -> SecretStore* {
        auto bus = QDBusConnection::sessionBus();
        if (SecretServiceStore::available(bus)) return new SecretServiceStore(bus);
        UnifiedLog("com.menix.tavro", "general")
            .info("No Secret Service on the session bus; secrets are kept in " + FileSecretStore::standardPath());
        return new FileSecretStore(FileSecretStore::standardPath());
    }();
    return *store;
}

}  // namespace tavro::platform::qt
