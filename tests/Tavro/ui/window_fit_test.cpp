// Windows on small screens: inside the available area, minimum sizes giving way.
#include "support/gui_app.h"
#include "Tavro/ui/window_fit.h"

#include <QApplication>
#include <QWidget>

#include <gtest/gtest.h>

using tavro::ui::fitWindow;
using tavro::ui::fittedRect;

namespace {

// A QWidget cannot be made without the application object.
QApplication& app() { return tavro::test::guiApp(); }

}  // namespace

TEST(WindowFit, RectsAreShrunkToTheAreaAndMovedIntoIt) {
    const QRect area(0, 27, 1024, 741);  // 1024×768 under a 27-pixel top panel
    // The area ends at x 1024 and y 768 (27 + 741). Past the edges, 900 becomes 1024 - 380 = 644
    // and 700 becomes 768 - 580 = 188; a height of 900 is cut to 741 and starts at 27, its width
    // untouched.
    struct Case {
        const char* what;
        QRect wanted, fitted;
    } cases[] = {
        {"inside: unchanged", {100, 100, 520, 480}, {100, 100, 520, 480}},
        {"centred 1600×850: was at negative coordinates", {-288, -41, 1600, 850}, {0, 27, 1024, 741}},
        {"over the panel", {10, 0, 300, 200}, {10, 27, 300, 200}},
        {"past the right and bottom edges", {900, 700, 380, 580}, {644, 188, 380, 580}},
        {"taller than the area only", {50, 100, 380, 900}, {50, 27, 380, 741}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(fittedRect(c.wanted, area), c.fitted);
    }
    EXPECT_EQ(fittedRect({5, 5, 10, 10}, QRect()), QRect(5, 5, 10, 10)) << "no screen: left as it is";
}

TEST(WindowFit, WindowsFitTheScreenAndTheirMinimumGivesWay) {
    app();
    // `at` is where the window stands before the fit. Centring on 2560×1440 gives (2560 - 1600) /
    // 2 = 480 and (1440 - 850) / 2 = 295; a minimum shrinks only in the direction that is too
    // large, 1400×700 becoming 1024×700.
    struct Case {
        const char* what;
        QSize minimum, size;
        bool fixed, centred;
        QPoint at;
        QRect area;
        QSize expectMinimum, expectSize;
        QPoint expectAt;
    } cases[] = {
        {"dashboard on 1024×768", {1400, 700}, {1600, 850}, false, true, {}, {0, 27, 1024, 741},
         {1024, 700}, {1024, 741}, {0, 27}},
        {"dashboard on 2560×1440: as designed, centred", {1400, 700}, {1600, 850}, false, true, {}, {0, 0, 2560, 1440},
         {1400, 700}, {1600, 850}, {480, 295}},
        {"dashboard on a second screen", {1400, 700}, {1600, 850}, false, true, {}, {1920, 0, 1280, 800},
         {1280, 700}, {1280, 800}, {1920, 0}},
        {"settings (fixed size) on 400×300", {520, 480}, {520, 480}, true, false, {}, {100, 50, 400, 300},
         {400, 300}, {400, 300}, {100, 50}},
        {"settings moved off screen comes back", {520, 480}, {520, 480}, true, false, {1800, 900}, {0, 0, 1920, 1080},
         {520, 480}, {520, 480}, {1400, 600}},
        {"settings that fits keeps its place", {520, 480}, {520, 480}, true, false, {30, 40}, {0, 0, 1920, 1080},
         {520, 480}, {520, 480}, {30, 40}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new window for each case, so no size limit carries over from the one before.
        QWidget window(nullptr, Qt::Window);
        if (c.fixed) {
            // A fixed size is a minimum and a maximum at once; unless the minimum is lowered too,
            // Qt would hold the window at 520×480 on the 400×300 area.
            window.setFixedSize(c.size);
        } else {
            window.setMinimumSize(c.minimum);
            window.resize(c.size);
        }
        window.move(c.at);
        fitWindow(&window, c.area, c.centred);
        EXPECT_EQ(window.minimumSize(), c.expectMinimum);
        EXPECT_EQ(window.size(), c.expectSize);
        EXPECT_EQ(window.pos(), c.expectAt);
        // Position and size are checked above; this ties them together, as the whole rectangle
        // must lie within the area.
        EXPECT_TRUE(c.area.contains(window.frameGeometry()));
    }
}
