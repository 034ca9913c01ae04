/*
 * Gives the charts their colours from two sources: a fixed table of named colours, and the active
 * group of the palette passed in, so a colour stays the same when its window loses focus. The
 * subdued text colour is the text colour put through withOpacity, and the load levels and default
 * series colour come from the table. Nothing is kept between calls.
 */
#include "Tavro/dashboard/charts/chart_colors.h"

#include <algorithm>
#include <cmath>

namespace tavro::dashboard::charts {

QColor namedColor(NamedColor color) {
    switch (color) {
    case NamedColor::green: return QColor(52, 199, 89);
    case NamedColor::yellow: return QColor(255, 204, 0);
    case NamedColor::orange: return QColor(255, 149, 0);
    case NamedColor::red: return QColor(255, 59, 48);
    case NamedColor::purple: return QColor(175, 82, 222);
    case NamedColor::blue: return QColor(0, 122, 255);
    case NamedColor::cyan: return QColor(50, 173, 230);
    case NamedColor::gray: return QColor(142, 142, 147);
    }
    // Reached by a value that matches no enumerator, such as a cast integer.
    return QColor(142, 142, 147);
}

QColor withOpacity(QColor color, double opacity) {
    // Scales the alpha already there: 0.5 on an alpha of 0.4 gives 0.2.
    color.setAlphaF(static_cast<float>(std::clamp(color.alphaF() * opacity, 0.0, 1.0)));
    return color;
}

QColor accentColor(const QPalette& palette) { return palette.color(QPalette::Active, QPalette::Highlight); }

QColor primaryColor(const QPalette& palette) { return palette.color(QPalette::Active, QPalette::WindowText); }

QColor secondaryColor(const QPalette& palette) { return withOpacity(primaryColor(palette), 0.55); }

QColor controlBackgroundColor(const QPalette& palette) { return palette.color(QPalette::Active, QPalette::Base); }

QColor defaultSeriesColor() { return namedColor(NamedColor::gray); }

QColor loadLevelColor(double percent) {
    if (percent >= 0 && percent < 50) return namedColor(NamedColor::green);
    if (percent >= 50 && percent < 80) return namedColor(NamedColor::yellow);
    return namedColor(NamedColor::red);
}

}  // namespace tavro::dashboard::charts
