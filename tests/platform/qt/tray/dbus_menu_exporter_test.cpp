// The dbusmenu export as a host meets it, on a bus of the test's own: every
// call answered as the protocol says (unknown ids and properties refused,
// defaults given, an empty id list meaning all), shortcuts in the form the
// asking host parses, and updates that carry only what changed.
#include "platform/qt/tray/dbus_menu_exporter.h"

#include "platform/fs_util.h"
#include "support/gui_app.h"
#include "support/private_bus.h"
#include "support/tavro_temp_dir.h"

#include <QAction>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingReply>
#include <QElapsedTimer>
#include <QMenu>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace tavro::platform;

namespace {

bool spinUntil(const std::function<bool()>& done, int ms = 10000) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

// The menu's signals as a host receives them.
class Signals : public QObject {
    Q_OBJECT
public:
    QList<QDBusMessage> seen;
public slots:
    void onSignal(const QDBusMessage& m) { seen << m; }
};

struct Exported : ::testing::Test {
    Exported() { registerDBusMenuTypes(); }
    QApplication& gui = tavro::test::guiApp();  // before any widget
    tavro::test::PrivateBus bus;
    QDBusConnection app = bus.connect("menu-app");
    QDBusConnection host = bus.connect("menu-host");
    QMenu menu;
    QAction* start = menu.addAction("Start Monitoring");
    QAction* separator = menu.addSeparator();
    QAction* settings = menu.addAction("Settings…");
    DBusMenuExporter exporter{&menu, app, "/MenuBar"};

    // A call from the host, answered by the exporter on this thread.
    QDBusMessage call(const QString& member, const QVariantList& args) {
        QDBusMessage m = QDBusMessage::createMethodCall(app.baseService(), "/MenuBar", "com.canonical.dbusmenu", member);
        m.setArguments(args);
        QDBusPendingCall pending = host.asyncCall(m, 5000);
        spinUntil([&] { return pending.isFinished(); }, 6000);
        return pending.reply();
    }
    DBusMenuLayoutItem layout() {
        const QDBusMessage r = call("GetLayout", {0, -1, QStringList()});
        return r.arguments().size() == 2 ? qdbus_cast<DBusMenuLayoutItem>(r.arguments().at(1)) : DBusMenuLayoutItem{};
    }
    int idOf(const QString& label) {
        for (const auto& c : layout().children)
            if (c.properties.value("label").toString() == label) return c.id;
        return -1;
    }
};

}  // namespace

