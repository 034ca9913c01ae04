#include "Tavro/app/app_delegate.h"

#include "Tavro/app/command_transport.h"
#include "platform/fs_util.h"
#include "support/gui_fixture.h"
#include "support/private_bus.h"
#include "support/qt_app.h"
#include "support/scripted_monitor.h"
#include "support/tavro_temp_dir.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <atomic>
#include <filesystem>
#include <functional>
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
    tavro::test::NoSecrets secrets;
    model::ConfigurationManager config(prefs, secrets);
    auto busA = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "tavro-delegate-a");
    auto busB = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "tavro-delegate-b");
    ASSERT_TRUE(busA.isConnected()) << "the tests run under dbus-run-session";

    LaunchEnvironment env;
    env.displayAvailable = false;
    env.busName = "com.menix.tavro.delegate" + std::to_string(::getpid());
    int built = 0;
    tavro::test::ScriptedMonitor scripted(dir.path());
    engine::PerformanceMonitor* engine = nullptr;
    auto factory = [&] {
        ++built;
        engine = scripted.monitor.get();
        return std::move(scripted.monitor);
    };
    {
        AppDelegate first(factory, config, busA, env);
        int trays = 0, dashboards = 0;
        first.setInterfaceHooks({[&] { ++trays; }, [&] { ++dashboards; }});
        EXPECT_EQ(first.monitor(), nullptr) << "nothing is built before the launch";
        EXPECT_EQ(first.applicationDidFinishLaunching(), std::nullopt);
        EXPECT_EQ(built, 1);
        ASSERT_EQ(first.monitor(), engine);
        EXPECT_TRUE(engine->status().isRunning()) << "headless with local storage: collection starts";
        // No display: no tray, and the dashboard route refuses without asking the window host.
        EXPECT_EQ(trays, 0);
        EXPECT_FALSE(first.openDashboard());
        EXPECT_EQ(first.commands()->executeCommand("dashboard").value("result", ""), "refused");
        EXPECT_EQ(dashboards, 0);

        AppDelegate second(factory, config, busB, env);
        EXPECT_EQ(second.applicationDidFinishLaunching(), 0);
        EXPECT_EQ(built, 1) << "the second instance built no engine";
        EXPECT_EQ(second.monitor(), nullptr);

        // On a bus shared between users, a name held by another user's
        // process is not this user's instance: it is not activated, the
        // launch says so on standard error and exits 1.
        LaunchEnvironment otherUser = env;
        otherUser.ownUid = ::getuid() + 1;
        std::ostringstream errors;
        otherUser.errors = &errors;
        AppDelegate third(factory, config, busB, otherUser);
        EXPECT_EQ(third.applicationDidFinishLaunching(), 1);
        EXPECT_EQ(built, 1);
        EXPECT_NE(errors.str().find("is held by a process of another user (uid " + std::to_string(::getuid())),
                  std::string::npos)
            << errors.str();
        EXPECT_NE(errors.str().find("; not starting"), std::string::npos);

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
        EXPECT_FALSE(engine->status().isRunning()) << "the answer came after the stop";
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
    tavro::test::NoSecrets secrets;
    model::ConfigurationManager config(prefs, secrets);
    LaunchEnvironment env;
    env.displayAvailable = false;
    env.busName = "com.menix.tavro.permission" + std::to_string(::getpid());
    int permissionChecks = 0;
    env.requestNotificationPermission = [&] { ++permissionChecks; };
    // Alerts while not collecting: a plain stop would start their timer again.
    prefs.set("alertsEnabled", true);
    prefs.set("alertInBackground", true);
    tavro::test::ScriptedMonitor scripted(dir.path());
    engine::PerformanceMonitor* engine = scripted.monitor.get();
    AppDelegate delegate([&] { return std::move(scripted.monitor); }, config,
                         QDBusConnection(QStringLiteral("tavro-no-bus")), env);
    EXPECT_EQ(delegate.applicationDidFinishLaunching(), std::nullopt);
    EXPECT_EQ(permissionChecks, 1);
    ASSERT_TRUE(engine->status().isRunning());
    tavro::test::LogLines log;
    delegate.applicationWillTerminate();
    EXPECT_FALSE(engine->status().isRunning());
    EXPECT_TRUE(log.contains("[monitor_stop]"));
    const auto timers = engine->timerState();
    EXPECT_FALSE(timers.collection || timers.background || timers.ui) << "nothing starts after the shutdown";
}

