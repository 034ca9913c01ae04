/*
 * Draws discrete levels as a stepped line over coloured zone bands, with a dot on each finite
 * sample. redraw reuses the band series while the number of zones stays the same, then turns the
 * samples into step points, gap breaks and dots. Three painters share the work: Qt area series for
 * the bands, a trace for the line and one graphics item for the dots. zoneLabel supplies the
 * colours and names for dots, marks and read-out, so they agree on a sample's zone.
 */
#include "Tavro/dashboard/charts/step_chart.h"

#include "Tavro/dashboard/charts/chart_colors.h"
#include "Tavro/dashboard/charts/chart_formatters.h"

#include <QAreaSeries>
#include <QGraphicsItem>
#include <QPainter>
#include <QHBoxLayout>
#include <QLineSeries>

#include <cmath>

namespace tavro::dashboard::charts {

namespace {
double msOf(Date d) { return static_cast<double>(toMSecsSinceEpoch(d)); }
}  // namespace

// One dot per sample in its zone's colour, painted as one item: a scatter
// series would make a graphics item of every dot.
class StepChart::Dots : public QGraphicsItem {
public:
    explicit Dots(StepChart* owner) : owner_(owner) {
        // Lifts the dots above sibling items with a lower z value. Accepting no buttons lets
        // presses go through to what lies beneath.
        setZValue(500);
        setAcceptedMouseButtons(Qt::NoButton);
    }
    void setDots(std::vector<std::pair<QPointF, QColor>> dots) {
        dots_ = std::move(dots);
        // A repaint is enough, because the bounding rectangle depends on the plot area and not on
        // the dots.
        update();
    }
    const std::vector<std::pair<QPointF, QColor>>& dots() const { return dots_; }
    void plotAreaChanged() {
        // Qt requires this call before the bounding rectangle changes, and boundingRect is derived
        // from area_; calling it afterwards would leave the scene's index stale.
        prepareGeometryChange();
        area_ = owner_->chart()->plotArea();
    }
    // The 6 px margin leaves room for a dot centred on the plot's edge, whose radius is about 3.2
    // px.
    QRectF boundingRect() const override { return area_.adjusted(-6, -6, 6, 6); }
    void paint(QPainter* p, const QStyleOptionGraphicsItem*, QWidget*) override {
        if (dots_.empty() || area_.isEmpty()) return;
        p->setRenderHint(QPainter::Antialiasing);
        p->setPen(Qt::NoPen);
        // The 40 is the area of the square around the dot: its side is about 6.32, which gives a
        // radius of 3.16.
        const qreal r = std::sqrt(40.0) / 2;  // symbol area 40
        for (const auto& [value, color] : dots_) {
            // Mapped at paint time through line_, so the dots follow its axes without being set
            // again. redraw creates line_ before it first fills dots_, so the empty check above
            // also keeps a null line_ from getting here.
            const QPointF c = owner_->chart()->mapToPosition(value, owner_->line_);
            // The test looks at the centre alone: a dot just outside the plot but within the
            // margin is still painted.
            if (!std::isfinite(c.x()) || !std::isfinite(c.y()) || !boundingRect().contains(c)) continue;
            p->setBrush(color);
            p->drawEllipse(c, r, r);
        }
    }

private:
    StepChart* owner_;
    QRectF area_;
    std::vector<std::pair<QPointF, QColor>> dots_;
};

struct StepChart::Readout {
    CompactReadout* frame;
    Dot* dot;
    QLabel* zone;

