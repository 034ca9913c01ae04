// A QMenu exported over com.canonical.dbusmenu, the menu protocol of
// StatusNotifierItem hosts (GNOME's AppIndicator, Xfce's panel, KDE Plasma).
// The host draws the menu itself from what we send: labels with "_"
// mnemonics, enabled, icon names (symbolic names it recolours for its own
// menu), and shortcuts in the form the asking host parses (see
// DBusMenuShortcutForm). Entries keep their ids for as long as their action
// lives; changes reach the hosts as ItemsPropertiesUpdated (only what
// changed) and LayoutUpdated signals. Every call is answered as the protocol
// says: unknown ids and properties get an error, properties at their default
// get the default, and an empty id list in GetGroupProperties means all.
#pragma once

#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusContext>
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

// How a host turns a shortcut's key into a key: GTK hosts (libdbusmenu-gtk:
// Xfce, and the other GTK panels) look X key names up ("comma"); Qt hosts
// (KDE Plasma, LXQt) join the names with "+" and parse them as Qt's key
// text (",", with "plus" and "minus" for "+" and "-").
enum class DBusMenuShortcutForm { keyNames, qtText };

// A key sequence as dbusmenu hosts read it: one list of key names per
// combination, modifiers first ("Control", "Alt", "Shift", "Super").
DBusMenuShortcut dbusMenuShortcut(const QKeySequence& keys, DBusMenuShortcutForm form = DBusMenuShortcutForm::keyNames);

// Which form the host process `pid` reads: Qt's text when it runs Qt.
DBusMenuShortcutForm shortcutFormOfProcess(qint64 pid, const QString& procRoot = QStringLiteral("/proc"));

// An action's property holding the PNG a host's menu shows for the entry
// when its icon has no name in the icon themes (else its pixels are sent).
inline constexpr const char* kDBusMenuIconDataProperty = "dbusmenuIconData";

// The properties of an entry that hosts may ask for, with the value an entry
// has when it does not send one.
const QVariantMap& dbusMenuPropertyDefaults();

// Qt's mnemonic marks ("&File", "A && B") as dbusmenu's ("_File", "A & B"),
// with a literal "_" doubled.
QString dbusMenuLabel(const QString& qtText);

class DBusMenuExporter : public QObject, protected QDBusContext {
    Q_OBJECT
public:
    // Exports `menu` at `path` on `bus` until destroyed.
    DBusMenuExporter(QMenu* menu, QDBusConnection bus, QString path, QObject* parent = nullptr);
    ~DBusMenuExporter() override;

    bool isExported() const { return exported_; }

    // Sends the changes seen so far to the host now instead of on the next
    // turn of the event loop.
    void flush();

    // The protocol (called by the adaptor). Called over D-Bus, an unknown id
    // or property is answered with an error (the return value is then unused).
    uint layout(int parentId, int depth, const QStringList& names, DBusMenuLayoutItem& out);
    QList<DBusMenuItemProperties> groupProperties(const QList<int>& ids, const QStringList& names);
    QDBusVariant property(int id, const QString& name);
    // False for an unknown id.
    bool event(int id, const QString& eventId);
    // The ids among `ids` that are not entries; an error when none is.
    QList<int> eventGroup(const QList<DBusMenuEvent>& events);
    bool aboutToShow(int id);
    QList<int> aboutToShowGroup(const QList<int>& ids, QList<int>& idErrors);

    // The form a caller reads shortcuts in (tests set one for a sender).
    void setShortcutForm(const QString& sender, DBusMenuShortcutForm form) { forms_.insert(sender, form); }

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
    bool known(int id) const { return id == 0 || actionOf(id); }
    QVariantMap propertiesOf(int id, const QStringList& names, DBusMenuShortcutForm form) const;
    // The form of the host making the call being answered (key names when not over D-Bus).
    DBusMenuShortcutForm callerForm();
    // Answers the call being handled with an error (nothing when not over D-Bus).
    void refuse(const QString& errorName, const QString& text);
    void schedule();

    QPointer<QMenu> menu_;
    QDBusConnection bus_;
    QString path_;
    bool exported_ = false;
    uint revision_ = 1;
    int nextId_ = 1;
    QHash<QAction*, int> ids_;
    // What the hosts were last told of each entry (key-name form): an update sends what changed.
    QHash<int, QVariantMap> told_;
    QHash<QString, DBusMenuShortcutForm> forms_;
    QSet<int> dirty_;
    bool layoutDirty_ = false;
    bool scheduled_ = false;
};

}  // namespace tavro::platform

Q_DECLARE_METATYPE(tavro::platform::DBusMenuLayoutItem)
Q_DECLARE_METATYPE(tavro::platform::DBusMenuItemProperties)
Q_DECLARE_METATYPE(tavro::platform::DBusMenuItemKeys)
Q_DECLARE_METATYPE(tavro::platform::DBusMenuEvent)
