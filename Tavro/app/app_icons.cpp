#include "Tavro/app/app_icons.h"

#include "Tavro/ui/svg_icons.h"

#include <QApplication>
#include <QBuffer>
#include <QIconEngine>
#include <QPainter>

namespace tavro::app {
namespace {

QString resource(const QString& name) { return ":/tavro/icons/" + name + ".svg"; }

QString symbolFile(Symbol s) {
    switch (s) {
    case Symbol::liveView: return "live-view";
    case Symbol::play: return "play";
    case Symbol::stop: return "stop";
    case Symbol::chart: return "chart";
    case Symbol::gear: return "gear";
    case Symbol::folder: return "folder";
    case Symbol::power: return "power";
    case Symbol::pin: return "pin";
    case Symbol::pinFill: return "pin-fill";
    case Symbol::closeCircle: return "close-circle";
    case Symbol::magnifier: return "magnifier";
    case Symbol::warning: return "warning";
    case Symbol::upload: return "upload";
    }
    return "play";
}

// Draws our symbol in the palette's text colour and names the theme's
// symbolic icon for hosts that look icons up by name.
class MenuSymbolEngine : public QIconEngine {
public:
    explicit MenuSymbolEngine(Symbol symbol) : symbol_(symbol) {}

    QIconEngine* clone() const override { return new MenuSymbolEngine(symbol_); }
    QString key() const override { return QStringLiteral("tavro-menu-symbol"); }
    QString iconName() override { return symbolicThemeName(symbol_); }
    bool isNull() override { return false; }

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
        painter->drawPixmap(rect, pixmap(rect.size() * painter->device()->devicePixelRatioF(), mode, state));
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        const QPalette::ColorGroup group = mode == QIcon::Disabled ? QPalette::Disabled : QPalette::Active;
        return symbolIcon(symbol_, QApplication::palette().color(group, QPalette::Text)).pixmap(size, QIcon::Normal, state);
    }

private:
    Symbol symbol_;
};

}  // namespace

QString symbolicThemeName(Symbol symbol) {
    switch (symbol) {
    // The eye is "view-reveal-symbolic" in Adwaita, "view-visible" in Breeze: no name both know.
    case Symbol::liveView: return {};
    case Symbol::play: return QStringLiteral("media-playback-start-symbolic");
    case Symbol::stop: return QStringLiteral("media-playback-stop-symbolic");
    case Symbol::chart: return QStringLiteral("view-grid-symbolic");
    case Symbol::gear: return QStringLiteral("emblem-system-symbolic");
    case Symbol::folder: return QStringLiteral("folder-symbolic");
    case Symbol::power: return QStringLiteral("application-exit-symbolic");
    default: return {};
    }
}

QIcon menuIcon(Symbol symbol) { return QIcon(new MenuSymbolEngine(symbol)); }

QByteArray hostMenuSymbolPng(Symbol symbol) {
    QBuffer png;
    png.open(QIODevice::WriteOnly);
    // 3.3:1 on a white menu, 4.6:1 on Breeze Dark's.
    symbolIcon(symbol, QColor(0x8c, 0x8c, 0x8c)).pixmap(16, 16).save(&png, "PNG");
    return png.data();
}

QColor dotColor(StatusDot dot) {
    switch (dot) {
    case StatusDot::green: return QColor(0x34, 0xc7, 0x59);
    case StatusDot::orange: return QColor(0xff, 0x95, 0x00);
    case StatusDot::none: break;
    }
    return QColor();
}

QPixmap trayPixmap(StatusDot dot, int size, qreal dpr) {
    QPixmap pm = ui::svgPixmap(ui::svgText(resource("tray")), size, dpr);
    if (dot == StatusDot::none) return pm;
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    // A dot of 6 points on an 18-point icon, one point in from the right and bottom edges.
    const qreal d = size * 6.0 / 18.0;
    const qreal inset = size / 18.0;
    const QRectF circle(size - inset - d, size - inset - d, d, d);
    // A thin dark ring keeps the dot visible on the icon and on any panel.
    p.setPen(QPen(QColor(0, 0, 0, 160), std::max(1.0, size / 22.0)));
    p.setBrush(dotColor(dot));
    p.drawEllipse(circle);
    return pm;
}

QIcon trayIcon(StatusDot dot) {
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64}) icon.addPixmap(trayPixmap(dot, size));
    return icon;
}

QIcon applicationIcon() { return trayIcon(StatusDot::none); }

QIcon symbolIcon(Symbol symbol, const QColor& color) { return ui::tintedIcon(resource(symbolFile(symbol)), color); }

QIcon settingsIcon(const QColor& color) { return ui::tintedIcon(resource("settings"), color); }

}  // namespace tavro::app
