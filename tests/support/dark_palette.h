// Dark desktops for the screenshot tools: light text on dark windows.
#pragma once

#include <QApplication>
#include <QColor>
#include <QPalette>

namespace tavro::test {

struct DarkScheme {
    QColor window, text, base, alternateBase, button, placeholder, highlight, highlightedText;
};

inline void useDarkScheme(const DarkScheme& s) {
    QApplication::setStyle("Fusion");
    QPalette p;
    p.setColor(QPalette::Window, s.window);
    p.setColor(QPalette::WindowText, s.text);
    p.setColor(QPalette::Base, s.base);
    p.setColor(QPalette::AlternateBase, s.alternateBase);
    p.setColor(QPalette::Text, s.text);
    p.setColor(QPalette::Button, s.button);
    p.setColor(QPalette::ButtonText, s.text);
    p.setColor(QPalette::ToolTipBase, s.button);
    p.setColor(QPalette::ToolTipText, s.text);
    p.setColor(QPalette::PlaceholderText, s.placeholder);
    p.setColor(QPalette::Highlight, s.highlight);
    p.setColor(QPalette::HighlightedText, s.highlightedText);
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, QColor(0x80, 0x80, 0x80));
    QApplication::setPalette(p);
}

// A dark theme as qt6ct's or Breeze's: hints and captions in a mid grey of their own.
inline void useDarkPalette() {
    useDarkScheme({QColor(0x2d, 0x2d, 0x2d), QColor(0xee, 0xee, 0xee), QColor(0x1e, 0x1e, 0x1e),
                   QColor(0x35, 0x35, 0x35), QColor(0x3a, 0x3a, 0x3a), QColor(0x9a, 0x9a, 0x9a),
                   QColor(0x3d, 0x8e, 0xe0), Qt::white});
}

// Breeze Dark as Qt's own KDE support reads it from the colour scheme: the
// scheme has no placeholder colour, so Qt's dark grey stays in its place.
inline void useKdeDarkPalette() {
    useDarkScheme({QColor(0x2a, 0x2e, 0x32), QColor(0xfc, 0xfc, 0xfc), QColor(0x1b, 0x1e, 0x20),
                   QColor(0x23, 0x26, 0x29), QColor(0x31, 0x36, 0x3b), QColor(0x18, 0x1b, 0x1d),
                   QColor(0x3d, 0xae, 0xe9), QColor(0xfc, 0xfc, 0xfc)});
}

}  // namespace tavro::test
