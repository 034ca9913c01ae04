// The tray host without a tray (offscreen): the bounded wait, the menu, and
// the launch that goes on as headless runs do.
#include "Tavro/app/app_delegate.h"
#include "Tavro/app/app_icons.h"
#include "Tavro/app/status_item.h"
#include "Tavro/ui/window_activation.h"
#include "platform/qt/tray/dbus_menu_exporter.h"
#include "support/gui_fixture.h"
#include "support/private_bus.h"
#include "support/status_notifier_watcher.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QImage>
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

// The menu's signals as a host receives them.
class MenuSignals : public QObject {
    Q_OBJECT
public:
    QList<QDBusMessage> seen;
public slots:
    void onSignal(const QDBusMessage& m) { seen << m; }
};

// A StatusNotifierItem host on a bus of the test's own: the watcher the panel
// offers, and the host's side of the calls.
struct StatusItemOnAHostTest : StatusItemTest {
    PrivateBus bus;
    QDBusConnection app = bus.connect("app");
    QDBusConnection host = bus.connect("host");

    // A call from the host, answered by the application on this thread.
    QDBusMessage call(const QString& service, const QString& path, const QString& interface, const QString& member,
                      const QVariantList& args = {}) {
        QDBusMessage m = QDBusMessage::createMethodCall(service, path, interface, member);
        m.setArguments(args);
        QDBusPendingCall pending = host.asyncCall(m, 5000);
        spinUntil([&] { return pending.isFinished(); }, 6000);
        return pending.reply();
    }
    QVariant itemProperty(const QString& service, const QString& name) {
        const QDBusMessage r = call(service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                                    {"org.kde.StatusNotifierItem", name});
        return r.arguments().isEmpty() ? QVariant() : r.arguments().first().value<QDBusVariant>().variant();
    }
    platform::DBusMenuLayoutItem layout(const QString& service) {
        call(service, "/MenuBar", "com.canonical.dbusmenu", "AboutToShow", {0});
        const QDBusMessage r =
            call(service, "/MenuBar", "com.canonical.dbusmenu", "GetLayout", {0, -1, QStringList()});
        if (r.arguments().size() != 2) return {};
        return qdbus_cast<platform::DBusMenuLayoutItem>(r.arguments().at(1));
    }
    static const platform::DBusMenuLayoutItem* entry(const platform::DBusMenuLayoutItem& root, const QString& label) {
        for (const auto& c : root.children)
            if (c.properties.value("label").toString() == label) return &c;
        return nullptr;
    }
};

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
    // Names Adwaita and Breeze both have; where they share none ("Show Live View"), our pixels.
    EXPECT_EQ(iconNames, (std::vector<std::string>{"", "media-playback-start-symbolic", "view-grid-symbolic",
                                                   "emblem-system-symbolic", "folder-symbolic",
                                                   "application-exit-symbolic"}));
    // The host's PNG is a 16-pixel image of the symbol itself, transparency kept.
    const QImage sent = QImage::fromData(menu->actions().at(0)->property(platform::kDBusMenuIconDataProperty).toByteArray(), "PNG");
    ASSERT_EQ(sent.size(), QSize(16, 16));
    const QImage drawn = symbolIcon(Symbol::liveView, QColor(0x8c, 0x8c, 0x8c)).pixmap(16, 16).toImage();
    EXPECT_EQ(sent.convertToFormat(QImage::Format_ARGB32), drawn.convertToFormat(QImage::Format_ARGB32));
    EXPECT_TRUE(sent.hasAlphaChannel());
    EXPECT_TRUE(menu->actions().at(2)->property(platform::kDBusMenuIconDataProperty).toByteArray().isEmpty());

    // Storage turned on in the preferences: the next menu offers the start, which reads them.
    prefs.set("storageEnabled", true);
    model::MonitorConfig local;
    config.setConfig(local);
    menu.reset(item.buildMenu());
    ASSERT_TRUE(menu->actions().at(2)->isEnabled());
    menu->actions().at(2)->trigger();
    EXPECT_TRUE(monitor->status().isRunning());
    menu.reset(item.buildMenu());
    EXPECT_EQ(menu->actions().at(2)->text(), "Stop Monitoring");
    EXPECT_EQ(menu->actions().at(2)->icon().name(), "media-playback-stop-symbolic");
    menu->actions().at(2)->trigger();
    EXPECT_FALSE(monitor->status().isRunning());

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
    EXPECT_FALSE(monitor->status().isRunning());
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
    EXPECT_FALSE(engine->status().isRunning());
    ASSERT_TRUE(spinUntil([&] { return engine->status().isRunning(); }));
    EXPECT_TRUE(delegate.headless());
    // The channel's "dashboard" reaches the window host, and is answered as done.
    EXPECT_EQ(delegate.commands()->executeCommand("dashboard"), json::Json({{"result", "done"}}));
    EXPECT_EQ(dashboards, 1);
    delegate.applicationWillTerminate();
}

