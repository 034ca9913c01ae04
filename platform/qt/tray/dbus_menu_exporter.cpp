/*
 * Offers the actions of a QMenu to D-Bus hosts through the com.canonical.dbusmenu interface and
 * tells the hosts what changes. An adaptor forwards incoming calls to the exporter, which numbers
 * the actions and builds their property maps afresh from the live actions at each request. Changes
 * reach it through an event filter on the menu, gather in layoutDirty_ and dirty_, and leave
 * together from flush, on the next event-loop turn or when a host is about to show the menu. told_
 * keeps the properties last reported, against which flush works out the differences. Id 0 stands
 * for the menu itself.
 */
#include "platform/qt/tray/dbus_menu_exporter.h"

#include <QAction>
#include <QActionEvent>
#include <QBuffer>
#include <QDBusConnectionInterface>
#include <QDBusMetaType>
#include <QDBusReply>
#include <QFile>
#include <QIcon>
#include <QMenu>
#include <QTimer>

namespace tavro::platform {

// A D-Bus signature cannot refer to itself, so each child is wrapped in a variant; marshalling
// that variant comes back to this operator for the next level.
QDBusArgument& operator<<(QDBusArgument& arg, const DBusMenuLayoutItem& item) {
    arg.beginStructure();
    arg << item.id << item.properties;
    // The element type is named up front, so an item without children still writes a correctly
    // typed empty array.
    arg.beginArray(QMetaType::fromType<QDBusVariant>());
    for (const DBusMenuLayoutItem& child : item.children) arg << QDBusVariant(QVariant::fromValue(child));
    arg.endArray();
    arg.endStructure();
    return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, DBusMenuLayoutItem& item) {
    arg.beginStructure();
    arg >> item.id >> item.properties;
    arg.beginArray();
    // Clearing first keeps children of an earlier use of the same object from mixing with those
    // read now.
    item.children.clear();
    while (!arg.atEnd()) {
        QDBusVariant child;
        arg >> child;
        // The variant holds a still marshalled structure; the cast runs this operator again, down
        // to the items without children.
        item.children.append(qdbus_cast<DBusMenuLayoutItem>(child.variant()));
    }
    arg.endArray();
    arg.endStructure();
    return arg;
}

// The order of the fields is the wire format. Writer and reader of each pair must keep the same
// order, or the hosts reject or misread the structure.
QDBusArgument& operator<<(QDBusArgument& arg, const DBusMenuItemProperties& item) {
    arg.beginStructure();
    arg << item.id << item.properties;
    arg.endStructure();
    return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, DBusMenuItemProperties& item) {
    arg.beginStructure();
    arg >> item.id >> item.properties;
    arg.endStructure();
    return arg;
}

QDBusArgument& operator<<(QDBusArgument& arg, const DBusMenuItemKeys& item) {
    arg.beginStructure();
    arg << item.id << item.names;
    arg.endStructure();
    return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, DBusMenuItemKeys& item) {
    arg.beginStructure();
    arg >> item.id >> item.names;
    arg.endStructure();
    return arg;
}

QDBusArgument& operator<<(QDBusArgument& arg, const DBusMenuEvent& event) {
    arg.beginStructure();
    arg << event.id << event.eventId << event.data << event.timestamp;
    arg.endStructure();
    return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, DBusMenuEvent& event) {
    arg.beginStructure();
    arg >> event.id >> event.eventId >> event.data >> event.timestamp;
    arg.endStructure();
    return arg;
}

// The static initialiser runs once per process, so every exporter may call this. Without the
// registration QtDBus cannot marshal these types in slots and signals.
void registerDBusMenuTypes() {
    static const bool once = [] {
        qDBusRegisterMetaType<DBusMenuLayoutItem>();
        qDBusRegisterMetaType<DBusMenuItemProperties>();
        // A list is a metatype of its own, so registering the element type does not cover it.
        qDBusRegisterMetaType<QList<DBusMenuItemProperties>>();
        qDBusRegisterMetaType<DBusMenuItemKeys>();
        qDBusRegisterMetaType<QList<DBusMenuItemKeys>>();
        qDBusRegisterMetaType<DBusMenuEvent>();
        qDBusRegisterMetaType<QList<DBusMenuEvent>>();
        qDBusRegisterMetaType<DBusMenuShortcut>();
        return true;
    }();
    (void)once;
}

namespace {

// X key names of the keys whose Qt name is their symbol.
QString keyName(Qt::Key key) {
    // A key not listed keeps Qt's portable name: Key_A gives "A" and Key_F5 gives "F5".
    switch (key) {
    case Qt::Key_Comma: return QStringLiteral("comma");
    case Qt::Key_Period: return QStringLiteral("period");
    case Qt::Key_Slash: return QStringLiteral("slash");
    case Qt::Key_Backslash: return QStringLiteral("backslash");
    case Qt::Key_Semicolon: return QStringLiteral("semicolon");
    case Qt::Key_Apostrophe: return QStringLiteral("apostrophe");
    case Qt::Key_BracketLeft: return QStringLiteral("bracketleft");
    case Qt::Key_BracketRight: return QStringLiteral("bracketright");
    case Qt::Key_Equal: return QStringLiteral("equal");
    case Qt::Key_Minus: return QStringLiteral("minus");
    case Qt::Key_Plus: return QStringLiteral("plus");
    case Qt::Key_QuoteLeft: return QStringLiteral("grave");
    case Qt::Key_Space: return QStringLiteral("space");
    case Qt::Key_Escape: return QStringLiteral("Escape");
    case Qt::Key_Delete: return QStringLiteral("Delete");
    case Qt::Key_Backspace: return QStringLiteral("BackSpace");
    case Qt::Key_Insert: return QStringLiteral("Insert");
    // X calls the Page Up and Page Down keys "Prior" and "Next", whereas Qt writes "PgUp" and
    // "PgDown".
    case Qt::Key_PageUp: return QStringLiteral("Prior");
    case Qt::Key_PageDown: return QStringLiteral("Next");
    default: return QKeySequence(key).toString(QKeySequence::PortableText);
    }
}

}  // namespace

// Gives one inner list per key combination, modifiers first in a fixed order and the key last.
// "Ctrl+K, Ctrl+/" becomes [["Control","K"],["Control","slash"]] as key names, and ends in "/"
// instead of "slash" as Qt text. An empty sequence gives an empty list.
DBusMenuShortcut dbusMenuShortcut(const QKeySequence& keys, DBusMenuShortcutForm form) {
    DBusMenuShortcut out;
    for (int i = 0; i < keys.count(); ++i) {
        const QKeyCombination combination = keys[i];
        const Qt::KeyboardModifiers mods = combination.keyboardModifiers();
        QStringList names;
        if (mods & Qt::MetaModifier) names << QStringLiteral("Super");
        if (mods & Qt::ControlModifier) names << QStringLiteral("Control");
        if (mods & Qt::AltModifier) names << QStringLiteral("Alt");
        if (mods & Qt::ShiftModifier) names << QStringLiteral("Shift");
        if (form == DBusMenuShortcutForm::keyNames) {
            names << keyName(combination.key());
        } else {
            // Qt hosts read "plus" and "minus" back as the keys; every other key as Qt writes it.
            const QString text = QKeySequence(combination.key()).toString(QKeySequence::PortableText);
            names << (text == u"+" ? QStringLiteral("plus") : text == u"-" ? QStringLiteral("minus") : text);
        }
        out << names;
    }
    return out;
}

// Judges a host by the libraries mapped into its process: one with the Qt GUI library reads Qt's
// key texts. Whatever prevents the look, such as a bad pid or an unreadable file, falls back to
// key names.
DBusMenuShortcutForm shortcutFormOfProcess(qint64 pid, const QString& procRoot) {
    if (pid <= 0) return DBusMenuShortcutForm::keyNames;
    QFile maps(QStringLiteral("%1/%2/maps").arg(procRoot).arg(pid));
    if (!maps.open(QIODevice::ReadOnly)) return DBusMenuShortcutForm::keyNames;
    // Read line by line up to a bound: a host's map is a few thousand lines. (A file of /proc
    // tells no size: the end is the first empty read.)
    for (int lines = 0; lines < 100000; ++lines) {
        const QByteArray line = maps.readLine(4096);
        // A blank line would still hold its newline, so an empty result means the end or a read
        // error.
        if (line.isEmpty()) break;
        if (line.contains("/libQt5Gui.so") || line.contains("/libQt6Gui.so")) return DBusMenuShortcutForm::qtText;
    }
    return DBusMenuShortcutForm::keyNames;
}

// Both the values of properties an item leaves out and the list of names that property accepts: a
// name found neither here nor in the item's own map is refused.
const QVariantMap& dbusMenuPropertyDefaults() {
    static const QVariantMap defaults{
        {"type", QStringLiteral("standard")},
        {"label", QString()},
        {"enabled", true},
        {"visible", true},
        {"icon-name", QString()},
        {"icon-data", QByteArray()},
        {"shortcut", QVariant::fromValue(DBusMenuShortcut())},
        {"toggle-type", QString()},
        {"toggle-state", -1},
        {"children-display", QString()},
        {"disposition", QStringLiteral("normal")},
        {"accessible-desc", QString()},
    };
    return defaults;
}

// Turns Qt's "&" mnemonic mark into the "_" of the menu protocol and doubles literal underscores
// so that they are not taken for marks. "&Save_as" becomes "_Save__as", and "A && B" becomes "A &
// B".
QString dbusMenuLabel(const QString& qtText) {
    QString out;
    out.reserve(qtText.size());
    for (qsizetype i = 0; i < qtText.size(); ++i) {
        const QChar c = qtText[i];
        if (c == u'_') {
            out += QStringLiteral("__");
        } else if (c == u'&') {
            if (i + 1 < qtText.size() && qtText[i + 1] == u'&') {
                out += u'&';
                // Skips the second ampersand, which would otherwise be read as a mnemonic mark for
                // the next letter. A lone ampersand at the very end has no letter to mark and is
                // dropped.
                ++i;
            } else if (i + 1 < qtText.size()) {
                out += u'_';
            }
        } else {
            out += c;
        }
    }
    return out;
}

namespace {

// The slot, signal and property names here are what hosts see on the bus, so renaming one changes
// the protocol.
class DBusMenuAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.canonical.dbusmenu")
    Q_PROPERTY(uint Version READ version)
    Q_PROPERTY(QString TextDirection READ textDirection)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(QStringList IconThemePath READ iconThemePath)
public:
    // Being a child of the exporter makes the adaptor visible to ExportAdaptors and ends its life
    // with the exporter. The two connections pass the exporter's signals on to the bus.
    explicit DBusMenuAdaptor(DBusMenuExporter* menu) : QDBusAbstractAdaptor(menu), menu_(menu) {
        connect(menu, &DBusMenuExporter::layoutUpdated, this, &DBusMenuAdaptor::LayoutUpdated);
        connect(menu, &DBusMenuExporter::itemsPropertiesUpdated, this, &DBusMenuAdaptor::ItemsPropertiesUpdated);
    }

