// Secondary text reads on every palette: the placeholder colour of the
// desktop's palette where it stands out, else the text faded towards the
// window; kept so as the desktop's colours change.
#include "Tavro/ui/secondary_text.h"
#include "support/gui_app.h"

#include <QApplication>
#include <QLabel>

#include <gtest/gtest.h>

using namespace tavro::ui;

namespace {

QPalette scheme(QColor window, QColor text, QColor base, QColor placeholder) {
    QPalette p;
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::PlaceholderText, placeholder);
    return p;
}

// Breeze Dark as Qt reads KDE's colour scheme: no placeholder colour of its own.
const QPalette kBreezeDark = scheme(QColor(0x2a, 0x2e, 0x32), QColor(0xfc, 0xfc, 0xfc), QColor(0x1b, 0x1e, 0x20),
                                    QColor(0x18, 0x1b, 0x1d));
const QPalette kBreezeLight = scheme(QColor(0xef, 0xf0, 0xf1), QColor(0x23, 0x26, 0x29), QColor(0xfc, 0xfc, 0xfc),
                                     QColor(0x18, 0x1b, 0x1d, 128));
const QPalette kAdwaita = scheme(QColor(0xf6, 0xf5, 0xf4), QColor(0x2e, 0x34, 0x36), Qt::white,
                                 QColor(0x6e, 0x6f, 0x70));

}  // namespace

TEST(SecondaryText, ContrastAsTheGuidelinesMeasureIt) {
    EXPECT_NEAR(contrastRatio(Qt::black, Qt::white), 21.0, 0.01);
    EXPECT_NEAR(contrastRatio(Qt::white, Qt::white), 1.0, 0.01);
    EXPECT_NEAR(contrastRatio(QColor(0x18, 0x1b, 0x1d), QColor(0x2a, 0x2e, 0x32)), 1.3, 0.1);
    // Translucent text counts as drawn on the background.
    EXPECT_NEAR(contrastRatio(QColor(0, 0, 0, 0), Qt::white), 1.0, 0.01);
}

TEST(SecondaryText, ReadsOnEveryPaletteAndKeepsAReadableOne) {
    struct Case {
        const char* name;
        QPalette palette;
        bool keptAsGiven;
    };
    const Case cases[] = {
        {"Breeze Dark (dark placeholder on dark)", kBreezeDark, false},
        {"Breeze (half-transparent near-black)", kBreezeLight, true},
        {"Adwaita", kAdwaita, true},
        {"text on itself", scheme(Qt::white, Qt::black, Qt::white, Qt::white), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QColor secondary = secondaryTextColor(c.palette);
        EXPECT_GE(contrastRatio(secondary, c.palette.color(QPalette::Window)), c.keptAsGiven ? kSecondaryContrast : 4.5);
        EXPECT_GE(contrastRatio(secondary, c.palette.color(QPalette::Base)), kSecondaryContrast);
        // Quieter than the text itself.
        EXPECT_LT(contrastRatio(secondary, c.palette.color(QPalette::Window)),
                  contrastRatio(c.palette.color(QPalette::WindowText), c.palette.color(QPalette::Window)));
        EXPECT_EQ(secondary == c.palette.color(QPalette::PlaceholderText), c.keptAsGiven);
    }
    // The palette mended once; disabled colours left as the desktop gave them.
    QPalette p = kBreezeDark;
    p.setColor(QPalette::Disabled, QPalette::PlaceholderText, QColor(0x40, 0x40, 0x40));
    EXPECT_TRUE(makePlaceholderReadable(p));
    EXPECT_EQ(p.color(QPalette::Active, QPalette::PlaceholderText), secondaryTextColor(kBreezeDark));
    EXPECT_EQ(p.color(QPalette::Disabled, QPalette::PlaceholderText), QColor(0x40, 0x40, 0x40));
    EXPECT_FALSE(makePlaceholderReadable(p));
}

// The desktop switches between light and dark while the application runs: the captions follow.
TEST(SecondaryText, FollowsALiveChangeOfTheDesktopsColours) {
    tavro::test::guiApp();
    const QPalette before = QApplication::palette();
    keepSecondaryTextReadable(tavro::test::guiApp());
    QWidget window;
    auto* caption = new QLabel("Changes are saved automatically", &window);
    setSecondaryText(caption);
    const auto shown = [&] { return caption->palette().color(caption->foregroundRole()); };
    for (const QPalette& desktop : {kBreezeDark, kAdwaita, kBreezeDark, kBreezeLight}) {
        QApplication::setPalette(desktop);
        QCoreApplication::processEvents();
        EXPECT_EQ(shown(), secondaryTextColor(desktop));
        EXPECT_GE(contrastRatio(shown(), desktop.color(QPalette::Window)), kSecondaryContrast);
    }
    QApplication::setPalette(before);
}
