/*
 * Finds a rectangle for a read-out by scoring a short list of candidate positions instead of
 * searching every pixel. placeReadout tries the full size first and goes on to narrower widths if
 * that gave no clear place. The two Best records are carried through all these passes, so the
 * fallback is the least covering place of any size tried. QRect's right() and bottom() lie one
 * pixel inside the outer edge, hence the + 1 terms.
 */
#include "Tavro/dashboard/charts/readout_placement.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

namespace tavro::dashboard::charts {

namespace {

constexpr int kGap = 2;          // between a read-out and what it keeps clear of
constexpr int kStayBonus = 24;   // px of distance the current place is forgiven

// Where kept-out rects overlap each other, the shared area counts once per rect. The sum is a
// score for comparing places, and it is 0 exactly when none is touched.
long long overlap(const QRect& r, const std::vector<QRect>& keepOut) {
    long long area = 0;
    for (const auto& k : keepOut) {
        const QRect i = r.intersected(k);
        if (!i.isEmpty()) area += static_cast<long long>(i.width()) * i.height();
    }
    return area;
}

struct Best {
    QRect rect;
    double cost = std::numeric_limits<double>::infinity();
    long long covered = std::numeric_limits<long long>::max();
};

// Tries every place of a read-out `size` big; `clear` gets the best clear
// one, `least` the one that covers the least.
void tryPlaces(QSize size, const QRect& room, const std::vector<QRect>& keepOut, const QRect& current, Best& clear,
               Best& least) {
    // After this clamping the centred place at the top fits the room, so `least` receives a
    // rectangle even when nothing is clear.
    if (size.width() > room.width()) size.setWidth(room.width());
    if (size.height() > room.height()) size.setHeight(room.height());
    std::vector<int> xs{room.left() + (room.width() - size.width()) / 2, room.left(), room.right() + 1 - size.width()};
    std::vector<int> ys{room.top(), room.bottom() + 1 - size.height()};
    // The current place can earn the stay bonus only at an unchanged size, so it is no candidate
    // otherwise.
    if (current.size() == size) {
        xs.push_back(current.x());
        ys.push_back(current.y());
    }
    for (const auto& k : keepOut) {
        // For k.left() 200 and a width of 100, x is 98: the read-out covers 98 to 197 and leaves
        // pixels 198 and 199 free.
        xs.push_back(k.left() - kGap - size.width());
        xs.push_back(k.right() + 1 + kGap);
        ys.push_back(k.top() - kGap - size.height());
        ys.push_back(k.bottom() + 1 + kGap);
    }
    const double centre = room.left() + room.width() / 2.0;
    for (int x : xs) {
        if (x < room.left() || x + size.width() > room.right() + 1) continue;
        for (int y : ys) {
            if (y < room.top() || y + size.height() > room.bottom() + 1) continue;
            const QRect r(QPoint(x, y), size);
            // One pixel down costs as much as four sideways: 10 px below the top and 40 px off
            // centre cost 10 + 10 = 20. At the current place that becomes -4.
            double cost = (y - room.top()) + std::abs(x + size.width() / 2.0 - centre) / 4;
            if (r == current) cost -= kStayBonus;
            const long long covered = overlap(r, keepOut);
            // Strict comparisons let the earlier candidate win a tie.
            if (covered == 0 && cost < clear.cost) clear = {r, cost, 0};
            if (covered < least.covered || (covered == least.covered && cost < least.cost)) least = {r, cost, covered};
        }
    }
}

}  // namespace

ReadoutPlace placeReadout(QSize size, int narrowWidth, const QRect& room, const std::vector<QRect>& keepOut,
                          const QRect& current) {
    if (room.isEmpty() || size.isEmpty()) return {QRect(room.topLeft(), size), true};
    Best clear, least;
    tryPlaces(size, room, keepOut, current, clear, least);
    if (clear.rect.isNull() && narrowWidth > 0 && narrowWidth < size.width()) {
        // Narrower, as wide as the room beside a kept-out rect allows: the
        // widest first.
        std::vector<int> widths{narrowWidth};
        for (const auto& k : keepOut) {
            // With the room starting at 0 and k.left() at 300, this gives 298, the full width left
            // of the rect less the gap.
            widths.push_back(k.left() - kGap - room.left());
            widths.push_back(room.right() - k.right() - kGap);
        }
        std::sort(widths.begin(), widths.end(), std::greater<>());
        for (int w : widths) {
            // Rects near or past the room's edge yield tiny or negative widths, which are dropped
            // here; narrowWidth itself stays in as the last resort.
            if (w < narrowWidth || w >= size.width()) continue;
            tryPlaces(QSize(w, size.height()), room, keepOut, current, clear, least);
            if (!clear.rect.isNull()) break;
        }
    }
    if (!clear.rect.isNull()) return {clear.rect, true};
    return {least.rect, false};
}

}  // namespace tavro::dashboard::charts
