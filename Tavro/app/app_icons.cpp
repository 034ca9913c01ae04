#include "Tavro/app/app_icons.h"

#include <QFile>
#include <QHash>
#include <QPainter>
#include <QSvgRenderer>

namespace tavro::app {
namespace {

QByteArray svgText(const QString& name) {
    // Kept for the life of the process (never torn down after the application object).
    static auto& cache = *new QHash<QString, QByteArray>();
    auto it = cache.find(name);
    if (it != cache.end()) return *it;
    QFile f(":/tavro/icons/" + name + ".svg");
    QByteArray data = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    cache.insert(name, data);
    return data;
}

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

QPixmap render(const QByteArray& svg, int size, qreal dpr) {
    QPixmap pm(QSize(size, size) * dpr);
    pm.fill(Qt::transparent);
    pm.setDevicePixelRatio(dpr);
    QSvgRenderer renderer(svg);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    renderer.render(&p, QRectF(0, 0, size, size));
    return pm;
}

QIcon coloured(const QString& file, const QColor& color) {
    static auto& cache = *new QHash<QString, QIcon>();
    const QString key = file + color.name(QColor::HexArgb);
    auto it = cache.find(key);
    if (it != cache.end()) return *it;
    QByteArray svg = svgText(file);
    svg.replace("currentColor", color.name(QColor::HexRgb).toLatin1());
    if (color.alpha() != 255) svg.replace("<svg ", "<svg opacity=\"" + QByteArray::number(color.alphaF(), 'f', 2) + "\" ");
    QIcon icon;
    for (int size : {12, 16, 24, 32, 48}) icon.addPixmap(render(svg, size, 1.0));
    cache.insert(key, icon);
    return icon;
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
    QPixmap pm = render(svgText("tray"), size, dpr);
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

QIcon symbolIcon(Symbol symbol, const QColor& color) { return coloured(symbolFile(symbol), color); }

QIcon settingsIcon(const QColor& color) { return coloured("settings", color); }

}  // namespace tavro::app
