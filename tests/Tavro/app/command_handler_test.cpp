#include "Tavro/app/command_handler.h"

#include "Tavro/engine/performance_monitor.h"
#include "Tavro/engine/monitor_status.h"
#include "Tavro/engine/process_pins.h"
#include "platform/fs_util.h"
#include "support/gui_fixture.h"
#include "support/qt_app.h"
#include "support/scripted_monitor.h"
#include "support/tavro_temp_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace tavro::app;
using tavro::json::Json;
using tavro::model::Clock;
using tavro::model::ConfigurationManager;
using tavro::platform::Preferences;
using tavro::test::TempDir;
using namespace std::chrono_literals;
using tavro::model::MonitorConfig;
using tavro::test::LogLines;
using tavro::test::NoSecrets;
using tavro::test::ScriptedMonitor;

namespace {

// The handler over the real engine, its samples scripted and its store in a temporary folder.
struct Fixture {
    Fixture() {
        tavro::test::qtApp();
        ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
    }
    TempDir dir;
    std::string managed = dir / "managed.json";
    Preferences prefs{dir / "preferences.json", managed, ::geteuid()};
    NoSecrets secrets;
    ConfigurationManager config{prefs, secrets};
    ScriptedMonitor monitor{dir.path()};
    int quits = 0;
    bool dashboardShown = false;
    CommandHandler handler{config, *monitor, {[this] { ++quits; }, [this] { return dashboardShown; }}};
    Json last;  // the answer to the last command
    void handle(const channel::CommandMessage& m) { last = handler.handle(m); }
    std::optional<Json> result() { return last.is_null() ? std::nullopt : std::optional<Json>(last); }
    // The settings the engine was last given.
    MonitorConfig applied() { return monitor->config(); }
    bool running() { return monitor->status().isRunning(); }
};

}  // namespace

TEST(CommandHandler, StartWhileStoppedStartsAndTakesTheOneCaptureSettingsAway) {
    Fixture f;
    f.prefs.set(channel::commandName(), "start");
    f.handle({"Start", 30, 5, std::vector<std::string>{"Safari"}});
    EXPECT_TRUE(f.running());
    // The monitor got the values for this capture...
    EXPECT_EQ(f.applied().captureDurationMinutes, 30);
    EXPECT_EQ(f.applied().intervalSeconds, 5);
    EXPECT_EQ(f.applied().watchedProcesses, std::vector<std::string>{"Safari"});
    EXPECT_EQ(f.monitor->status().activeDurationMinutes(), 30);
    EXPECT_EQ(f.result(), Json({{"result", "started"}}));
    // ...the preferences keep only the lasting one.
    EXPECT_FALSE(f.prefs.hasObject("captureDurationMinutes"));
    EXPECT_FALSE(f.prefs.hasObject("watchedProcesses"));
    EXPECT_EQ(f.prefs.integer("intervalSeconds"), 5);
    EXPECT_EQ(f.config.config().captureDurationMinutes, 0);
    // Mended: the handled command does not run again at the next launch.
    EXPECT_FALSE(f.prefs.hasObject(channel::commandName()));
}

// Mended: the values a start took for its capture stay with that capture when
// a later command (a status request included) reapplies the settings.
TEST(CommandHandler, LaterCommandsKeepTheCapturesOwnValues) {
    Fixture f;
    f.handle({"start", 30, std::nullopt, std::vector<std::string>{"Safari"}});
    ASSERT_TRUE(f.running());
    f.handler.executeCommand("status");
    EXPECT_EQ(f.applied().watchedProcesses, std::vector<std::string>{"Safari"});
    EXPECT_EQ(f.applied().captureDurationMinutes, 30);
    EXPECT_FALSE(f.prefs.hasObject("watchedProcesses")) << "still nothing for a later capture";
    // A start while running with a new duration keeps the names the capture watches...
    f.handle({"start", 45, std::nullopt, std::nullopt});
    f.handler.executeCommand("status");
    EXPECT_EQ(f.applied().watchedProcesses, std::vector<std::string>{"Safari"});
    EXPECT_EQ(f.applied().captureDurationMinutes, 45);
    // ...and new names given with one apply at once, with or without a duration,
    // and are not left for a later capture.
    f.handle({"start", std::nullopt, std::nullopt, std::vector<std::string>{"Mail"}});
    EXPECT_EQ(f.applied().watchedProcesses, std::vector<std::string>{"Mail"});
    EXPECT_FALSE(f.prefs.hasObject("watchedProcesses"));
    f.handler.executeCommand("status");
    EXPECT_EQ(f.applied().watchedProcesses, std::vector<std::string>{"Mail"});
    EXPECT_EQ(f.applied().captureDurationMinutes, 45);

    // Once the capture is over, the next one starts from the settings alone.
    f.handler.executeCommand("stop");
    f.handler.executeCommand("start");
    EXPECT_TRUE(f.applied().watchedProcesses.empty());
    EXPECT_EQ(f.applied().captureDurationMinutes, 0);
}

