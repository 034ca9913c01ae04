// Windows kept on small screens: a window no larger than the screen's
// available area (the panels left out) and placed inside it. Minimum sizes
// give way where the screen is smaller than them.
#pragma once

#include <QRect>
#include <QSize>

class QWidget;

namespace tavro::ui {

// `wanted` moved into `available` as little as needed, after being shrunk to
// fit it where it is larger.
QRect fittedRect(const QRect& wanted, const QRect& available);

// The available area of the screen the window is on (or would open on: the
// primary screen); empty without a screen.
QRect availableArea(const QWidget* window);

// Fits a top-level window into `available`: its minimum size gives way, its
// frame (title bar and borders, once known) shrinks and moves inside. A
// window that fits and is not `centred` keeps its place, so the window
// manager still places a new window.
void fitWindow(QWidget* window, const QRect& available, bool centred = false);

// Fits a window just shown again once the window manager has framed it: a
// window fitted before its frame is known runs the frame's width past the
// screen. Looks every `pollMs` for at most `waitMs` while the window is
// visible; stops at the first frame it sees.
void fitWhenFramed(QWidget* window, int pollMs = 40, int waitMs = 3000);

}  // namespace tavro::ui
