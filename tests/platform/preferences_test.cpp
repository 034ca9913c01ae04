#include "platform/preferences.h"

#include "platform/fs_util.h"
#include "support/tavro_temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

using namespace tavro::platform;
using tavro::test::TempDir;
using J = PrefValue;

namespace {

void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
    ASSERT_EQ(writeFileAtomic(path, text, mode), "");
}

mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

}  // namespace

TEST(PreferenceCoercions, IntegerBoolTextAndListReadings) {
    struct IntCase {
        J value;
        std::int64_t expected;
    } ints[] = {{J(2), 2},           {J("2"), 2},         {J("verbose"), 0}, {J(" -7x"), -7}, {J(2.9), 2},
                {J(-2.9), -2},       {J(true), 1},        {J(false), 0},     {J::array(), 0}, {J::object(), 0},
                {J("99999999999999999999"), std::numeric_limits<std::int64_t>::max()},
                {J(1e300), std::numeric_limits<std::int64_t>::max()}};
    for (const auto& c : ints) EXPECT_EQ(preferenceInteger(c.value), c.expected) << c.value.dump();

    struct BoolCase {
        J value;
        bool expected;
    } bools[] = {{J(true), true},   {J(false), false}, {J(1), true},     {J(0), false},  {J(0.5), true},
                 {J("YES"), true},  {J("true"), true}, {J("no"), false}, {J("1"), true}, {J("nonsense"), false},
                 {J::array(), false}};
    for (const auto& c : bools) EXPECT_EQ(preferenceBool(c.value), c.expected) << c.value.dump();

    // Only values that name a boolean have a reading as one.
    struct NamedCase {
        J value;
        std::optional<bool> expected;
    } named[] = {{J(true), true},  {J(0), false},        {J(2.5), true},        {J("Yes"), true},
                 {J("f"), false},  {J(" -3 apples"), true}, {J("0"), false},    {J("maybe"), std::nullopt},
                 {J(""), std::nullopt}, {J::array(), std::nullopt}, {J::object(), std::nullopt}};
    for (const auto& c : named) EXPECT_EQ(preferenceBoolIfNamed(c.value), c.expected) << c.value.dump();

    EXPECT_EQ(preferenceString(J("hourly")), "hourly");
    EXPECT_EQ(preferenceString(J(5)), "5");
    EXPECT_EQ(preferenceString(J(true)), "1");
    EXPECT_EQ(preferenceString(J::array()), std::nullopt);

    EXPECT_EQ(preferenceStringList(J::array({"a", "b"})), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(preferenceStringList(J::array()), std::vector<std::string>{});
    EXPECT_EQ(preferenceStringList(J::array({"a", 1})), std::nullopt);
    EXPECT_EQ(preferenceStringList(J("a")), std::nullopt);
}

TEST(Preferences, WritesAPrivateFileAndReadsItBack) {
    TempDir dir;
    const std::string file = dir / "cfg/com.menix.tavro/preferences.json";
    Preferences prefs(file, "");
    EXPECT_FALSE(prefs.hasObject("intervalSeconds"));
    EXPECT_EQ(prefs.integer("intervalSeconds"), std::nullopt);

    ASSERT_EQ(prefs.set("intervalSeconds", 5), "");
    ASSERT_EQ(prefs.set("watchedProcesses", J::array({"Safari", "Mail"})), "");
    ASSERT_EQ(prefs.set("verifySSL", false), "");
    EXPECT_EQ(prefs.integer("intervalSeconds"), 5);
    EXPECT_EQ(prefs.stringList("watchedProcesses"), (std::vector<std::string>{"Safari", "Mail"}));
    EXPECT_EQ(prefs.boolean("verifySSL"), false);
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(dir / "cfg/com.menix.tavro"), 0700u);

    ASSERT_EQ(prefs.remove("verifySSL"), "");
    EXPECT_FALSE(prefs.hasObject("verifySSL"));
    ASSERT_EQ(prefs.update({{"a", 1}, {"b", "x"}, {"intervalSeconds", nullptr}}), "");
    EXPECT_EQ(prefs.integer("a"), 1);
    EXPECT_FALSE(prefs.hasObject("intervalSeconds"));

    // A fresh store over the same file sees the same values.
    Preferences again(file, "");
    EXPECT_EQ(again.string("b"), "x");
}

