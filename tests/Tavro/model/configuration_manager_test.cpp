/*
 * Exercises how ConfigurationManager builds a MonitorConfig from a user file, a managed file and a
 * secret store, and what it writes back on save. Harness ties the parts together: Preferences
 * works on two paths in a temporary folder, FakeSecrets keeps the token in memory, and a counter
 * follows the configChanged signal. A typical test fills the files or the store first, calls load,
 * and then looks at the config, the load problems and the captured log. Ordinary settings go back
 * to the user file, the token goes to the secret store, and keys forced by the managed file are
 * left out of both.
 */
#include "Tavro/model/configuration_manager.h"

#include "platform/fs_util.h"
#include "support/log_capture.h"
#include "support/tavro_temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>
#include <mutex>

using namespace tavro::model;
using namespace tavro::platform;
using tavro::test::TempDir;
using J = PrefValue;

namespace {

using tavro::test::LogCapture;

// A secret store whose writes can be made to fail.
class FakeSecrets : public SecretStore {
public:
    // Public so that a test can seed a token without going through write, which keeps the counters
    // at zero, and can look at what is stored afterwards.
    std::map<std::string, std::string> items;
    // When not empty, write and remove return this text as their error and leave items as it was.
    std::string failWith;
    // Separate from failWith, so a store can hold a token and yet refuse to read it. The manager
    // has to tell that case from a store with no token.
    std::string readError;
    // Both counters go up before the failure check, so they count attempts and not successes.
    int writes = 0;
    int removes = 0;
    ReadResult read(const std::string& a) override {
        ReadResult r;
        // Checked before the lookup, so a failing read gives no secret even when the item exists.
        if (!readError.empty()) {
            r.error = readError;
            return r;
        }
        // A missing item is not an error: the result goes back with its default secret and an
        // empty error.
        if (auto it = items.find(a); it != items.end()) r.secret = it->second;
        return r;
    }
    std::string write(const std::string& a, const std::string& s) override {
        ++writes;
        if (!failWith.empty()) return failWith;
        items[a] = s;
        return {};
    }
    std::string remove(const std::string& a) override {
        ++removes;
        if (!failWith.empty()) return failWith;
        // Erasing an absent key does nothing, so removing a token that was not stored also reports
        // success.
        items.erase(a);
        return {};
    }
    std::string description() const override { return "the fake store"; }
};

// The folder and environment of one test. The variables belong to the whole process, so each new
// Env points them at its own folder.
struct Env {
    TempDir dir;
    Env() {
        // Keep the logger's own file log and standard stores inside the temp folder.
        ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    }
    // The prefs folder is not created here. A test that writes this file directly has to create
    // the folder first, or store a key through Preferences before.
    std::string userFile() const { return dir / "prefs/preferences.json"; }
    std::string managedFile() const { return dir / "managed.json"; }
    // A failed ASSERT_EQ returns from this helper only; the calling test records the failure and
    // goes on.
    void manage(const std::string& json) const { ASSERT_EQ(writeFileAtomic(managedFile(), json, 0644), ""); }
};

// Member order matters, because members are built in the order they are declared: prefs takes its
// paths from env, and manager is built from prefs and secrets. Destruction runs the other way, so
// the manager goes first.
struct Harness {
    Env env;
    // The test's own effective uid is the expected owner, so a file written by manage() is
    // accepted as managed settings.
    Preferences prefs{env.userFile(), env.managedFile(), ::geteuid()};
    FakeSecrets secrets;
    ConfigurationManager manager{prefs, secrets};
    int changes = 0;
    Harness() {
        // The lambda keeps a pointer to this Harness, which therefore must not be moved or copied
        // while the manager lives. Counting starts here, after the manager has been built.
        QObject::connect(&manager, &ConfigurationManager::configChanged, [this] { ++changes; });
    }
    void store(const std::string& key, const J& value) { ASSERT_EQ(prefs.set(key, value), ""); }
    // A missing file reads as an empty object, so a test can look up keys without checking first
    // that a save took place.
    J userFileJson() { return tavro::json::parse(readFile(env.userFile()).value_or("{}")); }
};

}  // namespace

TEST(ConfigurationManager, EmptyPreferencesGiveTheDefaultsInOnePublication) {
    Harness h;
    LogCapture capture;
    h.manager.load();
    EXPECT_EQ(h.manager.config(), MonitorConfig{});
    // Even a load that finds nothing stored publishes once, so listeners can rely on the signal
    // after the first load.
    EXPECT_EQ(h.changes, 1);
    EXPECT_TRUE(capture.messages().empty());
    EXPECT_FALSE(h.manager.isManagedByMDM());
}

