/*
 * Builds the marks of a chart's interaction and paints them over its plot. A caller makes marks
 * with the factories and hands the full list to setMarks, which schedules a repaint; paint then
 * turns dates and values into chart positions through the shared PlotMapping. Positions are worked
 * out at paint time, so a mark follows a changed axis without being set again. The items also need
 * plotAreaChanged after each change of the plot, because nothing is painted while the stored area
 * is empty.
 */
#include "Tavro/dashboard/charts/chart_overlay.h"

#include <QChart>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace tavro::dashboard::charts {

OverlayMark OverlayMark::rule(Date at, QColor color, qreal width, std::vector<qreal> dash) {
    OverlayMark m;
    m.kind = Kind::rule;
    m.at = at;
    m.color = color;
    m.lineWidth = width;
    m.dash = std::move(dash);
    return m;
}

OverlayMark OverlayMark::point(Date at, double value, QColor color, qreal symbolSize) {
    OverlayMark m;
    m.kind = Kind::point;
    m.at = at;
    m.value = value;
    m.color = color;
    m.symbolSize = symbolSize;
    return m;
}

OverlayMark OverlayMark::band(Date from, Date to, QColor color) {
    OverlayMark m;
    m.kind = Kind::band;
    m.at = from;
    m.end = to;
    m.color = color;
    return m;
}

QPointF PlotMapping::position(Date date, double value) const {
    const double ms = static_cast<double>(toMSecsSinceEpoch(date));
    // The axis is laid out in scaled units, so the value must be divided before Qt maps it: 2048
    // with a scale of 1024 is looked up at 2.
    return chart->mapToPosition(QPointF(ms, value / valueScale), anchor);
}

// The mapping is held by reference: it must outlive the item, and a later change of its scale is
// seen at the next paint.
PlotItem::PlotItem(const PlotMapping& mapping, qreal z, qreal margin) : mapping_(mapping), margin_(margin) {
    setZValue(z);
    setAcceptedMouseButtons(Qt::NoButton);
    setAcceptHoverEvents(false);
}

void PlotItem::plotAreaChanged() {
    // Has to come before the area changes, as the scene still needs the old bounding rectangle to
    // find and clear the item.
    prepareGeometryChange();
    area_ = mapping_.chart->plotArea();
}

QRectF PlotItem::boundingRect() const { return area_.adjusted(-margin_, -margin_, margin_, margin_); }

void OverlayItem::setMarks(std::vector<OverlayMark> marks) {
    marks_ = std::move(marks);
    update();
}

void OverlayItem::paint(QPainter* p, const QStyleOptionGraphicsItem*, QWidget*) {
    if (marks_.empty() || area_.isEmpty()) return;
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    const QRectF plot = area_;
    for (const auto& m : marks_) {
        switch (m.kind) {
        case OverlayMark::Kind::band: {
            p->setClipRect(plot);
            double x1 = mapping_.x(m.at), x2 = mapping_.x(m.end);
            if (!std::isfinite(x1) || !std::isfinite(x2)) break;
            // A range dragged from right to left arrives reversed; fillRect needs a positive
            // width.
            if (x2 < x1) std::swap(x1, x2);
            p->fillRect(QRectF(QPointF(x1, plot.top()), QPointF(x2, plot.bottom())), m.color);
            p->setClipping(false);
            break;
        }
        case OverlayMark::Kind::rule: {
            const double x = mapping_.x(m.at);
            // The half pixel of tolerance keeps a rule on the first or last moment when rounding
            // puts it just outside the plot.
            if (!std::isfinite(x) || x < plot.left() - 0.5 || x > plot.right() + 0.5) break;
            QPen pen(m.color, m.lineWidth, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
            pen.setMiterLimit(10);
            if (!m.dash.empty()) {
                QList<qreal> pattern;
                // Qt counts dashes in pen widths, so pixels are divided by the width: 4 on and 2
                // off with a width of 2 become 2 and 1.
                for (qreal d : m.dash) pattern << d / m.lineWidth;
                pen.setDashPattern(pattern);
                pen.setDashOffset(0);
            }
            p->setPen(pen);
            p->drawLine(QPointF(x, plot.top()), QPointF(x, plot.bottom()));
            break;
        }
        case OverlayMark::Kind::point: {
            const QPointF c = mapping_.position(m.at, m.value);
            if (!std::isfinite(c.x()) || !std::isfinite(c.y())) break;
            // The symbol size is an area: 36 gives a diameter of 6 and a radius of 3.
            const qreal d = std::sqrt(std::max<qreal>(m.symbolSize, 1));
            p->setPen(QPen(Qt::white, 1.2));
            p->setBrush(m.color);
            p->drawEllipse(c, d / 2, d / 2);
            break;
        }
        }
    }
    p->restore();
}

}  // namespace tavro::dashboard::charts
