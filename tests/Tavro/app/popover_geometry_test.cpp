#include "Tavro/app/popover_window.h"

#include <gtest/gtest.h>

using tavro::app::kPopoverSize;
using tavro::app::onPanel;
using tavro::app::panelAnchor;
using tavro::app::PopoverPlace;
using tavro::app::popoverGeometry;
using tavro::app::trayCorner;

TEST(PopoverGeometry, UnderOrAboveTheIconInsideTheScreenElseAtThePointerOrItsPanel) {
    const QRect screen(0, 0, 1280, 800);
    const QRect panelTop(0, 28, 1280, 772);  // available area below a top panel
    struct Case {
        const char* name;
        QRect icon;
        QRect available;
        QPoint pointer;
        QRect expected;
    };
    const Case cases[] = {
        {"icon in a top panel, mid screen", {600, 2, 22, 24}, panelTop, {}, {420, 30, 380, 580}},
        {"icon at the right edge: shifted left", {1257, 1, 22, 26}, panelTop, {}, {900, 31, 380, 580}},
        {"icon in a bottom panel: above it", {1257, 775, 22, 24}, {0, 0, 1280, 772}, {}, {900, 191, 380, 580}},
        {"icon at the left edge", {0, 2, 22, 24}, panelTop, {}, {0, 30, 380, 580}},
        {"no geometry: at the pointer", {}, screen, {1000, 10}, {810, 15, 380, 580}},
        {"no geometry, pointer low: above it", {}, screen, {200, 700}, {10, 116, 380, 580}},
        {"small screen: shortened to fit", {300, 2, 22, 24}, {0, 0, 640, 480}, {}, {120, 0, 380, 480}},
        // A StatusNotifierItem host tells no geometry; the pointer is on the panel it was clicked on.
        {"no geometry, pointer on a top panel: against its edge", {}, panelTop, {1010, 14}, {820, 28, 380, 580}},
        {"no geometry, pointer on a bottom panel: against its edge", {}, {0, 0, 1280, 772}, {1010, 786},
         {820, 192, 380, 580}},
    };
    for (const auto& c : cases) {
        const QRect g = popoverGeometry(c.icon, kPopoverSize, c.available, c.pointer);
        EXPECT_EQ(g, c.expected) << c.name << ": " << g.x() << "," << g.y() << " " << g.width() << "x" << g.height();
        EXPECT_TRUE(c.available.contains(g)) << c.name;
    }
}

// Opened from the tray menu on a host that tells no geometry (GNOME shows the
// menu on a left click): the pointer is on the host's menu, under the panel;
// the popover goes against the panel's edge in the pointer's column.
TEST(PopoverGeometry, FromTheMenuAgainstThePanelsEdge) {
    const QRect screen(0, 0, 1024, 768);
    struct Case {
        const char* name;
        QRect available;
        QPoint pointer;
        QPoint anchor;
        QRect popover;
    };
    const Case cases[] = {
        {"top panel, pointer on its menu", {0, 32, 1024, 736}, {900, 60}, {900, 31}, {644, 32, 380, 580}},
        {"bottom panel, pointer on its menu", {0, 0, 1024, 736}, {900, 700}, {900, 736}, {644, 156, 380, 580}},
        {"pointer still on the panel", {0, 32, 1024, 736}, {960, 15}, {960, 15}, {644, 32, 380, 580}},
        {"panels at both edges: the nearer one", {0, 32, 1024, 700}, {500, 690}, {500, 732}, {310, 152, 380, 580}},
        {"no panel kept: the nearer screen edge", screen, {300, 100}, {300, -1}, {110, 0, 380, 580}},
    };
    for (const auto& c : cases) {
        const QPoint anchor = panelAnchor(c.pointer, screen, c.available);
        EXPECT_EQ(anchor, c.anchor) << c.name << ": " << anchor.x() << "," << anchor.y();
        const QRect g = popoverGeometry({}, QSize(380, 580), c.available, anchor);
        EXPECT_EQ(g, c.popover) << c.name << ": " << g.x() << "," << g.y() << " " << g.width() << "x" << g.height();
    }
}

// Where the popover opens when the tray tells no icon geometry: the host's place for the
// click when it lies on a panel; nothing else is the icon's place (the pointer on the host's
// menu, a place in the middle of the screen).
TEST(PopoverGeometry, OnlyAPointOnAPanelIsTheIconsPlace) {
    const QRect screen(0, 0, 1024, 768);
    const QRect topPanel(0, 32, 1024, 736);     // GNOME's top bar
    const QRect bottomPanel(0, 0, 1024, 724);   // Plasma's panel
    EXPECT_TRUE(onPanel({990, 15}, screen, topPanel));
    EXPECT_TRUE(onPanel({880, 745}, screen, bottomPanel));
    EXPECT_FALSE(onPanel({880, 700}, screen, bottomPanel));  // on the host's menu, above its panel
    EXPECT_FALSE(onPanel({10, 400}, screen, topPanel));
    EXPECT_FALSE(onPanel({2000, 15}, screen, topPanel));     // another screen's
    EXPECT_FALSE(onPanel({500, 500}, screen, screen));       // no panel kept at all

    // With no place known: the end of the panel where trays sit.
    EXPECT_EQ(trayCorner(screen, topPanel), QPoint(1011, 31));
    EXPECT_EQ(trayCorner(screen, bottomPanel), QPoint(1011, 724));
    EXPECT_EQ(trayCorner(screen, screen), QPoint(1011, -1));

    // The place decides the popover's geometry, whatever height the content asks for.
    const PopoverPlace fromBottom{{}, panelAnchor({880, 745}, screen, bottomPanel), bottomPanel};
    EXPECT_EQ(fromBottom.geometry(580), QRect(644, 144, 380, 580));
    EXPECT_EQ(fromBottom.geometry(420), QRect(644, 304, 380, 420));  // shorter: its bottom stays on the panel
    const PopoverPlace underIcon{{1000, 4, 24, 24}, {}, topPanel};
    EXPECT_EQ(underIcon.geometry(420), QRect(644, 32, 380, 420));
}
