// The shell's own SVG artwork: the tray icon with its status dot, the
// application icon and the small symbols of the menu and the popover, drawn
// in the colour asked for.
#pragma once

#include "Tavro/app/tray_presenter.h"

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QPixmap>

namespace tavro::app {

// The application's icon (the tray artwork without a dot).
QIcon applicationIcon();
// The tray icon with the dot of the given state in its bottom-right corner.
QIcon trayIcon(StatusDot dot);
// One size of it (the dot scales with the icon).
QPixmap trayPixmap(StatusDot dot, int size, qreal devicePixelRatio = 1.0);
// A symbol in one colour.
QIcon symbolIcon(Symbol symbol, const QColor& color);
// A symbol of the tray menu. A host that draws the menu itself (over
// dbusmenu) gets the icon theme's symbolic name of it, which it recolours
// for its own menu; our own menu draws our symbol in the application's text
// colour, the colour that menu is drawn in.
QIcon menuIcon(Symbol symbol);
// The icon themes' symbolic name for a symbol of the menu, one that Adwaita
// and Breeze (and the themes built on them) both have; "" where they share
// none, and for the symbols outside the menu.
QString symbolicThemeName(Symbol symbol);
// The PNG a host's menu shows for a symbol without a shared name: our symbol
// in a grey that reads on light and dark menus alike.
QByteArray hostMenuSymbolPng(Symbol symbol);
// An image as PNG (8-bit RGBA); empty if it could not be compressed.
QByteArray pngData(const QImage& image);
// The settings glyph.
QIcon settingsIcon(const QColor& color);

QColor dotColor(StatusDot dot);

}  // namespace tavro::app