TEST(CommandHandler, StartWhileRunningReArmsTheDurationAndAnswersAlreadyRunning) {
    Fixture f;
    // Collecting for ten minutes already.
    const auto startedAt = Clock::now() - 10min;
    f.monitor.clock = [&] { return startedAt; };
    f.monitor->start();
    f.monitor.clock = {};
    f.handle({"start", 30, std::nullopt, std::nullopt});
    auto r = f.result();
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["result"], "already_running");
    EXPECT_EQ((*r)["intervalSeconds"], 2);
    EXPECT_EQ((*r)["durationMinutes"], 40);
    EXPECT_EQ((*r)["durationDesc"], "40m");
    EXPECT_EQ((*r)["recordsCollected"], f.monitor->status().successCount());
    EXPECT_EQ((*r)["settingsApplied"], Json({"interval: 2s", "duration: 30m"}));
    EXPECT_EQ((*r)["startedAt"], channel::mediumDateTime(startedAt));
    EXPECT_FALSE(f.prefs.hasObject("captureDurationMinutes"));

    Fixture g;
    g.monitor->start();
    g.handle({"start", std::nullopt, std::nullopt, std::nullopt});
    auto r2 = g.result();
    ASSERT_TRUE(r2);
    EXPECT_EQ((*r2)["durationDesc"], "unlimited");
    EXPECT_EQ((*r2)["startedAt"], channel::mediumDateTime(*g.monitor->status().captureStartTime()));
    EXPECT_FALSE(r2->contains("settingsApplied"));
}

TEST(CommandHandler, StartWithoutDestinationIsRefusedWithAnAnswer) {
    Fixture f;
    f.prefs.set("storageEnabled", false);
    f.handle({"start", 45, std::nullopt, std::vector<std::string>{"Safari"}});
    EXPECT_FALSE(f.running());
    EXPECT_EQ(f.result(), Json({{"result", "refused"}, {"reason", "no_destination"}}));
    // Mended: the refused start's one-capture values wait for no later capture, in the
    // preferences or in the monitor's own copy.
    EXPECT_FALSE(f.prefs.hasObject("captureDurationMinutes"));
    EXPECT_FALSE(f.prefs.hasObject("watchedProcesses"));
    EXPECT_EQ(f.applied().captureDurationMinutes, 0);
    EXPECT_TRUE(f.applied().watchedProcesses.empty());
}

// Mended: only a start takes one-capture values; another command carrying them stores none.
TEST(CommandHandler, OneCaptureValuesCountOnlyWithAStart) {
    Fixture f;
    f.monitor->start();
    f.handle({"stop", 45, 5, std::vector<std::string>{"Safari"}});
    EXPECT_FALSE(f.prefs.hasObject("captureDurationMinutes"));
    EXPECT_FALSE(f.prefs.hasObject("watchedProcesses"));
    EXPECT_EQ(f.prefs.integer("intervalSeconds"), 5) << "the lasting interval is taken";
    f.handle({"start", std::nullopt, std::nullopt, std::nullopt});
    EXPECT_EQ(f.applied().captureDurationMinutes, 0);
}

TEST(CommandHandler, ForcedKeysKeepTheirManagedValues) {
    Fixture f;
    ASSERT_EQ(tavro::platform::writeFileAtomic(f.managed, R"({"intervalSeconds": 7, "captureDurationMinutes": 15})",
                                               0644),
              "");
    f.handle({"start", 30, 5, std::nullopt});
    EXPECT_EQ(f.applied().intervalSeconds, 7);
    EXPECT_EQ(f.applied().captureDurationMinutes, 15);
    EXPECT_EQ(f.prefs.integer("captureDurationMinutes"), 15) << "a forced key is never taken away";
}