    uint version() const { return 3; }
    QString textDirection() const { return QStringLiteral("ltr"); }
    QString status() const { return QStringLiteral("normal"); }
    QStringList iconThemePath() const { return {}; }

public slots:
    // The returned revision is the first output argument and the reference parameter the second.
    // Types carry their full namespace because moc records them as written and QtDBus looks them
    // up by that name.
    uint GetLayout(int parentId, int recursionDepth, const QStringList& propertyNames, tavro::platform::DBusMenuLayoutItem& layout) {
        return menu_->layout(parentId, recursionDepth, propertyNames, layout);
    }
    QList<tavro::platform::DBusMenuItemProperties> GetGroupProperties(const QList<int>& ids, const QStringList& propertyNames) {
        return menu_->groupProperties(ids, propertyNames);
    }
    QDBusVariant GetProperty(int id, const QString& name) { return menu_->property(id, name); }
    // The event's data and timestamp are not used, and a failure reaches the host as an error
    // reply, not through the result.
    void Event(int id, const QString& eventId, const QDBusVariant&, uint) { menu_->event(id, eventId); }
    QList<int> EventGroup(const QList<tavro::platform::DBusMenuEvent>& events) { return menu_->eventGroup(events); }
    bool AboutToShow(int id) { return menu_->aboutToShow(id); }
    QList<int> AboutToShowGroup(const QList<int>& ids, QList<int>& idErrors) {
        return menu_->aboutToShowGroup(ids, idErrors);
    }

signals:
    void ItemsPropertiesUpdated(const QList<tavro::platform::DBusMenuItemProperties>& updatedProps,
                                const QList<tavro::platform::DBusMenuItemKeys>& removedProps);
    void LayoutUpdated(uint revision, int parent);
    void ItemActivationRequested(int id, uint timestamp);

private:
    DBusMenuExporter* menu_;
};

}  // namespace

