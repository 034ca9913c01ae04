#include "Tavro/ui/secondary_text.h"

#include <QApplication>
#include <QEvent>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace tavro::ui {
namespace {

double luminance(const QColor& c) {
    auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

// `c` as drawn on `under`.
QColor over(const QColor& c, const QColor& under) {
    const double a = c.alphaF();
    return QColor::fromRgbF(float(c.redF() * a + under.redF() * (1 - a)), float(c.greenF() * a + under.greenF() * (1 - a)),
                            float(c.blueF() * a + under.blueF() * (1 - a)));
}

bool reads(const QPalette& p, QPalette::ColorGroup g, const QColor& c) {
    return contrastRatio(c, p.color(g, QPalette::Window)) >= kSecondaryContrast &&
           contrastRatio(c, p.color(g, QPalette::Base)) >= kSecondaryContrast;
}

// Keeps the application's placeholder colour readable as the palette changes.
class PaletteWatch : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange) repair();
        return false;
    }
    static void repair() {
        QPalette p = QApplication::palette();
        // Changed only when it needed to: the change this makes finds nothing more to do.
        if (makePlaceholderReadable(p)) QApplication::setPalette(p);
    }
};

}  // namespace

double contrastRatio(const QColor& foreground, const QColor& background) {
    const QColor bg = background.alpha() == 255 ? background : over(background, Qt::white);
    const double a = luminance(over(foreground, bg));
    const double b = luminance(bg);
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

QColor secondaryTextColor(const QPalette& palette, QPalette::ColorGroup group) {
    const QColor placeholder = palette.color(group, QPalette::PlaceholderText);
    if (reads(palette, group, placeholder)) return placeholder;
    // The text faded a little over a third of the way to the window: quieter, still well readable.
    const QColor text = palette.color(group, QPalette::WindowText);
    const QColor window = palette.color(group, QPalette::Window);
    constexpr double kText = 0.62;
    return QColor::fromRgbF(float(text.redF() * kText + window.redF() * (1 - kText)),
                            float(text.greenF() * kText + window.greenF() * (1 - kText)),
                            float(text.blueF() * kText + window.blueF() * (1 - kText)));
}

bool makePlaceholderReadable(QPalette& palette) {
    bool changed = false;
    // Disabled text is meant to recede: its colours stay as they are.
    for (auto group : {QPalette::Active, QPalette::Inactive}) {
        const QColor now = palette.color(group, QPalette::PlaceholderText);
        const QColor readable = secondaryTextColor(palette, group);
        if (readable != now) {
            palette.setColor(group, QPalette::PlaceholderText, readable);
            changed = true;
        }
    }
    return changed;
}

void keepSecondaryTextReadable(QApplication& app) {
    static PaletteWatch* watch = nullptr;
    if (!watch) {
        watch = new PaletteWatch(&app);
        app.installEventFilter(watch);
    }
    PaletteWatch::repair();
}

void setSecondaryText(QWidget* widget) { widget->setForegroundRole(QPalette::PlaceholderText); }

}  // namespace tavro::ui
