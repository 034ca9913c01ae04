// Runs against the session's real Secret Service (gnome-keyring, started on
// demand by the test bus), using its in-memory "session" collection.
#include "platform/qt/secret_service.h"
#include "support/qt_app.h"

#include <gtest/gtest.h>

#include <QDBusMessage>
#include <QDBusObjectPath>

using tavro::platform::qt::SecretServiceStore;

namespace {

bool useSessionCollectionAsDefault(QDBusConnection& bus) {
    auto m = QDBusMessage::createMethodCall("org.freedesktop.secrets", "/org/freedesktop/secrets",
                                            "org.freedesktop.Secret.Service", "SetAlias");
    m << QString("default") << QVariant::fromValue(QDBusObjectPath("/org/freedesktop/secrets/collection/session"));
    return bus.call(m, QDBus::Block, 10000).type() == QDBusMessage::ReplyMessage;
}

}  // namespace

TEST(SecretServiceStore, StoresReadsAndDeletesThroughTheSessionService) {
    tavro::test::qtApp();
    auto bus = QDBusConnection::sessionBus();
    // The test bus starts gnome-keyring (installed with the test dependencies) when asked.
    ASSERT_TRUE(SecretServiceStore::available(bus)) << "no Secret Service answers on the test's session bus";
    ASSERT_TRUE(useSessionCollectionAsDefault(bus));
    SecretServiceStore store(bus, "com.menix.tavro.test", 2000);
    const std::string account = "hecToken-" + std::to_string(::getpid());

    auto missing = store.read(account);
    EXPECT_EQ(missing.error, "");
    EXPECT_FALSE(missing.secret);

    ASSERT_EQ(store.write(account, "first-token"), "");
    EXPECT_EQ(store.read(account).secret, "first-token");
    // Writing again replaces the item rather than adding a second one.
    ASSERT_EQ(store.write(account, "second-token"), "");
    EXPECT_EQ(store.read(account).secret, "second-token");

    // Another application's item with the same account is a different secret.
    SecretServiceStore other(bus, "com.example.other", 2000);
    EXPECT_FALSE(other.read(account).secret);

    ASSERT_EQ(store.remove(account), "");
    EXPECT_FALSE(store.read(account).secret);
    EXPECT_EQ(store.remove(account), "");
}
