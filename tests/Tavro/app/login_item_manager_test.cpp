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
    for (const auto& c : cases) EXPECT_EQ(desktopExecValue(c.path), c.exec) << c.path;
}

TEST(LoginItem, SwitchingWritesAndRemovesTheEntryAndTheFlagFollowsTheFile) {
    TempDir home;
    std::string folder = (home.path / "autostart").string();
    LoginItemManager m(folder, "/opt/Tavro Endpoint/tavro-endpoint");
    EXPECT_FALSE(m.isEnabled());
    EXPECT_FALSE(m.requiresApproval());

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

    m.setEnabled(false);
    EXPECT_FALSE(fs::exists(m.entryPath()));
    EXPECT_FALSE(m.isEnabled());
    m.setEnabled(false);  // removing what is not there is no failure
    EXPECT_FALSE(m.isEnabled());
}

TEST(LoginItem, UnwritableProgramPathIsRefusedAndNothingWritten) {
    TempDir home;
    LoginItemManager m((home.path / "autostart").string(), "relative/tavro-endpoint");
    m.setEnabled(true);
    EXPECT_FALSE(m.isEnabled());
    EXPECT_FALSE(fs::exists(m.entryPath()));
}