    explicit Readout(StepChart* chart) : frame(new CompactReadout(chart)) {
        dot = new Dot(8, frame);
        frame->addFigure(dot);
        zone = makeLabel({13, QFont::DemiBold, false}, primaryColor(chart->palette()), frame);
        frame->addFigure(zone);
    }
};

std::vector<StepChart::Zone> StepChart::thermalZones() {
    // Neighbouring zones share their border, and whole levels lie right on it. Level 1 is in both
    // Nominal and Fair, and zoneLabel's backward search settles on Fair.
    return {{{0.0, 1.0}, namedColor(NamedColor::green), QStringLiteral("Nominal")},
            {{1.0, 2.0}, namedColor(NamedColor::yellow), QStringLiteral("Fair")},
            {{2.0, 3.0}, namedColor(NamedColor::orange), QStringLiteral("Serious")},
            {{3.0, 4.0}, namedColor(NamedColor::red), QStringLiteral("Critical")}};
}

std::vector<StepChart::Zone> StepChart::pressureZones() {
    // The borders lie between the levels here: 1 falls in Normal, 2 in Warning and 4 in Critical.
    return {{{0.0, 1.5}, namedColor(NamedColor::green), QStringLiteral("Normal")},
            {{1.5, 3.5}, namedColor(NamedColor::yellow), QStringLiteral("Warning")},
            {{3.5, 5.0}, namedColor(NamedColor::red), QStringLiteral("Critical")}};
}

std::pair<QString, QColor> StepChart::zoneLabel(const std::vector<Zone>& zones, double value) {
    // Searching from the back gives a shared border to the later zone: with the thermal table 2.0
    // yields Serious, not Fair. The order of the zones therefore matters. NaN fails both
    // comparisons and falls through to Unknown.
    for (auto it = zones.rbegin(); it != zones.rend(); ++it)
        if (it->range.lower <= value && value <= it->range.upper) return {it->label, it->color};
    return {QStringLiteral("Unknown"), namedColor(NamedColor::gray)};
}

StepChart::StepChart(QWidget* parent) : ChartViewBase(DragLabel::Form::standard, parent) {
    // Has to exist before setInputs below, since redraw passes its dots to it. As a child item of
    // the chart it is deleted with the chart and shares the coordinates that mapToPosition
    // returns.
    dots_ = new Dots(this);
    dots_->setParentItem(chart());
    // Until this first fires the item's area is empty and paint draws nothing.
    connect(chart(), &QChart::plotAreaChanged, this, [this] { dots_->plotAreaChanged(); });
    readout_ = std::make_unique<Readout>(this);
    addReadout(readout_->frame, false);
    connect(readout_->frame->unpin(), &QToolButton::clicked, this, [this] {
        if (auto onPin = link().onPinDate) onPin(std::nullopt);
    });
    setInputs({});
}

// Needs the complete Readout type, which is defined in this file.
StepChart::~StepChart() = default;

bool StepChart::drawsSame(const Inputs& a, const Inputs& b) {
    // Sample values, zones and yDomain are not compared, so a change in them alone needs a new
    // buildStamp to count as a difference.
    if (a.data.size() != b.data.size()) return false;
    if (!a.data.empty() && (a.data.front().date() != b.data.front().date() || a.data.back().date() != b.data.back().date()))
        return false;
    return a.lineColor == b.lineColor && a.link.pinnedDate == b.link.pinnedDate &&
           a.link.isPinOrigin == b.link.isPinOrigin && a.buildStamp == b.buildStamp;
}

void StepChart::setInputs(Inputs inputs) {
    if (takeInputs(inputs_, hasInputs_, std::move(inputs), &StepChart::drawsSame)) redraw();
}

void StepChart::redraw() {
    const auto& data = inputs_.data;
    const auto& zones = inputs_.zones;

    // Bands first, so the line lies on them.
    if (bands_.size() != zones.size() || !line_) {
        // Series added later lie on top, so new bands mean a new line as well. The null check on
        // line_ covers the first call, where no zones and no bands would otherwise look like a
        // match.
        std::vector<QAbstractSeries*> old(bands_.begin(), bands_.end());
        if (line_) old.push_back(line_);
        for (auto* s : old) {
            // removeSeries gives ownership back to the caller, hence the delete. Each band's two
            // edge lines are its children and go with it.
            chart()->removeSeries(s);
            delete s;
        }
        bands_.clear();
        for (std::size_t i = 0; i < zones.size(); ++i) {
            auto* band = new QAreaSeries(new QLineSeries(), new QLineSeries());
            // The area series does not own its edges; without a parent they would outlive the
            // band.
            band->upperSeries()->setParent(band);
            band->lowerSeries()->setParent(band);
            band->setPen(Qt::NoPen);
            bands_.push_back(band);
            attachSeries(band, false);
        }
        line_ = new QLineSeries();
        attachSeries(line_, false);
        line_->setVisible(false);  // it holds the steps; the traces paint them
    }

    // Runs on each redraw, so zones with new ranges or colours but the same count need no new
    // series. Two points per edge suffice because the edges are horizontal from the first sample
    // to the last.
    for (std::size_t i = 0; i < zones.size(); ++i) {
        QList<QPointF> upper, lower;
        if (!data.empty()) {
            const double x0 = msOf(data.front().date()), x1 = msOf(data.back().date());
            upper = {{x0, zones[i].range.upper}, {x1, zones[i].range.upper}};
            lower = {{x0, zones[i].range.lower}, {x1, zones[i].range.lower}};
        }
        bands_[i]->upperSeries()->replace(upper);
        bands_[i]->lowerSeries()->replace(lower);
        bands_[i]->setBrush(withOpacity(zones[i].color, 0.15));
        bands_[i]->setVisible(!data.empty());
    }

    // The level line holds each value until the next sample, unless the
    // samples after it are missing for long: there the line ends.
    QList<QPointF> steps;
    std::vector<bool> breaks;
    steps.reserve(static_cast<qsizetype>(data.size() * 2));
    std::vector<std::pair<QPointF, QColor>> dots;
    dots.reserve(data.size());
    for (std::size_t i = 0; i < data.size(); ++i) {
        const double v = data[i].value();
        if (!std::isfinite(v)) continue;
        const double x = msOf(data[i].date());
        steps.append({x, v});
        // `breaks` must gain one entry for each step point, as splitRuns indexes both alike; the
        // held point below therefore adds its own false.
        breaks.push_back(data[i].followsGap);
        // Take samples (0, 1), (10, 2) and (20, 2), the last after a gap. The steps are (0, 1),
        // (10, 1), (10, 2) and then (20, 2) marked as a break, so nothing is drawn from 10 to 20.
        // The last sample has no successor and is not extended.
        if (i + 1 < data.size() && !data[i + 1].followsGap) {
            steps.append({msOf(data[i + 1].date()), v});
            breaks.push_back(false);
        }
        dots.emplace_back(QPointF(x, v), pointColor(v));
    }
    QPen pen(inputs_.lineColor.isValid() ? inputs_.lineColor : defaultSeriesColor(), 2, Qt::SolidLine, Qt::FlatCap,
             Qt::MiterJoin);
    line_->setPen(pen);
    line_->replace(steps);
    // Non-finite samples were skipped above, so they get neither a step nor a dot.
    dots_->setDots(std::move(dots));
    Trace level;
    level.pen = pen;
    level.runs = splitRuns(steps, [&](qsizetype k) { return breaks[std::size_t(k)]; });
    setTraces({std::move(level)});

    setTimeDomain(data.empty() ? std::nullopt
                               : std::optional<DateRange>(DateRange{data.front().date(), data.back().date()}));
    // The range comes from the inputs and not from the data, so the bands keep their place
    // whatever levels occur.
    setValueAxis(inputs_.yDomain, 3);
    refreshInteraction();
}

bool StepChart::showReadout(Date date, bool isLinked) {
    const ChartPoint* p = closestPoint(inputs_.data, date);
    if (!p) return false;
    auto& r = *readout_;
    // A value outside the listed zones still gets a read-out, labelled Unknown in grey.
    const auto [label, color] = zoneLabel(inputs_.zones, p->value());
    r.frame->setFill(withOpacity(isLinked ? accentColor(palette()) : color, 0.1));
    r.frame->date()->setText(ChartFormatters::dateTime(p->date(), link().sourceTimezone));
    // A linked read-out has the accent colour as its fill and shows the zone's colour paler, which
    // sets it apart from a local one.
    r.dot->setColor(isLinked ? withOpacity(color, 0.6) : color);
    r.zone->setText(label);
    setLabelColor(r.zone, isLinked ? withOpacity(color, 0.7) : color);
    r.frame->unpin()->setVisible(isLinked && link().isPinOrigin);
    // Follows the label and button changes, which affect the width the frame needs.
    r.frame->fitInto(width());
    r.frame->setVisible(true);
    return true;
}

std::vector<std::pair<QPointF, QColor>> StepChart::sampleDots() const { return dots_->dots(); }

void StepChart::hideReadouts() { readout_->frame->setVisible(false); }

void StepChart::addHoverMarks(Date selected, std::vector<OverlayMark>& marks) const {
    const ChartPoint* p = closestPoint(inputs_.data, selected);
    if (!p) return;
    // The hover rule and point take the zone colour of the sample, not the line's colour.
    const QColor c = pointColor(p->value());
    marks.push_back(OverlayMark::rule(p->date(), withOpacity(c, 0.8), 2, {5, 3}));
    marks.push_back(OverlayMark::point(p->date(), p->value(), c, 100));
}

void StepChart::addPinMarks(Date pinned, std::vector<OverlayMark>& marks) const {
    const ChartPoint* p = closestPoint(inputs_.data, pinned);
    if (!p) return;
    marks.push_back(OverlayMark::rule(p->date(), withOpacity(accentColor(palette()), 0.7), 1.5, {6, 3}));
    // Only the rule is in the accent colour; the point still shows which zone the pinned sample is
    // in.
    marks.push_back(OverlayMark::point(p->date(), p->value(), pointColor(p->value()), 50));
}

const Series& StepChart::cursorSamples() const { return inputs_.data; }

}  // namespace tavro::dashboard::charts