TEST_F(Exported, EveryCallIsAnsweredAsTheProtocolSays) {
    ASSERT_TRUE(bus.ready());
    ASSERT_TRUE(exporter.isExported());
    settings->setShortcut(QKeySequence("Ctrl+,"));
    const int startId = idOf("Start Monitoring");
    ASSERT_GT(startId, 0);
    const QVariant zero = QVariant::fromValue(QDBusVariant(0));

    // GetProperty: what the entry sends, else the protocol's default; an error for what is no property or no entry.
    struct Case {
        int id;
        const char* name;
        QVariant value;  // invalid: an error is the answer
    };
    const Case cases[] = {
        {startId, "label", QString("Start Monitoring")},
        {startId, "enabled", true},
        {startId, "visible", true},
        {startId, "type", QString("standard")},
        {startId, "toggle-state", -1},
        {startId, "icon-name", QString()},
        {0, "children-display", QString("submenu")},
        {startId, "no-such-property", {}},
        {999, "label", {}},
        {-1, "enabled", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " of " + std::to_string(c.id));
        const QDBusMessage r = call("GetProperty", {c.id, QString(c.name)});
        if (!c.value.isValid()) {
            EXPECT_EQ(r.type(), QDBusMessage::ErrorMessage);
            continue;
        }
        ASSERT_EQ(r.type(), QDBusMessage::ReplyMessage) << r.errorMessage().toStdString();
        EXPECT_EQ(r.arguments().first().value<QDBusVariant>().variant(), c.value);
    }

    // GetLayout, Event and AboutToShow of an id that names no entry: errors.
    EXPECT_EQ(call("GetLayout", {999, -1, QStringList()}).type(), QDBusMessage::ErrorMessage);
    EXPECT_EQ(call("Event", {999, "clicked", zero, 0u}).type(), QDBusMessage::ErrorMessage);
    EXPECT_EQ(call("AboutToShow", {999}).type(), QDBusMessage::ErrorMessage);
    // An entry has no submenu to fill: no update needed.
    const QDBusMessage entryShow = call("AboutToShow", {startId});
    ASSERT_EQ(entryShow.type(), QDBusMessage::ReplyMessage);
    EXPECT_FALSE(entryShow.arguments().first().toBool());

    // The group calls: the unknown ids are named back; an error when none is known.
    QList<DBusMenuEvent> events{{startId, "hovered", QDBusVariant(0), 0}, {998, "clicked", QDBusVariant(0), 0}};
    const QDBusMessage group = call("EventGroup", {QVariant::fromValue(events)});
    ASSERT_EQ(group.type(), QDBusMessage::ReplyMessage);
    EXPECT_EQ(qdbus_cast<QList<int>>(group.arguments().first()), QList<int>{998});
    QList<DBusMenuEvent> unknown{{998, "clicked", QDBusVariant(0), 0}};
    EXPECT_EQ(call("EventGroup", {QVariant::fromValue(unknown)}).type(), QDBusMessage::ErrorMessage);
    const QDBusMessage shows = call("AboutToShowGroup", {QVariant::fromValue(QList<int>{0, 997})});
    ASSERT_EQ(shows.type(), QDBusMessage::ReplyMessage);
    EXPECT_EQ(qdbus_cast<QList<int>>(shows.arguments().at(1)), QList<int>{997});
    EXPECT_EQ(call("AboutToShowGroup", {QVariant::fromValue(QList<int>{997})}).type(), QDBusMessage::ErrorMessage);

    // GetGroupProperties with no ids: every item, the root first.
    const QDBusMessage all = call("GetGroupProperties", {QVariant::fromValue(QList<int>()), QStringList()});
    ASSERT_EQ(all.type(), QDBusMessage::ReplyMessage);
    const auto items = qdbus_cast<QList<DBusMenuItemProperties>>(all.arguments().first());
    ASSERT_EQ(items.size(), 4);
    EXPECT_EQ(items[0].id, 0);
    EXPECT_EQ(items[1].properties.value("label").toString(), "Start Monitoring");
    EXPECT_EQ(items[2].properties.value("type").toString(), "separator");
    // Named ids: those, the unknown ones left out; only the properties asked for.
    const QDBusMessage some = call("GetGroupProperties", {QVariant::fromValue(QList<int>{startId, 996}), QStringList{"label"}});
    const auto picked = qdbus_cast<QList<DBusMenuItemProperties>>(some.arguments().first());
    ASSERT_EQ(picked.size(), 1);
    EXPECT_EQ(picked[0].properties.keys(), QStringList{"label"});

    // "clicked" on an entry still runs it, once.
    int started = 0;
    QObject::connect(start, &QAction::triggered, [&] { ++started; });
    EXPECT_EQ(call("Event", {startId, "clicked", zero, 0u}).type(), QDBusMessage::ReplyMessage);
    EXPECT_TRUE(spinUntil([&] { return started == 1; }));
}

TEST_F(Exported, ShortcutsComeInTheFormTheAskingHostParses) {
    ASSERT_TRUE(bus.ready());
    settings->setShortcut(QKeySequence("Ctrl+,"));
    // A GTK host looks X key names up; a Qt host parses Qt's key text.
    const struct {
        DBusMenuShortcutForm form;
        DBusMenuShortcut expected;
    } cases[] = {
        {DBusMenuShortcutForm::keyNames, {{"Control", "comma"}}},
        {DBusMenuShortcutForm::qtText, {{"Control", ","}}},
    };
    for (const auto& c : cases) {
        exporter.setShortcutForm(host.baseService(), c.form);
        const int id = idOf("Settings…");
        const QDBusMessage r = call("GetProperty", {id, QString("shortcut")});
        ASSERT_EQ(r.type(), QDBusMessage::ReplyMessage);
        EXPECT_EQ(qdbus_cast<DBusMenuShortcut>(r.arguments().first().value<QDBusVariant>().variant()), c.expected);
        for (const auto& child : layout().children)
            if (child.id == id) {
                EXPECT_EQ(qdbus_cast<DBusMenuShortcut>(child.properties.value("shortcut")), c.expected);
            }
    }
}

