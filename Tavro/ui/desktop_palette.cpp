/*
 * Turns the colours of a KDE scheme file into a QPalette and puts it on the running application
 * when D-Bus reports a change. A slot filters each signal for a colour change and calls applySoon,
 * which gathers signals for 100 ms and then calls apply. The file is parsed afresh each time, so
 * nothing of the scheme is kept between changes. An entry that is missing or cannot be read yields
 * no colour.
 */
#include "Tavro/ui/desktop_palette.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QStandardPaths>
#include <QTimer>

namespace tavro::ui {
namespace {

using Groups = QHash<QString, QHash<QString, QString>>;

// The [group] key=value lines of an INI file of bounded size.
Groups readIni(const QString& path) {
    Groups out;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return out;
    constexpr qint64 kMaxBytes = 1 << 20;
    QString group;
    qint64 read = 0;
    while (read < kMaxBytes) {
        const QByteArray raw = f.readLine(8192);
        // A blank line still carries its newline; empty means the end of the file or a failed
        // read.
        if (raw.isEmpty()) break;
        read += raw.size();
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.startsWith(u'[') && line.endsWith(u']')) {
            // A nested header keeps its inner brackets: [A][B] becomes the name A][B, which stays
            // apart from group A.
            group = line.mid(1, line.size() - 2);
        } else if (const qsizetype eq = line.indexOf(u'='); eq > 0 && !line.startsWith(u'#')) {
            // The first = splits, so a value may hold more of them; a repeated key keeps its last
            // value.
            out[group].insert(line.left(eq).trimmed(), line.mid(eq + 1).trimmed());
        }
    }
    return out;
}

// Reads r,g,b with an optional alpha: 35,38,41 gives an opaque colour, while 35,38 or 300,0,0
// gives none. A missing group or key reads as an empty string, which splits into one part and
// fails the size test.
std::optional<QColor> color(const Groups& ini, const char* group, const char* key) {
    const QStringList parts = ini.value(QLatin1String(group)).value(QLatin1String(key)).split(u',');
    if (parts.size() < 3) return std::nullopt;
    int v[4] = {0, 0, 0, 255};
    for (qsizetype i = 0; i < std::min<qsizetype>(parts.size(), 4); ++i) {
        bool ok = false;
        v[i] = parts[i].trimmed().toInt(&ok);
        if (!ok || v[i] < 0 || v[i] > 255) return std::nullopt;
    }
    return QColor(v[0], v[1], v[2], v[3]);
}

}  // namespace

QString userKdeglobals() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/kdeglobals");
}

bool onKdeDesktop() {
    for (const QString& d : qEnvironmentVariable("XDG_CURRENT_DESKTOP").split(u':'))
        if (d.compare(QLatin1String("KDE"), Qt::CaseInsensitive) == 0) return true;
    return false;
}

