#include "platform/qt/tray/dbus_menu_exporter.h"

#include <QAction>
#include <QActionEvent>
#include <QBuffer>
#include <QDBusMetaType>
#include <QIcon>
#include <QMenu>
#include <QTimer>

namespace tavro::platform {

QDBusArgument& operator<<(QDBusArgument& arg, const DBusMenuLayoutItem& item) {
    arg.beginStructure();
    arg << item.id << item.properties;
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
    item.children.clear();
    while (!arg.atEnd()) {
        QDBusVariant child;
        arg >> child;
        item.children.append(qdbus_cast<DBusMenuLayoutItem>(child.variant()));
    }
    arg.endArray();
    arg.endStructure();
    return arg;
}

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

void registerDBusMenuTypes() {
    static const bool once = [] {
        qDBusRegisterMetaType<DBusMenuLayoutItem>();
        qDBusRegisterMetaType<DBusMenuItemProperties>();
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
    case Qt::Key_PageUp: return QStringLiteral("Prior");
    case Qt::Key_PageDown: return QStringLiteral("Next");
    default: return QKeySequence(key).toString(QKeySequence::PortableText);
    }
}

}  // namespace

DBusMenuShortcut dbusMenuShortcut(const QKeySequence& keys) {
    DBusMenuShortcut out;
    for (int i = 0; i < keys.count(); ++i) {
        const QKeyCombination combination = keys[i];
        const Qt::KeyboardModifiers mods = combination.keyboardModifiers();
        QStringList names;
        if (mods & Qt::MetaModifier) names << QStringLiteral("Super");
        if (mods & Qt::ControlModifier) names << QStringLiteral("Control");
        if (mods & Qt::AltModifier) names << QStringLiteral("Alt");
        if (mods & Qt::ShiftModifier) names << QStringLiteral("Shift");
        names << keyName(combination.key());
        out << names;
    }
    return out;
}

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

class DBusMenuAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.canonical.dbusmenu")
    Q_PROPERTY(uint Version READ version)
    Q_PROPERTY(QString TextDirection READ textDirection)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(QStringList IconThemePath READ iconThemePath)
public:
    explicit DBusMenuAdaptor(DBusMenuExporter* menu) : QDBusAbstractAdaptor(menu), menu_(menu) {
        connect(menu, &DBusMenuExporter::layoutUpdated, this, &DBusMenuAdaptor::LayoutUpdated);
        connect(menu, &DBusMenuExporter::itemsPropertiesUpdated, this, &DBusMenuAdaptor::ItemsPropertiesUpdated);
    }

    uint version() const { return 3; }
    QString textDirection() const { return QStringLiteral("ltr"); }
    QString status() const { return QStringLiteral("normal"); }
    QStringList iconThemePath() const { return {}; }

public slots:
    uint GetLayout(int parentId, int recursionDepth, const QStringList& propertyNames, tavro::platform::DBusMenuLayoutItem& layout) {
        return menu_->layout(parentId, recursionDepth, propertyNames, layout);
    }
    QList<tavro::platform::DBusMenuItemProperties> GetGroupProperties(const QList<int>& ids, const QStringList& propertyNames) {
        return menu_->groupProperties(ids, propertyNames);
    }
    QDBusVariant GetProperty(int id, const QString& name) { return menu_->property(id, name); }
    void Event(int id, const QString& eventId, const QDBusVariant&, uint) { menu_->event(id, eventId); }
    QList<int> EventGroup(const QList<tavro::platform::DBusMenuEvent>& events) {
        QList<int> unknown;
        for (const tavro::platform::DBusMenuEvent& e : events)
            if (!menu_->event(e.id, e.eventId)) unknown << e.id;
        return unknown;
    }
    bool AboutToShow(int id) { return menu_->aboutToShow(id); }
    QList<int> AboutToShowGroup(const QList<int>& ids, QList<int>& idErrors) {
        QList<int> updates;
        for (int id : ids)
            if (menu_->aboutToShow(id)) updates << id;
        idErrors.clear();
        return updates;
    }

signals:
    void ItemsPropertiesUpdated(const QList<tavro::platform::DBusMenuItemProperties>& updatedProps,
                                const QList<tavro::platform::DBusMenuItemKeys>& removedProps);
    void LayoutUpdated(uint revision, int parent);
    void ItemActivationRequested(int id, uint timestamp);

private:
    DBusMenuExporter* menu_;
};

// The properties a change may take away from an entry.
const QStringList kOptionalProperties{"label", "enabled", "visible", "icon-name", "icon-data", "shortcut", "type"};

}  // namespace

DBusMenuExporter::DBusMenuExporter(QMenu* menu, QDBusConnection bus, QString path, QObject* parent)
    : QObject(parent), menu_(menu), bus_(std::move(bus)), path_(std::move(path)) {
    registerDBusMenuTypes();
    new DBusMenuAdaptor(this);
    if (menu_) menu_->installEventFilter(this);
    exported_ = bus_.registerObject(path_, this, QDBusConnection::ExportAdaptors);
}

DBusMenuExporter::~DBusMenuExporter() {
    if (exported_) bus_.unregisterObject(path_);
    if (menu_) menu_->removeEventFilter(this);
}

