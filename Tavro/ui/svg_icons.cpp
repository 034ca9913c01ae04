/*
 * Loads SVG text from resources, puts a colour into it and renders it to pixmaps and icons.
 * Colouring happens in the text before rendering or, in filledPixmap, on the finished pixels. File
 * texts and icons are cached, the icons by colour as well; pixmaps are drawn anew at each call.
 */
#include "Tavro/ui/svg_icons.h"

#include "Tavro/ui/secondary_text.h"

#include <QFile>
#include <QGuiApplication>
#include <QHash>
#include <QPainter>
#include <QSvgRenderer>

namespace tavro::ui {

QByteArray svgText(const QString& resource) {
    // Kept for the life of the process (never torn down after the application object).
    static auto& cache = *new QHash<QString, QByteArray>();
    auto it = cache.find(resource);
    if (it != cache.end()) return *it;
    QFile f(resource);
    QByteArray data = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    // A failed read is stored too, as empty text, so it is not tried again.
    cache.insert(resource, data);
    return data;
}

QPixmap svgPixmap(const QByteArray& svg, int size, qreal dpr) {
    // Size 16 at ratio 2 makes 32 by 32 pixels; once the ratio is set, painting is in points
    // again.
    QPixmap pm(QSize(size, size) * dpr);
    pm.fill(Qt::transparent);
    pm.setDevicePixelRatio(dpr);
    QSvgRenderer renderer(svg);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    renderer.render(&p, QRectF(0, 0, size, size));
    return pm;
}

namespace {

QByteArray tinted(const QString& resource, const QColor& color) {
    // A copy: the replacements below leave the cached text as it was.
    QByteArray svg = svgText(resource);
    svg.replace("currentColor", color.name(QColor::HexRgb).toLatin1());
    // HexRgb drops the alpha, so it goes into the drawing's opacity: 128 becomes 0.50.
    if (color.alpha() != 255)
        svg.replace("<svg ", "<svg opacity=\"" + QByteArray::number(color.alphaF(), 'f', 2) + "\" ");
    return svg;
}

}  // namespace

QIcon tintedIcon(const QString& resource, const QColor& color) {
    static auto& cache = *new QHash<QString, QIcon>();
    // The key includes alpha, so a faded colour does not get the opaque icon.
    const QString key = resource + color.name(QColor::HexArgb);
    auto it = cache.find(key);
    if (it != cache.end()) return *it;
    const QByteArray svg = tinted(resource, color);
    QIcon icon;
    for (int size : {12, 16, 24, 32, 48}) icon.addPixmap(svgPixmap(svg, size, 1.0));
    cache.insert(key, icon);
    return icon;
}

QPixmap tintedPixmap(const QString& resource, const QColor& color, int size, qreal dpr) {
    return svgPixmap(tinted(resource, color), size, dpr);
}

QPixmap filledPixmap(const QString& resource, const QColor& color, int size, qreal dpr) {
    QPixmap pm = svgPixmap(svgText(resource), size, dpr);
    QPainter p(&pm);
    // SourceIn keeps the drawing's coverage and takes the fill's colour; transparent pixels stay
    // transparent.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(QRectF(0, 0, size, size), color);  // the colour's own alpha fades the drawing
    p.end();
    return pm;
}

QColor symbolColor(const QPalette& palette) { return palette.color(QPalette::WindowText); }

QColor secondarySymbolColor(const QPalette& palette) { return secondaryTextColor(palette); }

QColor symbolColor() { return symbolColor(QGuiApplication::palette()); }

QColor secondarySymbolColor() { return secondarySymbolColor(QGuiApplication::palette()); }

}  // namespace tavro::ui