TEST(DBusMenuShortcutForm, TheHostsToolkitDecides) {
    tavro::test::TempDir proc;
    const auto maps = [&](int pid, const std::string& lines) {
        const std::string folder = proc / std::to_string(pid);
        std::filesystem::create_directories(folder);
        ASSERT_EQ(writeFileAtomic(folder + "/maps", lines, 0644), "");
    };
    maps(10, "7f0000000000-7f0000001000 r-xp 00000000 08:01 42 /usr/lib/x86_64-linux-gnu/libQt5Gui.so.5.15.8\n");
    maps(11, "7f0000000000-7f0000001000 r-xp 00000000 08:01 42 /usr/lib/x86_64-linux-gnu/libQt6Gui.so.6.4.2\n");
    maps(12, "7f0000000000-7f0000001000 r-xp 00000000 08:01 42 /usr/lib/x86_64-linux-gnu/libgtk-3.so.0.2406.32\n");
    const QString root = QString::fromStdString(proc.path());
    EXPECT_EQ(shortcutFormOfProcess(10, root), DBusMenuShortcutForm::qtText);
    EXPECT_EQ(shortcutFormOfProcess(11, root), DBusMenuShortcutForm::qtText);
    EXPECT_EQ(shortcutFormOfProcess(12, root), DBusMenuShortcutForm::keyNames);
    // A process's own map, which tells no size: this test runs Qt.
    EXPECT_EQ(shortcutFormOfProcess(::getpid()), DBusMenuShortcutForm::qtText);
    // Gone, or never known: the form most hosts read.
    EXPECT_EQ(shortcutFormOfProcess(13, root), DBusMenuShortcutForm::keyNames);
    EXPECT_EQ(shortcutFormOfProcess(0, root), DBusMenuShortcutForm::keyNames);
}

TEST_F(Exported, AnUpdateCarriesWhatChangedAndWhatWentBackToItsDefault) {
    ASSERT_TRUE(bus.ready());
    settings->setShortcut(QKeySequence("Ctrl+,"));
    const int startId = idOf("Start Monitoring");
    Signals received;
    ASSERT_TRUE(host.connect(app.baseService(), "/MenuBar", "com.canonical.dbusmenu", "ItemsPropertiesUpdated",
                             &received, SLOT(onSignal(QDBusMessage))));
    const auto lastUpdate = [&](QList<DBusMenuItemProperties>& updated, QList<DBusMenuItemKeys>& removed) {
        if (!spinUntil([&] { return !received.seen.isEmpty(); })) return false;
        const QDBusMessage m = received.seen.takeLast();
        updated = qdbus_cast<QList<DBusMenuItemProperties>>(m.arguments().at(0));
        removed = qdbus_cast<QList<DBusMenuItemKeys>>(m.arguments().at(1));
        received.seen.clear();
        return true;
    };
    QList<DBusMenuItemProperties> updated;
    QList<DBusMenuItemKeys> removed;

    start->setEnabled(false);
    ASSERT_TRUE(lastUpdate(updated, removed));
    ASSERT_EQ(updated.size(), 1);
    EXPECT_EQ(updated[0].id, startId);
    EXPECT_EQ(updated[0].properties, (QVariantMap{{"enabled", false}}));
    EXPECT_TRUE(removed.isEmpty());

    // Enabled again: the property goes back to its default, and is named as removed.
    start->setEnabled(true);
    start->setText("Stop Monitoring");
    ASSERT_TRUE(lastUpdate(updated, removed));
    ASSERT_EQ(updated.size(), 1);
    EXPECT_EQ(updated[0].properties, (QVariantMap{{"label", QString("Stop Monitoring")}}));
    ASSERT_EQ(removed.size(), 1);
    EXPECT_EQ(removed[0].id, startId);
    EXPECT_EQ(removed[0].names, QStringList{"enabled"});
}

#include "dbus_menu_exporter_test.moc"