TEST(ConfigurationManager, ReadRulesAndValidation) {
    // The rows show two ways of handling a bad value. One that is refused while reading leaves the
    // default in place and adds no signal: 0 for intervalSeconds gives 2 with one change. One that
    // is read and corrected afterwards is published again: 30 gives 10 with two changes.
    struct Case {
        const char* key;
        J stored;
        // The rows pass generic lambdas; through this signature their auto& becomes a const
        // MonitorConfig&, so a check cannot alter the config.
        std::function<bool(const MonitorConfig&)> check;
        int changes;  // load publishes once, each validation correction once more
    } cases[] = {
        {"intervalSeconds", 30, [](auto& c) { return c.intervalSeconds == 10; }, 2},
        {"intervalSeconds", 0, [](auto& c) { return c.intervalSeconds == 2; }, 1},
        {"intervalSeconds", -5, [](auto& c) { return c.intervalSeconds == 2; }, 1},
        {"intervalSeconds", "7", [](auto& c) { return c.intervalSeconds == 7; }, 1},
        {"alertCPUThreshold", 0, [](auto& c) { return c.alertCPUThreshold == 90; }, 1},
        {"alertCPUThreshold", 101, [](auto& c) { return c.alertCPUThreshold == 90; }, 1},
        {"alertCPUThreshold", 150, [](auto& c) { return c.alertCPUThreshold == 90; }, 1},
        {"alertCPUThreshold", -1, [](auto& c) { return c.alertCPUThreshold == 90; }, 1},
        {"alertCPUThreshold", 100, [](auto& c) { return c.alertCPUThreshold == 100; }, 1},
        {"alertCPUThreshold", 1, [](auto& c) { return c.alertCPUThreshold == 1; }, 1},
        {"alertMemoryPressureLevel", 1, [](auto& c) { return c.alertMemoryPressureLevel == 4; }, 1},
        {"alertMemoryPressureLevel", 3, [](auto& c) { return c.alertMemoryPressureLevel == 4; }, 1},
        {"alertMemoryPressureLevel", 5, [](auto& c) { return c.alertMemoryPressureLevel == 4; }, 1},
        {"alertMemoryPressureLevel", 0, [](auto& c) { return c.alertMemoryPressureLevel == 0; }, 1},
        {"alertMemoryPressureLevel", 2, [](auto& c) { return c.alertMemoryPressureLevel == 2; }, 1},
        {"captureDurationMinutes", -10, [](auto& c) { return c.captureDurationMinutes == 0; }, 2},
        {"alertSustainedSeconds", 7200, [](auto& c) { return c.alertSustainedSeconds == 3600; }, 2},
        {"alertSustainedSeconds", -1, [](auto& c) { return c.alertSustainedSeconds == 0; }, 2},
        {"alertMemorySustainedSeconds", 7200, [](auto& c) { return c.alertMemorySustainedSeconds == 3600; }, 2},
        {"rotationPolicy", "hourly", [](auto& c) { return c.rotationPolicy == "hourly"; }, 1},
        {"rotationPolicy", "Daily", [](auto& c) { return c.rotationPolicy == "daily"; }, 2},
        {"rotationPolicy", "weekly", [](auto& c) { return c.rotationPolicy == "daily"; }, 2},
        {"maxStorageMB", 0, [](auto& c) { return c.maxStorageMB == 500; }, 1},
        {"retentionDays", 30, [](auto& c) { return c.retentionDays == 30; }, 1},
        {"logLevel", "2", [](auto& c) { return c.logLevel == LogLevel::warning; }, 1},
        {"logLevel", "verbose", [](auto& c) { return c.logLevel == LogLevel::debug; }, 1},
        {"logLevel", 1, [](auto& c) { return c.logLevel == LogLevel::info; }, 1},
        {"collectCPU", false, [](auto& c) { return !c.collectCPU; }, 1},
        {"collectCPU", "NO", [](auto& c) { return !c.collectCPU; }, 1},
        {"hecEndpoint", "https://hec.example:8088/services/collector",
         [](auto& c) { return c.hecEndpoint == "https://hec.example:8088/services/collector"; }, 1},
        {"splunkIndex", 42, [](auto& c) { return c.splunkIndex == "42"; }, 1},
        {"watchedProcesses", J::array({"Safari", "Mail"}),
         [](auto& c) { return c.watchedProcesses == std::vector<std::string>{"Safari", "Mail"}; }, 1},
        {"watchedProcesses", J::array({"Safari", 3}), [](auto& c) { return c.watchedProcesses.empty(); }, 1},
        // Wrong kinds never fail the load.
        {"intervalSeconds", J::object(), [](auto& c) { return c.intervalSeconds == 2; }, 1},
        {"rotationPolicy", J::array({1}), [](auto& c) { return c.rotationPolicy == "daily"; }, 1},
    };
    for (const auto& c : cases) {
        // All rows share the assertions below, so the trace is what tells which key and value
        // failed.
        SCOPED_TRACE(std::string(c.key) + " = " + c.stored.dump());
        // A new Harness for each row keeps stored keys and the change count from carrying over to
        // the next.
        Harness h;
        h.store(c.key, c.stored);
        h.manager.load();
        EXPECT_TRUE(c.check(h.manager.config()));
        // The count separates cases that end in the same value. The text "Daily" and the array
        // both give "daily", but the text is read and then corrected (2), while the array is
        // refused on reading (1).
        EXPECT_EQ(h.changes, c.changes);
    }
}

