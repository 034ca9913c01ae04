// Where a chart's read-out lies: in the chart's room for it (the band above
// the plot and the plot itself), clear of what it reads out, the points of
// its moment and the stretch of each line or area edge around them. The plot
// never moves for it: the read-out floats over whatever else is there.
#pragma once

#include <QRect>
#include <QSize>

#include <vector>

namespace tavro::dashboard::charts {

struct ReadoutPlace {
    QRect rect;
    bool clear = true;  // covers none of the kept-out rects
};

// `size`: the read-out's own size; `narrowWidth` (above 0, below the size's
// width): the least width it may take where its own finds no clear place (it
// then takes the most the room beside a kept-out rect gives).
// `room`: where it may lie. `keepOut`: what it must not cover. `current`:
// where it lies now, kept while it is clear and about as near the preferred
// place as the best (so a read-out does not jump to and fro under a moving
// pointer). Places are tried at the top and the bottom of the room, above,
// below and beside each kept-out rect; the clear one nearest the top's middle
// wins. Where none is clear, the one that covers the least.
ReadoutPlace placeReadout(QSize size, int narrowWidth, const QRect& room, const std::vector<QRect>& keepOut,
                          const QRect& current = {});

}  // namespace tavro::dashboard::charts
