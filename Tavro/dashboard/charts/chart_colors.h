// The colours the dashboard's charts and cards draw with: the standard named
// colours of the platform this product was designed on, and the semantic
// colours (accent, primary, secondary, control background) taken from the
// widget's palette so they follow the desktop's theme.
#pragma once

#include <QColor>
#include <QPalette>

namespace tavro::dashboard::charts {

enum class NamedColor { green, yellow, orange, red, purple, blue, cyan, gray };

QColor namedColor(NamedColor color);

// The colour with its alpha multiplied by `opacity` (0..1).
QColor withOpacity(QColor color, double opacity);

QColor accentColor(const QPalette& palette);            // selection highlight
QColor primaryColor(const QPalette& palette);           // body text
QColor secondaryColor(const QPalette& palette);         // body text, subdued
QColor controlBackgroundColor(const QPalette& palette); // the base of input controls

// The colour a series takes when its caller gave none.
QColor defaultSeriesColor();

// Green below 50, yellow from 50 below 80, red from 80 on (and for a value
// below 0 or not a number): the load levels of CPU totals.
QColor loadLevelColor(double percent);

}  // namespace tavro::dashboard::charts
