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

// Fits the window again whenever the window manager frames it anew (its
// frame's margins change): a window fitted before its frame is known runs the
// frame's width past the screen. However late the frame comes: it is looked
// for as the window moves, resizes or is shown, and while the window is
// unframed every `pollMs`, slowing to once a second. Moving or resizing the
// window by hand is left alone.
void fitWhenFramed(QWidget* window, int pollMs = 40);

}  // namespace tavro::ui
