#include "Tavro/app/app_delegate.h"
#include "Tavro/app/command_handler.h"

#include "platform/fs_util.h"
#include "platform/secret_store.h"
#include "support/tavro_temp_dir.h"

#include <gtest/gtest.h>

#include <sstream>
#include <unistd.h>

using namespace tavro::app;
using tavro::json::Json;
using tavro::model::Clock;
using tavro::model::ConfigurationManager;
using tavro::platform::Preferences;
using tavro::test::TempDir;
using namespace std::chrono_literals;

namespace {

struct FakeMonitor : Monitor {
    std::vector<std::string> calls;
    tavro::model::MonitorConfig applied;
    bool running = false;
    std::optional<Time> startedAt, end;
    std::int64_t success = 0;

    void configure(const tavro::model::MonitorConfig& c) override {
        applied = c;
        calls.push_back("configure");
    }
    void start() override {
        calls.push_back("start");
        running = true;
        startedAt = Clock::now();
    }
    void stop() override {
        calls.push_back("stop");
        running = false;
    }
    void shutdown() override {
        calls.push_back("shutdown");
        running = false;
    }
    void uploadNow() override { calls.push_back("upload"); }
    void clearStorage() override { calls.push_back("clear"); }
    void clearPinnedProcesses() override { calls.push_back("clear-pins"); }
    void configureDurationLimitFromCLI(std::int64_t m) override {
        calls.push_back("duration " + std::to_string(m));
        end = Clock::now() + std::chrono::minutes(m);
    }
    bool isRunning() const override { return running; }
    bool stoppedByDurationLimit() const override { return false; }
    std::int64_t activeDurationMinutes() const override {
        return startedAt && end ? std::chrono::duration_cast<std::chrono::minutes>(*end - *startedAt).count() : 0;
    }
    std::optional<Time> captureStartTime() const override { return startedAt; }
    std::optional<Time> captureEndTime() const override { return end; }
    std::optional<Time> lastCollection() const override { return std::nullopt; }
    std::optional<Time> lastUploadDate() const override { return std::nullopt; }
    std::int64_t successCount() const override { return success; }
    std::int64_t errorCount() const override { return 0; }
    std::int64_t storedRecordsCount() const override { return 0; }
    std::int64_t pendingUploadCount() const override { return 0; }
    std::int64_t totalUploadedCount() const override { return 0; }
    std::int64_t lastUploadCount() const override { return 0; }
    double storageSizeMB() const override { return 0.5; }
    std::optional<std::string> problem;
    std::optional<std::string> uploadProblem() const override { return problem; }
};

struct NoSecrets : tavro::platform::SecretStore {
    ReadResult read(const std::string&) override { return {}; }
    std::string write(const std::string&, const std::string&) override { return {}; }
    std::string remove(const std::string&) override { return {}; }
    std::string description() const override { return "none"; }
};

struct Fixture {
    TempDir dir;
    std::string managed = dir / "managed.json";
    Preferences prefs{dir / "preferences.json", managed, ::geteuid()};
    NoSecrets secrets;
    ConfigurationManager config{prefs, secrets};
    FakeMonitor monitor;
    int quits = 0;
    CommandHandler handler{config, monitor, [this] { ++quits; }};
    Fixture() { ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1); }
    std::optional<Json> result() { return prefs.object(channel::commandResultKey()); }
};

}  // namespace

TEST(CommandHandler, StartWhileStoppedStartsAndTakesTheOneCaptureSettingsAway) {
    Fixture f;
    f.prefs.set(channel::commandName(), "start");
    f.handler.handle({"Start", 30, 5, std::vector<std::string>{"Safari"}});
    EXPECT_EQ(f.monitor.calls, (std::vector<std::string>{"configure", "start"}));
    // The monitor got the values for this capture...
    EXPECT_EQ(f.monitor.applied.captureDurationMinutes, 30);
    EXPECT_EQ(f.monitor.applied.intervalSeconds, 5);
    EXPECT_EQ(f.monitor.applied.watchedProcesses, std::vector<std::string>{"Safari"});
    EXPECT_EQ(f.result(), Json({{"result", "started"}}));
    // ...the preferences keep only the lasting one.
    EXPECT_FALSE(f.prefs.hasObject("captureDurationMinutes"));
    EXPECT_FALSE(f.prefs.hasObject("watchedProcesses"));
    EXPECT_EQ(f.prefs.integer("intervalSeconds"), 5);
    EXPECT_EQ(f.config.config().captureDurationMinutes, 0);
    // Mended: the handled command does not run again at the next launch.
    EXPECT_FALSE(f.prefs.hasObject(channel::commandName()));
}

