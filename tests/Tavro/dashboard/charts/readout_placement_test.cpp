// Where a read-out lies: clear of what it reads out, nearest the top's
// middle, kept where it is while that stays as good.
#include "Tavro/dashboard/charts/readout_placement.h"

#include <gtest/gtest.h>

namespace tavro::dashboard::charts {
namespace {

// A chart of 400 x 250: its band and plot.
const QRect kRoom(0, 0, 400, 250);

// Each case gives one placeReadout call and the exact rect it must return. Where a rect has to
// move off an obstacle the expected gap is 2 px: the spike covers rows 4 to 23, so the read-out
// starts at 26.
TEST(ReadoutPlacement, ClearOfWhatItReadsOutNearestTheTopsMiddle) {
    struct Case {
        const char* what;
        QSize size;
        // The least width the read-out may shrink to. With 150, the column ending at x 210 leaves
        // 400 - 212 = 188, so 400 is cut to 188; the cases with 0 keep their full width.
        int narrow;
        std::vector<QRect> keepOut;
        QRect current;
        QRect expected;
        // False only in the last case: 200 rows don't fit the 170 free ones between the bands, so
        // y 8 still covers 32 rows of the upper band.
        bool clear;
    } cases[] = {
        {"nothing to keep clear of: the top's middle", {200, 24}, 0, {}, {}, {100, 0, 200, 24}, true},
        {"a spike's tip under the top: the read-out goes below it",
         {400, 90}, 0, {{180, 4, 30, 20}}, {}, {0, 26, 400, 90}, true},
        {"the tip at the top and the edge below it: below both", {400, 90}, 0, {{180, 4, 30, 20}, {180, 60, 30, 40}}, {},
         {0, 102, 400, 90}, true},
        {"a column from top to bottom: beside it, as wide as the room there", {400, 90}, 150, {{180, 0, 30, 250}}, {},
         {212, 0, 188, 90}, true},
        {"the room beside it too narrow: no narrower than the least", {400, 90}, 150, {{100, 0, 30, 250}}, {},
         {132, 0, 268, 90}, true},
        {"beside the column at its own width", {120, 24}, 0, {{140, 0, 30, 250}}, {}, {172, 0, 120, 24}, true},
        {"where it lies stays while it is nearly as good", {200, 24}, 0, {}, {100, 20, 200, 24}, {100, 20, 200, 24}, true},
        {"but not where it now covers the point", {200, 24}, 0, {{150, 25, 20, 20}}, {100, 20, 200, 24},
         {100, 0, 200, 24}, true},
        {"nowhere clear: the least covered", {400, 200}, 0, {{0, 0, 400, 40}, {0, 210, 400, 40}}, {}, {0, 8, 400, 200},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto place = placeReadout(c.size, c.narrow, kRoom, c.keepOut, c.current);
        EXPECT_EQ(place.rect, c.expected);
        EXPECT_EQ(place.clear, c.clear);
        EXPECT_TRUE(kRoom.contains(place.rect));
        // Overlap is checked only for a clear place, since the last case has to overlap.
        if (place.clear) {
            for (const auto& k : c.keepOut) EXPECT_FALSE(place.rect.intersects(k));
        }
    }
}

}  // namespace
}  // namespace tavro::dashboard::charts
