// Plasma's colour scheme, read again when Plasma says it changed: the
// application's palette becomes the scheme's while it runs.
#include "Tavro/ui/desktop_palette.h"

#include "platform/fs_util.h"
#include "support/gui_app.h"
#include "support/private_bus.h"
#include "support/tavro_temp_dir.h"

#include <QApplication>
#include <QDBusMessage>
#include <QElapsedTimer>

#include <gtest/gtest.h>

using namespace tavro::ui;

namespace {

// kdeglobals as Plasma writes it for a scheme (the colours the toolkit reads).
std::string scheme(const char* window, const char* windowText, const char* view, const char* selection) {
    return std::string("[General]\nColorScheme=Test\n\n[Colors:Button]\nBackgroundNormal=") + window +
           "\nForegroundNormal=" + windowText + "\n\n[Colors:Window]\nBackgroundNormal=" + window +
           "\nForegroundNormal=" + windowText + "\n\n[Colors:View]\nBackgroundNormal=" + view +
           "\nForegroundNormal=" + windowText + "\nBackgroundAlternate=" + view +
           "\n\n[Colors:Selection]\nBackgroundNormal=" + selection + "\nForegroundNormal=252,252,252\n";
}

const std::string kBreezeDark = scheme("42,46,50", "252,252,252", "27,30,32", "61,174,233");
const std::string kBreeze = scheme("239,240,241", "35,38,41", "252,252,252", "61,174,233");

bool spinUntil(const std::function<bool()>& done, int ms = 5000) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

}  // namespace

TEST(DesktopPalette, AKdeSchemeIsReadAsTheToolkitReadsIt) {
    tavro::test::guiApp();
    tavro::test::TempDir dir;
    const std::string file = dir / "kdeglobals";
    ASSERT_EQ(tavro::platform::writeFileAtomic(file, kBreezeDark, 0600), "");
    const auto p = kdeColorSchemePalette(QString::fromStdString(file));
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->color(QPalette::Window), QColor(42, 46, 50));
    EXPECT_EQ(p->color(QPalette::WindowText), QColor(252, 252, 252));
    EXPECT_EQ(p->color(QPalette::Base), QColor(27, 30, 32));
    EXPECT_EQ(p->color(QPalette::Highlight), QColor(61, 174, 233));
    EXPECT_EQ(p->color(QPalette::Inactive, QPalette::Window), QColor(42, 46, 50));
    // Disabled text recedes from the button colour, as the toolkit makes it.
    EXPECT_NE(p->color(QPalette::Disabled, QPalette::WindowText), p->color(QPalette::WindowText));

    // A file without colours (a fresh account keeps Breeze's in the toolkit), or none, or garbage: nothing.
    const std::string plain = dir / "plain";
    ASSERT_EQ(tavro::platform::writeFileAtomic(plain, "[General]\nColorScheme=BreezeLight\n", 0600), "");
    EXPECT_FALSE(kdeColorSchemePalette(QString::fromStdString(plain)).has_value());
    EXPECT_FALSE(kdeColorSchemePalette(QString::fromStdString(dir / "missing")).has_value());
    const std::string bad = dir / "bad";
    ASSERT_EQ(tavro::platform::writeFileAtomic(bad, "[Colors:Button]\nBackgroundNormal=300,-1,x\n", 0600), "");
    EXPECT_FALSE(kdeColorSchemePalette(QString::fromStdString(bad)).has_value());
}

// Plasma switches to Breeze Dark and back while the application runs: its word (KGlobalSettings,
// or the desktop portal) makes the scheme the application's palette each time.
TEST(DesktopPalette, APlasmaSwitchOfSchemeReachesTheApplication) {
    tavro::test::guiApp();
    const QPalette before = QApplication::palette();
    tavro::test::TempDir dir;
    tavro::test::PrivateBus bus;
    ASSERT_TRUE(bus.ready());
    const std::string file = dir / "kdeglobals";
    DesktopPaletteWatch watch(bus.connect("palette-app"), QString::fromStdString(file));
    QDBusConnection desktop = bus.connect("palette-desktop");
    QCoreApplication::processEvents();

    struct Step {
        const std::string& scheme;
        QDBusMessage word;
        QColor window;
    };
    QDBusMessage kde = QDBusMessage::createSignal("/KGlobalSettings", "org.kde.KGlobalSettings", "notifyChange");
    kde << 0 << 0;  // the palette changed
    QDBusMessage portal =
        QDBusMessage::createSignal("/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings", "SettingChanged");
    portal << QString("org.kde.kdeglobals.General") << QString("ColorScheme")
           << QVariant::fromValue(QDBusVariant(QString("BreezeLight")));
    const Step steps[] = {{kBreezeDark, kde, QColor(42, 46, 50)}, {kBreeze, portal, QColor(239, 240, 241)}};
    for (const auto& s : steps) {
        ASSERT_EQ(tavro::platform::writeFileAtomic(file, s.scheme, 0600), "");
        ASSERT_TRUE(desktop.send(s.word));
        EXPECT_TRUE(spinUntil([&] { return QApplication::palette().color(QPalette::Window) == s.window; }))
            << s.word.member().toStdString();
    }
    // Another change (fonts) is no word about colours.
    ASSERT_EQ(tavro::platform::writeFileAtomic(file, kBreezeDark, 0600), "");
    QDBusMessage fonts = QDBusMessage::createSignal("/KGlobalSettings", "org.kde.KGlobalSettings", "notifyChange");
    fonts << 1 << 0;
    ASSERT_TRUE(desktop.send(fonts));
    EXPECT_FALSE(spinUntil([&] { return QApplication::palette().color(QPalette::Window) == QColor(42, 46, 50); }, 500));
    QApplication::setPalette(before);
}
