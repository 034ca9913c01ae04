#include "Tavro/dashboard/charts/simple_chart.h"

#include "Tavro/dashboard/charts/chart_colors.h"
#include "Tavro/dashboard/charts/chart_formatters.h"

#include <QAreaSeries>
#include <QHBoxLayout>
#include <QLineSeries>

#include <cmath>
#include <limits>

namespace tavro::dashboard::charts {

struct SimpleChart::Readout {
    ReadoutFrame* frame;
    QLabel* date;
    QLabel* value;
    QLabel* unit;
    UnpinButton* unpin;

    explicit Readout(SimpleChart* chart) {
        const QPalette& pal = chart->palette();
        frame = new ReadoutFrame(chart);
        frame->setRadius(6);
        frame->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        auto* row = new QHBoxLayout(frame);
        row->setContentsMargins(10, 4, 10, 4);
        row->setSpacing(12);
        date = makeLabel({11, QFont::Normal, true}, secondaryColor(pal), frame);
        row->addWidget(date, 0, Qt::AlignVCenter);
        auto* valueBox = new QWidget(frame);
        auto* valueRow = new QHBoxLayout(valueBox);
        valueRow->setContentsMargins(0, 0, 0, 0);
        valueRow->setSpacing(4);
        value = makeLabel({13, QFont::DemiBold, true}, primaryColor(pal), valueBox);
        valueRow->addWidget(value, 0, Qt::AlignVCenter);
        unit = makeLabel({11, QFont::Normal, false}, secondaryColor(pal), valueBox);
        valueRow->addWidget(unit, 0, Qt::AlignVCenter);
        row->addWidget(valueBox, 0, Qt::AlignVCenter);
        unpin = new UnpinButton(14, secondaryColor(pal), frame);
        row->addWidget(unpin, 0, Qt::AlignVCenter);
    }
};

SimpleChart::SimpleChart(QWidget* parent) : ChartViewBase(DragLabel::Form::standard, parent) {
    area_ = new QAreaSeries(new QLineSeries());
    area_->upperSeries()->setParent(area_);
    area_->setPen(Qt::NoPen);
    attachSeries(area_, false);
    line_ = new QLineSeries();
    attachSeries(line_, false);
    readout_ = std::make_unique<Readout>(this);
    addReadout(readout_->frame, false);
    connect(readout_->unpin, &QToolButton::clicked, this, [this] {
        if (auto onPin = link().onPinDate) onPin(std::nullopt);
    });
    setInputs({});
}

SimpleChart::~SimpleChart() = default;

QColor SimpleChart::color() const { return inputs_.color.isValid() ? inputs_.color : defaultSeriesColor(); }

QString SimpleChart::formatValue(double value) { return formatSimpleValue(value); }

bool SimpleChart::drawsSame(const Inputs& a, const Inputs& b) {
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
    points.reserve(static_cast<qsizetype>(data.size()));
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (const auto& p : data) {
        if (!std::isfinite(p.value())) continue;
        points.append({static_cast<double>(toMSecsSinceEpoch(p.date())), p.value()});
        lo = std::min(lo, p.value());
        hi = std::max(hi, p.value());
    }
    const QColor c = color();
    line_->setPen(QPen(c, 2, Qt::SolidLine, Qt::FlatCap, Qt::BevelJoin));
    line_->replace(points);
    line_->setPointsVisible(points.size() == 1);  // a lone sample draws no line
    area_->upperSeries()->replace(inputs_.showArea ? points : QList<QPointF>{});
    area_->setVisible(inputs_.showArea);
    QLinearGradient gradient(0, 0, 0, 1);
    gradient.setCoordinateMode(QGradient::ObjectBoundingMode);
    gradient.setColorAt(0, withOpacity(c, 0.5));
    gradient.setColorAt(1, withOpacity(c, 0.1));
    area_->setBrush(gradient);

    setTimeDomain(data.empty() ? std::nullopt
                               : std::optional<DateRange>(DateRange{data.front().date(), data.back().date()}));
    if (inputs_.yDomain) {
        setValueAxis(*inputs_.yDomain, 3);
    } else {
        auto [range, ticks] = automaticValueRange(std::isfinite(lo) ? lo : 0, std::isfinite(hi) ? hi : 0);
        setValueAxis(range, ticks);
    }
    refreshInteraction();
}

bool SimpleChart::showReadout(Date date, bool isLinked) {
    const ChartPoint* p = closestPoint(inputs_.data, date);
    if (!p) return false;
    auto& r = *readout_;
    const QColor c = color();
    r.frame->setFill(withOpacity(isLinked ? accentColor(palette()) : c, 0.1));
    r.date->setText(ChartFormatters::dateTime(p->date(), link().sourceTimezone));
    r.value->setText(inputs_.valueFormatter ? inputs_.valueFormatter(p->value()) : formatValue(p->value()));
    setLabelColor(r.value, isLinked ? withOpacity(c, 0.7) : c);
    r.unit->setText(inputs_.unitLabel.value_or(QString()));
    r.unit->setVisible(inputs_.unitLabel.has_value());
    r.unpin->setVisible(isLinked && link().isPinOrigin);
    r.frame->setVisible(true);
    return true;
}

void SimpleChart::hideReadouts() { readout_->frame->setVisible(false); }

void SimpleChart::addHoverMarks(Date selected, std::vector<OverlayMark>& marks) const {
    const ChartPoint* p = closestPoint(inputs_.data, selected);
    if (!p) return;
    marks.push_back(OverlayMark::rule(p->date(), withOpacity(color(), 0.8), 1, {4, 2}));
    marks.push_back(OverlayMark::point(p->date(), p->value(), color(), 60));
}

void SimpleChart::addPinMarks(Date pinned, std::vector<OverlayMark>& marks) const {
    const ChartPoint* p = closestPoint(inputs_.data, pinned);
    if (!p) return;
    marks.push_back(OverlayMark::rule(p->date(), withOpacity(accentColor(palette()), 0.7), 1.5, {6, 3}));
    marks.push_back(OverlayMark::point(p->date(), p->value(), color(), 50));
}

}  // namespace tavro::dashboard::charts
