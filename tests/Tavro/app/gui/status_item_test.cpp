// The tray host without a tray (offscreen): the bounded wait, the menu, and
// the launch that goes on as headless runs do.
#include "Tavro/app/app_delegate.h"
#include "Tavro/app/status_item.h"
#include "support/gui_fixture.h"

#include <QMenu>

#include <gtest/gtest.h>
#include <sstream>

using namespace tavro;
using namespace tavro::app;
using namespace tavro::test;
using namespace std::chrono_literals;

namespace {

struct StatusItemTest : ::testing::Test, GuiFixture {};

std::vector<std::pair<std::string, bool>> entries(QMenu* menu) {
    std::vector<std::pair<std::string, bool>> out;
    for (QAction* a : menu->actions())
        if (!a->isSeparator()) out.emplace_back(a->text().toStdString(), a->isEnabled());
    return out;
}

}  // namespace

TEST_F(StatusItemTest, WithoutATrayHostTheWaitEndsAndTheRunGoesOnHeadless) {
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
    LogLines log;
    int headless = 0;
    StatusItemController item(*monitor, config, {}, [&] { ++headless; });
    item.start(300ms);
    spinFor(100);
    EXPECT_EQ(headless, 0);
    ASSERT_TRUE(spinUntil([&] { return headless == 1; }));
    EXPECT_EQ(item.trayIcon(), nullptr);
    EXPECT_TRUE(log.contains("No system tray available: running as headless does"));
    spinFor(400);
    EXPECT_EQ(headless, 1);
}

TEST_F(StatusItemTest, TheMenuIsBuiltFromTheStateOfTheMoment) {
    int dashboards = 0, quits = 0;
    ShellActions actions;
    actions.openDashboard = [&] { ++dashboards; };
    actions.quit = [&] { ++quits; };
    StatusItemController item(*monitor, config, actions, {});

    model::MonitorConfig none;
    none.storageEnabled = false;
    config.setConfig(none);
    std::unique_ptr<QMenu> menu(item.buildMenu());
    using E = std::vector<std::pair<std::string, bool>>;
    EXPECT_EQ(entries(menu.get()), (E{{"Show Live View", true},
                                      {"Start Monitoring", false},
                                      {"Open Dashboard", true},
                                      {"Settings…", true},
                                      {"Show Metrics in File Manager", true},
                                      {"Quit Tavro", true}}));
    EXPECT_EQ(menu->actions().at(4)->shortcut(), QKeySequence("Ctrl+D"));
    // Hosts that draw the menu themselves get symbolic names they recolour for their menu;
    // our own menu draws the same symbols in its text colour.
    std::vector<std::string> iconNames;
    for (QAction* a : menu->actions())
        if (!a->isSeparator()) {
            iconNames.push_back(a->icon().name().toStdString());
            EXPECT_FALSE(a->icon().pixmap(16).isNull()) << a->text().toStdString();
        }
    EXPECT_EQ(iconNames, (std::vector<std::string>{"view-reveal-symbolic", "media-playback-start-symbolic",
                                                   "view-grid-symbolic", "emblem-system-symbolic", "folder-symbolic",
                                                   "application-exit-symbolic"}));

    // Storage turned on in the preferences: the next menu offers the start, which reads them.
    prefs.set("storageEnabled", true);
    model::MonitorConfig local;
    config.setConfig(local);
    menu.reset(item.buildMenu());
    ASSERT_TRUE(menu->actions().at(2)->isEnabled());
    menu->actions().at(2)->trigger();
    EXPECT_TRUE(monitor->isRunning());
    menu.reset(item.buildMenu());
    EXPECT_EQ(menu->actions().at(2)->text(), "Stop Monitoring");
    EXPECT_EQ(menu->actions().at(2)->icon().name(), "media-playback-stop-symbolic");
    menu->actions().at(2)->trigger();
    EXPECT_FALSE(monitor->isRunning());

    menu->actions().at(4)->trigger();
    menu->actions().back()->trigger();
    EXPECT_EQ(dashboards, 1);
    EXPECT_EQ(quits, 1);
}

TEST_F(StatusItemTest, TheIconsMenuIsUpdatedInPlaceSoAHostKeepsItsEntries) {
    // A StatusNotifierItem host knows the entries by their ids: the same actions get the new state.
    StatusItemController item(*monitor, config, {}, {});
    std::unique_ptr<QMenu> menu(item.buildMenu());
    const QList<QAction*> before = menu->actions();
    ASSERT_EQ(before.at(2)->text(), "Start Monitoring");
    monitor->start();
    item.fillMenu(menu.get());
    EXPECT_EQ(menu->actions(), before);
    EXPECT_EQ(menu->actions().at(2)->text(), "Stop Monitoring");
    // Triggered as a host's "clicked" triggers it: the action of the entry, once.
    menu->actions().at(2)->trigger();
    EXPECT_FALSE(monitor->isRunning());
}

TEST_F(StatusItemTest, ADisplayWithoutTrayHostCollectsAsHeadlessDoes) {
    ScriptedMonitor scripted(dir / "launched");
    engine::PerformanceMonitor* engine = nullptr;
    LaunchEnvironment env;
    env.displayAvailable = true;
    AppDelegate delegate(
        [&] {
            engine = scripted.monitor.get();
            return std::move(scripted.monitor);
        },
        config, QDBusConnection(QString()), env);
    std::unique_ptr<StatusItemController> item;
    int dashboards = 0;
    delegate.setInterfaceHooks({[&] {
                                    ASSERT_NE(engine, nullptr) << "the tray comes after the engine";
                                    item = std::make_unique<StatusItemController>(*monitor, config, ShellActions{},
                                                                                  [&] { delegate.runAsHeadless(); });
                                    item->start(200ms);
                                },
                                [&] { ++dashboards; }});
    ASSERT_EQ(delegate.applicationDidFinishLaunching(), std::nullopt);
    ASSERT_NE(engine, nullptr);
    // autoStart is off: nothing runs while the tray may still come.
    EXPECT_FALSE(delegate.headless());
    EXPECT_FALSE(engine->isRunning());
    ASSERT_TRUE(spinUntil([&] { return engine->isRunning(); }));
    EXPECT_TRUE(delegate.headless());
    // The channel's "dashboard" reaches the window host, and is answered as done.
    EXPECT_EQ(delegate.commands()->executeCommand("dashboard"), json::Json({{"result", "done"}}));
    EXPECT_EQ(dashboards, 1);
    delegate.applicationWillTerminate();
}
