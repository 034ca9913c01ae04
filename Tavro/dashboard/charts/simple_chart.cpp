/*
 * Shows one series as a line with an optional gradient area, and fills a compact read-out for the
 * sample closest to a date. setInputs hands drawsSame to takeInputs and redraws when that returns
 * true. redraw puts the finite points into the Qt series and, split into runs at gaps, into the
 * traces. The read-out and the hover and pin marks look samples up with closestPoint in the same
 * data, so for one date they agree on the sample.
 */
#include "Tavro/dashboard/charts/simple_chart.h"

#include "Tavro/dashboard/charts/chart_colors.h"
#include "Tavro/dashboard/charts/chart_formatters.h"

#include <QAreaSeries>
#include <QHBoxLayout>
#include <QLineSeries>

#include <cmath>
#include <limits>

namespace tavro::dashboard::charts {

// Holds plain pointers and deletes nothing: the widgets belong to the Qt parent tree. The frame is
// made in the initialiser list because the labels are built inside it.
struct SimpleChart::Readout {
    CompactReadout* frame;
    QLabel* value;
    QLabel* unit;

    explicit Readout(SimpleChart* chart) : frame(new CompactReadout(chart)) {
        const QPalette& pal = chart->palette();
        auto* valueBox = new QWidget(frame);
        auto* valueRow = new QHBoxLayout(valueBox);
        valueRow->setContentsMargins(0, 0, 0, 0);
        valueRow->setSpacing(4);
        value = makeLabel({13, QFont::DemiBold, true}, primaryColor(pal), valueBox);
        valueRow->addWidget(value, 0, Qt::AlignVCenter);
        unit = makeLabel({11, QFont::Normal, false}, secondaryColor(pal), valueBox);
        valueRow->addWidget(unit, 0, Qt::AlignVCenter);
        frame->addFigure(valueBox);
    }
};

SimpleChart::SimpleChart(QWidget* parent) : ChartViewBase(DragLabel::Form::standard, parent) {
    area_ = new QAreaSeries(new QLineSeries());
    // QAreaSeries does not own its edge lines, so the parent link is what frees this one along
    // with the area.
    area_->upperSeries()->setParent(area_);
    area_->setPen(Qt::NoPen);
    attachSeries(area_, false);
    line_ = new QLineSeries();
    attachSeries(line_, false);
    // They hold the points; the traces paint them.
    area_->setVisible(false);
    line_->setVisible(false);
    readout_ = std::make_unique<Readout>(this);
    addReadout(readout_->frame, false);
    connect(readout_->frame->unpin(), &QToolButton::clicked, this, [this] {
        // link() is read at the click, so the current callback is used. The copy keeps it alive
        // should the handler set new inputs during the call.
        if (auto onPin = link().onPinDate) onPin(std::nullopt);
    });
    setInputs({});
}

// Defined here because unique_ptr needs the complete Readout type to destroy it, and the header
// only declares it.
SimpleChart::~SimpleChart() = default;

QColor SimpleChart::color() const { return inputs_.color.isValid() ? inputs_.color : defaultSeriesColor(); }

QString SimpleChart::formatValue(double value) { return formatSimpleValue(value); }

bool SimpleChart::drawsSame(const Inputs& a, const Inputs& b) {
    // Changes to values past the first, or to yDomain, valueFormatter or unitLabel, are not
    // compared; they count as a difference only through a new buildStamp. A NaN first value is
    // unequal to itself, so such data counts as changed.
    if (a.data.size() != b.data.size()) return false;
    if (!a.data.empty() &&
        (a.data.front().date() != b.data.front().date() || a.data.front().value() != b.data.front().value() ||
         a.data.back().date() != b.data.back().date()))
        return false;
    return a.color == b.color && a.showArea == b.showArea && a.link.pinnedDate == b.link.pinnedDate &&
           a.link.isPinOrigin == b.link.isPinOrigin && a.buildStamp == b.buildStamp;
}

void SimpleChart::setInputs(Inputs inputs) {
    if (takeInputs(inputs_, hasInputs_, std::move(inputs), &SimpleChart::drawsSame)) redraw();
}

void SimpleChart::redraw() {
    const auto& data = inputs_.data;
    QList<QPointF> points;
    std::vector<bool> breaks;
    points.reserve(static_cast<qsizetype>(data.size()));
    // The limits start inverted so that the first finite value sets both. Without finite points
    // they stay at plus and minus infinity and reach setAutomaticValueAxis like that.
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (const auto& p : data) {
        if (!std::isfinite(p.value())) continue;
        points.append({static_cast<double>(toMSecsSinceEpoch(p.date())), p.value()});
        // One entry per kept point, in step with `points`, because splitRuns asks for breaks by
        // point index.
        breaks.push_back(p.followsGap);
        lo = std::min(lo, p.value());
        hi = std::max(hi, p.value());
    }
    const QColor c = color();
    const QPen pen(c, 2, Qt::SolidLine, Qt::FlatCap, Qt::BevelJoin);
    line_->setPen(pen);
    line_->replace(points);
    // An empty list clears points left over from inputs that had the area switched on.
    area_->upperSeries()->replace(inputs_.showArea ? points : QList<QPointF>{});
    QLinearGradient gradient(0, 0, 0, 1);
    // In this mode 0 to 1 spans the painted shape's bounding box, so the fade runs from its top to
    // its bottom at any size.
    gradient.setCoordinateMode(QGradient::ObjectBoundingMode);
    gradient.setColorAt(0, withOpacity(c, 0.5));
    gradient.setColorAt(1, withOpacity(c, 0.1));
    area_->setBrush(gradient);
    std::vector<Trace> traces;
    const auto runs = splitRuns(points, [&](qsizetype k) { return breaks[std::size_t(k)]; });
    if (inputs_.showArea) {
        Trace area;
        area.kind = Trace::Kind::area;
        area.brush = gradient;
        area.runs = runs;
        traces.push_back(std::move(area));
    }
    Trace line;
    line.pen = pen;
    line.runs = runs;
    traces.push_back(std::move(line));

    // Taken from the unfiltered data, so samples skipped as not finite at either end still widen
    // the time axis.
    setTimeDomain(data.empty() ? std::nullopt
                               : std::optional<DateRange>(DateRange{data.front().date(), data.back().date()}));
    if (inputs_.yDomain) {
        setValueAxis(*inputs_.yDomain, 3);
    } else {
        setAutomaticValueAxis(lo, hi);
    }
    setTraces(std::move(traces));
    // Comes last, when the inputs, axes and traces are all up to date.
    refreshInteraction();
}

bool SimpleChart::showReadout(Date date, bool isLinked) {
    const ChartPoint* p = closestPoint(inputs_.data, date);
    // False means there is no sample to read out; the widgets are left untouched in that case.
    if (!p) return false;
    auto& r = *readout_;
    const QColor c = color();
    r.frame->setFill(withOpacity(isLinked ? accentColor(palette()) : c, 0.1));
    r.frame->date()->setText(ChartFormatters::dateTime(p->date(), link().sourceTimezone));
    r.value->setText(inputs_.valueFormatter ? inputs_.valueFormatter(p->value()) : formatValue(p->value()));
    setLabelColor(r.value, isLinked ? withOpacity(c, 0.7) : c);
    r.unit->setText(inputs_.unitLabel.value_or(QString()));
    // Hidden, not just emptied, so that the row does not keep its spacing for an absent unit.
    r.unit->setVisible(inputs_.unitLabel.has_value());
    r.frame->unpin()->setVisible(isLinked && link().isPinOrigin);
    // Fitted after the texts are set and the unit and unpin button are shown or hidden, since
    // these decide how much room the frame needs.
    r.frame->fitInto(width());
    r.frame->setVisible(true);
    return true;
}

void SimpleChart::hideReadouts() { readout_->frame->setVisible(false); }

void SimpleChart::addHoverMarks(Date selected, std::vector<OverlayMark>& marks) const {
    const ChartPoint* p = closestPoint(inputs_.data, selected);
    if (!p) return;
    // The marks use the sample's own date, so they snap to the data and not to the exact position
    // asked for.
    marks.push_back(OverlayMark::rule(p->date(), withOpacity(color(), 0.8), 1, {4, 2}));
    marks.push_back(OverlayMark::point(p->date(), p->value(), color(), 60));
}

void SimpleChart::addPinMarks(Date pinned, std::vector<OverlayMark>& marks) const {
    const ChartPoint* p = closestPoint(inputs_.data, pinned);
    if (!p) return;
    // The pin's rule takes the accent colour, while its point keeps the series colour.
    marks.push_back(OverlayMark::rule(p->date(), withOpacity(accentColor(palette()), 0.7), 1.5, {6, 3}));
    marks.push_back(OverlayMark::point(p->date(), p->value(), color(), 50));
}

const Series& SimpleChart::cursorSamples() const { return inputs_.data; }

}  // namespace tavro::dashboard::charts
