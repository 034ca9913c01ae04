/*
 * Checks how the application registers itself to start at login through a desktop entry in an
 * autostart folder. The first tests cover the text helpers that turn a program path into an Exec
 * value and back. The others run LoginItemManager on a temporary folder, where the file on disk is
 * the only state: switching on writes it, switching off removes it, and the enabled flag is judged
 * from its content.
 */
#include "Tavro/app/login_item_manager.h"

#include "platform/fs_util.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using tavro::app::LoginItemManager;
using tavro::app::desktopExecValue;

namespace {
struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer of its own and not a
        // literal.
        std::string tmpl = (fs::temp_directory_path() / "tavro-login.XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(path); }
};
}  // namespace

TEST(LoginItem, ExecValueQuotingFollowsTheDesktopEntryRules) {
    struct Case {
        std::string path, exec;
    };
    // The literals add a third layer of escaping to read through. For a\b, quoting gives a\\b and
    // string escaping doubles that to four backslashes in the file, which take eight in the
    // source. A percent sign is doubled because it starts a field code, but needs no quotes. A
    // line break cannot be written, so the result is empty.
    const Case cases[] = {
        {"/usr/bin/tavro-endpoint", "/usr/bin/tavro-endpoint"},
        {"/opt/Tavro Endpoint/tavro-endpoint", "\"/opt/Tavro Endpoint/tavro-endpoint\""},
        // Inside quotes $ and " take a backslash, which string escaping then doubles.
        {"/opt/a$b/x", "\"/opt/a\\\\$b/x\""},
        {"/opt/a\"b/x", "\"/opt/a\\\\\"b/x\""},
        {"/opt/a\\b/x", "\"/opt/a\\\\\\\\b/x\""},
        {"/opt/100%/x", "/opt/100%%/x"},
        {"/opt/a;rm -rf/x", "\"/opt/a;rm -rf/x\""},
        {"/opt/a\nb/x", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(desktopExecValue(c.path), c.exec) << c.path;
        // What is written reads back as the same program.
        if (!c.exec.empty()) EXPECT_EQ(tavro::app::desktopExecProgram(c.exec), c.path) << c.exec;
    }
}

// Linux appends " (deleted)" to the link of a running program whose file was replaced, as an
// update does. An entry written with that suffix would start nothing.
TEST(LoginItem, InstalledPathOfAProgramReplacedOnDisk) {
    EXPECT_EQ(tavro::app::installedProgramPath("/opt/tavro/bin/tavro-endpoint (deleted)"),
              "/opt/tavro/bin/tavro-endpoint");
    EXPECT_EQ(tavro::app::installedProgramPath("/opt/tavro/bin/tavro-endpoint"), "/opt/tavro/bin/tavro-endpoint");
}

// Mended: the switch reads as on only for our own entry, one that starts this
// program and is not switched off, whatever else lies under that file name.
TEST(LoginItem, OnlyOurOwnEntryForThisProgramCountsAsEnabled) {
    const std::string program = "/opt/Tavro Endpoint/tavro-endpoint";
    const std::string head = "[Desktop Entry]\nType=Application\nName=Tavro Endpoint\n";
    struct Case {
        const char* name;
        std::string text;
        bool enabled;
    };
    // The program has to be the whole first word of Exec. Unquoted, that word ends at the space
    // and is /opt/Tavro; the path ending in -old would pass a mere prefix comparison.
    const Case cases[] = {
        {"ours", head + "Exec=\"/opt/Tavro Endpoint/tavro-endpoint\"\n", true},
        {"ours with arguments", head + "Exec=\"/opt/Tavro Endpoint/tavro-endpoint\" --start\n", true},
        {"another program", head + "Exec=/usr/bin/xterm\n", false},
        {"our path as a later argument", head + "Exec=/bin/sh \"/opt/Tavro Endpoint/tavro-endpoint\"\n", false},
        {"a longer path", head + "Exec=\"/opt/Tavro Endpoint/tavro-endpoint-old\"\n", false},
        {"unquoted path with a space", head + "Exec=/opt/Tavro Endpoint/tavro-endpoint\n", false},
        {"no Exec", head, false},
        {"hidden", head + "Exec=\"/opt/Tavro Endpoint/tavro-endpoint\"\nHidden=true\n", false},
        {"switched off", head + "Exec=\"/opt/Tavro Endpoint/tavro-endpoint\"\nX-GNOME-Autostart-enabled=false\n", false},
        {"Exec in another group", "[Desktop Action x]\nExec=\"/opt/Tavro Endpoint/tavro-endpoint\"\n", false},
        {"empty file", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        fs::create_directories(home.path / "autostart");
        // The temporary stream is destroyed at the end of the statement, so the text is on disk
        // before the manager reads it.
        std::ofstream(home.path / "autostart" / LoginItemManager::kEntryFileName) << c.text;
        LoginItemManager m((home.path / "autostart").string(), program);
        EXPECT_EQ(m.isEnabled(), c.enabled);
    }
    // A link to an entry of ours is not our file.
    TempDir home;
    fs::create_directories(home.path / "autostart");
    std::ofstream(home.path / "elsewhere.desktop") << head << "Exec=\"/opt/Tavro Endpoint/tavro-endpoint\"\n";
    fs::create_symlink(home.path / "elsewhere.desktop", home.path / "autostart" / LoginItemManager::kEntryFileName);
    // The link's target would count as enabled in its own right, so the check has to look at the
    // link itself and not through it.
    EXPECT_FALSE(LoginItemManager((home.path / "autostart").string(), program).isEnabled());
}

TEST(LoginItem, SwitchingWritesAndRemovesTheEntryAndTheFlagFollowsTheFile) {
    TempDir home;
    std::string folder = (home.path / "autostart").string();
    LoginItemManager m(folder, "/opt/Tavro Endpoint/tavro-endpoint");
    EXPECT_FALSE(m.isEnabled());
    EXPECT_FALSE(m.requiresApproval());

    // Only home exists so far, so switching on also has to create the autostart folder.
    m.setEnabled(true);
    EXPECT_TRUE(m.isEnabled());
    auto text = tavro::platform::readFile(m.entryPath());
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("[Desktop Entry]\nType=Application\n"), std::string::npos);
    EXPECT_NE(text->find("\nExec=\"/opt/Tavro Endpoint/tavro-endpoint\"\n"), std::string::npos);

    // Switched off outside the application: the flag follows at the next read.
    std::ofstream(m.entryPath(), std::ios::app) << "Hidden=true\n";
    LoginItemManager again(folder, "/opt/Tavro Endpoint/tavro-endpoint");
    EXPECT_FALSE(again.isEnabled());

    // The entry already reads as off because of Hidden=true, yet it is removed: switching off acts
    // on the file, not on the flag.
    m.setEnabled(false);
    EXPECT_FALSE(fs::exists(m.entryPath()));
    EXPECT_FALSE(m.isEnabled());
    m.setEnabled(false);  // removing what is not there is no failure
    EXPECT_FALSE(m.isEnabled());
}

TEST(LoginItem, UnwritableProgramPathIsRefusedAndNothingWritten) {
    TempDir home;
    // A relative path would depend on the folder the session starts in. The refusal shows only in
    // the state afterwards.
    LoginItemManager m((home.path / "autostart").string(), "relative/tavro-endpoint");
    m.setEnabled(true);
    EXPECT_FALSE(m.isEnabled());
    EXPECT_FALSE(fs::exists(m.entryPath()));
}
