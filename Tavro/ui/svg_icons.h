// Our own SVG symbols drawn in a colour: the drawing's "currentColor" takes
// the colour asked for, so a symbol follows the palette (a dark palette gets
// light symbols). Every window draws its symbols through here.
#pragma once

#include <QByteArray>
#include <QColor>
#include <QIcon>
#include <QPalette>
#include <QPixmap>
#include <QString>

namespace tavro::ui {

// The text of an SVG resource (":/..."), read once; empty when there is none.
QByteArray svgText(const QString& resource);
// An SVG drawn at size×size points for the given device pixel ratio.
QPixmap svgPixmap(const QByteArray& svg, int size, qreal devicePixelRatio = 1.0);
// The resource with "currentColor" drawn in `color` (its alpha as opacity),
// in the usual symbol sizes; made once per resource and colour.
QIcon tintedIcon(const QString& resource, const QColor& color);
QPixmap tintedPixmap(const QString& resource, const QColor& color, int size, qreal devicePixelRatio = 1.0);
// The resource with everything it draws filled in `color` (its alpha as
// opacity), for drawings in a fixed colour rather than "currentColor".
QPixmap filledPixmap(const QString& resource, const QColor& color, int size, qreal devicePixelRatio = 1.0);

// The colours symbols are drawn in: the palette's text, and its secondary
// text (secondary_text.h) for quiet symbols such as the info button's.
QColor symbolColor(const QPalette& palette);
QColor secondarySymbolColor(const QPalette& palette);
// The same for the application's palette.
QColor symbolColor();
QColor secondarySymbolColor();

}  // namespace tavro::ui