TEST(CommandHandler, StartWhileRunningReArmsTheDurationAndAnswersAlreadyRunning) {
    Fixture f;
    f.monitor.running = true;
    f.monitor.startedAt = Clock::now() - 10min;
    f.monitor.success = 7;
    f.handler.handle({"start", 30, std::nullopt, std::nullopt});
    auto r = f.result();
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["result"], "already_running");
    EXPECT_EQ((*r)["intervalSeconds"], 2);
    EXPECT_EQ((*r)["durationMinutes"], 40);
    EXPECT_EQ((*r)["durationDesc"], "40m");
    EXPECT_EQ((*r)["recordsCollected"], 7);
    EXPECT_EQ((*r)["settingsApplied"], Json({"interval: 2s", "duration: 30m"}));
    EXPECT_EQ((*r)["startedAt"], channel::mediumDateTime(*f.monitor.startedAt));
    EXPECT_FALSE(f.prefs.hasObject("captureDurationMinutes"));

    Fixture g;
    g.monitor.running = true;
    g.handler.handle({"start", std::nullopt, std::nullopt, std::nullopt});
    auto r2 = g.result();
    ASSERT_TRUE(r2);
    EXPECT_EQ((*r2)["durationDesc"], "unlimited");
    EXPECT_EQ((*r2)["startedAt"], "unknown");
    EXPECT_FALSE(r2->contains("settingsApplied"));
}

TEST(CommandHandler, StartWithoutDestinationIsRefusedWithAnAnswer) {
    Fixture f;
    f.prefs.set("storageEnabled", false);
    f.handler.handle({"start", std::nullopt, std::nullopt, std::nullopt});
    EXPECT_EQ(f.monitor.calls, std::vector<std::string>{"configure"});
    EXPECT_EQ(f.result(), Json({{"result", "refused"}, {"reason", "no_destination"}}));
}

TEST(CommandHandler, ForcedKeysKeepTheirManagedValues) {
    Fixture f;
    ASSERT_EQ(tavro::platform::writeFileAtomic(f.managed, R"({"intervalSeconds": 7, "captureDurationMinutes": 15})",
                                               0644),
              "");
    f.handler.handle({"start", 30, 5, std::nullopt});
    EXPECT_EQ(f.monitor.applied.intervalSeconds, 7);
    EXPECT_EQ(f.monitor.applied.captureDurationMinutes, 15);
    EXPECT_EQ(f.prefs.integer("captureDurationMinutes"), 15) << "a forced key is never taken away";
}

TEST(CommandHandler, EveryCommandReloadsThenActs) {
    struct Case {
        std::string command;
        bool running;
        std::vector<std::string> calls;
        int quits;
    };
    const Case cases[] = {
        {"stop", true, {"configure", "stop"}, 0},
        {"stop", false, {"configure"}, 0},  // nothing running: the stop routine is not called
        {"QUIT", false, {"configure"}, 1},
        {"Upload", false, {"configure", "upload"}, 0},
        {"clear", false, {"configure", "clear"}, 0},
        {"reload", false, {"configure"}, 0},
        {"clear-pins", false, {"configure", "clear-pins"}, 0},
        {"dashboard", false, {"configure"}, 0},
        {"bogus", false, {"configure"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        Fixture f;
        f.monitor.running = c.running;
        f.handler.executeCommand(c.command);
        EXPECT_EQ(f.monitor.calls, c.calls);
        EXPECT_EQ(f.quits, c.quits);
        EXPECT_EQ(f.result().has_value(), c.command == "stop") << "stop answers, so the command line knows";
    }
}

TEST(CommandHandler, StatusDictionaryAndPendingCommand) {
    Fixture f;
    f.handler.executeCommand("status");
    auto s = f.prefs.object(channel::statusKey());
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)["isRunning"], false);
    EXPECT_EQ((*s)["intervalSeconds"], 2);
    EXPECT_EQ((*s)["storageSizeMB"], 0.5);
    EXPECT_TRUE(channel::readIsoText((*s)["timestamp"].get<std::string>()));
    for (const char* absent : {"captureStartTime", "captureEndTime", "lastUploadDate", "lastUploadCount", "uploadProblem"})
        EXPECT_FALSE(s->contains(absent)) << absent;
    // The upload's configuration fault, while upload is on.
    f.monitor.problem = "HEC token missing";
    f.prefs.set("uploadEnabled", true);
    f.handler.executeCommand("status");
    EXPECT_EQ((*f.prefs.object(channel::statusKey()))["uploadProblem"], "HEC token missing");

    f.prefs.set(channel::commandName(), "start");
    f.handler.checkPendingCommand();
    EXPECT_FALSE(f.prefs.hasObject(channel::commandName()));
    EXPECT_TRUE(f.monitor.running);

    Fixture g;
    g.prefs.set(channel::commandName(), "");
    g.handler.checkPendingCommand();
    EXPECT_TRUE(g.monitor.calls.empty());
    EXPECT_EQ(g.prefs.string(channel::commandName()), "") << "an empty pending command stays";
}

// The interactive start checks the notification permission (its answer is
// logged); termination stops the engine without starting anything after it.
TEST(AppDelegate, PermissionCheckAtStartAndShutdownAtTermination) {
    Fixture f;
    int permissionChecks = 0;
    LaunchEnvironment env;
    env.displayAvailable = false;
    env.stdinIsTerminal = false;
    env.requestNotificationPermission = [&] { ++permissionChecks; };
    std::ostringstream out;
    AppDelegate delegate(f.monitor, f.config, QDBusConnection(QStringLiteral("tavro-no-bus")), env, out);
    EXPECT_FALSE(delegate.applicationDidFinishLaunching({"tavro-endpoint"}));
    EXPECT_EQ(permissionChecks, 1);
    f.monitor.calls.clear();
    delegate.applicationWillTerminate();
    EXPECT_EQ(f.monitor.calls, std::vector<std::string>{"shutdown"});
}
