// The desktop's colours as they change while the application runs. On KDE
// Plasma the toolkit reads the colour scheme (kdeglobals) once, at start: a
// switch to Breeze Dark (or back) left every window in the old colours until
// a restart. When Plasma says its colours changed (KGlobalSettings'
// notifyChange, or the desktop portal's SettingChanged for the colour
// scheme), the scheme is read again and becomes the application's palette,
// as the toolkit built it at start; windows then redraw in it.
#pragma once

#include <QDBusVariant>
#include <QObject>
#include <QPalette>
#include <QString>

#include <optional>

#include <QDBusConnection>

namespace tavro::ui {

// The palette a KDE colour scheme file (kdeglobals) describes; none when it
// holds no colours (the toolkit's own palette stands then).
std::optional<QPalette> kdeColorSchemePalette(const QString& kdeglobalsPath);

// The user's kdeglobals ($XDG_CONFIG_HOME/kdeglobals).
QString userKdeglobals();

class DesktopPaletteWatch : public QObject {
    Q_OBJECT
public:
    // Listens on `bus` when the desktop is KDE's; `kdeglobals` is the scheme read.
    DesktopPaletteWatch(const QDBusConnection& bus, QString kdeglobals = userKdeglobals(), QObject* parent = nullptr);

    // Reads the scheme now and makes it the application's palette (when it has colours).
    void apply();

private slots:
    void onKdeChange(int changeType, int arg);
    void onPortalSetting(const QString& group, const QString& key, const QDBusVariant& value);

private:
    void applySoon();
    QString kdeglobals_;
    bool pending_ = false;
};

// True on a KDE desktop (XDG_CURRENT_DESKTOP names KDE).
bool onKdeDesktop();

}  // namespace tavro::ui
