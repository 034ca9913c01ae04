/*
 * Follows a command from one process to another over D-Bus: a CommandMessage becomes a
 * QVariantMap, travels as a blocking call, is checked and handled by the receiver, and the JSON
 * answer comes back as a map. The first test covers the conversion alone; the others open named
 * connections to the session bus and drop them by name at their end. Caller and receiver share one
 * process, so a blocking call runs on a second thread while the test thread spins the event loop
 * that serves it. An atomic flag ends the spinning, and results are read after the join.
 */
#include "Tavro/app/command_transport.h"

#include "platform/qt/session_bus.h"
#include "support/qt_app.h"
#include "support/tavro_temp_dir.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QStringList>

#include <atomic>
#include <climits>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace tavro;
using app::channel::CommandMessage;
using tavro::test::spinUntil;

TEST(CommandMessage, UserInfoIsTakenOnlyWithTypesAndRangesRight) {
    struct Case {
        const char* name;
        QVariantMap info;
        std::optional<CommandMessage> expected;
    };
    // One bad value refuses the whole message; it is not dropped to let the rest through. Integers
    // of other Qt types are taken (qlonglong, uint), but text, booleans and doubles are not,
    // though QVariant could convert them. ULLONG_MAX guards the signed conversion, where it would
    // wrap to -1; LLONG_MAX fits in 64 bits and is still out of range.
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
        // A reason is given exactly when the message is refused: an accepted one must leave the
        // text empty.
        EXPECT_EQ(why.empty(), c.expected.has_value()) << why;
        if (c.expected) {
            // Values left out must stay left out: a bare "stop" has to come back with its three
            // optionals empty, not with zeros or an empty list.
            EXPECT_EQ(app::fromUserInfo(app::toUserInfo(*m), why), m) << "round trip";
        }
    }
}

// Over the test's own session bus: the name is claimed once, its owner is
// found, and a notification reaches an observer of the sender's uid only.
TEST(SessionBus, SingleInstanceAndNotificationsOverARealBus) {
    test::qtApp();
    // Two separately named connections have their own addresses on the bus, so one process can
    // play both owner and caller.
    auto busA = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "tavro-test-a");
    auto busB = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "tavro-test-b");
    ASSERT_TRUE(busA.isConnected()) << "the tests run under dbus-run-session";
    // The pid keeps test runs that share a bus from claiming each other's name.
    const QString name = "com.menix.tavro.test" + QString::number(::getpid());

    EXPECT_FALSE(platform::SingleInstance::ownerPid(busB, name));
    {
        // Both objects end with this block, which the check after it needs: the name must be free
        // again once its owner is destroyed.
        platform::SingleInstance first(name, busA), second(name, busB);
        EXPECT_TRUE(first.claim());
        EXPECT_FALSE(second.claim()) << "the claim is exclusive";
        // Both connections belong to this process, so the owner's pid is the test's own.
        EXPECT_EQ(platform::SingleInstance::ownerPid(busB, name), ::getpid());

        bool activated = false;
        QObject::connect(&first, &platform::SingleInstance::activationRequested, [&] { activated = true; });
        // The call blocks this thread, so it runs from another while the owner's loop spins.
        std::atomic<bool> called{false}, answered{false};
        std::thread caller([&] {
            // The result is stored before the flag, so a loop that sees the flag set can rely on
            // the answer being there.
            answered = platform::SingleInstance::activate(busB, name);
            called = true;
        });
        spinUntil([&] { return called.load(); });
        caller.join();
        EXPECT_TRUE(answered);
        EXPECT_TRUE(activated);
    }
    EXPECT_FALSE(platform::SingleInstance::ownerPid(busB, name)) << "released with its owner";

    // Qt keeps a named connection registered until it is disconnected by name; the local variables
    // going out of scope would not end it.
    QDBusConnection::disconnectFromBus("tavro-test-a");
    QDBusConnection::disconnectFromBus("tavro-test-b");
}

namespace {

// Posts from another connection on a thread of its own (the call blocks)
// while this thread runs the receiver's event loop.
platform::PostResult postFrom(const QDBusConnection& bus, const QString& dest, const QVariantMap& info,
                              const QString& name = "com.menix.tavro.command", int timeoutMs = 5000) {
    std::atomic<bool> finished{false};
    // Needs no lock: the caller thread writes it, and this thread reads it after the join.
    platform::PostResult r;
    std::thread caller([&] {
        r = platform::NotificationCenter::post(bus, dest, name, info, timeoutMs);
        finished = true;
    });
    // Spins two seconds longer than the call's own timeout (7000 ms for the default 5000), so a
    // call that times out still ends while the loop runs and reports its own error.
    spinUntil([&] { return finished.load(); }, timeoutMs + 2000);
    caller.join();
    return r;
}

}  // namespace

