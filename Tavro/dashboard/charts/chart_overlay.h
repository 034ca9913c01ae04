// What the charts draw over their plot: the marks of the hover, the pin and
// the drag (rules, points, the selected band), painted as one item above
// the series, mapped through the chart's own axes.
#pragma once

#include "Tavro/dashboard/data/chart_types.h"

#include <QColor>
#include <QGraphicsItem>
#include <QPointF>

#include <vector>

class QAbstractSeries;
class QChart;

namespace tavro::dashboard::charts {

// One mark drawn over the plot.
struct OverlayMark {
    enum class Kind { rule, point, band };
    Kind kind = Kind::rule;
    Date at;                // rule and point: x; band: from
    Date end;               // band: to
    double value = 0;       // point: y
    QColor color;
    qreal lineWidth = 1;    // rule
    std::vector<qreal> dash;  // rule: on, off lengths in pixels; empty: solid
    qreal symbolSize = 0;   // point: area of the symbol in square pixels

    static OverlayMark rule(Date at, QColor color, qreal width, std::vector<qreal> dash = {});
    static OverlayMark point(Date at, double value, QColor color, qreal symbolSize);
    static OverlayMark band(Date from, Date to, QColor color);
};

// Where the data's (date, value) lies in the chart's coordinates: through
// the axes of `anchor`, values divided by `valueScale` as the axis draws them.
struct PlotMapping {
    QChart* chart = nullptr;
    QAbstractSeries* anchor = nullptr;
    double valueScale = 1;
    QPointF position(Date date, double value) const;
    double x(Date date) const { return position(date, 0).x(); }
};

// An item painted over the chart's plot area (and `margin` around it),
// placed by the mapping; takes no pointer.
class PlotItem : public QGraphicsItem {
public:
    PlotItem(const PlotMapping& mapping, qreal z, qreal margin);
    // The chart's plot area changed (call from QChart::plotAreaChanged).
    void plotAreaChanged();
    QRectF boundingRect() const override;

protected:
    const PlotMapping& mapping_;
    QRectF area_;

private:
    qreal margin_;
};

// The marks, painted in their order over the plot area.
class OverlayItem : public PlotItem {
public:
    explicit OverlayItem(const PlotMapping& mapping) : PlotItem(mapping, 1000, 8) {}
    void setMarks(std::vector<OverlayMark> marks);
    const std::vector<OverlayMark>& marks() const { return marks_; }
    void paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) override;

private:
    std::vector<OverlayMark> marks_;
};

}  // namespace tavro::dashboard::charts