TEST(CommandHandler, EveryCommandReloadsThenActs) {
    struct Case {
        std::string command;
        bool running;
        std::function<void(Fixture&, LogLines&)> acted;  // what the command did
        int quits;
    };
    auto stopped = [](Fixture& f, LogLines& log) {
        EXPECT_FALSE(f.running());
        EXPECT_TRUE(log.contains("[monitor_stop]"));
    };
    auto nothing = [](Fixture& f, LogLines& log) {
        EXPECT_FALSE(f.running());
        EXPECT_FALSE(log.contains("[monitor_stop]")) << "nothing running: the stop routine is not called";
        EXPECT_FALSE(f.monitor->status().lastError());
        EXPECT_FALSE(log.contains("[clear_all]"));
        EXPECT_EQ(f.monitor->pins().pinnedProcesses(), std::vector<std::string>{"firefox"});
    };
    const Case cases[] = {
        {"stop", true, stopped, 0},
        {"stop", false, nothing, 0},
        {"QUIT", false, nothing, 1},
        {"Upload", false, [](Fixture& f, LogLines&) { EXPECT_EQ(f.monitor->status().lastError(), "Upload not enabled"); }, 0},
        {"clear", false, [](Fixture&, LogLines& log) { EXPECT_TRUE(log.contains("[clear_all]")); }, 0},
        {"reload", false, nothing, 0},
        {"clear-pins", false, [](Fixture& f, LogLines&) { EXPECT_TRUE(f.monitor->pins().pinnedProcesses().empty()); }, 0},
        {"dashboard", false, nothing, 0},
        {"bogus", false, nothing, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        Fixture f;
        ASSERT_TRUE(f.monitor->pins().pinProcess("firefox"));
        if (c.running) f.monitor->start();
        // Changed in the preferences behind the running engine's back: every command reads them first.
        f.prefs.set("intervalSeconds", 7);
        LogLines log;
        Json answer = f.handler.executeCommand(c.command);
        EXPECT_EQ(f.applied().intervalSeconds, 7);
        c.acted(f, log);
        EXPECT_EQ(f.quits, c.quits);
        // The answer says what happened, so the command line can report it.
        std::string expected = c.command == "stop"        ? "stopped"
                               : c.command == "bogus"     ? "unknown_command"
                               : c.command == "dashboard" ? "refused"
                                                          : "done";
        EXPECT_EQ(answer.value("result", ""), expected);
    }
    Fixture f;
    f.dashboardShown = true;
    EXPECT_EQ(f.handler.executeCommand("dashboard"), Json({{"result", "done"}})) << "through the one dashboard action";
}

TEST(CommandHandler, StatusDictionaryAndPendingCommand) {
    Fixture f;
    auto s = std::optional<Json>(f.handler.executeCommand("status"));
    EXPECT_EQ((*s)["isRunning"], false);
    EXPECT_EQ((*s)["intervalSeconds"], 2);
    EXPECT_EQ((*s)["storageSizeMB"], f.monitor->status().storageSizeMB());
    EXPECT_TRUE(channel::readIsoText((*s)["timestamp"].get<std::string>()));
    for (const char* absent : {"captureStartTime", "captureEndTime", "lastUploadDate", "lastUploadCount", "uploadProblem"})
        EXPECT_FALSE(s->contains(absent)) << absent;
    // The upload's configuration fault, while upload is on.
    f.prefs.set("uploadEnabled", true);
    f.prefs.set("hecEndpoint", "https://collector.example:8088");
    EXPECT_EQ(f.handler.executeCommand("status")["uploadProblem"], "HEC token missing");
    // Settings the status's own reload could not take as stored.
    EXPECT_FALSE(f.handler.executeCommand("status").contains("settingsProblems"));
    f.prefs.set("storageEnabled", "maybe");
    EXPECT_EQ(f.handler.executeCommand("status")["settingsProblems"],
              Json::array({"using defaults for storageEnabled (not a boolean)"}));
    f.prefs.remove("storageEnabled");

    f.prefs.set(channel::commandName(), "start");
    f.handler.checkPendingCommand();
    EXPECT_FALSE(f.prefs.hasObject(channel::commandName()));
    EXPECT_TRUE(f.running());

    Fixture g;
    g.prefs.set(channel::commandName(), "");
    g.prefs.set("intervalSeconds", 9);
    g.handler.checkPendingCommand();
    EXPECT_FALSE(g.running());
    EXPECT_EQ(g.applied().intervalSeconds, 2) << "nothing was executed, nothing reloaded";
    EXPECT_EQ(g.prefs.string(channel::commandName()), "") << "an empty pending command stays";
}