TEST(Preferences, SeesChangesMadeByAnotherWriter) {
    TempDir dir;
    const std::string file = dir / "preferences.json";
    Preferences running(file, "");
    Preferences commandLine(file, "");
    ASSERT_EQ(running.set("logLevel", 2), "");
    EXPECT_EQ(running.integer("logLevel"), 2);
    ASSERT_EQ(commandLine.set("intervalSeconds", 7), "");
    // The running store picks up the other writer's file, and keeps its own key.
    EXPECT_EQ(running.integer("intervalSeconds"), 7);
    EXPECT_EQ(running.integer("logLevel"), 2);
    // A write of the running store does not lose the other writer's key.
    ASSERT_EQ(running.set("logLevel", 0), "");
    EXPECT_EQ(commandLine.integer("intervalSeconds"), 7);
    EXPECT_EQ(commandLine.integer("logLevel"), 0);
    // A same-size rewrite by hand is noticed too.
    writeFile(file, R"({"intervalSeconds": 8, "logLevel": 0})", 0600);
    EXPECT_EQ(running.integer("intervalSeconds"), 8);
}

TEST(Preferences, UnreadableFilesReadAsEmptyAndAreKeptAside) {
    struct Case {
        const char* name;
        std::string text;
        const char* why;
    } cases[] = {
        {"not JSON", "intervalSeconds=5", "not a JSON object: parse error at line 1"},
        {"array", "[1,2]", "not a JSON object: top level is not an object"},
        {"empty", "", "empty"},
        {"blank", "  \n", "empty"},
        {"nested 100000 deep", "{\"intervalSeconds\": 5, \"x\": " + std::string(100000, '[') + std::string(100000, ']') + "}",
         "not a JSON object: nested deeper than 64 levels"},
        {"not UTF-8", "{\"intervalSeconds\": 5, \"hecEndpoint\": \"caf\xe9\"}", "ill-formed UTF-8 byte"},
        // The parser's report stops before the text it read last: that may be part of a secret.
        {"cut short in a secret", "{\"hecToken\": \"s3cr3t-t0ken", "not a JSON object: parse error at line 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string file = dir / "preferences.json";
        writeFile(file, c.text, 0600);
        Preferences prefs(file, "");
        EXPECT_FALSE(prefs.hasObject("intervalSeconds"));
        const std::string problem = prefs.userFileProblem();
        EXPECT_TRUE(problem.starts_with("preferences.json could not be read (")) << problem;
        EXPECT_NE(problem.find(c.why), std::string::npos) << problem;
        EXPECT_TRUE(problem.ends_with("); using defaults")) << problem;
        EXPECT_EQ(problem.find("s3cr3t"), std::string::npos) << problem;
        ASSERT_EQ(prefs.set("intervalSeconds", 3), "");
        EXPECT_EQ(prefs.integer("intervalSeconds"), 3);
        if (!c.text.empty()) {
            EXPECT_EQ(readFile(file + ".bad"), c.text);
            // What happened stays told, through writes of its own, until another writer changes the file.
            const std::string told = prefs.userFileProblem();
            EXPECT_TRUE(told.ends_with("); moved to preferences.json.bad; using defaults")) << told;
            ASSERT_EQ(prefs.set("intervalSeconds", 4), "");
            EXPECT_EQ(prefs.userFileProblem(), told);
            ASSERT_EQ(Preferences(file, "").set("logLevel", 1), "");
            EXPECT_EQ(prefs.userFileProblem(), "");
        } else {
            EXPECT_EQ(prefs.userFileProblem(), "");
        }
    }
}

// A file over the size limit is refused with its size, and never replaced by
// a write that could not keep what it holds.
TEST(Preferences, AFileTooLargeIsRefusedAndNotReplaced) {
    TempDir dir;
    const std::string file = dir / "preferences.json";
    const std::string text =
        "{\"intervalSeconds\": 5, \"pad\": \"" + std::string(Preferences::kMaxUserFileBytes, 'x') + "\"}";
    writeFile(file, text, 0600);
    Preferences prefs(file, "");
    EXPECT_FALSE(prefs.hasObject("intervalSeconds"));
    EXPECT_EQ(prefs.userFileProblem(), "preferences.json could not be read (too large: " +
                                           std::to_string(text.size()) + " bytes, at most 16 MiB); using defaults");
    const std::string err = prefs.set("intervalSeconds", 3);
    EXPECT_NE(err.find("too large"), std::string::npos) << err;
    EXPECT_NE(err.find("not replaced"), std::string::npos) << err;
    EXPECT_EQ(readFile(file, text.size() + 1), text);
    EXPECT_NE(::access((file + ".bad").c_str(), F_OK), 0);
}

// A file that cannot be opened or read for the moment (a FIFO, a link loop, no
// permission) changes no setting: the keys read before stay until a readable
// file is back, and only a FIFO or device is moved aside by a write.
TEST(Preferences, APassingReadFailureKeepsTheSettingsReadBefore) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> block;
        bool writable;  // a write moves it aside, else it is refused
    };
    std::vector<Case> cases = {
        {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, true},
        {"link loop", [](const std::string& p) { ASSERT_EQ(::symlink(p.c_str(), p.c_str()), 0); }, false},
    };
    if (::geteuid() != 0)
        cases.push_back({"no permission", [](const std::string& p) {
                             writeFile(p, R"({"intervalSeconds": 9})", 0600);
                             ASSERT_EQ(::chmod(p.c_str(), 0), 0);
                         },
                         false});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string file = dir / "preferences.json";
        Preferences prefs(file, "");
        ASSERT_EQ(prefs.set("intervalSeconds", 5), "");
        EXPECT_EQ(prefs.integer("intervalSeconds"), 5);
        ASSERT_EQ(::unlink(file.c_str()), 0);
        c.block(file);
        EXPECT_EQ(prefs.integer("intervalSeconds"), 5);
        EXPECT_TRUE(prefs.userFileProblem().ends_with("; keeping the settings read before")) << prefs.userFileProblem();
        // Another reader that never read the file has only defaults.
        Preferences fresh(file, "");
        EXPECT_FALSE(fresh.hasObject("intervalSeconds"));
        EXPECT_TRUE(fresh.userFileProblem().ends_with("; using defaults")) << fresh.userFileProblem();
        const std::string err = prefs.set("logLevel", 1);
        if (c.writable) {
            EXPECT_EQ(err, "");
            EXPECT_EQ(Preferences(file, "").integer("intervalSeconds"), 5);  // the settings read before, written
        } else {
            EXPECT_NE(err.find("; not replaced"), std::string::npos) << err;
        }
    }
}

