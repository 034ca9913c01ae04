#include "Tavro/app/app_icons.h"

#include "Tavro/ui/svg_icons.h"

#include <QPainter>

namespace tavro::app {
namespace {

QString resource(const QString& name) { return ":/tavro/icons/" + name + ".svg"; }

QString symbolFile(Symbol s) {
    switch (s) {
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

}  // namespace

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