TEST_F(StatusItemOnAHostTest, TheHostDrawsOurItemAndMenuAndGetsItsClicksBack) {
    ASSERT_TRUE(bus.ready());
    StatusNotifierWatcher watcher(bus.connect("watcher"), true);
    ASSERT_TRUE(watcher.owned());
    int dashboards = 0;
    ShellActions actions;
    actions.openDashboard = [&] { ++dashboards; };
    StatusItemController item(*monitor, config, actions, {}, app);
    item.start();  // the wait of a real launch: a busy bus may answer late
    ASSERT_TRUE(spinUntil([&] { return watcher.items().size() == 1; }, 15000));
    ASSERT_NE(item.statusNotifierItem(), nullptr);
    EXPECT_EQ(item.trayIcon(), nullptr);
    const QString service = watcher.items().first();
    EXPECT_TRUE(service.startsWith("org.kde.StatusNotifierItem-")) << service.toStdString();

    // The item as the host reads it: our pixels, the tooltip of the state, the menu's path.
    EXPECT_EQ(itemProperty(service, "Menu").value<QDBusObjectPath>().path(), "/MenuBar");
    EXPECT_FALSE(itemProperty(service, "ItemIsMenu").toBool());
    const auto pixmaps = qdbus_cast<QList<platform::StatusNotifierPixmap>>(itemProperty(service, "IconPixmap"));
    ASSERT_FALSE(pixmaps.isEmpty());
    for (const auto& p : pixmaps) EXPECT_EQ(p.argb.size(), p.width * p.height * 4);

    // The menu: the entries of the moment, symbolic icon names, shortcuts by key names.
    const platform::DBusMenuLayoutItem root = layout(service);
    QStringList labels;
    for (const auto& c : root.children)
        labels << (c.properties.value("type") == "separator" ? "-" : c.properties.value("label").toString());
    EXPECT_EQ(labels, (QStringList{"Show Live View", "-", "Start Monitoring", "-", "Open Dashboard", "Settings…", "-",
                                   "Show Metrics in File Manager", "-", "Quit Tavro"}));
    using Shortcut = platform::DBusMenuShortcut;
    const auto* settings = entry(root, "Settings…");
    ASSERT_NE(settings, nullptr);
    // This host is a Qt process (the test's own): Qt's key text, as Plasma parses it.
    EXPECT_EQ(qdbus_cast<Shortcut>(settings->properties.value("shortcut")), (Shortcut{{"Control", ","}}));
    EXPECT_EQ(settings->properties.value("icon-name").toString(), "emblem-system-symbolic");
    EXPECT_FALSE(settings->properties.contains("icon-data"));

    // No name for the live view's symbol in every theme: the host gets our pixels.
    const auto* live = entry(root, "Show Live View");
    ASSERT_NE(live, nullptr);
    EXPECT_FALSE(live->properties.contains("icon-name"));
    EXPECT_TRUE(QImage::fromData(live->properties.value("icon-data").toByteArray(), "PNG").width() == 16);

    // The tooltip as hosts show it: a title, and the state under it.
    const auto tip = qdbus_cast<platform::StatusNotifierToolTip>(itemProperty(service, "ToolTip"));
    EXPECT_EQ(tip.title, "Tavro Endpoint");
    EXPECT_EQ(tip.text, "Stopped");

    // "clicked" runs the entry's action once.
    const auto* dashboard = entry(root, "Open Dashboard");
    ASSERT_NE(dashboard, nullptr);
    call(service, "/MenuBar", "com.canonical.dbusmenu", "Event",
         {dashboard->id, "clicked", QVariant::fromValue(QDBusVariant(0)), 0u});
    EXPECT_TRUE(spinUntil([&] { return dashboards == 1; }));

    // The middle button and the wheel: answered, and nothing happens (the icon acts on its primary action and its menu).
    ASSERT_NE(item.popover(), nullptr);
    for (const auto& [member, args] : {std::pair<QString, QVariantList>{"SecondaryActivate", {10, 10}},
                                       {"Scroll", {120, QString("vertical")}}}) {
        const QDBusMessage r = call(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", member, args);
        EXPECT_EQ(r.type(), QDBusMessage::ReplyMessage) << member.toStdString() << ": " << r.errorMessage().toStdString();
    }
    spinFor(100);
    EXPECT_FALSE(item.popover()->isOpen());
    EXPECT_EQ(itemProperty(service, "WindowId").toInt(), 0);

    // The host's activation token for the click that follows is taken, for the window it raises.
    const QDBusMessage token = call(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                                    "ProvideXdgActivationToken", {QString("plasmashell-click-token")});
    EXPECT_EQ(token.type(), QDBusMessage::ReplyMessage) << token.errorMessage().toStdString();
    EXPECT_TRUE(spinUntil([&] { return ui::keptActivationToken() == "plasmashell-click-token"; }));

    // A left click on the icon (Activate) opens the popover, which uses the token; another closes it.
    call(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", {10, 10});
    EXPECT_TRUE(spinUntil([&] { return item.popover()->isOpen(); }));
    EXPECT_EQ(ui::keptActivationToken(), "");
    call(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", {10, 10});
    EXPECT_TRUE(spinUntil([&] { return !item.popover()->isOpen(); }));
}

TEST_F(StatusItemOnAHostTest, TheMenuFollowsTheStateAndTheItemFollowsTheWatcher) {
    ASSERT_TRUE(bus.ready());
    auto watcher = std::make_unique<StatusNotifierWatcher>(bus.connect("watcher"), true);
    auto item = std::make_unique<StatusItemController>(*monitor, config, ShellActions{}, std::function<void()>{}, app);
    item->start();
    ASSERT_TRUE(spinUntil([&] { return watcher->items().size() == 1; }, 15000));
    const QString service = watcher->items().first();
    const platform::DBusMenuLayoutItem before = layout(service);
    const auto* start = entry(before, "Start Monitoring");
    ASSERT_NE(start, nullptr);

    // A change of state reaches a host that shows what it last fetched, as a change of the same entry.
    MenuSignals received;
    ASSERT_TRUE(host.connect(service, "/MenuBar", "com.canonical.dbusmenu", "ItemsPropertiesUpdated", &received,
                             SLOT(onSignal(QDBusMessage))));
    monitor->start();
    ASSERT_TRUE(spinUntil([&] {
        for (const QDBusMessage& m : received.seen)
            for (const auto& p : qdbus_cast<QList<platform::DBusMenuItemProperties>>(m.arguments().at(0)))
                if (p.id == start->id && p.properties.value("label") == "Stop Monitoring") return true;
        return false;
    }));
    const platform::DBusMenuLayoutItem after = layout(service);
    const auto* stop = entry(after, "Stop Monitoring");
    ASSERT_NE(stop, nullptr);
    EXPECT_EQ(stop->id, start->id);
    EXPECT_EQ(stop->properties.value("icon-name").toString(), "media-playback-stop-symbolic");

    // The panel restarts: its new watcher learns of the item again.
    watcher->restart();
    ASSERT_TRUE(watcher->owned());
    EXPECT_TRUE(spinUntil([&] { return watcher->items() == QStringList{service}; }));

    // The application goes: so does its item's name.
    item.reset();
    EXPECT_FALSE(host.interface()->isServiceRegistered(service).value());
}

TEST_F(StatusItemOnAHostTest, AWatcherWithoutAHostIsNoTray) {
    ASSERT_TRUE(bus.ready());
    StatusNotifierWatcher watcher(bus.connect("watcher"), false);
    int headless = 0;
    StatusItemController item(*monitor, config, {}, [&] { ++headless; }, app);
    item.start(300ms);
    ASSERT_TRUE(spinUntil([&] { return headless == 1; }));
    EXPECT_EQ(item.statusNotifierItem(), nullptr);
    EXPECT_TRUE(watcher.items().isEmpty());
}

#include "status_item_test.moc"
