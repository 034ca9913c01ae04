// Secondary text (captions, hints, placeholders) that reads on every
// palette. Desktops do not all give one: KDE's colour schemes leave the
// placeholder colour to the toolkit, which keeps a dark grey there also on
// Breeze Dark (#181B1D on #2A2E32). Where the palette's placeholder colour
// does not stand out from the window and the fields, the text colour faded
// towards the window's takes its place, in the application's palette and
// after every change of the desktop's colours; widgets show secondary text
// in that role, so they follow a change too.
#pragma once

#include <QColor>
#include <QPalette>

class QApplication;
class QWidget;

namespace tavro::ui {

// Contrast of two colours as the accessibility guidelines measure it, from
// 1 (the same) to 21 (black on white); a translucent colour is taken as
// drawn on `background`.
double contrastRatio(const QColor& foreground, const QColor& background);

// Secondary text needs at least this contrast against the window and the fields.
inline constexpr double kSecondaryContrast = 3.0;

// The colour secondary text is drawn in on `palette` (colour group as given):
// its placeholder colour when that reads, else the text faded towards the window.
QColor secondaryTextColor(const QPalette& palette, QPalette::ColorGroup group = QPalette::Active);

// `palette` with a readable placeholder colour in every group; true when it changed.
bool makePlaceholderReadable(QPalette& palette);

// Keeps the application's palette so, now and after every change of it.
void keepSecondaryTextReadable(QApplication& app);

// Draws `widget`'s text (a label) in the secondary colour of its palette.
void setSecondaryText(QWidget* widget);

}  // namespace tavro::ui