DBusMenuExporter::DBusMenuExporter(QMenu* menu, QDBusConnection bus, QString path, QObject* parent)
    : QObject(parent), menu_(menu), bus_(std::move(bus)), path_(std::move(path)) {
    // Types and adaptor come before the export, so the first incoming call finds both in place.
    registerDBusMenuTypes();
    new DBusMenuAdaptor(this);
    if (menu_) menu_->installEventFilter(this);
    exported_ = bus_.registerObject(path_, this, QDBusConnection::ExportAdaptors);
}

DBusMenuExporter::~DBusMenuExporter() {
    if (exported_) bus_.unregisterObject(path_);
    if (menu_) menu_->removeEventFilter(this);
}

// Numbers an action when it is first asked for. Numbers come from a running counter, so an action
// removed and added again gets a new one.
int DBusMenuExporter::idOf(QAction* action) {
    auto it = ids_.find(action);
    if (it == ids_.end()) it = ids_.insert(action, nextId_++);
    return it.value();
}

QAction* DBusMenuExporter::actionOf(int id) const {
    // An action not yet numbered looks up as 0, so ids of 0 and below must be turned away before
    // the search.
    if (!menu_ || id <= 0) return nullptr;
    for (QAction* a : menu_->actions())
        if (ids_.value(a) == id) return a;
    return nullptr;
}

