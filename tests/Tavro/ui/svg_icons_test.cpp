// Our symbols follow the palette: drawn in its text colour, readable on a dark one.
#include "support/gui_app.h"
#include "Tavro/ui/info_button.h"
#include "Tavro/ui/svg_icons.h"

#include <QApplication>
#include <QImage>

#include <gtest/gtest.h>

using namespace tavro::ui;

namespace {

// Qt needs the application object before a pixmap or widget is made, so both tests call this
// first.
QApplication& app() { return tavro::test::guiApp(); }

// The colour of the drawing's most opaque pixel, and how many pixels it covers.
QColor inkOf(const QPixmap& pixmap, int* covered = nullptr) {
    // Plain ARGB32 keeps a pixel's colour apart from its alpha, so half-transparent ink still
    // compares with the colour asked for.
    const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
    QColor ink;
    int opaque = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.alpha() > 0) ++opaque;
            // Antialiased edges are only partly opaque, so the strongest pixel speaks for the ink.
            // The first pixel is taken whatever its alpha: a blank picture gives alpha 0, an empty
            // one an invalid colour.
            if (!ink.isValid() || c.alpha() > ink.alpha()) ink = c;
        }
    if (covered) *covered = opaque;
    return ink;
}

QPalette paletteWith(const QColor& text, const QColor& secondary, const QColor& window = Qt::white) {
    QPalette p;
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::PlaceholderText, secondary);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::Base, window);
    return p;
}

}  // namespace

TEST(SvgIcons, TheInfoButtonIsDrawnInItsPalettesSecondaryTextColour) {
    app();
    InfoButton button(QStringLiteral("Help text"));
    const std::pair<QColor, QColor> palettes[] = {{QColor(0xd0, 0xd4, 0xda), QColor(0x2a, 0x2e, 0x32)},
                                                  {QColor(0x5a, 0x5f, 0x66), Qt::white}};
    // One button goes through both palettes, so the second turn passes only if its icon follows a
    // palette change. The text is pure white or black, too far from the secondary colour for a
    // mix-up to pass.
    for (const auto& [secondary, window] : palettes) {
        SCOPED_TRACE(secondary.name().toStdString());
        button.setPalette(paletteWith(window == Qt::white ? Qt::black : Qt::white, secondary, window));
        int covered = 0;
        const QColor ink = inkOf(button.icon().pixmap(16, 16), &covered);
        EXPECT_GT(covered, 20) << "the symbol is drawn";
        EXPECT_NEAR(ink.red(), secondary.red(), 2);
        EXPECT_NEAR(ink.green(), secondary.green(), 2);
        EXPECT_NEAR(ink.blue(), secondary.blue(), 2);
    }
}

TEST(SvgIcons, TintedSymbolsTakeTheColourAndItsOpacity) {
    app();
    // Resources linked in from a static library are not registered by themselves; the ":/" paths
    // below rely on this.
    Q_INIT_RESOURCE(ui_icons);
    const QString info = QStringLiteral(":/tavro/ui/icons/info.svg");
    ASSERT_FALSE(svgText(info).isEmpty());
    const QColor light(0xee, 0xee, 0xee);
    // rgb() leaves the alpha out, so these two lines compare colour alone; the half-opaque tint
    // below checks opacity.
    EXPECT_EQ(inkOf(tintedPixmap(info, light, 24)).rgb(), light.rgb());
    EXPECT_EQ(inkOf(tintedIcon(info, light).pixmap(24, 24)).rgb(), light.rgb());
    QColor half(0x20, 0x40, 0x60, 128);
    const QColor ink = inkOf(tintedPixmap(info, half, 24));
    EXPECT_NEAR(ink.alpha(), 128, 3);
    EXPECT_EQ(symbolColor(paletteWith(light, Qt::gray)), light);
    EXPECT_TRUE(svgText(QStringLiteral(":/tavro/ui/icons/none.svg")).isEmpty());
}