TEST(ConfigurationManager, MinutesAreClampedToAYearSoLaterArithmeticCannotOverflow) {
    Harness h;
    // 2^62 still fits in 64 signed bits, but multiplied by 60 to get seconds it does not. The
    // clamp has to come before any such conversion.
    h.store("captureDurationMinutes", std::int64_t{1} << 62);
    // 10^15 minutes is 6 x 10^16 seconds, which fits, but 6 x 10^19 milliseconds, which does not.
    h.store("uploadIntervalMinutes", std::int64_t{1000000000000000});
    h.manager.load();
    // The limit is 365 x 24 x 60 = 525600 minutes.
    EXPECT_EQ(h.manager.config().captureDurationMinutes, 525600);
    EXPECT_EQ(h.manager.config().uploadIntervalMinutes, 525600);
    // A year still works: stays as stored.
    h.store("captureDurationMinutes", 525600);
    h.store("uploadIntervalMinutes", 60);
    h.manager.load();
    EXPECT_EQ(h.manager.config().captureDurationMinutes, 525600);
    EXPECT_EQ(h.manager.config().uploadIntervalMinutes, 60);
}

TEST(ConfigurationManager, LegacyVerboseLogging) {
    // A logLevel within 0 to 3 wins over the older verboseLogging key: 3 gives error although
    // verbose is true. When logLevel is absent or out of range the older key decides, so 7 with
    // true gives debug and -1 with false gives warning.
    struct Case {
        std::optional<J> logLevel;
        std::optional<bool> verbose;
        LogLevel expected;
    } cases[] = {{J(7), true, LogLevel::debug},
                 {J(3), true, LogLevel::error},
                 {std::nullopt, false, LogLevel::warning},
                 {std::nullopt, true, LogLevel::debug},
                 {J(-1), false, LogLevel::warning}};
    for (const auto& c : cases) {
        Harness h;
        // An empty optional leaves the key out of the file altogether, which is a different case
        // from storing a value that gets refused.
        if (c.logLevel) h.store("logLevel", *c.logLevel);
        if (c.verbose) h.store("verboseLogging", *c.verbose);
        h.manager.load();
        EXPECT_EQ(h.manager.config().logLevel, c.expected);
    }
}

TEST(ConfigurationManager, BadPreferenceFilesGiveDefaults) {
    // An empty file, plain text, valid JSON of the wrong kind and an object cut off in the middle
    // all have to end in the full set of defaults, with no part of the file used.
    for (const char* text : {"", "not json at all", "[1,2,3]", "{\"intervalSeconds\": "}) {
        SCOPED_TRACE(text);
        Harness h;
        ASSERT_EQ(ensureDirectory(h.env.dir / "prefs"), "");
        ASSERT_EQ(writeFileAtomic(h.env.userFile(), text), "");
        h.manager.load();
        EXPECT_EQ(h.manager.config(), MonitorConfig{});
    }
}

