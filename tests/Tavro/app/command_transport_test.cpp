#include "Tavro/app/command_transport.h"

#include "platform/qt/session_bus.h"
#include "support/qt_app.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QStringList>

#include <climits>
#include <unistd.h>

using namespace tavro;
using app::channel::CommandMessage;

namespace {

void spinUntil(const std::function<bool()>& done, int ms = 3000) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

}  // namespace

TEST(CommandMessage, UserInfoIsTakenOnlyWithTypesAndRangesRight) {
    struct Case {
        const char* name;
        QVariantMap info;
        std::optional<CommandMessage> expected;
    };
    const Case cases[] = {
        {"command alone", {{"command", "stop"}}, CommandMessage{"stop", {}, {}, {}}},
        {"all values",
         {{"command", "start"}, {"durationMinutes", 30}, {"intervalSeconds", qlonglong(5)},
          {"watchedProcesses", QStringList{"Google Chrome"}}},
         CommandMessage{"start", 30, 5, std::vector<std::string>{"Google Chrome"}}},
        {"unsigned integer", {{"command", "start"}, {"intervalSeconds", uint(7)}}, CommandMessage{"start", {}, 7, {}}},
        {"no command", {{"durationMinutes", 5}}, std::nullopt},
        {"command not text", {{"command", 5}}, std::nullopt},
        {"empty command", {{"command", ""}}, std::nullopt},
        {"command with a line break", {{"command", "stop\nquit"}}, std::nullopt},
        {"duration as text", {{"command", "start"}, {"durationMinutes", "30"}}, std::nullopt},
        {"duration as boolean", {{"command", "start"}, {"durationMinutes", true}}, std::nullopt},
        {"duration as double", {{"command", "start"}, {"durationMinutes", 3.0}}, std::nullopt},
        {"huge duration", {{"command", "start"}, {"durationMinutes", qlonglong(LLONG_MAX)}}, std::nullopt},
        {"huge unsigned", {{"command", "start"}, {"intervalSeconds", qulonglong(ULLONG_MAX)}}, std::nullopt},
        {"zero interval", {{"command", "start"}, {"intervalSeconds", 0}}, std::nullopt},
        {"negative duration", {{"command", "start"}, {"durationMinutes", -1}}, std::nullopt},
        {"watched not a list", {{"command", "start"}, {"watchedProcesses", "x"}}, std::nullopt},
        {"watched list of numbers", {{"command", "start"}, {"watchedProcesses", QVariantList{1, 2}}}, std::nullopt},
        {"watched empty name", {{"command", "start"}, {"watchedProcesses", QStringList{""}}}, std::nullopt},
        {"too many watched", {{"command", "start"}, {"watchedProcesses", QStringList(65, "x")}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        auto m = app::fromUserInfo(c.info, why);
        EXPECT_EQ(m, c.expected);
        EXPECT_EQ(why.empty(), c.expected.has_value()) << why;
        if (c.expected) {
            EXPECT_EQ(app::fromUserInfo(app::toUserInfo(*m), why), m) << "round trip";
        }
    }
}

// Over the test's own session bus: the name is claimed once, its owner is
// found, and a notification reaches an observer of the sender's uid only.
TEST(SessionBus, SingleInstanceAndNotificationsOverARealBus) {
    test::qtApp();
    auto busA = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "tavro-test-a");
    auto busB = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "tavro-test-b");
    ASSERT_TRUE(busA.isConnected()) << "the tests run under dbus-run-session";
    const QString name = "com.menix.tavro.test" + QString::number(::getpid());

    EXPECT_FALSE(platform::SingleInstance::ownerPid(busB, name));
    {
        platform::SingleInstance first(name, busA), second(name, busB);
        EXPECT_TRUE(first.claim());
        EXPECT_FALSE(second.claim()) << "the claim is exclusive";
        EXPECT_EQ(platform::SingleInstance::ownerPid(busB, name), ::getpid());

        bool activated = false;
        QObject::connect(&first, &platform::SingleInstance::activationRequested, [&] { activated = true; });
        // The call blocks this thread, so it runs from another while the owner's loop spins.
        std::atomic<bool> called{false}, answered{false};
        std::thread caller([&] {
            answered = platform::SingleInstance::activate(busB, name);
            called = true;
        });
        spinUntil([&] { return called.load(); });
        caller.join();
        EXPECT_TRUE(answered);
        EXPECT_TRUE(activated);
    }
    EXPECT_FALSE(platform::SingleInstance::ownerPid(busB, name)) << "released with its owner";

    platform::NotificationCenter own(busA), foreign(busA, ::getuid() + 1), sender(busB);
    std::vector<QVariantMap> heard;
    std::vector<QString> refused;
    QObject::connect(&own, &platform::NotificationCenter::received,
                     [&](const QString&, const QVariantMap& info) { heard.push_back(info); });
    QObject::connect(&foreign, &platform::NotificationCenter::rejected,
                     [&](const QString& why) { refused.push_back(why); });
    ASSERT_TRUE(own.observe("com.menix.tavro.command"));
    ASSERT_TRUE(foreign.observe("com.menix.tavro.command"));

    CommandMessage start{"start", 30, 5, std::vector<std::string>{"a", "b c"}};
    ASSERT_TRUE(sender.post("com.menix.tavro.other", app::toUserInfo({"stop", {}, {}, {}})));
    ASSERT_TRUE(sender.post("com.menix.tavro.command", app::toUserInfo(start)));
    // A hand-made signal of another shape is refused, not crashed on.
    auto odd = QDBusMessage::createSignal(platform::kBusObjectPath, platform::kNotificationInterface,
                                          platform::kNotificationMember);
    odd << QString("com.menix.tavro.command") << 5;
    busB.send(odd);
    spinUntil([&] { return heard.size() >= 1 && refused.size() >= 2; });

    ASSERT_EQ(heard.size(), 1u) << "only the observed name";
    std::string why;
    EXPECT_EQ(app::fromUserInfo(heard[0], why), start) << why;
    ASSERT_GE(refused.size(), 1u);
    bool uidRefusal = false;
    for (const auto& r : refused) uidRefusal |= r.contains("runs as uid");
    EXPECT_TRUE(uidRefusal) << "an observer of another uid does not take the command";

    QDBusConnection::disconnectFromBus("tavro-test-a");
    QDBusConnection::disconnectFromBus("tavro-test-b");
}
