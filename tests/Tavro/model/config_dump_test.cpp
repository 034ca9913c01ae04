/*
 * Checks the text that describes a configuration, first in process through describeConfiguration
 * and then as printed by the tavro-config executable. Both tests work in a temporary folder: the
 * XDG variables are pointed into it and the JSON files written before anything is loaded, since
 * the values under test come from those files. Many patterns include the newline characters around
 * a setting, so that key, value and forced mark are matched as one line. The plain token in the
 * user file must show only as set, with its text absent from the output.
 */
#include "Tavro/model/config_dump.h"

#include "platform/fs_util.h"
#include "platform/subprocess.h"
#include "support/tavro_temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

using namespace tavro::model;
using namespace tavro::platform;
using tavro::test::TempDir;

namespace {

// Reads return a default result with neither secret nor error, so the only token the first test
// can find is the plain one in preferences.json.
class NoSecrets : public SecretStore {
public:
    ReadResult read(const std::string&) override { return {}; }
    std::string write(const std::string&, const std::string&) override { return {}; }
    std::string remove(const std::string&) override { return {}; }
    std::string description() const override { return "none"; }
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(ConfigDump, ShowsEffectiveValuesForcedKeysAndManagedState) {
    TempDir dir;
    ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
    const std::string user = dir / "preferences.json";
    const std::string managed = dir / "managed.json";
    ASSERT_EQ(writeFileAtomic(user, R"({"intervalSeconds": 3, "retentionDays": 30, "hecToken": "plain-secret"})"), "");
    ASSERT_EQ(writeFileAtomic(managed, R"({"intervalSeconds": 5, "uploadEnabled": true})", 0644), "");
    // The third argument is the owner the managed file must have. The test's own effective uid
    // matches the file just written, so the managed 5 beats the user's 3 for intervalSeconds,
    // while retentionDays, absent from the managed file, keeps the user's 30.
    Preferences prefs(user, managed, ::geteuid());
    NoSecrets secrets;
    ConfigurationManager manager(prefs, secrets);
    manager.load();
    auto text = describeConfiguration(manager);
    EXPECT_TRUE(contains(text, "Managed machine: yes\n")) << text;
    EXPECT_TRUE(contains(text, "Forced keys: intervalSeconds, uploadEnabled\n")) << text;
    EXPECT_TRUE(contains(text, "(in force)")) << text;
    EXPECT_TRUE(contains(text, "\nintervalSeconds = 5  (forced)\n")) << text;
    // The newline right after 30 rules out a forced mark on a key that only the user set.
    EXPECT_TRUE(contains(text, "\nretentionDays = 30\n")) << text;
    // This key is in neither file, so the dump has to list defaults too.
    EXPECT_TRUE(contains(text, "\nsourcetype = \"macos:tavro\"\n")) << text;
    EXPECT_TRUE(contains(text, "\nhecToken = <set>\n")) << text;
    EXPECT_FALSE(contains(text, "plain-secret")) << text;

    // A managed file owned by someone else forces nothing and says why.
    Preferences untrusted(user, managed, ::geteuid() + 1);
    ConfigurationManager other(untrusted, secrets);
    other.load();
    text = describeConfiguration(other);
    EXPECT_TRUE(contains(text, "Managed machine: no\n")) << text;
    EXPECT_TRUE(contains(text, "Forced keys: none\n")) << text;
    EXPECT_TRUE(contains(text, "ignored: ")) << text;
    // With the managed 5 ignored, the user's 3 is back in effect and carries no mark.
    EXPECT_TRUE(contains(text, "\nintervalSeconds = 3\n")) << text;
}

TEST(ConfigDump, ToolPrintsTheUsersConfiguration) {
    TempDir dir;
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
    ASSERT_EQ(ensureDirectory(dir / "config/com.menix.tavro"), "");
    ASSERT_EQ(writeFileAtomic(dir / "config/com.menix.tavro/preferences.json",
                              R"({"intervalSeconds": 7, "rotationPolicy": "hourly", "hecToken": "plain-secret"})"),
              "");
    // The tool gets no arguments, so it has to find the user file through XDG_CONFIG_HOME as set
    // above.
    auto run = runSubprocess(std::string(TAVRO_BIN_DIR) + "/tavro-config", {},
                             {.timeout = std::chrono::seconds(60), .captureStandardError = true});
    ASSERT_TRUE(run.succeeded()) << run.standardError;
    const auto& out = run.standardOutput;
    EXPECT_TRUE(contains(out, "User preferences: " + dir / "config/com.menix.tavro/preferences.json")) << out;
    EXPECT_TRUE(contains(out, "Managed settings: /etc/com.menix.tavro/managed.json")) << out;
    EXPECT_TRUE(contains(out, "\nrotationPolicy = \"hourly\"")) << out;
    EXPECT_TRUE(contains(out, "\nhecToken = <set>")) << out;
    EXPECT_FALSE(contains(out, "plain-secret")) << out;
    EXPECT_FALSE(contains(run.standardError, "plain-secret"));
    // The tool reads the machine's real managed file under /etc, which the test does not replace.
    // Where that file forces the interval another value would be printed, so 7 is expected only if
    // the key is not forced.
    if (!Preferences::standard().isForced("intervalSeconds")) EXPECT_TRUE(contains(out, "\nintervalSeconds = 7\n")) << out;

    // The managed path cannot be chosen on the command line: the option counts as an unknown
    // argument and ends the tool with code 1.
    auto bad = runSubprocess(std::string(TAVRO_BIN_DIR) + "/tavro-config", {"--managed-file=/tmp/x"},
                             {.captureStandardError = true});
    EXPECT_TRUE(bad.exited);
    EXPECT_EQ(bad.exitCode, 1);
    EXPECT_TRUE(contains(bad.standardError, "unknown argument"));
}