// Without a button background there is no palette, since shades and fallbacks are derived from it.
// The constructor fills the roles from button and window, then the scheme's own entries replace
// what they name.
std::optional<QPalette> kdeColorSchemePalette(const QString& kdeglobalsPath) {
    const Groups ini = readIni(kdeglobalsPath);
    const auto button = color(ini, "Colors:Button", "BackgroundNormal");
    if (!button) return std::nullopt;
    QPalette p(*button, color(ini, "Colors:Window", "BackgroundNormal").value_or(*button));
    const struct {
        QPalette::ColorRole role;
        const char* group;
        const char* key;
    } roles[] = {
        {QPalette::Button, "Colors:Button", "BackgroundNormal"},
        {QPalette::ButtonText, "Colors:Button", "ForegroundNormal"},
        {QPalette::Window, "Colors:Window", "BackgroundNormal"},
        {QPalette::WindowText, "Colors:Window", "ForegroundNormal"},
        {QPalette::Base, "Colors:View", "BackgroundNormal"},
        {QPalette::Text, "Colors:View", "ForegroundNormal"},
        {QPalette::AlternateBase, "Colors:View", "BackgroundAlternate"},
        {QPalette::Link, "Colors:View", "ForegroundLink"},
        {QPalette::LinkVisited, "Colors:View", "ForegroundVisited"},
        {QPalette::Highlight, "Colors:Selection", "BackgroundNormal"},
        {QPalette::HighlightedText, "Colors:Selection", "ForegroundNormal"},
        {QPalette::ToolTipBase, "Colors:Tooltip", "BackgroundNormal"},
        {QPalette::ToolTipText, "Colors:Tooltip", "ForegroundNormal"},
    };
    // Without a group, setColor writes Active, Inactive and Disabled alike, so the Disabled
    // colours below must come after this loop.
    for (const auto& r : roles)
        if (auto c = color(ini, r.group, r.key)) p.setColor(r.role, *c);
    // Disabled colours and the bevel shades from the button colour, as the toolkit makes them.
    int h = 0, s = 0, v = 0;
    button->getHsv(&h, &s, &v);
    const bool light = v > 128;
    // For a factor below 100, darker lightens and lighter darkens. A button of value 59 thus gets
    // a dark near 118 and a lighter near 29, so disabled text stands out from a dark button too;
    // value 252 gives a dark near 126.
    const QColor dark = button->darker(light ? 200 : 50);
    const QColor dark150 = button->darker(light ? 150 : 75);
    const QColor light150 = button->lighter(light ? 150 : 75);
    const QColor lighter = button->lighter(light ? 200 : 50);
    for (auto role : {QPalette::WindowText, QPalette::ButtonText, QPalette::Text})
        p.setColor(QPalette::Disabled, role, dark);
    for (auto role : {QPalette::Button, QPalette::Base, QPalette::Window})
        p.setColor(QPalette::Disabled, role, *button);
    p.setColor(QPalette::Disabled, QPalette::BrightText, Qt::white);
    p.setColor(QPalette::Disabled, QPalette::Highlight, dark150);
    p.setColor(QPalette::Disabled, QPalette::HighlightedText, light150);
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        p.setColor(group, QPalette::Light, lighter);
        p.setColor(group, QPalette::Midlight, light150);
        p.setColor(group, QPalette::Mid, dark150);
        p.setColor(group, QPalette::Dark, dark);
        p.setColor(group, QPalette::Shadow, Qt::black);
    }
    return p;
}

DesktopPaletteWatch::DesktopPaletteWatch(const QDBusConnection& bus, QString kdeglobals, QObject* parent)
    : QObject(parent), kdeglobals_(std::move(kdeglobals)) {
    // connect is not const, so it is called on a copy, which shares the same underlying
    // connection. The empty service name below accepts the signal from whichever sender.
    QDBusConnection b = bus;
    // Plasma's own word that the colours changed (sent by the colour settings and the global themes).
    b.connect(QString(), QStringLiteral("/KGlobalSettings"), QStringLiteral("org.kde.KGlobalSettings"),
              QStringLiteral("notifyChange"), this, SLOT(onKdeChange(int,int)));
    // The desktop portal's, where one runs.
    // (The slot's argument types are looked up by name: the variant's must be known by then.)
    qRegisterMetaType<QDBusVariant>();
    b.connect(QString(), QStringLiteral("/org/freedesktop/portal/desktop"), QStringLiteral("org.freedesktop.portal.Settings"),
              QStringLiteral("SettingChanged"), this, SLOT(onPortalSetting(QString,QString,QDBusVariant)));
}

void DesktopPaletteWatch::onKdeChange(int changeType, int) {
    constexpr int kPaletteChanged = 0;
    if (changeType == kPaletteChanged) applySoon();
}

void DesktopPaletteWatch::onPortalSetting(const QString& group, const QString& key, const QDBusVariant&) {
    if (group == QLatin1String("org.kde.kdeglobals.General") && key == QLatin1String("ColorScheme")) applySoon();
}

// The first signal starts the wait and later ones do not extend it: signals at 0 and 40 ms give
// one reading at about 100 ms.
void DesktopPaletteWatch::applySoon() {
    // Both may come for one change: one reading.
    if (pending_) return;
    pending_ = true;
    QTimer::singleShot(100, this, [this] {
        pending_ = false;
        apply();
    });
}

// Setting a palette sends change events to the widgets, so an equal one is not set; a file without
// colours leaves the current palette.
void DesktopPaletteWatch::apply() {
    if (auto palette = kdeColorSchemePalette(kdeglobals_); palette && *palette != QApplication::palette())
        QApplication::setPalette(*palette);
}

}  // namespace tavro::ui