TEST(Preferences, WrongTypesAreCoercedNotFatal) {
    TempDir dir;
    const std::string file = dir / "preferences.json";
    writeFile(file,
              R"({"intervalSeconds": "abc", "collectCPU": {}, "rotationPolicy": [1], "logLevel": "2",)"
              R"( "maxStorageMB": [5], "storageEnabled": "maybe", "autoStart": "NO"})",
              0600);
    Preferences prefs(file, "");
    EXPECT_EQ(prefs.integer("intervalSeconds"), 0);
    // Values that have no reading of the kind read as nothing.
    EXPECT_EQ(prefs.boolean("collectCPU"), std::nullopt);
    EXPECT_EQ(prefs.integer("maxStorageMB"), std::nullopt);
    EXPECT_EQ(prefs.boolean("storageEnabled"), std::nullopt);
    EXPECT_EQ(prefs.boolean("autoStart"), false);
    EXPECT_EQ(prefs.string("rotationPolicy"), std::nullopt);
    EXPECT_EQ(prefs.integer("logLevel"), 2);
}

TEST(Preferences, SaveFailsCleanlyWhenTheFolderCannotBeMade) {
    TempDir dir;
    writeFile(dir / "blocker", "x");
    Preferences prefs(dir / "blocker/sub/preferences.json", "");
    EXPECT_NE(prefs.set("a", 1), "");
    EXPECT_FALSE(prefs.hasObject("a"));
}

TEST(ManagedPreferences, ForcedKeysWinOverUserWrites) {
    TempDir dir;
    const std::string managed = dir / "managed.json";
    writeFile(managed, R"({"intervalSeconds": 5, "verifySSL": true})", 0644);
    // The test runs as whichever user; require that owner, as production requires root.
    Preferences prefs(dir / "preferences.json", managed, ::geteuid());
    EXPECT_TRUE(prefs.managedFileInForce());
    EXPECT_EQ(prefs.managedFileProblem(), "");
    EXPECT_TRUE(prefs.isForced("intervalSeconds"));
    EXPECT_FALSE(prefs.isForced("autoStart"));
    EXPECT_EQ(prefs.forcedKeys(), (std::vector<std::string>{"intervalSeconds", "verifySSL"}));
    ASSERT_EQ(prefs.set("intervalSeconds", 3), "");
    EXPECT_EQ(prefs.integer("intervalSeconds"), 5);
    // Taking the managed file away frees the key; the user's value shows again.
    ASSERT_EQ(::unlink(managed.c_str()), 0);
    EXPECT_FALSE(prefs.isForced("intervalSeconds"));
    EXPECT_EQ(prefs.integer("intervalSeconds"), 3);
}