// The command is a call: the receiver checks the caller's uid while the caller
// waits, answers only once the handler has run, holds calls that come before
// it listens, and refuses what it cannot take with an error the caller sees.
TEST(SessionBus, CommandsAreCallsAnsweredAfterTheyRan) {
    test::qtApp();
    auto busA = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "tavro-test-c");
    auto busB = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "tavro-test-d");
    ASSERT_TRUE(busA.isConnected()) << "the tests run under dbus-run-session";
    // The connection's unique bus name serves as the address, so this test claims no name.
    const QString dest = busA.baseService();

    std::vector<CommandMessage> handled;
    auto handler = [&](const QVariantMap& info) {
        // The inner function runs only for messages that replyFor accepts, so the length of
        // `handled` shows how many got through.
        return app::replyFor(info, [&](const CommandMessage& m) {
            handled.push_back(m);
            // This result must reach the caller as a D-Bus error, not as an answer; the "unknown
            // command" case below checks it.
            if (m.command == "bogus") return app::channel::Json({{"result", "unknown_command"}});
            // One value of each kind (text, list, integer, double, boolean), to show that none
            // changes its type on the way back.
            return app::channel::Json({{"result", "started"}, {"settingsApplied", {"interval: 5s"}},
                                       {"recordsCollected", 3}, {"storageSizeMB", 1.5}, {"isRunning", true}});
        });
    };

    platform::NotificationCenter center(busA);
    // Registered but not yet observing: the object can be reached while no handler is set, which
    // is the state in which a call is held.
    ASSERT_TRUE(center.registerObject());
    CommandMessage start{"start", 30, 5, std::vector<std::string>{"a", "b c"}};

    // Sent before the receiver listens: held, then answered once it does.
    std::atomic<bool> finished{false};
    platform::PostResult early;
    // postFrom would spin until the answer came; here the test has to act between the sending and
    // the answer, so it runs the thread itself.
    std::thread caller([&] {
        early = platform::NotificationCenter::post(busB, dest, "com.menix.tavro.command", app::toUserInfo(start), 5000);
        finished = true;
    });
    // The condition is never true, so this spins the full 300 ms: time for the call to arrive, yet
    // far less than its 5000 ms timeout, so it is still waiting when the handler is set.
    spinUntil([] { return false; }, 300);
    EXPECT_FALSE(finished) << "no answer before the receiver listens";
    EXPECT_TRUE(handled.empty());
    center.observe("com.menix.tavro.command", handler);
    spinUntil([&] { return finished.load(); });
    caller.join();
    // Fatal on failure, as is the size check after it, because handled[0] is read next.
    ASSERT_TRUE(early.answered) << early.errorName.toStdString() << ": " << early.errorText.toStdString();
    ASSERT_EQ(handled.size(), 1u);
    EXPECT_EQ(handled[0], start) << "the values arrive with their types";
    // The answer keeps its kinds on the way back.
    auto answer = app::fromVariantMap(early.values);
    EXPECT_EQ(answer.size(), 5u);
    EXPECT_EQ(answer["result"], "started");
    EXPECT_EQ(answer["settingsApplied"], app::channel::Json({"interval: 5s"}));
    EXPECT_EQ(answer["recordsCollected"], 3);
    EXPECT_EQ(answer["storageSizeMB"], 1.5);
    EXPECT_EQ(answer["isRunning"], true);

    struct Case {
        const char* name;
        QVariantMap info;
        QString notification;
        QString errorName;  // empty: answered
    };
    // The last case carries a valid command, so only the notification's name can be the cause of
    // its refusal.
    const Case cases[] = {
        {"answered", {{"command", "stop"}}, "com.menix.tavro.command", ""},
        {"refused values", {{"command", "start"}, {"durationMinutes", "30"}}, "com.menix.tavro.command",
         platform::kErrorInvalidArgs},
        {"unknown command", {{"command", "bogus"}}, "com.menix.tavro.command", "com.menix.tavro.Error.UnknownCommand"},
        {"another notification", {{"command", "stop"}}, "com.menix.tavro.other", platform::kErrorInvalidArgs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = postFrom(busB, dest, c.info, c.notification);
        EXPECT_EQ(r.answered, c.errorName.isEmpty());
        EXPECT_EQ(r.errorName, c.errorName) << r.errorText.toStdString();
    }
    // The three are the early "start", then "stop" and "bogus" from the table; the other two cases
    // added nothing.
    EXPECT_EQ(handled.size(), 3u) << "refused messages never reach the handler";

    // A receiver for another uid refuses every caller of ours.
    {
        // Expecting the next uid makes this process's own calls look foreign, so no second account
        // is needed. The roles turn round here: busB receives and busA calls.
        platform::NotificationCenter foreign(busB, ::getuid() + 1);
        QString refusal;
        QObject::connect(&foreign, &platform::NotificationCenter::rejected, [&](const QString& why) { refusal = why; });
        ASSERT_TRUE(foreign.registerObject());
        foreign.observe("com.menix.tavro.command", handler);
        auto r = postFrom(busA, busB.baseService(), {{"command", "stop"}});
        EXPECT_EQ(r.errorName, platform::kErrorAccessDenied);
        EXPECT_TRUE(refusal.contains("runs as uid")) << refusal.toStdString();
    }
    // The foreign receiver was given the same handler, so an unchanged count shows that the uid
    // check comes before it.
    EXPECT_EQ(handled.size(), 3u);

    // Nobody owns the name: the caller learns there is no instance.
    auto none = postFrom(busB, "com.menix.tavro.nobody" + QString::number(::getpid()), {{"command", "stop"}});
    EXPECT_EQ(none.errorName, platform::kErrorServiceUnknown);

    // The object stays registered and reachable, but a call now gets an error instead of being
    // held as it was before observe().
    center.stopObserving();
    EXPECT_EQ(postFrom(busB, dest, {{"command", "stop"}}).errorName, platform::kErrorShuttingDown);

    QDBusConnection::disconnectFromBus("tavro-test-c");
    QDBusConnection::disconnectFromBus("tavro-test-d");
}