// Reads the state from the live action. Enabled and visible appear only when false, so a missing
// entry means the default; an id without an action gives an empty map.
QVariantMap DBusMenuExporter::propertiesOf(int id, const QStringList& names, DBusMenuShortcutForm form) const {
    QVariantMap p;
    if (id == 0) {
        p.insert("children-display", QStringLiteral("submenu"));
    } else if (QAction* a = actionOf(id)) {
        if (a->isSeparator()) {
            p.insert("type", QStringLiteral("separator"));
        } else {
            p.insert("label", dbusMenuLabel(a->text()));
            if (!a->isEnabled()) p.insert("enabled", false);
            const QIcon icon = a->icon();
            const QByteArray iconData = a->property(kDBusMenuIconDataProperty).toByteArray();
            // The first source that has something wins: a theme name, then image bytes stored on
            // the action, then a 16-pixel PNG drawn from the icon.
            if (!icon.name().isEmpty()) {
                p.insert("icon-name", icon.name());
            } else if (!iconData.isEmpty()) {
                p.insert("icon-data", iconData);
            } else if (!icon.isNull()) {
                QBuffer png;
                png.open(QIODevice::WriteOnly);
                icon.pixmap(16).save(&png, "PNG");
                p.insert("icon-data", png.data());
            }
            if (!a->shortcut().isEmpty())
                p.insert("shortcut", QVariant::fromValue(dbusMenuShortcut(a->shortcut(), form)));
        }
        if (!a->isVisible()) p.insert("visible", false);
    }
    // An empty list of names asks for everything. Otherwise unwanted entries are erased, and erase
    // already returns the next position, so each step advances once.
    if (!names.isEmpty())
        for (auto it = p.begin(); it != p.end();) it = names.contains(it.key()) ? std::next(it) : p.erase(it);
    return p;
}

// Finds out how the calling host reads shortcuts. The answer is kept per sender, since it costs a
// question to the bus and a read of the process's map; a failed lookup is kept as key names too.
DBusMenuShortcutForm DBusMenuExporter::callerForm() {
    if (!calledFromDBus()) return DBusMenuShortcutForm::keyNames;
    const QString sender = message().service();
    if (auto it = forms_.constFind(sender); it != forms_.cend()) return *it;
    DBusMenuShortcutForm form = DBusMenuShortcutForm::keyNames;
    if (QDBusConnectionInterface* bus = connection().interface()) {
        const QDBusReply<uint> pid = bus->servicePid(sender);
        if (pid.isValid()) form = shortcutFormOfProcess(pid.value());
    }
    forms_.insert(sender, form);
    return form;
}

// Does nothing for a direct C++ call, which has no bus caller to answer. After an error reply the
// value returned by the calling method is not sent.
void DBusMenuExporter::refuse(const QString& errorName, const QString& text) {
    if (calledFromDBus()) sendErrorReply(errorName, text);
}

namespace {
const QString kInvalidArgs = QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs");
const QString kUnknownProperty = QStringLiteral("org.freedesktop.DBus.Error.UnknownProperty");
QString unknownId(int id) { return QStringLiteral("No menu item has the id %1").arg(id); }
}  // namespace

