#include "Tavro/app/app_delegate.h"

#include "Tavro/app/command_transport.h"
#include "fake_monitor.h"
#include "support/qt_app.h"
#include "support/tavro_temp_dir.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <atomic>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace tavro;
using namespace tavro::app;

// The first steps look at the arguments alone: help, usage errors and the
// session-flags error end there, status and commands become a command-line
// run, anything else goes on to the interactive run.
TEST(LaunchDecision, IsTakenOnTheArgumentsAlone) {
    struct Case {
        std::vector<std::string> args;
        bool terminal;
        std::optional<int> exit;
        bool commandLine;
        std::string outStart;
    };
    const Case cases[] = {
        {{"--help", "--start"}, false, 0, false, "tavro - Linux Performance Monitoring Tool\n"},
        {{"--status", "--quit"}, false, std::nullopt, true, ""},
        {{"--stop", "--interval", "5"}, false, std::nullopt, true, ""},
        {{"--bogus"}, false, 1, false, "Error: Unknown option '--bogus'\n"},
        {{"--duration", "5"}, false, 1, false, "Error: --duration requires --start\n"},
        {{}, true, 0, false, "tavro - Linux Performance Monitoring Tool\n"},
        {{}, false, std::nullopt, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? std::string("no options") : c.args[0]);
        std::vector<std::string> argv{"tavro-endpoint"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        LaunchEnvironment env;
        env.stdinIsTerminal = c.terminal;
        std::ostringstream out;
        auto d = decideLaunch(argv, env, out);
        EXPECT_EQ(d.exitStatus, c.exit);
        EXPECT_EQ(d.command.has_value(), c.commandLine);
        EXPECT_EQ(out.str().substr(0, c.outStart.size()), c.outStart);
        if (c.outStart.empty()) {
            EXPECT_EQ(out.str(), "");
        }
    }
}

// Mended: only the process that wins the bus name builds the engine; a second
// instance hands over without building one. The winner answers commands.
TEST(AppDelegate, OnlyTheProcessThatHoldsTheNameBuildsTheEngine) {
    tavro::test::qtApp();
    tavro::test::TempDir dir;
    platform::Preferences prefs(dir / "preferences.json", dir / "managed.json", ::geteuid());
    app::test::NoSecrets secrets;
    model::ConfigurationManager config(prefs, secrets);
    auto busA = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "tavro-delegate-a");
    auto busB = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "tavro-delegate-b");
    ASSERT_TRUE(busA.isConnected()) << "the tests run under dbus-run-session";

    LaunchEnvironment env;
    env.displayAvailable = false;
    env.busName = "com.menix.tavro.delegate" + std::to_string(::getpid());
    int built = 0;
    app::test::FakeMonitor* engine = nullptr;
    auto factory = [&] {
        ++built;
        auto m = std::make_unique<app::test::FakeMonitor>();
        engine = m.get();
        return m;
    };
    {
        AppDelegate first(factory, config, busA, env);
        int trays = 0, dashboards = 0;
        first.setInterfaceHooks({[&] { ++trays; }, [&] { ++dashboards; }});
        EXPECT_EQ(first.monitor(), nullptr) << "nothing is built before the launch";
        EXPECT_EQ(first.applicationDidFinishLaunching(), std::nullopt);
        EXPECT_EQ(built, 1);
        ASSERT_EQ(first.monitor(), engine);
        EXPECT_TRUE(engine->running) << "headless with local storage: collection starts";
        // No display: no tray, and the dashboard route refuses without asking the window host.
        EXPECT_EQ(trays, 0);
        EXPECT_FALSE(first.openDashboard());
        EXPECT_EQ(first.commands()->executeCommand("dashboard").value("result", ""), "refused");
        EXPECT_EQ(dashboards, 0);

        AppDelegate second(factory, config, busB, env);
        EXPECT_EQ(second.applicationDidFinishLaunching(), 0);
        EXPECT_EQ(built, 1) << "the second instance built no engine";
        EXPECT_EQ(second.monitor(), nullptr);

        // A command line over the other connection gets the first one's answer.
        BusInstanceLink link(busB, env.busName);
        std::atomic<bool> finished{false};
        InstanceLink::Answer answer;
        std::thread caller([&] {
            answer = link.send({"stop", std::nullopt, std::nullopt, std::nullopt});
            finished = true;
        });
        QElapsedTimer t;
        t.start();
        while (!finished && t.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        caller.join();
        ASSERT_EQ(answer.outcome, InstanceLink::Answer::answered) << answer.error;
        EXPECT_EQ(answer.values.value("result", ""), "stopped");
        EXPECT_FALSE(engine->running) << "the answer came after the stop";
        first.applicationWillTerminate();
    }
    QDBusConnection::disconnectFromBus("tavro-delegate-a");
    QDBusConnection::disconnectFromBus("tavro-delegate-b");
}

// The interactive start checks the notification permission (its answer is
// logged); termination stops the engine without starting anything after it.
TEST(AppDelegate, PermissionCheckAtStartAndShutdownAtTermination) {
    tavro::test::qtApp();
    tavro::test::TempDir dir;
    platform::Preferences prefs(dir / "preferences.json", dir / "managed.json", ::geteuid());
    app::test::NoSecrets secrets;
    model::ConfigurationManager config(prefs, secrets);
    LaunchEnvironment env;
    env.displayAvailable = false;
    env.busName = "com.menix.tavro.permission" + std::to_string(::getpid());
    int permissionChecks = 0;
    env.requestNotificationPermission = [&] { ++permissionChecks; };
    app::test::FakeMonitor* engine = nullptr;
    AppDelegate delegate(
        [&] {
            auto m = std::make_unique<app::test::FakeMonitor>();
            engine = m.get();
            return m;
        },
        config, QDBusConnection(QStringLiteral("tavro-no-bus")), env);
    EXPECT_EQ(delegate.applicationDidFinishLaunching(), std::nullopt);
    EXPECT_EQ(permissionChecks, 1);
    ASSERT_TRUE(engine);
    engine->calls.clear();
    delegate.applicationWillTerminate();
    EXPECT_EQ(engine->calls, std::vector<std::string>{"shutdown"});
}