int DBusMenuExporter::idOf(QAction* action) {
    auto it = ids_.find(action);
    if (it == ids_.end()) it = ids_.insert(action, nextId_++);
    return it.value();
}

QAction* DBusMenuExporter::actionOf(int id) const {
    if (!menu_ || id <= 0) return nullptr;
    for (QAction* a : menu_->actions())
        if (ids_.value(a) == id) return a;
    return nullptr;
}

QVariantMap DBusMenuExporter::propertiesOf(QAction* a, const QStringList& names) const {
    QVariantMap p;
    if (a->isSeparator()) {
        p.insert("type", QStringLiteral("separator"));
    } else {
        p.insert("label", dbusMenuLabel(a->text()));
        if (!a->isEnabled()) p.insert("enabled", false);
        const QIcon icon = a->icon();
        if (!icon.name().isEmpty()) {
            p.insert("icon-name", icon.name());
        } else if (!icon.isNull()) {
            QBuffer png;
            png.open(QIODevice::WriteOnly);
            icon.pixmap(16).save(&png, "PNG");
            p.insert("icon-data", png.data());
        }
        if (!a->shortcut().isEmpty()) p.insert("shortcut", QVariant::fromValue(dbusMenuShortcut(a->shortcut())));
    }
    if (!a->isVisible()) p.insert("visible", false);
    if (!names.isEmpty())
        for (auto it = p.begin(); it != p.end();) it = names.contains(it.key()) ? std::next(it) : p.erase(it);
    return p;
}

uint DBusMenuExporter::layout(int parentId, int depth, const QStringList& names, DBusMenuLayoutItem& out) {
    out = {};
    out.id = parentId;
    if (parentId != 0) {
        // A flat menu: an entry has no children.
        if (QAction* a = actionOf(parentId)) out.properties = propertiesOf(a, names);
        return revision_;
    }
    out.properties.insert("children-display", QStringLiteral("submenu"));
    if (depth == 0 || !menu_) return revision_;
    for (QAction* a : menu_->actions()) {
        DBusMenuLayoutItem child;
        child.id = idOf(a);
        child.properties = propertiesOf(a, names);
        out.children.append(child);
    }
    return revision_;
}

QList<DBusMenuItemProperties> DBusMenuExporter::groupProperties(const QList<int>& ids, const QStringList& names) {
    QList<DBusMenuItemProperties> out;
    for (int id : ids) {
        if (id == 0) {
            out.append({0, {{"children-display", QStringLiteral("submenu")}}});
        } else if (QAction* a = actionOf(id)) {
            out.append({id, propertiesOf(a, names)});
        }
    }
    return out;
}

QDBusVariant DBusMenuExporter::property(int id, const QString& name) {
    QAction* a = actionOf(id);
    return QDBusVariant(a ? propertiesOf(a, {name}).value(name) : QVariant());
}

bool DBusMenuExporter::event(int id, const QString& eventId) {
    if (id == 0) {
        if (eventId == QLatin1String("opened")) emit hostAboutToShow();
        return true;
    }
    QAction* a = actionOf(id);
    if (!a) return false;
    if (eventId == QLatin1String("clicked") && a->isEnabled() && a->isVisible()) {
        // Acted on after the reply has gone.
        QTimer::singleShot(0, a, [a] { a->trigger(); });
    }
    return true;
}

bool DBusMenuExporter::aboutToShow(int id) {
    if (id != 0) return false;
    emit hostAboutToShow();
    const bool changed = layoutDirty_ || !dirty_.isEmpty();
    flush();
    return changed;
}

bool DBusMenuExporter::eventFilter(QObject* watched, QEvent* e) {
    if (watched == menu_) {
        switch (e->type()) {
        case QEvent::ActionAdded:
            layoutDirty_ = true;
            schedule();
            break;
        case QEvent::ActionRemoved:
            ids_.remove(static_cast<QActionEvent*>(e)->action());
            layoutDirty_ = true;
            schedule();
            break;
        case QEvent::ActionChanged:
            if (auto it = ids_.find(static_cast<QActionEvent*>(e)->action()); it != ids_.end()) {
                dirty_.insert(it.value());
                schedule();
            }
            break;
        default: break;
        }
    }
    return QObject::eventFilter(watched, e);
}

void DBusMenuExporter::schedule() {
    if (scheduled_) return;
    scheduled_ = true;
    QTimer::singleShot(0, this, [this] { flush(); });
}

void DBusMenuExporter::flush() {
    scheduled_ = false;
    if (layoutDirty_) {
        // The host fetches the whole layout again.
        layoutDirty_ = false;
        dirty_.clear();
        emit layoutUpdated(++revision_, 0);
        return;
    }
    if (dirty_.isEmpty() || !menu_) return;
    QList<DBusMenuItemProperties> updated;
    QList<DBusMenuItemKeys> removed;
    for (int id : std::as_const(dirty_)) {
        QAction* a = actionOf(id);
        if (!a) continue;
        const QVariantMap p = propertiesOf(a, {});
        updated.append({id, p});
        QStringList gone;
        for (const QString& name : kOptionalProperties)
            if (!p.contains(name)) gone << name;
        removed.append({id, gone});
    }
    dirty_.clear();
    if (!updated.isEmpty()) emit itemsPropertiesUpdated(updated, removed);
}

}  // namespace tavro::platform

#include "dbus_menu_exporter.moc"