// Returns the current revision even for a refused id, with out left blank.
uint DBusMenuExporter::layout(int parentId, int depth, const QStringList& names, DBusMenuLayoutItem& out) {
    out = {};
    if (!known(parentId)) {
        refuse(kInvalidArgs, unknownId(parentId));
        return revision_;
    }
    const DBusMenuShortcutForm form = callerForm();
    out.id = parentId;
    out.properties = propertiesOf(parentId, names, form);
    // A flat menu: only the root has children.
    if (parentId != 0 || depth == 0 || !menu_) return revision_;
    for (QAction* a : menu_->actions()) {
        DBusMenuLayoutItem child;
        // The number must be given before the properties are read, because propertiesOf finds the
        // action by its id.
        child.id = idOf(a);
        child.properties = propertiesOf(child.id, names, form);
        // Only a full fetch counts as told; after a filtered one, flush would take unseen
        // properties for known. The record uses key names whatever the caller's form, because
        // flush compares in that form and would otherwise see a changed shortcut in "Ctrl+/".
        if (names.isEmpty()) told_.insert(child.id, propertiesOf(child.id, {}, DBusMenuShortcutForm::keyNames));
        out.children.append(child);
    }
    return revision_;
}

QList<DBusMenuItemProperties> DBusMenuExporter::groupProperties(const QList<int>& ids, const QStringList& names) {
    const DBusMenuShortcutForm form = callerForm();
    QList<int> wanted = ids;
    // No ids means the root and every action. Unknown ids in a given list are left out of the
    // answer without an error.
    if (wanted.isEmpty()) {
        wanted << 0;
        if (menu_)
            for (QAction* a : menu_->actions()) wanted << idOf(a);
    }
    QList<DBusMenuItemProperties> out;
    for (int id : std::as_const(wanted))
        if (known(id)) out.append({id, propertiesOf(id, names, form)});
    return out;
}

QDBusVariant DBusMenuExporter::property(int id, const QString& name) {
    if (!known(id)) {
        refuse(kInvalidArgs, unknownId(id));
        return QDBusVariant(QString());
    }
    const QVariantMap p = propertiesOf(id, {name}, callerForm());
    // For an enabled action, "enabled" is missing from its own map, so the default of true is
    // returned; only a name absent from both maps is an error.
    if (auto it = p.constFind(name); it != p.cend()) return QDBusVariant(*it);
    const QVariantMap& defaults = dbusMenuPropertyDefaults();
    if (auto it = defaults.constFind(name); it != defaults.cend()) return QDBusVariant(*it);
    refuse(kUnknownProperty, QStringLiteral("Menu items have no property \"%1\"").arg(name));
    return QDBusVariant(QString());
}

bool DBusMenuExporter::event(int id, const QString& eventId) {
    if (!known(id)) {
        refuse(kInvalidArgs, unknownId(id));
        return false;
    }
    if (id == 0) {
        if (eventId == QLatin1String("opened")) emit hostAboutToShow();
        return true;
    }
    // The pointer is used unchecked below, which relies on known accepting an id other than 0 only
    // when actionOf finds its action.
    QAction* a = actionOf(id);
    // A click on a disabled or hidden entry is accepted but has no effect. The action is the
    // timer's context, so one destroyed before the next turn is not triggered.
    if (eventId == QLatin1String("clicked") && a->isEnabled() && a->isVisible()) {
        // Acted on after the reply has gone.
        QTimer::singleShot(0, a, [a] { a->trigger(); });
    }
    return true;
}

QList<int> DBusMenuExporter::eventGroup(const QList<DBusMenuEvent>& events) {
    QList<int> unknown;
    for (const DBusMenuEvent& e : events) {
        if (!known(e.id)) {
            unknown << e.id;
            continue;
        }
        if (e.id == 0) {
            if (e.eventId == QLatin1String("opened")) emit hostAboutToShow();
        } else if (QAction* a = actionOf(e.id);
                   e.eventId == QLatin1String("clicked") && a->isEnabled() && a->isVisible()) {
            QTimer::singleShot(0, a, [a] { a->trigger(); });
        }
    }
    // Partial failure is reported through the list alone: with 99 unknown, events for 3 and 99
    // return [99], while an event for 99 alone is refused.
    if (!events.isEmpty() && unknown.size() == events.size())
        refuse(kInvalidArgs, QStringLiteral("None of the ids names a menu item"));
    return unknown;
}

