#include "Tavro/app/command_line.h"

#include "platform/fs_util.h"
#include "support/tavro_temp_dir.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <unistd.h>

using namespace tavro::app;
using tavro::json::Json;
using tavro::platform::Preferences;
using tavro::test::TempDir;

namespace {

// The other side as the command line sees it: the bus name's owner (or none)
// that answers each call the way the test scripts it.
struct FakeLink : InstanceLink {
    // Empty means that nobody owns the bus name. The tests set an arbitrary process id, and an
    // answered quit empties it again.
    std::optional<pid_t> instance;
    // When false, a quit is acknowledged but the name stays owned, which is how the tests play an
    // application that does not go away.
    bool quitsOnRequest = true;
    // The answer to a call; nothing scripted: the call fails.
    std::function<Answer(const channel::CommandMessage&)> respond;
    // Holds each message passed to send, including one that finds no instance, so an empty list
    // proves that no call was even tried.
    std::vector<channel::CommandMessage> posted;
    int launches = 0;
    // Returned by launchApplication; empty stands for a successful launch.
    std::string launchError;
    // Sum of the waits asked for. No real time passes, so a test can run through the whole quit
    // wait at once.
    std::chrono::milliseconds slept{0};
    // The stored pending command when a new instance was launched.
    std::optional<std::string> pendingAtLaunch;
    // Must be set before launchApplication, which reads through it; the Fixture constructor does
    // so.
    Preferences* prefs = nullptr;

    std::optional<pid_t> busInstance() override { return instance; }
    // The message is recorded before anything can fail. A missing instance wins over the scripted
    // reply, and with an instance but no script the call fails with a fixed text that the expected
    // outputs quote.
    Answer send(const channel::CommandMessage& m) override {
        posted.push_back(m);
        if (!instance) return {Answer::noInstance, {}, {}};
        Answer a = respond ? respond(m) : Answer{Answer::failed, {}, "Did not receive a reply"};
        // The name is released only after an answered quit. A quit whose call failed leaves the
        // instance in place, as its caller cannot know whether it arrived.
        if (m.command == "quit" && quitsOnRequest && a.outcome == Answer::answered) instance.reset();
        return a;
    }
    std::string launchApplication() override {
        ++launches;
        // Read during the launch and not afterwards, because the command has to be stored before
        // the new process could look for it.
        pendingAtLaunch = prefs->string(channel::commandName());
        return launchError;
    }
    void sleepFor(std::chrono::milliseconds d) override { slept += d; }
};

InstanceLink::Answer answered(Json values) { return {InstanceLink::Answer::answered, std::move(values), {}}; }
InstanceLink::Answer done() { return answered({{"result", "done"}}); }

// Member order matters: dir comes before the paths built from it, and prefs, link and out come
// before cli, which is constructed with them.
struct Fixture {
    TempDir dir;
    std::string managed = dir / "managed.json";
    Preferences prefs{dir / "preferences.json", managed, ::geteuid()};
    FakeLink link;
    std::ostringstream out;
    CommandLine cli{prefs, link, out};
    Fixture() { link.prefs = &prefs; }

    // Goes through the real parser, so the tests use arguments as a user would type them. They
    // must parse: the expectation does not stop the test before the record is dereferenced.
    CLIArguments args(std::vector<std::string> argv) {
        argv.insert(argv.begin(), "tavro-endpoint");
        auto parsed = CLIArguments::parse(argv);
        EXPECT_TRUE(parsed.arguments);
        return *parsed.arguments;
    }
    // Writes the managed file, whose keys override the user's and cannot be changed from the
    // command line. The tests call this after prefs exists and before the command runs. An empty
    // string from writeFileAtomic means success.
    void force(const std::string& json) {
        ASSERT_EQ(tavro::platform::writeFileAtomic(managed, json, 0644), "");
    }
};

}  // namespace

