// The tray icon on a StatusNotifierItem host (GNOME's AppIndicator, Xfce's
// panel, KDE): an org.kde.StatusNotifierItem object under a bus name of the
// item's own, registered with the org.kde.StatusNotifierWatcher (again each
// time a watcher appears), with its menu exported over dbusmenu. The host
// draws the icon from our pixels and the menu from the exported entries;
// clicks come back as Activate and ContextMenu calls, with the place the
// host gives for them. Every method of the protocol is answered; the middle
// button (SecondaryActivate) and the wheel (Scroll) are accepted and do
// nothing, as the icon acts only on its primary action and its menu. A
// host's activation token (ProvideXdgActivationToken, sent before a click)
// is kept for the window that click raises.
#pragma once

#include "platform/qt/tray/dbus_menu_exporter.h"

#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QIcon>
#include <QObject>
#include <QPoint>
#include <QString>

#include <memory>

class QMenu;

namespace tavro::platform {

inline constexpr const char* kStatusNotifierWatcher = "org.kde.StatusNotifierWatcher";
inline constexpr const char* kStatusNotifierItemPath = "/StatusNotifierItem";
inline constexpr const char* kStatusNotifierMenuPath = "/MenuBar";

struct StatusNotifierPixmap {
    int width = 0;
    int height = 0;
    QByteArray argb;  // 32-bit ARGB per pixel, in network byte order
};

struct StatusNotifierToolTip {
    QString iconName;
    QList<StatusNotifierPixmap> pixmaps;
    QString title;
    QString text;
};

QDBusArgument& operator<<(QDBusArgument& arg, const StatusNotifierPixmap& pixmap);
const QDBusArgument& operator>>(const QDBusArgument& arg, StatusNotifierPixmap& pixmap);
QDBusArgument& operator<<(QDBusArgument& arg, const StatusNotifierToolTip& tip);
const QDBusArgument& operator>>(const QDBusArgument& arg, StatusNotifierToolTip& tip);

// The icon's pixels at each size it has, as the protocol carries them.
QList<StatusNotifierPixmap> statusNotifierPixmaps(const QIcon& icon);

class StatusNotifierItem : public QObject {
    Q_OBJECT
public:
    // A watcher runs on `bus` and has a host showing its items.
    static bool hostAvailable(const QDBusConnection& bus);

    // `id` and `title` name the application to the host.
    StatusNotifierItem(QDBusConnection bus, QString id, QString title, QMenu* menu, QObject* parent = nullptr);
    ~StatusNotifierItem() override;

    // Takes the item's bus name, exports the item and its menu, and registers
    // with the watcher. False when the bus refused the name or the objects.
    bool show();

    void setIcon(const QIcon& icon);
    // Hosts show the title, and the text under it.
    void setToolTip(const QString& title, const QString& text);

    // The protocol (called by the adaptor).
    QString id() const { return id_; }
    QString title() const { return title_; }
    QList<StatusNotifierPixmap> iconPixmaps() const { return pixmaps_; }
    StatusNotifierToolTip toolTip() const;
    void activate(const QPoint& at) { emit activated(at); }
    void contextMenu(const QPoint& at) { emit contextMenuRequested(at); }
    void provideActivationToken(const QString& token) { emit activationTokenProvided(token); }

signals:
    // Left click, or the keyboard's or a screen reader's activation, at the
    // host's place for it (0,0 when the host gives none).
    void activated(const QPoint& at);
    // The host asks the item to show its own menu.
    void contextMenuRequested(const QPoint& at);
    // The token that lets the window a click raises come to the front.
    void activationTokenProvided(const QString& token);
    // The host is about to show the menu: fill it now.
    void menuAboutToShow();
    void iconChanged();
    void toolTipChanged();

private:
    void registerWithWatcher();

    QDBusConnection bus_;
    QString id_;
    QString title_;
    QString service_;
    std::unique_ptr<DBusMenuExporter> menu_;
    QMenu* menuSource_;
    QList<StatusNotifierPixmap> pixmaps_;
    QString toolTipTitle_;
    QString toolTipText_;
    QDBusServiceWatcher watcher_;
    bool shown_ = false;
};

}  // namespace tavro::platform

Q_DECLARE_METATYPE(tavro::platform::StatusNotifierPixmap)
Q_DECLARE_METATYPE(tavro::platform::StatusNotifierToolTip)