bool DBusMenuExporter::aboutToShow(int id) {
    if (!known(id)) {
        refuse(kInvalidArgs, unknownId(id));
        return false;
    }
    if (id != 0) return false;  // an entry has no submenu to fill
    // Emitted first, so that listeners can still bring the menu up to date; the changes they make
    // then count in the test below.
    emit hostAboutToShow();
    // Must be read before flush, which clears both marks. True tells the host to fetch the layout
    // again.
    const bool changed = layoutDirty_ || !dirty_.isEmpty();
    flush();
    return changed;
}

QList<int> DBusMenuExporter::aboutToShowGroup(const QList<int>& ids, QList<int>& idErrors) {
    QList<int> updates;
    idErrors.clear();
    for (int id : ids) {
        if (!known(id)) {
            idErrors << id;
            continue;
        }
        // Entries have no submenu to prepare, so only the root can end up in the updates.
        if (id != 0) continue;
        emit hostAboutToShow();
        const bool changed = layoutDirty_ || !dirty_.isEmpty();
        flush();
        if (changed) updates << id;
    }
    if (!ids.isEmpty() && idErrors.size() == ids.size())
        refuse(kInvalidArgs, QStringLiteral("None of the ids names a menu item"));
    return updates;
}

bool DBusMenuExporter::eventFilter(QObject* watched, QEvent* e) {
    if (watched == menu_) {
        switch (e->type()) {
        case QEvent::ActionAdded:
            layoutDirty_ = true;
            schedule();
            break;
        case QEvent::ActionRemoved:
            // Forgetting the action here also keeps a later action at the same address from
            // inheriting its id.
            ids_.remove(static_cast<QActionEvent*>(e)->action());
            layoutDirty_ = true;
            schedule();
            break;
        case QEvent::ActionChanged:
            // An action without a number has not been described to any host, so its change needs
            // no report.
            if (auto it = ids_.find(static_cast<QActionEvent*>(e)->action()); it != ids_.end()) {
                dirty_.insert(it.value());
                schedule();
            }
            break;
        default: break;
        }
    }
    // The filter only watches: events go on to the menu unchanged.
    return QObject::eventFilter(watched, e);
}

// Many changes in one turn lead to a single flush. The exporter is the timer's context, so nothing
// runs after its destruction.
void DBusMenuExporter::schedule() {
    if (scheduled_) return;
    scheduled_ = true;
    QTimer::singleShot(0, this, [this] { flush(); });
}

void DBusMenuExporter::flush() {
    // When aboutToShow flushes early, the timer may still be pending; it then finds nothing marked
    // and returns without a signal.
    scheduled_ = false;
    if (layoutDirty_) {
        // The hosts fetch the whole layout again.
        layoutDirty_ = false;
        // A new layout replaces single property updates, and the record of what was told starts
        // afresh with the next full fetch.
        dirty_.clear();
        told_.clear();
        // Incremented before sending, so the signal carries the same revision that the following
        // layout call returns; parent 0 means the whole menu.
        emit layoutUpdated(++revision_, 0);
        return;
    }
    if (dirty_.isEmpty() || !menu_) return;
    QList<DBusMenuItemProperties> updated;
    QList<DBusMenuItemKeys> removed;
    for (int id : std::as_const(dirty_)) {
        if (!actionOf(id)) continue;
        // What changed since the hosts were last told; a property gone is back at its default.
        const QVariantMap now = propertiesOf(id, {}, DBusMenuShortcutForm::keyNames);
        // An item never told has an empty record here, so all its present properties count as
        // changed.
        const QVariantMap before = told_.value(id);
        QVariantMap changed;
        for (auto it = now.cbegin(); it != now.cend(); ++it)
            if (!before.contains(it.key()) || before.value(it.key()) != it.value()) changed.insert(it.key(), it.value());
        // An action that is disabled is reported as enabled = false; once enabled again the entry
        // is missing from its map, so "enabled" is listed as removed and the host returns to true.
        QStringList gone;
        for (auto it = before.cbegin(); it != before.cend(); ++it)
            if (!now.contains(it.key())) gone << it.key();
        told_.insert(id, now);
        if (!changed.isEmpty()) updated.append({id, changed});
        if (!gone.isEmpty()) removed.append({id, gone});
    }
    dirty_.clear();
    // Changes that cancel out within one turn, such as disabling and enabling again, send nothing.
    if (!updated.isEmpty() || !removed.isEmpty()) emit itemsPropertiesUpdated(updated, removed);
}

}  // namespace tavro::platform

#include "dbus_menu_exporter.moc"
