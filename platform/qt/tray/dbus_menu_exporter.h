// A QMenu exported over com.canonical.dbusmenu, the menu protocol of
// StatusNotifierItem hosts (GNOME's AppIndicator, Xfce's panel, KDE). The
// host draws the menu itself from what we send: labels with "_" mnemonics,
// enabled, icon names (symbolic names it recolours for its own menu), and
// shortcuts as key names ("Control", "comma"), which GTK hosts look up by
// name. Entries keep their ids for as long as their action lives; changes
// reach the host as ItemsPropertiesUpdated and LayoutUpdated signals.
#pragma once

#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusVariant>
#include <QHash>
#include <QKeySequence>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QVariantMap>

class QAction;
class QMenu;

namespace tavro::platform {

struct DBusMenuLayoutItem {
    int id = 0;
    QVariantMap properties;
    QList<DBusMenuLayoutItem> children;
};

struct DBusMenuItemProperties {
    int id = 0;
    QVariantMap properties;
};

struct DBusMenuItemKeys {
    int id = 0;
    QStringList names;
};

struct DBusMenuEvent {
    int id = 0;
    QString eventId;
    QDBusVariant data;
    uint timestamp = 0;
};

using DBusMenuShortcut = QList<QStringList>;

QDBusArgument& operator<<(QDBusArgument& arg, const DBusMenuLayoutItem& item);
const QDBusArgument& operator>>(const QDBusArgument& arg, DBusMenuLayoutItem& item);
QDBusArgument& operator<<(QDBusArgument& arg, const DBusMenuItemProperties& item);
const QDBusArgument& operator>>(const QDBusArgument& arg, DBusMenuItemProperties& item);
QDBusArgument& operator<<(QDBusArgument& arg, const DBusMenuItemKeys& item);
const QDBusArgument& operator>>(const QDBusArgument& arg, DBusMenuItemKeys& item);
QDBusArgument& operator<<(QDBusArgument& arg, const DBusMenuEvent& event);
const QDBusArgument& operator>>(const QDBusArgument& arg, DBusMenuEvent& event);

// Makes the types above known to Qt's D-Bus marshalling (once per process).
void registerDBusMenuTypes();

// A key sequence as dbusmenu hosts read it: one list of key names per
// combination, modifiers first ("Control", "Alt", "Shift", "Super").
DBusMenuShortcut dbusMenuShortcut(const QKeySequence& keys);

// Qt's mnemonic marks ("&File", "A && B") as dbusmenu's ("_File", "A & B"),
// with a literal "_" doubled.
QString dbusMenuLabel(const QString& qtText);

class DBusMenuExporter : public QObject {
    Q_OBJECT
public:
    // Exports `menu` at `path` on `bus` until destroyed.
    DBusMenuExporter(QMenu* menu, QDBusConnection bus, QString path, QObject* parent = nullptr);
    ~DBusMenuExporter() override;

    bool isExported() const { return exported_; }

    // Sends the changes seen so far to the host now instead of on the next
    // turn of the event loop.
    void flush();

    // The protocol (called by the adaptor).
    uint layout(int parentId, int depth, const QStringList& names, DBusMenuLayoutItem& out);
    QList<DBusMenuItemProperties> groupProperties(const QList<int>& ids, const QStringList& names);
    QDBusVariant property(int id, const QString& name);
    bool event(int id, const QString& eventId);
    bool aboutToShow(int id);

signals:
    // The host is about to show the menu: fill it now.
    void hostAboutToShow();
    void layoutUpdated(uint revision, int parent);
    void itemsPropertiesUpdated(const QList<DBusMenuItemProperties>& updated, const QList<DBusMenuItemKeys>& removed);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    int idOf(QAction* action);
    QAction* actionOf(int id) const;
    QVariantMap propertiesOf(QAction* action, const QStringList& names) const;
    void schedule();

    QPointer<QMenu> menu_;
    QDBusConnection bus_;
    QString path_;
    bool exported_ = false;
    uint revision_ = 1;
    int nextId_ = 1;
    QHash<QAction*, int> ids_;
    QSet<int> dirty_;
    bool layoutDirty_ = false;
    bool scheduled_ = false;
};

}  // namespace tavro::platform

Q_DECLARE_METATYPE(tavro::platform::DBusMenuLayoutItem)
Q_DECLARE_METATYPE(tavro::platform::DBusMenuItemProperties)
Q_DECLARE_METATYPE(tavro::platform::DBusMenuItemKeys)
Q_DECLARE_METATYPE(tavro::platform::DBusMenuEvent)