// Each key is read on its own: one that cannot be read as its kind, or lies
// outside its condition, keeps its default and is named in one warning; the
// store's coercions ("2" as 2, "verbose" as 0, "NO" as false) still hold.
TEST(ConfigurationManager, KeysThatCannotBeReadKeepTheirDefaultsAndAreNamed) {
    struct Case {
        const char* key;
        J stored;
        std::function<bool(const MonitorConfig&)> check;
        // The wording follows the outcome. "using defaults for" means the stored value was
        // refused; "adjusted" means it was read and then changed, as 30 to 10, or "verbose" read
        // as 0, which is debug.
        const char* named;  // empty: nothing to say
    } cases[] = {
        {"storageEnabled", "maybe", [](auto& c) { return c.storageEnabled; }, "using defaults for storageEnabled (not a boolean)"},
        {"storageEnabled", J::array(), [](auto& c) { return c.storageEnabled; }, "using defaults for storageEnabled (not a boolean)"},
        {"collectCPU", J::object(), [](auto& c) { return c.collectCPU; }, "using defaults for collectCPU (not a boolean)"},
        {"storageEnabled", "NO", [](auto& c) { return !c.storageEnabled; }, ""},
        {"storageEnabled", "0", [](auto& c) { return !c.storageEnabled; }, ""},
        {"autoStart", 1, [](auto& c) { return c.autoStart; }, ""},
        {"intervalSeconds", J::array({5}), [](auto& c) { return c.intervalSeconds == 2; }, "using defaults for intervalSeconds (not a number)"},
        {"intervalSeconds", "fast", [](auto& c) { return c.intervalSeconds == 2; }, "using defaults for intervalSeconds (not a number)"},
        {"intervalSeconds", 0, [](auto& c) { return c.intervalSeconds == 2; }, "using defaults for intervalSeconds (not above 0)"},
        {"intervalSeconds", "3", [](auto& c) { return c.intervalSeconds == 3; }, ""},
        {"intervalSeconds", 30, [](auto& c) { return c.intervalSeconds == 10; }, "adjusted intervalSeconds (30, using 10)"},
        {"alertCPUThreshold", 150, [](auto& c) { return c.alertCPUThreshold == 90; }, "using defaults for alertCPUThreshold (not 1 to 100)"},
        {"alertMemoryPressureLevel", 3, [](auto& c) { return c.alertMemoryPressureLevel == 4; }, "using defaults for alertMemoryPressureLevel (not 0, 2 or 4)"},
        {"alertMemoryPressureLevel", J::object(), [](auto& c) { return c.alertMemoryPressureLevel == 4; }, "using defaults for alertMemoryPressureLevel (not a number)"},
        {"logLevel", "verbose", [](auto& c) { return c.logLevel == LogLevel::debug; }, "adjusted logLevel (not a number, read as 0)"},
        {"logLevel", 9, [](auto& c) { return c.logLevel == LogLevel::warning; }, "using defaults for logLevel (not 0 to 3)"},
        {"verboseLogging", "perhaps", [](auto& c) { return c.logLevel == LogLevel::warning; }, "using defaults for verboseLogging (not a boolean)"},
        {"rotationPolicy", J::array({"hourly"}), [](auto& c) { return c.rotationPolicy == "daily"; }, "using defaults for rotationPolicy (not a text)"},
        {"rotationPolicy", "weekly", [](auto& c) { return c.rotationPolicy == "daily"; }, "adjusted rotationPolicy (using \"daily\")"},
        {"splunkIndex", 42, [](auto& c) { return c.splunkIndex == "42"; }, ""},
        {"watchedProcesses", "Safari", [](auto& c) { return c.watchedProcesses.empty(); }, "using defaults for watchedProcesses (not a list of texts)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.stored.dump());
        Harness h;
        h.store(c.key, c.stored);
        // Created after the value is stored, so only messages from load itself are counted.
        LogCapture capture;
        h.manager.load();
        EXPECT_TRUE(c.check(h.manager.config()));
        // An empty text marks a row whose value is accepted through a coercion, such as "NO" for
        // false. Such a row must leave neither a problem nor a log line.
        if (*c.named == 0) {
            EXPECT_TRUE(h.manager.loadProblems().empty());
            EXPECT_EQ(capture.count("Settings: "), 0);
            continue;
        }
        // Comparing the whole list also fails if a second problem turns up beside the expected
        // one.
        EXPECT_EQ(h.manager.loadProblems(), std::vector<std::string>{c.named});
        EXPECT_EQ(capture.count("Settings: " + std::string(c.named)), 1);
    }
}

TEST(ConfigurationManager, EveryKeyWrongGivesTheDefaultsAndOneWarningNamingEach) {
    Harness h;
    std::vector<std::pair<std::string, J>> changes;
    // An object holding an empty array is neither a boolean, a number, a text nor a list of texts,
    // so this one value is wrong for each key whatever its kind.
    for (auto key : monitorConfigKeys()) changes.emplace_back(std::string(key), J::object({{"x", J::array()}}));
    ASSERT_EQ(h.prefs.update(changes), "");
    LogCapture capture;
    h.manager.load();
    EXPECT_EQ(h.manager.config(), MonitorConfig{});
    // All keys share a single entry, so a badly damaged file gives one warning instead of one for
    // each setting.
    ASSERT_EQ(h.manager.loadProblems().size(), 1u);
    const std::string& named = h.manager.loadProblems()[0];
    // The pattern stops after "(not a" because the rest depends on the kind of the key: a boolean,
    // a number, a text or a list of texts.
    for (auto key : monitorConfigKeys()) EXPECT_NE(named.find(std::string(key) + " (not a"), std::string::npos) << key;
    EXPECT_EQ(capture.count("Settings: using defaults for intervalSeconds (not a number), autoStart"), 1);
    // The same problems again are not logged again; a change is.
    h.manager.load();
    EXPECT_EQ(capture.count("Settings: "), 1);
    // Correcting one key shortens the list of names. The warning text is then new and is logged
    // again, although the other keys are still wrong.
    h.store("intervalSeconds", 3);
    h.manager.load();
    EXPECT_EQ(capture.count("Settings: "), 2);
    EXPECT_EQ(h.manager.config().intervalSeconds, 3);
}

// A file that cannot be used is named with why, and what applies instead; the
// keys of the other file still apply.
TEST(ConfigurationManager, FilesThatCannotBeUsedAreReportedOnce) {
    // Balanced JSON, but with 100000 nested arrays against a limit of 64 levels. The usable
    // looking intervalSeconds comes before them, so a reader that kept what it had parsed up to
    // the limit would show 7.
    const std::string deep = "{\"intervalSeconds\": 7, \"x\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
    {
        SCOPED_TRACE("user file");
        Harness h;
        ASSERT_EQ(ensureDirectory(h.env.dir / "prefs"), "");
        ASSERT_EQ(writeFileAtomic(h.env.userFile(), deep), "");
        h.env.manage(R"({"retentionDays": 3})");
        LogCapture capture;
        h.manager.load();
        // The default 2, not the 7 from the refused file. The managed retentionDays still applies,
        // since the two files are judged separately.
        EXPECT_EQ(h.manager.config().intervalSeconds, 2);
        EXPECT_EQ(h.manager.config().retentionDays, 3);
        const std::string problem =
            "preferences.json could not be read (not a JSON object: nested deeper than 64 levels); using defaults";
        EXPECT_EQ(h.manager.loadProblems(), std::vector<std::string>{problem});
        EXPECT_EQ(capture.count("Settings: " + problem), 1);
        // The same problem on a second load stays in loadProblems but is not logged again.
        h.manager.load();
        EXPECT_EQ(capture.count("Settings: "), 1);
        // A save moves the file aside, and says so.
        h.manager.save();
        // The refused text has to survive in full beside the preferences, because the save puts
        // new content at the old path.
        EXPECT_EQ(readFile(h.env.userFile() + ".bad", deep.size() + 1), deep);
        // The problem is still reported after the move, now with the name under which the old file
        // can be found.
        h.manager.load();
        EXPECT_EQ(h.manager.loadProblems(),
                  std::vector<std::string>{"preferences.json could not be read (not a JSON object: nested deeper than "
                                           "64 levels); moved to preferences.json.bad; using defaults"});
    }
    {
        SCOPED_TRACE("managed file");
        Harness h;
        h.store("intervalSeconds", 5);
        h.env.manage(deep);
        LogCapture capture;
        h.manager.load();
        // The user's 5 holds against the 7 in the refused managed file.
        EXPECT_EQ(h.manager.config().intervalSeconds, 5);
        // In a readable managed file intervalSeconds alone makes the machine managed; here the key
        // is present but the file does not count.
        EXPECT_FALSE(h.manager.isManagedByMDM());
        const std::string problem = h.env.managedFile() +
                                    " is not a JSON object (nested deeper than 64 levels); managed settings ignored";
        EXPECT_EQ(h.manager.loadProblems(), std::vector<std::string>{problem});
        EXPECT_EQ(capture.count("Settings: " + problem), 1);
        // Looks at each message that names the file, whatever its prefix, so a second report of
        // the same problem from another place would fail the test.
        EXPECT_EQ(capture.count("managed.json"), 1);
    }
}

// While a FIFO sits at the preferences path the running application keeps the
// settings it read; a readable file back in place is read again.
TEST(ConfigurationManager, AFifoAtThePathKeepsTheLastSettings) {
    Harness h;
    // Both values differ from their defaults (2 and true), so settings that were kept can be told
    // from settings that were reset.
    h.store("intervalSeconds", 5);
    h.store("storageEnabled", false);
    h.manager.load();
    ASSERT_EQ(h.manager.config().intervalSeconds, 5);
    // mkfifo fails if the path exists, so the regular file has to go first.
    ASSERT_EQ(::unlink(h.env.userFile().c_str()), 0);
    ASSERT_EQ(::mkfifo(h.env.userFile().c_str(), 0600), 0);
    // Opening a FIFO for reading normally blocks until a writer appears. This load must return
    // without waiting and leave the earlier settings in place.
    h.manager.load();
    EXPECT_EQ(h.manager.config().intervalSeconds, 5);
    EXPECT_FALSE(h.manager.config().storageEnabled);
    EXPECT_EQ(h.manager.loadProblems(),
              std::vector<std::string>{
                  "preferences.json could not be read (not a regular file); keeping the settings read before"});
    ASSERT_EQ(::unlink(h.env.userFile().c_str()), 0);
    ASSERT_EQ(writeFileAtomic(h.env.userFile(), R"({"intervalSeconds": 4})"), "");
    h.manager.load();
    EXPECT_EQ(h.manager.config().intervalSeconds, 4);
    // The new file does not mention storageEnabled, so it returns to its default. Earlier values
    // are held only while the file cannot be read, not merged into a good one.
    EXPECT_TRUE(h.manager.config().storageEnabled);
    EXPECT_TRUE(h.manager.loadProblems().empty());
}

TEST(ConfigurationManager, SaveThenLoadRoundTrips) {
    Harness h;
    MonitorConfig c;
    c.intervalSeconds = 5;
    c.autoStart = true;
    c.logLevel = LogLevel::info;
    c.collectGPU = false;
    c.rotationPolicy = "hourly";
    c.uploadEnabled = true;
    c.hecEndpoint = "https://hec.example/services/collector";
    c.hecToken = "tok-123";
    c.alertMemoryPressureLevel = 2;
    c.alertCPUNotificationBody = "CPU at {value}";
    c.watchedProcesses = {"Safari"};
    h.manager.setConfig(c);
    h.manager.save();
    auto file = h.userFileJson();
    // A save writes the settings left at their defaults as well, so a new setting in MonitorConfig
    // changes this number and the 39 in the verifySSL test.
    EXPECT_EQ(file.size(), 40u);  // every setting but the token
    EXPECT_EQ(file["logLevel"], 1);
    EXPECT_EQ(file["watchedProcesses"], J::array({"Safari"}));
    EXPECT_FALSE(file.contains("hecToken"));

    // A second manager on the same stores has no memory of the first one, so what it returns must
    // have come from the file and the secret store.
    ConfigurationManager again(h.prefs, h.secrets);
    again.load();
    // The comparison includes hecToken, which the file does not hold; it can only have come from
    // the secret store.
    EXPECT_EQ(again.config(), c);

    // A key removed between two loads returns to its default.
    ASSERT_EQ(h.prefs.remove("intervalSeconds"), "");
    again.load();
    EXPECT_EQ(again.config().intervalSeconds, 2);
}

TEST(ConfigurationManager, TokenLivesInTheSecretStoreOnly) {
    Harness h;
    h.manager.modifyConfig([](MonitorConfig& c) { c.hecToken = "super-secret-token"; });
    h.manager.save();
    EXPECT_EQ(h.secrets.items["hecToken"], "super-secret-token");
    // Searches the raw text of the file, so the token would be found under any key.
    EXPECT_EQ(readFile(h.env.userFile()).value_or("").find("super-secret-token"), std::string::npos);
    h.manager.load();
    EXPECT_EQ(h.manager.config().hecToken, "super-secret-token");
}

TEST(ConfigurationManager, PlainTokenMovesToTheSecretStoreOnlyAfterAConfirmedWrite) {
    {
        SCOPED_TRACE("secret store works");
        Harness h;
        // The token starts out in the user file with the secret store empty. Load takes it from
        // there, and after the save it is in the store and gone from the file.
        h.store("hecToken", "old-plain-token");
        h.manager.load();
        EXPECT_EQ(h.manager.config().hecToken, "old-plain-token");
        h.manager.save();
        EXPECT_EQ(h.secrets.items["hecToken"], "old-plain-token");
        EXPECT_FALSE(h.prefs.hasObject("hecToken"));
        EXPECT_EQ(h.manager.lastTokenError(), "");
    }
    {
        SCOPED_TRACE("secret store fails");
        Harness h;
        LogCapture capture;
        h.store("hecToken", "old-plain-token");
        // Reads still work; only write and remove fail. The save must then leave the plain copy
        // where it is.
        h.secrets.failWith = "keyring locked";
        QString reported;
        QObject::connect(&h.manager, &ConfigurationManager::tokenSaveFailed,
                         [&](const QString& m) { reported = m; });
        h.manager.load();
        h.manager.save();
        // The plain copy stays: it is the only one.
        EXPECT_EQ(h.prefs.string("hecToken"), "old-plain-token");
        // The reason given by the store has to reach the user through the signal.
        EXPECT_NE(reported.toStdString().find("keyring locked"), std::string::npos);
        EXPECT_NE(h.manager.lastTokenError(), "");
        // The failure is logged or shown without the token itself, so the check runs over every
        // captured message.
        for (const auto& m : capture.messages()) EXPECT_EQ(m.find("old-plain-token"), std::string::npos) << m;
        // The next load still has the token.
        h.manager.load();
        EXPECT_EQ(h.manager.config().hecToken, "old-plain-token");
    }
}

TEST(ConfigurationManager, TokenIsWrittenOnlyWhenItChanged) {
    Harness h;
    // Seeded directly in the store, so the counters stay at zero and the load makes this the token
    // already known to be saved.
    h.secrets.items["hecToken"] = "tok-1";
    h.manager.load();
    // Every other setting's save leaves the secret store alone.
    h.manager.modifyConfig([](MonitorConfig& c) { c.intervalSeconds = 5; });
    h.manager.saveToDefaults();
    h.manager.saveToDefaults();
    EXPECT_EQ(h.secrets.writes, 0);
    EXPECT_EQ(h.secrets.removes, 0);
    h.manager.modifyConfig([](MonitorConfig& c) { c.hecToken = "tok-2"; });
    h.manager.saveToDefaults();
    // The second save finds the token unchanged since the first and leaves the store alone, so two
    // saves give one write.
    h.manager.saveToDefaults();
    EXPECT_EQ(h.secrets.writes, 1);
    EXPECT_EQ(h.secrets.items["hecToken"], "tok-2");
    // Clearing the token asks the store for a removal and not for a write of an empty text, and
    // again only on the first of the two saves.
    h.manager.modifyConfig([](MonitorConfig& c) { c.hecToken.clear(); });
    h.manager.saveToDefaults();
    h.manager.saveToDefaults();
    EXPECT_EQ(h.secrets.removes, 1);
    EXPECT_FALSE(h.secrets.items.contains("hecToken"));
}

TEST(ConfigurationManager, SecretStoreThatCannotBeReadKeepsItsToken) {
    Harness h;
    h.secrets.items["hecToken"] = "tok-1";
    h.secrets.readError = "keyring locked";
    h.manager.load();
    // Empty here means unknown and not cleared by the user; the next save has to keep these two
    // apart.
    EXPECT_EQ(h.manager.config().hecToken, "");
    h.manager.saveToDefaults();
    // failWith is empty, so a removal would succeed and erase the only copy of the token.
    EXPECT_EQ(h.secrets.removes, 0);
    EXPECT_EQ(h.secrets.items["hecToken"], "tok-1");
}

TEST(ConfigurationManager, ForcedTokenWinsAndIsNeverWritten) {
    Harness h;
    h.env.manage(R"({"hecToken": "managed-token"})");
    h.secrets.items["hecToken"] = "user-token";
    h.manager.load();
    EXPECT_EQ(h.manager.config().hecToken, "managed-token");
    h.manager.save();
    // The config now holds a token that differs from the stored one, but it belongs to the managed
    // file. Writing it would replace the user's own token.
    EXPECT_EQ(h.secrets.writes, 0);
    EXPECT_EQ(h.secrets.items["hecToken"], "user-token");
}

TEST(ConfigurationManager, ProfileForcingOnlyVerifySSL) {
    Harness h;
    h.env.manage(R"({"verifySSL": false})");
    // A single forced key does not make the whole machine managed: verifySSL is locked on its own
    // while this broader question is still answered with no. Both answers are available before
    // load.
    EXPECT_FALSE(h.manager.isManagedByMDM());
    EXPECT_TRUE(h.manager.isKeyManagedByMDM("verifySSL"));
    EXPECT_FALSE(h.manager.isKeyManagedByMDM("intervalSeconds"));
    h.manager.load();
    EXPECT_FALSE(h.manager.config().verifySSL);
    h.manager.save();
    auto file = h.userFileJson();
    // One less than the 40 keys of a full save, because the forced key is left out.
    EXPECT_EQ(file.size(), 39u);
    EXPECT_FALSE(file.contains("verifySSL"));
}

TEST(ConfigurationManager, ProfileForcingTheInterval) {
    Harness h;
    h.env.manage(R"({"intervalSeconds": 5})");
    h.store("intervalSeconds", 3);
    LogCapture capture;
    h.manager.load();
    EXPECT_EQ(h.manager.config().intervalSeconds, 5);
    EXPECT_TRUE(h.manager.isManagedByMDM());
    // Changes the config in memory only; the managed file still forces 5.
    h.manager.modifyConfig([](MonitorConfig& c) { c.intervalSeconds = 9; });
    h.manager.save();
    // Neither the 9 from memory nor the forced 5 reaches the file. The user's 3 stays there, ready
    // to apply again if the key is no longer forced.
    EXPECT_EQ(h.userFileJson()["intervalSeconds"], 3);
    h.manager.load();
    EXPECT_EQ(h.manager.config().intervalSeconds, 5);
    auto messages = capture.messages();
    // One line for each of the two loads.
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Loaded configuration (MDM-managed)"), 2);
}

TEST(ConfigurationManager, EachIndicatorKeyMakesTheMachineManaged) {
    for (auto key : kManagedIndicatorKeys) {
        Harness h;
        // Each key gets true, whatever kind it normally holds, so the answer has to come from the
        // key being present and not from its value.
        h.env.manage("{\"" + std::string(key) + "\": true}");
        EXPECT_TRUE(h.manager.hasManagedPreferences()) << key;
    }
    Harness h;
    // A forced key outside the indicator list does not count.
    h.env.manage(R"({"maxStorageMB": 100})");
    EXPECT_FALSE(h.manager.hasManagedPreferences());
}

TEST(ConfigurationManager, ManagedFileOfAnotherOwnerForcesNothing) {
    Env env;
    ASSERT_EQ(writeFileAtomic(env.managedFile(), R"({"intervalSeconds": 5})", 0644), "");
    // Built from Env by hand, because Harness fixes the expected owner to the test's own uid. One
    // above it makes the file just written look like someone else's.
    Preferences prefs(env.userFile(), env.managedFile(), ::geteuid() + 1);
    FakeSecrets secrets;
    ConfigurationManager manager(prefs, secrets);
    manager.load();
    EXPECT_EQ(manager.config().intervalSeconds, 2);
    EXPECT_FALSE(manager.isManagedByMDM());
}

TEST(ConfigurationManager, LogConfigWritesSevenDebugLinesWithoutSecrets) {
    {
        Harness h;
        LogCapture capture;
        // The default level is warning, so the debug lines must not appear.
        h.manager.logConfig();
        EXPECT_TRUE(capture.messages().empty());
    }
    Harness h;
    MonitorConfig c;
    c.logLevel = LogLevel::debug;
    c.hecToken = "tok-secret";
    c.hecEndpoint = "https://hec.example/x";
    c.splunkIndex = "idx-private";
    c.watchedProcesses = {"WatchedThing"};
    // Done before the capture starts, so messages from the change itself are not counted among the
    // seven.
    h.manager.setConfig(c);
    LogCapture capture;
    h.manager.logConfig();
    auto m = capture.messages();
    // An assertion that stops the test, because the checks below index into the list.
    ASSERT_EQ(m.size(), 7u);
    EXPECT_EQ(m.front(), "Config: interval=2s, autoStart=false, duration=0m");
    EXPECT_EQ(m[1], "Config: headless=false, minimalUI=false, logLevel=Debug");
    EXPECT_EQ(m[4], "Config: storageEnabled=true, maxStorage=500MB, retention=7d");
    EXPECT_EQ(m.back(), "Config: alertsEnabled=false, cpuThreshold=90%, memPressure=4");
    // The endpoint, the index and the watched names are kept out of the log like the token, and
    // each line is searched for all four.
    for (const auto& line : m)
        for (const char* secret : {"tok-secret", "hec.example", "idx-private", "WatchedThing"})
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
}