// "Quit & Relaunch" asks to quit; at termination the bus name is let go before
// the new instance starts, so the new one can take it at once (a name still
// held would end it as a second instance), and a running collection carries
// over as a pending start.
TEST(AppDelegate, QuitAndRelaunchHandsTheNameToANewInstance) {
    tavro::test::qtApp();
    for (bool collecting : {true, false}) {
        SCOPED_TRACE(collecting ? "collecting" : "stopped");
        tavro::test::TempDir dir;
        platform::Preferences prefs(dir / "preferences.json", dir / "managed.json", ::geteuid());
        tavro::test::NoSecrets secrets;
        model::ConfigurationManager config(prefs, secrets);
        auto bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "tavro-relaunch-old");
        auto other = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "tavro-relaunch-new");
        ASSERT_TRUE(bus.isConnected()) << "the tests run under dbus-run-session";

        LaunchEnvironment env;
        env.displayAvailable = false;
        env.busName = "com.menix.tavro.relaunch" + std::to_string(::getpid());
        struct Launch {
            bool tookTheName;
            std::optional<std::string> pending;
        };
        std::vector<Launch> launches;
        env.launchNewInstance = [&] {
            // What the new instance does first: claim the name.
            platform::SingleInstance next(QString::fromStdString(env.busName), other);
            launches.push_back({next.claim(), prefs.string(channel::commandName())});
            return std::string();
        };
        tavro::test::ScriptedMonitor scripted(dir.path());
        engine::PerformanceMonitor* engine = scripted.monitor.get();
        AppDelegate delegate([&] { return std::move(scripted.monitor); }, config, bus, env);
        int quits = 0;
        QObject::connect(&delegate, &AppDelegate::quitRequested, [&] { ++quits; });
        ASSERT_EQ(delegate.applicationDidFinishLaunching(), std::nullopt);
        ASSERT_TRUE(engine->status().isRunning());
        if (!collecting) delegate.commands()->executeCommand("stop");

        delegate.requestRelaunch();
        EXPECT_EQ(quits, 1);
        EXPECT_TRUE(launches.empty()) << "nothing starts before this instance has ended";
        delegate.applicationWillTerminate();
        ASSERT_EQ(launches.size(), 1u);
        EXPECT_TRUE(launches[0].tookTheName);
        EXPECT_EQ(launches[0].pending, collecting ? std::optional<std::string>("start") : std::nullopt);
        EXPECT_FALSE(engine->status().isRunning());
    }
    QDBusConnection::disconnectFromBus("tavro-relaunch-old");
    QDBusConnection::disconnectFromBus("tavro-relaunch-new");
}

// The session ends under a running instance (its bus daemon goes): nothing can reach it any
// more, so it ends as a quit ends it instead of collecting on, unreachable.
TEST(AppDelegate, AnInstanceWhoseSessionBusClosesEndsCleanly) {
    tavro::test::qtApp();
    tavro::test::TempDir dir;
    platform::Preferences prefs(dir / "preferences.json", dir / "managed.json", ::geteuid());
    tavro::test::NoSecrets secrets;
    model::ConfigurationManager config(prefs, secrets);
    tavro::test::PrivateBus bus;
    ASSERT_TRUE(bus.ready());
    LaunchEnvironment env;
    env.displayAvailable = false;
    tavro::test::ScriptedMonitor scripted(dir.path());
    engine::PerformanceMonitor* engine = scripted.monitor.get();
    AppDelegate delegate([&] { return std::move(scripted.monitor); }, config, bus.connect("instance"), env);
    int quits = 0;
    QObject::connect(&delegate, &AppDelegate::quitRequested, [&] { ++quits; });
    ASSERT_EQ(delegate.applicationDidFinishLaunching(), std::nullopt);
    ASSERT_TRUE(engine->status().isRunning());
    QCoreApplication::processEvents();
    EXPECT_EQ(quits, 0);

    tavro::test::LogLines log;
    bus.stop();
    QElapsedTimer t;
    t.start();
    while (quits == 0 && t.elapsed() < 15000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(quits, 1);
    EXPECT_TRUE(log.contains("The session bus has closed: nothing can reach this instance any more; ending"));
    // The termination that follows the quit: collection stops with its audit line, the log is flushed.
    delegate.applicationWillTerminate();
    EXPECT_FALSE(engine->status().isRunning());
    EXPECT_TRUE(log.contains("[monitor_stop]"));
    EXPECT_TRUE(log.contains("Application shutdown complete"));
}

// A managed file installed, changed or removed while the instance runs: the
// forced values reach the configuration (which every window shows) and the
// engine at once, not at the next change somebody makes.
TEST(AppDelegate, AManagedFileChangedWhileRunningTakesEffectAtOnce) {
    tavro::test::qtApp();
    tavro::test::TempDir dir;
    // The managed file's folder does not exist yet, as on a machine never managed before.
    const std::string managedFolder = dir / "etc/com.menix.tavro";
    const std::string managed = managedFolder + "/managed.json";
    platform::Preferences prefs(dir / "preferences.json", managed, ::geteuid());
    ASSERT_EQ(prefs.set("intervalSeconds", 5), "");
    tavro::test::NoSecrets secrets;
    model::ConfigurationManager config(prefs, secrets);
    LaunchEnvironment env;
    env.displayAvailable = false;
    tavro::test::ScriptedMonitor scripted(dir.path());
    engine::PerformanceMonitor* engine = scripted.monitor.get();
    AppDelegate delegate([&] { return std::move(scripted.monitor); }, config,
                         QDBusConnection(QStringLiteral("tavro-no-bus")), env);
    ASSERT_EQ(delegate.applicationDidFinishLaunching(), std::nullopt);
    ASSERT_EQ(engine->config().intervalSeconds, 5);
    ASSERT_FALSE(config.hasManagedPreferences());

    struct Step {
        const char* what;
        std::optional<std::string> file;  // nothing: removed
        std::int64_t interval;
        bool managedNow;
    } steps[] = {
        {"installed", R"({"intervalSeconds": 2})", 2, true},
        {"changed", R"({"intervalSeconds": 3, "collectGPU": false})", 3, true},
        {"removed", std::nullopt, 5, false},
        {"installed again", R"({"intervalSeconds": 10})", 10, true},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        if (s.file) {
            std::filesystem::create_directories(managedFolder);
            ASSERT_EQ(platform::writeFileAtomic(managed, *s.file, 0644), "");
        } else {
            std::filesystem::remove(managed);
        }
        tavro::test::spinUntil([&] { return engine->config().intervalSeconds == s.interval; }, 10000);
        EXPECT_EQ(engine->config().intervalSeconds, s.interval);
        EXPECT_EQ(config.config().intervalSeconds, s.interval);
        EXPECT_EQ(config.hasManagedPreferences(), s.managedNow);
        EXPECT_EQ(config.isKeyManagedByMDM("intervalSeconds"), s.managedNow);
    }
    delegate.applicationWillTerminate();
}