TEST(ManagedPreferences, UntrustedManagedFilesAreIgnored) {
    struct Case {
        const char* name;
        std::string text;
        mode_t mode;
        bool otherOwner;
        const char* problem;
    } cases[] = {
        {"owned by a user", R"({"intervalSeconds": 5})", 0644, true, "owned by uid"},
        {"group writable", R"({"intervalSeconds": 5})", 0664, false, "writable by group or others"},
        {"world writable", R"({"intervalSeconds": 5})", 0646, false, "writable by group or others"},
        {"not JSON", "intervalSeconds: 5", 0644, false, "is not a JSON object"},
        {"nested 100000 deep", "{\"intervalSeconds\": 5, \"x\": " + std::string(100000, '[') + std::string(100000, ']') + "}",
         0644, false, "is not a JSON object (nested deeper than 64 levels)"},
        {"too large", "{\"intervalSeconds\": 5, \"pad\": \"" + std::string(Preferences::kMaxManagedFileBytes, 'x') + "\"}",
         0644, false, "could not be read (too large: 4194337 bytes, at most 4 MiB)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string managed = dir / "managed.json";
        writeFile(managed, c.text, c.mode);
        uid_t required = ::geteuid();
        if (c.otherOwner) required = required + 1;  // the file's owner is not the one required
        Preferences prefs(dir / "preferences.json", managed, required);
        ASSERT_EQ(prefs.set("intervalSeconds", 3), "");
        EXPECT_FALSE(prefs.isForced("intervalSeconds"));
        EXPECT_FALSE(prefs.managedFileInForce());
        EXPECT_NE(prefs.managedFileProblem().find(c.problem), std::string::npos) << prefs.managedFileProblem();
        EXPECT_TRUE(prefs.managedFileProblem().starts_with(managed)) << prefs.managedFileProblem();
        // The user's own settings apply.
        EXPECT_EQ(prefs.integer("intervalSeconds"), 3);
    }
}

TEST(ManagedPreferences, RealUserOwnedFileIsRefusedForRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
    TempDir dir;
    const std::string managed = dir / "managed.json";
    writeFile(managed, R"({"uploadEnabled": true})", 0644);
    ASSERT_EQ(::chown(managed.c_str(), 12345, 12345), 0);
    Preferences prefs(dir / "preferences.json", managed, 0);
    EXPECT_FALSE(prefs.isForced("uploadEnabled"));
    EXPECT_NE(prefs.managedFileProblem().find("owned by uid 12345"), std::string::npos);
}

// A FIFO at the preferences path is never waited on (reading it would hold the
// preferences lock for ever): defaults are read, and the next write moves it
// aside and writes a real file.
TEST(Preferences, AFifoAtThePathReadsAsDefaultsWithoutBlocking) {
    TempDir dir;
    const std::string path = dir / "preferences.json";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    Preferences prefs(path, "");
    auto read = std::async(std::launch::async, [&] { return prefs.integer("intervalSeconds"); });
    if (read.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
        int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);  // releases the blocked reader
        if (fd >= 0) ::close(fd);
        read.wait();
        FAIL() << "reading the preferences blocked on a FIFO";
    }
    EXPECT_FALSE(read.get());
    EXPECT_EQ(prefs.set("intervalSeconds", 5), "");
    EXPECT_EQ(prefs.integer("intervalSeconds"), 5);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    ASSERT_EQ(::lstat((path + ".bad").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// A file that opens but does not parse, written while the settings are in use
// (an editor saving in place, half way), changes no setting either: the keys
// read before stay until the file parses again.
TEST(Preferences, AFileThatDoesNotParseKeepsTheSettingsReadBefore) {
    TempDir dir;
    const std::string file = dir / "preferences.json";
    Preferences prefs(file, "");
    ASSERT_EQ(prefs.set("intervalSeconds", 5), "");
    for (const std::string half : {std::string("{\"intervalSeconds\": 7, \"log"), std::string(""), std::string("[]")}) {
        SCOPED_TRACE(half);
        writeFile(file, half, 0600);
        EXPECT_EQ(prefs.integer("intervalSeconds"), 5);
        EXPECT_TRUE(prefs.userFileProblem().ends_with("; keeping the settings read before")) << prefs.userFileProblem();
    }
    writeFile(file, R"({"intervalSeconds": 7})", 0600);
    EXPECT_EQ(prefs.integer("intervalSeconds"), 7);
    EXPECT_EQ(prefs.userFileProblem(), "");
}
