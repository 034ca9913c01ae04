/*
 * Renders the tray icon, the menu and popover symbols and the settings glyph from SVG resources,
 * and packs images as PNG bytes. The symbols take their colour through symbolIcon, which menu
 * icons call again on each pixmap request so that they follow the palette. The tray path instead
 * paints a status dot over the artwork, once per size. A PNG for a host's menu starts as a grey
 * symbolIcon and goes through pngData. Nothing is cached here between calls.
 */
#include "Tavro/app/app_icons.h"

#include "Tavro/ui/svg_icons.h"

#include <QApplication>
#include <QIconEngine>
#include <QPainter>
#include <QtEndian>

#include <zlib.h>

namespace tavro::app {
namespace {

// The names passed in must match SVG files compiled into the Qt resources under /tavro/icons.
QString resource(const QString& name) { return ":/tavro/icons/" + name + ".svg"; }

// The switch has no default, so a compiler that warns about unhandled enumerators points at a
// symbol added without a file. The return after it only serves values outside the list.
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

    // QIcon clones its engine when a shared copy is about to change, and the new owner deletes the
    // clone.
    QIconEngine* clone() const override { return new MenuSymbolEngine(symbol_); }
    QString key() const override { return QStringLiteral("tavro-menu-symbol"); }
    QString iconName() override { return symbolicThemeName(symbol_); }
    bool isNull() override { return false; }

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
        // The rect is in logical units, so the pixmap is asked for in device pixels to stay sharp:
        // a 16x16 rect at ratio 2 requests 32x32.
        painter->drawPixmap(rect, pixmap(rect.size() * painter->device()->devicePixelRatioF(), mode, state));
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        // Only Disabled takes the muted colour; Normal, Active and Selected share the active text
        // colour.
        const QPalette::ColorGroup group = mode == QIcon::Disabled ? QPalette::Disabled : QPalette::Active;
        // The colour already carries the disabled look, so the inner icon is asked for Normal;
        // passing the mode on could grey it twice.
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
    // A symbol added to the enum lands here silently and gets no theme name until it has its own
    // case.
    default: return {};
    }
}

// The QIcon takes ownership of the engine, so the bare new needs no matching delete.
QIcon menuIcon(Symbol symbol) { return QIcon(new MenuSymbolEngine(symbol)); }

QByteArray pngData(const QImage& image) {
    // Written here rather than through QImageWriter, which loads every image format plugin
    // (JPEG, GIF, ...) into the process to ask whether one of them wants to write PNG.
    const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
    // PNG wants a filter byte ahead of each row: a 2x2 image has 8 pixel bytes per row and gives
    // (8 + 1) * 2 = 18 bytes.
    QByteArray rows;
    // Counted from the width and not from bytesPerLine, which may include padding that must not
    // reach the file.
    const int rowBytes = rgba.width() * 4;
    rows.reserve((rowBytes + 1) * rgba.height());
    for (int y = 0; y < rgba.height(); ++y) {
        rows.append('\0');  // no filter
        rows.append(reinterpret_cast<const char*>(rgba.constScanLine(y)), rowBytes);
    }
    // packedSize goes in as the worst-case capacity and comes back from compress2 as the length
    // really written, which the truncate below relies on.
    uLongf packedSize = compressBound(static_cast<uLong>(rows.size()));
    QByteArray packed(static_cast<qsizetype>(packedSize), Qt::Uninitialized);
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize, reinterpret_cast<const Bytef*>(rows.constData()),
                  static_cast<uLong>(rows.size()), Z_BEST_COMPRESSION) != Z_OK)
        return {};
    packed.truncate(static_cast<qsizetype>(packedSize));

    QByteArray png("\x89PNG\r\n\x1a\n", 8);
    // The length field counts the data alone, while the CRC covers the type and the data. IEND
    // therefore has length 0 but still a CRC over its four type bytes.
    const auto chunk = [&png](const char* type, const QByteArray& data) {
        char length[4];
        qToBigEndian<quint32>(static_cast<quint32>(data.size()), length);
        png.append(length, 4);
        const QByteArray body = QByteArray(type, 4) + data;
        png.append(body);
        char crc[4];
        qToBigEndian<quint32>(static_cast<quint32>(crc32(0, reinterpret_cast<const Bytef*>(body.constData()),
                                                         static_cast<uInt>(body.size()))),
                              crc);
        png.append(crc, 4);
    };
    // Width fills bytes 0-3 and height bytes 4-7. The last three bytes stay zero: deflate
    // compression, the standard filter method, no interlacing.
    QByteArray header(13, '\0');
    qToBigEndian<quint32>(static_cast<quint32>(rgba.width()), header.data());
    qToBigEndian<quint32>(static_cast<quint32>(rgba.height()), header.data() + 4);
    header[8] = 8;  // bits per channel
    header[9] = 6;  // RGBA
    // PNG requires IHDR first and IEND last.
    chunk("IHDR", header);
    chunk("IDAT", packed);
    chunk("IEND", {});
    return png;
}

QByteArray hostMenuSymbolPng(Symbol symbol) {
    // 3.3:1 on a white menu, 4.6:1 on Breeze Dark's.
    return pngData(symbolIcon(symbol, QColor(0x8c, 0x8c, 0x8c)).pixmap(16, 16).toImage());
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
    // applicationIcon relies on this early return to get the artwork without a dot.
    if (dot == StatusDot::none) return pm;
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    // A dot of 6 points on an 18-point icon, one point in from the right and bottom edges.
    const qreal d = size * 6.0 / 18.0;
    const qreal inset = size / 18.0;
    // At size 36 the dot is 12 wide with an inset of 2, so it spans 22 to 34. The ring is centred
    // on this outline and reaches half its width beyond it, into the inset.
    const QRectF circle(size - inset - d, size - inset - d, d, d);
    // A thin dark ring keeps the dot visible on the icon and on any panel.
    p.setPen(QPen(QColor(0, 0, 0, 160), std::max(1.0, size / 22.0)));
    p.setBrush(dotColor(dot));
    p.drawEllipse(circle);
    return pm;
}

QIcon trayIcon(StatusDot dot) {
    QIcon icon;
    // Each size is rendered from the SVG on its own, so the dot and its ring are computed for that
    // size instead of being scaled with a bitmap.
    for (int size : {16, 22, 24, 32, 48, 64}) icon.addPixmap(trayPixmap(dot, size));
    return icon;
}

QIcon applicationIcon() { return trayIcon(StatusDot::none); }

QIcon symbolIcon(Symbol symbol, const QColor& color) { return ui::tintedIcon(resource(symbolFile(symbol)), color); }

// Names its resource directly: the gear of symbolFile is a different file.
QIcon settingsIcon(const QColor& color) { return ui::tintedIcon(resource("settings"), color); }

}  // namespace tavro::app
