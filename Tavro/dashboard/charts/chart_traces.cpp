/*
 * Paints the lines and filled areas of a chart from runs of data points, leaving a gap between one
 * run and the next. setTraces replaces the whole set and schedules a repaint; paint maps the
 * points through the chart's axes each time, so the traces keep data units and follow a resize or
 * a new range. Traces are painted in list order, later ones on top.
 */
#include "Tavro/dashboard/charts/chart_traces.h"

#include <QChart>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace tavro::dashboard::charts {

void TraceItem::setTraces(std::vector<Trace> traces) {
    traces_ = std::move(traces);
    update();
}

QPointF TraceItem::at(const QPointF& point) const {
    return mapping_.chart->mapToPosition(QPointF(point.x(), point.y() / mapping_.valueScale), mapping_.anchor);
}

void TraceItem::paint(QPainter* p, const QStyleOptionGraphicsItem*, QWidget*) {
    if (traces_.empty() || area_.isEmpty()) return;
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    // One pixel of slack keeps a line along the plot's edge from losing half its width.
    p->setClipRect(area_.adjusted(-1, -1, 1, 1));
    for (const auto& t : traces_) {
        if (t.kind == Trace::Kind::area) {
            // The runs share one path and one fill, so a gradient measured on the object's bounds
            // covers them together instead of restarting in each run.
            QPainterPath path;
            for (std::size_t r = 0; r < t.runs.size(); ++r) {
                const auto& upper = t.runs[r];
                if (upper.size() < 2) continue;
                QPolygonF shape;
                shape.reserve(upper.size() * 2);
                for (const auto& q : upper) shape << at(q);
                if (r < t.lower.size() && t.lower[r].size() == upper.size()) {
                    // Going back along the lower edge from right to left closes the outline
                    // without crossing itself.
                    for (auto q = t.lower[r].crbegin(); q != t.lower[r].crend(); ++q) shape << at(*q);
                } else {
                    // With no lower run of equal length the area stands on the value 0.
                    shape << at({upper.back().x(), 0}) << at({upper.front().x(), 0});
                }
                path.addPolygon(shape);
                path.closeSubpath();
            }
            p->fillPath(path, t.brush);
            continue;
        }
        for (const auto& run : t.runs) {
            if (run.size() == 1) {
                // A polyline of one point would draw nothing, so it becomes a dot: a pen 2 wide
                // gives a radius of 3, a pen 1 wide the minimum of 2.5.
                const qreal r = std::max<qreal>(2.5, t.pen.widthF() * 1.5);
                p->setPen(Qt::NoPen);
                p->setBrush(t.pen.color());
                p->drawEllipse(at(run.front()), r, r);
                continue;
            }
            QPolygonF line;
            line.reserve(run.size());
            for (const auto& q : run) line << at(q);
            p->setPen(t.pen);
            p->setBrush(Qt::NoBrush);
            p->drawPolyline(line);
        }
    }
    p->restore();
}

}  // namespace tavro::dashboard::charts