TEST(CommandLine, StartReportsWhatTheRunningInstanceAnswered) {
    struct Case {
        const char* name;
        std::function<InstanceLink::Answer()> respond;  // nothing: the call fails
        std::string out;
        int status;
    };
    // The exit status is 0 for started and for already running, and 1 for a refusal or a missing
    // answer. In the mistyped row the interval is the string "5", not a number, so 0s is printed,
    // and a settingsApplied list holding the number 1 yields no settings line.
    const Case cases[] = {
        {"started", [] { return answered({{"result", "started"}}); }, "Monitoring started\n", 0},
        {"already running",
         [] {
             return answered({{"result", "already_running"},
                              {"startedAt", "Mar 1, 2026 at 9:30:00 AM"},
                              {"intervalSeconds", 5},
                              {"durationMinutes", 31},
                              {"durationDesc", "31m"},
                              {"recordsCollected", 12},
                              {"settingsApplied", {"interval: 5s", "duration: 30m"}}});
         },
         "Collection already running\n  Started: Mar 1, 2026 at 9:30:00 AM\n  Interval: 5s\n  Duration: 31m\n"
         "  Records collected: 12\nSettings updated: interval: 5s, duration: 30m\n",
         0},
        {"already running, mistyped values take defaults",
         [] { return answered({{"result", "already_running"}, {"intervalSeconds", "5"}, {"settingsApplied", {1}}}); },
         "Collection already running\n  Started: unknown\n  Interval: 0s\n  Duration: unlimited\n"
         "  Records collected: 0\n",
         0},
        // Mended: a refusal or a call without answer is not reported as a start.
        {"refused", [] { return answered({{"result", "refused"}, {"reason", "no_destination"}}); },
         "Monitoring not started: No valid destination configured. Enable local storage or configure Splunk "
         "upload.\n",
         1},
        {"no answer", nullptr,
         "Monitoring not started: the running app did not confirm the start (Did not receive a reply)\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.link.instance = 4242;
        // A row without a reply must leave respond unset. A wrapper around the empty function
        // would count as set, and calling it would throw instead of producing the failed answer.
        if (c.respond) f.link.respond = [&](const auto&) { return c.respond(); };
        EXPECT_EQ(f.cli.executeCommand(f.args({"--start", "--duration", "30"})), c.status);
        // The duration line comes first in every row, even when the start is then refused or not
        // confirmed.
        EXPECT_EQ(f.out.str(), "Duration limit set to 30 minutes\n" + c.out);
        ASSERT_EQ(f.link.posted.size(), 1u);
        // The 30 is the duration; the interval and the watched names were not given and stay
        // unset, so the instance can tell them from chosen values.
        EXPECT_EQ(f.link.posted[0], (channel::CommandMessage{"start", 30, std::nullopt, std::nullopt}));
        EXPECT_FALSE(f.prefs.hasObject(channel::commandName())) << "a running instance is not left a pending start";
        EXPECT_EQ(f.link.launches, 0);
    }
}

TEST(CommandLine, SettingsAreStoredAsTheyWillRunAndForcedKeysAreSkipped) {
    Fixture f;
    f.link.instance = 4242;
    f.link.respond = [](const auto&) { return answered({{"result", "started"}}); };
    // Mended: an interval beyond the settings' bound is stored and printed as the one that runs.
    EXPECT_EQ(f.cli.executeCommand(f.args({"--start", "--interval", "60", "--watch", "a b", "--watch", "c"})), 0);
    // The 60 typed is lowered to 10 before it is printed, stored and sent, so all three agree.
    // Names are joined with a comma for printing, and "a b" remains one name despite its space.
    EXPECT_EQ(f.out.str(),
              "Collection interval set to 10 seconds\nWatched processes: a b, c\nMonitoring started\n");
    EXPECT_EQ(f.prefs.integer("intervalSeconds"), 10);
    EXPECT_EQ(f.prefs.stringList("watchedProcesses"), (std::vector<std::string>{"a b", "c"}));
    EXPECT_EQ(f.link.posted.at(0).intervalSeconds, 10);

    Fixture g;
    // Both keys are forced, so each option yields a warning in place of its usual confirmation,
    // and the start still goes ahead with status 0.
    g.force(R"({"intervalSeconds": 3, "watchedProcesses": ["x"]})");
    g.link.instance = 4242;
    g.link.respond = [](const auto&) { return answered({{"result", "started"}}); };
    EXPECT_EQ(g.cli.executeCommand(g.args({"--start", "--interval", "5", "--watch", "y"})), 0);
    EXPECT_EQ(g.out.str(),
              "Warning: intervalSeconds is managed by MDM and cannot be changed via CLI\n"
              "Warning: watchedProcesses is managed by MDM and cannot be changed via CLI\n"
              "Monitoring started\n");
    // The message still carries them; the instance keeps the forced values.
    EXPECT_EQ(g.link.posted.at(0).intervalSeconds, 5);
    EXPECT_EQ(g.link.posted.at(0).watchedProcesses, std::vector<std::string>{"y"});
}

// Mended: the capture duration and watched names hold for one capture and are
// stored only with a start; the lasting interval is stored with any command.
TEST(CommandLine, OneCaptureValuesAreStoredOnlyWithAStart) {
    struct Case {
        std::vector<std::string> args;
        std::string firstLine;
    };
    // Only the first printed line is compared. In the --quit row that is the interval line,
    // because the interval is accepted with any command and reported before the warning about the
    // other two values.
    const Case cases[] = {
        {{"--stop", "--duration", "45"}, "Warning: --duration requires --start; not stored"},
        {{"--clear-pins", "--watch", "a"}, "Warning: --watch requires --start; not stored"},
        {{"--quit", "--duration", "5", "--watch", "a", "--interval", "4"}, "Collection interval set to 4 seconds"},
        {{"--no-headless", "--duration", "5"}, "Warning: --duration requires --start; not stored"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        Fixture f;
        f.link.instance = 4242;
        // A stop is confirmed by the result "stopped", the other commands by "done".
        f.link.respond = [](const channel::CommandMessage& m) {
            return m.command == "stop" ? answered({{"result", "stopped"}}) : done();
        };
        f.cli.executeCommand(f.args(c.args));
        EXPECT_EQ(f.out.str().substr(0, f.out.str().find('\n')), c.firstLine);
        EXPECT_FALSE(f.prefs.hasObject("captureDurationMinutes"));
        EXPECT_FALSE(f.prefs.hasObject("watchedProcesses"));
        // The values must not reach the instance by message either. The loop makes no demand on
        // how many messages a row sends.
        for (const auto& m : f.link.posted) {
            EXPECT_FALSE(m.durationMinutes) << m.command;
            EXPECT_FALSE(m.watchedProcesses) << m.command;
        }
    }
    // The same --quit row again, now for the full text before the quit's own report. Both rejected
    // options share one warning. No reply is scripted, so the quit itself goes unconfirmed, which
    // does not keep the interval from being stored.
    Fixture f;
    f.link.instance = 4242;
    f.cli.executeCommand(f.args({"--quit", "--duration", "5", "--watch", "a", "--interval", "4"}));
    EXPECT_EQ(f.out.str().substr(0, f.out.str().find("\nQuit")),
              "Collection interval set to 4 seconds\nWarning: --duration and --watch require --start; not stored");
    EXPECT_EQ(f.prefs.integer("intervalSeconds"), 4);
}

TEST(CommandLine, WithoutInstanceStartLaunchesAndOthersSayNotRunning) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
        int launches;
        std::optional<std::string> pending;
    };
    // Without an instance, --stop and --quit have nothing to do and still exit with 0.
    // --clear-pins works on the preferences directly, and --dashboard launches the application
    // with its own pending command and prints nothing.
    const Case cases[] = {
        {{"--start"}, "App launched - monitoring will start shortly\n", 1, "start"},
        {{"--stop"}, "App is not running\n", 0, std::nullopt},
        {{"--quit"}, "App is not running\n", 0, std::nullopt},
        {{"--clear-pins"}, "Pinned processes cleared\n", 0, std::nullopt},
        {{"--dashboard"}, "", 1, "dashboard"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        Fixture f;
        // Stored for every row, so that the check below shows both that --clear-pins removes the
        // key and that the other commands leave it alone.
        f.prefs.set("pinnedProcesses", std::vector<std::string>{"Safari"});
        EXPECT_EQ(f.cli.executeCommand(f.args(c.args)), 0);
        EXPECT_EQ(f.out.str(), c.out);
        EXPECT_EQ(f.link.launches, c.launches);
        EXPECT_TRUE(f.link.posted.empty());
        // For rows without a launch both sides are empty; for the others this shows that the
        // command was already stored when the launch happened.
        EXPECT_EQ(f.link.pendingAtLaunch, c.pending);
        EXPECT_EQ(f.prefs.hasObject("pinnedProcesses"), c.args[0] != "--clear-pins");
    }
    Fixture failing;
    // A launch that fails turns the exit status to 1 and its text is passed on in the warning.
    failing.link.launchError = "Permission denied";
    EXPECT_EQ(failing.cli.executeCommand(failing.args({"--start"})), 1);
    EXPECT_EQ(failing.out.str(), "Warning: Could not launch app: Permission denied\n");

    // The instance went away between the look-up and the call: the start launches a new one.
    Fixture gone;
    gone.link.instance = 4242;
    // The look-up still reports 4242 while the call itself finds nobody, which is the gap between
    // the two steps. The answer noInstance is treated like an empty look-up, unlike a failed call,
    // which is reported as unconfirmed and launches nothing.
    gone.link.respond = [&](const auto&) {
        return InstanceLink::Answer{InstanceLink::Answer::noInstance, {}, {}};
    };
    EXPECT_EQ(gone.cli.executeCommand(gone.args({"--start"})), 0);
    EXPECT_EQ(gone.out.str(), "App launched - monitoring will start shortly\n");
    EXPECT_EQ(gone.link.pendingAtLaunch, "start");
}

// Mended: success is printed only when the instance answered that it acted.
TEST(CommandLine, CommandsReportSuccessOnlyOnTheInstancesAnswer) {
    struct Case {
        std::vector<std::string> args;
        std::function<InstanceLink::Answer(const channel::CommandMessage&)> respond;  // nothing: no answer
        std::string out;
        int status;
    };
    // Each command has a row where the instance confirms it and one where it does not. An
    // unanswered --clear-pins still exits with 1 although the preferences were changed, since the
    // running application may go on using its old pins.
    const Case cases[] = {
        {{"--stop"}, [](const auto&) { return answered({{"result", "stopped"}}); },
         "Stop command sent — collection stopped (app stays running)\n", 0},
        {{"--stop"}, nullptr, "Stop command not confirmed: Did not receive a reply\n", 1},
        {{"--clear-pins"}, [](const auto&) { return done(); }, "Pinned processes cleared\n", 0},
        {{"--clear-pins"}, nullptr,
         "Pinned processes cleared in the preferences, but the running app did not confirm: Did not receive a "
         "reply\n",
         1},
        {{"--dashboard"}, [](const auto&) { return done(); }, "", 0},
        {{"--dashboard"},
         [](const auto&) { return answered({{"result", "refused"}, {"reason", "dashboard_unavailable"}}); },
         "Dashboard not opened: the running app has no display to show it on\n", 1},
        {{"--quit"}, [](const auto&) { return done(); }, "Quit command sent\n", 0},
        {{"--quit"}, nullptr, "Quit command not confirmed: Did not receive a reply\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.respond ? " answered" : " unanswered"));
        Fixture f;
        f.link.instance = 4242;
        // An empty function copied here stays empty, so a row without a reply takes FakeLink's
        // failed answer.
        f.link.respond = c.respond;
        EXPECT_EQ(f.cli.executeCommand(f.args(c.args)), c.status);
        EXPECT_EQ(f.out.str(), c.out);
        // One message per command, also after a failure: an unconfirmed command is not sent again,
        // and no second application is launched.
        ASSERT_EQ(f.link.posted.size(), 1u);
        EXPECT_EQ(f.link.launches, 0);
    }
    // A quit that is acknowledged but never lets go of the name.
    Fixture f;
    f.link.instance = 4242;
    f.link.quitsOnRequest = false;
    f.link.respond = [](const auto&) { return done(); };
    EXPECT_EQ(f.cli.executeCommand(f.args({"--quit"})), 1);
    EXPECT_EQ(f.out.str(), "Quit command sent, but the app is still running\n");
    // The command line has to wait at least the full limit before it reports the application as
    // still running. The waits are added up by sleepFor.
    EXPECT_GE(f.link.slept, CommandLine::kQuitWait);
}

TEST(CommandLine, HeadlessSwitchLaunchesOnlyOnceTheOldInstanceIsGone) {
    {
        // The whole switch in order: the values are stored, the old instance is told to quit, its
        // name becomes free, and the new one is launched with the start pending.
        Fixture f;
        f.link.instance = 4242;
        f.link.respond = [](const auto&) { return done(); };
        EXPECT_EQ(f.cli.executeCommand(f.args({"--headless", "--start", "--duration", "45"})), 0);
        EXPECT_EQ(f.out.str(),
                  "Duration limit set to 45 minutes\nHeadless mode enabled\n"
                  "App restarted with headless mode enabled; monitoring will start shortly\n");
        EXPECT_EQ(f.prefs.boolean("headlessMode"), true);
        // The first message is the quit, not the start. The start belongs to the new instance,
        // which gets it through the preferences.
        EXPECT_EQ(f.link.posted.at(0).command, "quit");
        EXPECT_EQ(f.link.launches, 1);
        EXPECT_EQ(f.link.pendingAtLaunch, "start");
        // The duration has to stay stored here, because the new instance has no message to take it
        // from.
        EXPECT_EQ(f.prefs.integer("captureDurationMinutes"), 45);
    }
    {
        // Mended: when the old instance stays, nothing new is launched, the run
        // says so, and the values given for the start are not left behind.
        Fixture f;
        f.link.instance = 4242;
        f.link.quitsOnRequest = false;
        f.link.respond = [](const auto&) { return done(); };
        EXPECT_EQ(f.cli.executeCommand(f.args({"--no-headless", "--start", "--duration", "5"})), 1);
        // The duration line is printed before the quit is tried, so it appears although the value
        // is taken back once the quit has failed.
        EXPECT_EQ(f.out.str(),
                  "Duration limit set to 5 minutes\nHeadless mode disabled\n"
                  "The running app did not quit; headless mode takes effect at its next start\n");
        EXPECT_EQ(f.link.launches, 0);
        EXPECT_FALSE(f.prefs.hasObject("captureDurationMinutes"));
        EXPECT_FALSE(f.prefs.hasObject(channel::commandName()));
    }
    {
        Fixture f;
        // With no old instance there is nothing to quit, and the application is launched at once
        // even though no start was given.
        EXPECT_EQ(f.cli.executeCommand(f.args({"--no-headless"})), 0);
        EXPECT_EQ(f.out.str(), "Headless mode disabled\nApp launched with headless mode disabled\n");
        EXPECT_FALSE(f.link.pendingAtLaunch) << "no start was asked for";
    }
    {
        Fixture f;
        f.force(R"({"headlessMode": true})");
        f.link.instance = 4242;
        // The forced key ends the run before the other options are handled: the output has no
        // duration line, and neither a message nor a pending start is produced.
        EXPECT_EQ(f.cli.executeCommand(f.args({"--no-headless", "--start", "--duration", "5"})), 1);
        EXPECT_EQ(f.out.str(), "Warning: headlessMode is managed by MDM and cannot be changed via CLI\n");
        EXPECT_TRUE(f.link.posted.empty());
        EXPECT_FALSE(f.prefs.hasObject(channel::commandName())) << "the start is not performed either";
        EXPECT_FALSE(f.prefs.hasObject("captureDurationMinutes"));
    }
}

TEST(CommandLine, StatusPrintsTheReportOrSaysWhy) {
    {
        Fixture f;
        // Not running is a valid state and exits with 0, while an instance that does not answer,
        // as in the next block, exits with 1.
        EXPECT_EQ(f.cli.requestAndPrintStatus(), 0);
        EXPECT_EQ(f.out.str(), "Tavro Endpoint is not running\n");
        EXPECT_TRUE(f.link.posted.empty());
    }
    {
        Fixture f;
        f.link.instance = 4242;
        EXPECT_EQ(f.cli.requestAndPrintStatus(), 1);
        EXPECT_EQ(f.out.str(), "Failed to get status from running app\n");
    }
    {
        Fixture f;
        f.link.instance = 4242;
        f.link.respond = [](const auto&) {
            // Keys left out of the answer fall back to defaults, such as a count of 0 or an
            // unlimited duration. The size has one decimal: 1.25 lies exactly halfway and rounds
            // to the even digit, giving 1.2. With upload off, the upload totals are left out.
            return answered({{"isRunning", true}, {"intervalSeconds", 2}, {"storageSizeMB", 1.25}});
        };
        EXPECT_EQ(f.cli.requestAndPrintStatus(), 0);
        EXPECT_EQ(f.out.str(),
                  "Tavro Endpoint Status\n==================\nApp: Running\nCollection: Collecting\nStorage: Writing\n"
                  "Collection interval: 2s\nDuration limit: Unlimited\nUI Mode: Full\nRecords collected: 0\n"
                  "Errors: 0\nStored records: 0\nStorage size: 1.2 MB\nUpload enabled: No\n");
    }
}

TEST(StatusReport, OptionalLinesAndDefaults) {
    // The interval is missing and prints as 5s. An unreadable start time drops its line, while the
    // valid end time appears as the scheduled stop. "App: Running" stands even though isRunning is
    // false, because that key describes the collection.
    Json s{{"isRunning", false},
           {"stoppedByDurationLimit", true},
           {"storageEnabled", false},
           {"captureDurationMinutes", 30},
           {"headlessMode", "yes"},  // mistyped: default
           {"minimalUI", true},
           {"uploadEnabled", true},
           {"captureStartTime", "not a date"},
           {"captureEndTime", "2026-03-01T09:30:00Z"}};
    std::string report = channel::formatStatusReport(s);
    // Built with the same conversion as the report, so the expected text holds in whatever time
    // zone the test runs.
    std::string end = channel::mediumDateTime(*channel::readIsoText("2026-03-01T09:30:00Z"));
    EXPECT_EQ(report,
              "Tavro Endpoint Status\n==================\nApp: Running\n"
              "Collection: Stopped (duration limit reached)\nStorage: Disabled\n"
              "Scheduled Stop: " + end + "\nStopped by duration limit: Yes\nCollection interval: 5s\n"
              "Duration limit: 30 minutes\nUI Mode: Minimal (status only)\nRecords collected: 0\nErrors: 0\n"
              "Stored records: 0\nStorage size: 0.0 MB\nUpload enabled: Yes\nTotal uploaded: 0\nPending upload: 0\n"
              "Last upload: Never");
}

// A configuration fault of the upload is named in the report.
TEST(StatusReport, NamesTheUploadProblem) {
    Json s{{"isRunning", true}, {"uploadEnabled", true}, {"uploadProblem", "HEC endpoint must use HTTPS"}};
    EXPECT_NE(channel::formatStatusReport(s).find("\nUpload enabled: Yes\nUpload problem: HEC endpoint must use HTTPS\n"),
              std::string::npos);
    // The problem text is still in the JSON; turning upload off is enough to hide it.
    s["uploadEnabled"] = false;
    EXPECT_EQ(channel::formatStatusReport(s).find("Upload problem"), std::string::npos);
}

// Settings that could not be read are named, one line each, after the storage line.
TEST(StatusReport, NamesTheSettingsProblems) {
    Json s{{"isRunning", true},
           {"settingsProblems", Json::array({"preferences.json could not be read (empty); using defaults",
                                             "using defaults for storageEnabled (not a boolean)"})}};
    EXPECT_NE(channel::formatStatusReport(s).find(
                  "\nStorage: Writing\nSettings: preferences.json could not be read (empty); using defaults\n"
                  "Settings: using defaults for storageEnabled (not a boolean)\n"),
              std::string::npos)
        << channel::formatStatusReport(s);
    EXPECT_EQ(channel::formatStatusReport(Json{{"isRunning", true}}).find("Settings"), std::string::npos);
}

// A store that cannot write says why in the storage line; events set aside
// are counted with where they are.
TEST(StatusReport, NamesTheStorageProblemAndTheEventsSetAside) {
    Json s{{"isRunning", true},
           {"uploadEnabled", true},
           {"storageProblem", "write metrics-2026-12-16.jsonl: No space left on device"},
           {"setAsideEvents", 3},
           {"setAsideFolder", "/home/u/.local/share/Tavro Endpoint/upload"}};
    const std::string report = channel::formatStatusReport(s);
    // The problem takes the place of "Writing" in the storage line, so a failing store is never
    // shown as working.
    EXPECT_NE(report.find("\nStorage: failing: write metrics-2026-12-16.jsonl: No space left on device\n"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("\nSet aside: 3 events refused by the collector, in /home/u/.local/share/Tavro "
                          "Endpoint/upload (rejected-*.jsonl, reasons in *.reason)"),
              std::string::npos)
        << report;
    // A collector that refuses every event is named with its answer.
    s["collectorRefusal"] = R"(HTTP 400: {"text":"Invalid data format","code":6})";
    // The collector's answer is copied as it came, quotes and braces included.
    EXPECT_NE(channel::formatStatusReport(s).find(
                  "\nCollector: refused every event of the last upload (HTTP 400: {\"text\":\"Invalid data format\","
                  "\"code\":6}); they stay queued until it takes them\n"),
              std::string::npos)
        << channel::formatStatusReport(s);
    s.erase("collectorRefusal");
    EXPECT_EQ(channel::formatStatusReport(s).find("Collector:"), std::string::npos);
    s.erase("storageProblem");
    // The folder stays in the JSON on purpose of this check: without a count of events the line is
    // left out, folder or not.
    s.erase("setAsideEvents");
    EXPECT_NE(channel::formatStatusReport(s).find("\nStorage: Writing\n"), std::string::npos);
    EXPECT_EQ(channel::formatStatusReport(s).find("Set aside"), std::string::npos);
}