// The command line asks the bus which user runs the name's owner: an owner
// of another uid (here: one the link is told is not its own) gets nothing,
// and each command says why and fails; its own owner gets the call.
TEST(SessionBus, TheCommandLineSendsNothingToAnOwnerOfAnotherUser) {
    test::qtApp();
    auto owner = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "tavro-test-owner");
    auto cli = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "tavro-test-cli");
    ASSERT_TRUE(owner.isConnected()) << "the tests run under dbus-run-session";
    const QString name = "com.menix.tavro.shared" + QString::number(::getpid());
    platform::SingleInstance holder(name, owner);
    ASSERT_TRUE(holder.claim());
    platform::NotificationCenter center(owner);
    ASSERT_TRUE(center.registerObject());
    int received = 0;
    center.observe("com.menix.tavro.command", [&](const QVariantMap& info) {
        // Counted before the message is parsed, so even a malformed command that arrived would
        // show.
        ++received;
        return app::replyFor(info, [](const CommandMessage&) { return app::channel::Json({{"result", "stopped"}}); });
    });

    test::TempDir dir;
    platform::Preferences prefs(dir / "preferences.json", dir / "managed.json", ::geteuid());
    // Runs one command line on its own thread while this one serves the owner.
    auto run = [&](app::InstanceLink& link, std::vector<std::string> argv, std::string& out) {
        argv.insert(argv.begin(), "tavro-endpoint");
        auto parsed = app::CLIArguments::parse(argv);
        std::ostringstream text;
        app::CommandLine commandLine(prefs, link, text);
        std::atomic<bool> finished{false};
        int status = -1;
        std::thread caller([&] {
            status = argv[1] == "--status" ? commandLine.requestAndPrintStatus()
                                           : commandLine.executeCommand(*parsed.arguments);
            finished = true;
        });
        spinUntil([&] { return finished.load(); }, 15000);
        caller.join();
        out = text.str();
        return status;
    };

    const uid_t other = ::getuid() + 1;
    app::BusInstanceLink foreign(cli, name.toStdString(), other);
    // The owner's real uid comes first, then the one the link was told: with uid 1000 the text
    // names 1000 as the holder and 1001 as this user. The pid is the test's own, since it holds
    // the name itself.
    const std::string said = "Error: " + name.toStdString() + " is held by a process of another user (uid " +
                             std::to_string(::getuid()) + ", pid " + std::to_string(::getpid()) +
                             "), not by Tavro Endpoint of this user (uid " + std::to_string(other) +
                             "); nothing was sent\n";
    // Two of these carry settings, the watched name and the interval, which the checks on the
    // preferences below look for.
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {"--status"}, {"--stop"}, {"--start", "--watch", "secret-project"}, {"--quit"}, {"--interval", "5"}}) {
        SCOPED_TRACE(argv[0]);
        std::string out;
        EXPECT_EQ(run(foreign, argv, out), 1);
        // The whole output is compared, so the watched name cannot be echoed beside the error.
        EXPECT_EQ(out, said);
    }
    EXPECT_EQ(received, 0);
    EXPECT_FALSE(prefs.hasObject("intervalSeconds")) << "a refused command stores nothing";
    EXPECT_FALSE(prefs.hasObject("watchedProcesses"));

    // An owner of its own uid gets the command.
    app::BusInstanceLink own(cli, name.toStdString());
    std::atomic<bool> finished{false};
    app::InstanceLink::Answer answer;
    std::thread caller([&] {
        answer = own.send({"stop", std::nullopt, std::nullopt, std::nullopt});
        finished = true;
    });
    spinUntil([&] { return finished.load(); }, 15000);
    caller.join();
    EXPECT_EQ(answer.outcome, app::InstanceLink::Answer::answered) << answer.error;
    // One in total: the five refused commands before it left the count at 0.
    EXPECT_EQ(received, 1);

    QDBusConnection::disconnectFromBus("tavro-test-owner");
    QDBusConnection::disconnectFromBus("tavro-test-cli");
}
