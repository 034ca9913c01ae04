// The data of a chart as painted: lines and filled areas over the plot, each
// broken where its samples are missing for much longer than the interval
// (ChartPoint::followsGap). Qt's series draw a line through every point, so
// the charts keep theirs as hidden holders of the data and paint these.
#pragma once

#include "Tavro/dashboard/charts/chart_overlay.h"

#include <QBrush>
#include <QGraphicsItem>
#include <QList>
#include <QPen>
#include <QPointF>

#include <vector>

namespace tavro::dashboard::charts {

struct Trace {
    enum class Kind { line, area };
    Kind kind = Kind::line;
    QPen pen;      // line; a run of one point is a dot of the pen's colour
    QBrush brush;  // area; a gradient in object-bounding mode spans all runs of the trace
    // Runs of points, x in milliseconds since 1970 and y in the data's units:
    // a line through each run; an area between each run (upper) and the same
    // run of `lower` (empty: the value 0).
    std::vector<QList<QPointF>> runs;
    std::vector<QList<QPointF>> lower;
};

// The runs of (x, y) points: a new run where `startsRun(i)` is true (never
// for the first point).
template <class StartsRun>
std::vector<QList<QPointF>> splitRuns(const QList<QPointF>& points, StartsRun startsRun) {
    std::vector<QList<QPointF>> runs;
    for (qsizetype i = 0; i < points.size(); ++i) {
        if (runs.empty() || (i > 0 && startsRun(i))) runs.emplace_back();
        runs.back().append(points[i]);
    }
    return runs;
}

// Over the series Qt draws (bands), under the marks.
class TraceItem : public PlotItem {
public:
    explicit TraceItem(const PlotMapping& mapping) : PlotItem(mapping, 10, 4) {}
    void setTraces(std::vector<Trace> traces);
    const std::vector<Trace>& traces() const { return traces_; }
    void paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) override;

private:
    QPointF at(const QPointF& point) const;

    std::vector<Trace> traces_;
};

}  // namespace tavro::dashboard::charts
