/*
 * Shows three summary figures side by side, each with a title, a large value, a sparkline and a
 * line of detail. HeroStrip::render has describe turn the view model into three plain models and
 * hands them to the figures in the same order. Each figure sets its labels and passes the points
 * and colour on to its sparkline. The sparkline keeps them in data units and scales them to pixels
 * when it paints, so a resize needs no new data.
 */
#include "Tavro/dashboard/views/hero_strip.h"

#include "Tavro/dashboard/charts/chart_colors.h"
#include "Tavro/dashboard/data/dashboard_view_model.h"
#include "Tavro/dashboard/views/dashboard_format.h"
#include "Tavro/dashboard/views/dashboard_widgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace tavro::dashboard::views {

using charts::NamedColor;
using charts::namedColor;

// --- HeroSparkline ---------------------------------------------------------------

HeroSparkline::HeroSparkline(QWidget* parent) : QWidget(parent) {
    setFixedHeight(kHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Mouse events go to the figure beneath, which carries the tooltip.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void HeroSparkline::setData(std::vector<QPointF> points, const QColor& color) {
    // Equal points and colour cause no repaint.
    if (points == points_ && color == color_) return;
    points_ = std::move(points);
    color_ = color;
    update();
}

// Builds a centripetal Catmull-Rom spline as cubic Bézier segments, so the curve passes through
// all the given points. An empty list gives an empty path, and a single point gives a path with no
// segment.
QPainterPath HeroSparkline::catmullRom(const std::vector<QPointF>& p) {
    QPainterPath path;
    if (p.empty()) return path;
    path.moveTo(p.front());
    const std::size_t n = p.size();
    // |a - b| to the power 2 * alpha and alpha, with alpha 0.5.
    auto dist = [](QPointF a, QPointF b) { return std::hypot(a.x() - b.x(), a.y() - b.y()); };
    for (std::size_t i = 0; i + 1 < n; ++i) {
        // The first and last points stand in for the neighbours they lack. In the first segment p0
        // equals p1, so d1 is 0 and the control point c1 stays at p1.
        const QPointF p0 = p[i == 0 ? 0 : i - 1], p1 = p[i], p2 = p[i + 1], p3 = p[i + 2 < n ? i + 2 : n - 1];
        const double d1sq = dist(p0, p1), d2sq = dist(p1, p2), d3sq = dist(p2, p3);
        const double d1 = std::sqrt(d1sq), d2 = std::sqrt(d2sq), d3 = std::sqrt(d3sq);
        QPointF c1 = p1, c2 = p2;
        // The tests avoid a division by zero where points coincide. For (0,0), (1,0), (2,0) the
        // first segment has d2 = d3 = 1, so c2.x = (0 - 2 + 6) / 6, about 0.67.
        if (d1 > 1e-9 && d2 > 1e-9) c1 = (d1sq * p2 - d2sq * p0 + (2 * d1sq + 3 * d1 * d2 + d2sq) * p1) / (3 * d1 * (d1 + d2));
        if (d3 > 1e-9 && d2 > 1e-9) c2 = (d3sq * p1 - d2sq * p3 + (2 * d3sq + 3 * d3 * d2 + d2sq) * p2) / (3 * d3 * (d3 + d2));
        path.cubicTo(c1, c2, p2);
    }
    return path;
}

// Returns a range that includes zero, with its ends rounded outward to round numbers, so that the
// scale does not shift with each small change in the data. Values that are not finite are ignored.
std::pair<double, double> HeroSparkline::valueDomain(const std::vector<QPointF>& points) {
    double lo = 0, hi = 0;
    for (const auto& pt : points) {
        if (!std::isfinite(pt.y())) continue;
        lo = std::min(lo, pt.y());
        hi = std::max(hi, pt.y());
    }
    auto roundUp = [](double v) {
        if (v <= 0) return 0.0;
        // The step is the power of ten at or below v. For 37 it is 10, and the first multiple that
        // reaches 37 is 5 * 10, so the limit becomes 50.
        const double step = std::pow(10.0, std::floor(std::log10(v)));
        for (double m : {1.0, 2.0, 2.5, 5.0, 10.0}) {
            if (m * step >= v) return m * step;
        }
        return 10 * step;
    };
    hi = roundUp(hi);
    // Negative values are rounded by their size and so move away from zero: -3 becomes -5.
    lo = -roundUp(-lo);
    // Data that are all zero would give a range of no height, by which paintEvent divides.
    if (hi - lo <= 0) return {0, 1};
    return {lo, hi};
}

void HeroSparkline::paintEvent(QPaintEvent*) {
    if (points_.empty()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const auto [lo, hi] = valueDomain(points_);
    // Takes the ends of the time span from the first and last points, so the points must come in
    // time order.
    const double x0 = points_.front().x(), x1 = points_.back().x();
    const QRectF area = QRectF(rect()).adjusted(1, 1, -1, -1);
    std::vector<QPointF> pixels;
    pixels.reserve(points_.size());
    for (const auto& pt : points_) {
        // A value that is not finite is dropped, and the curve runs straight on between its
        // neighbours.
        if (!std::isfinite(pt.y())) continue;
        // When all the points share one time, they are placed in the middle of the width.
        const double fx = x1 > x0 ? (pt.x() - x0) / (x1 - x0) : 0.5;
        const double fy = (pt.y() - lo) / (hi - lo);
        pixels.emplace_back(area.left() + fx * area.width(), area.bottom() - fy * area.height());
    }
    if (pixels.empty()) return;
    // One point makes no curve, so it is drawn as a small dot.
    if (pixels.size() == 1) {
        p.setPen(Qt::NoPen);
        p.setBrush(charts::withOpacity(color_, 0.6));
        p.drawEllipse(pixels.front(), 1.5, 1.5);
        return;
    }
    const QPainterPath curve = catmullRom(pixels);
    // The fill ends at the height of value zero. That is the bottom edge when lo is 0; for a range
    // of -5 to 50 it lies 5/55 of the height above it.
    const double baseline = area.bottom() - (0 - lo) / (hi - lo) * area.height();
    QPainterPath fill = curve;
    fill.lineTo(pixels.back().x(), baseline);
    fill.lineTo(pixels.front().x(), baseline);
    fill.closeSubpath();
    QLinearGradient gradient(0, area.top(), 0, area.bottom());
    gradient.setColorAt(0, charts::withOpacity(color_, 0.2));
    gradient.setColorAt(1, charts::withOpacity(color_, 0.02));
    p.fillPath(fill, gradient);
    p.setPen(QPen(charts::withOpacity(color_, 0.6), 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(curve);
}

// --- HeroStatView ----------------------------------------------------------------

HeroStatView::HeroStatView(QWidget* parent) : QWidget(parent) {
    const QColor secondary = charts::secondaryColor(palette());
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    title_ = textLabel({11, QFont::Medium, false}, secondary, {}, this);
    value_ = textLabel({32, QFont::Bold, false}, secondary, {}, this);
    sparkline_ = new HeroSparkline(this);
    detail_ = textLabel({10, QFont::Normal, true}, charts::withOpacity(secondary, 0.8), {}, this);
    column->addWidget(title_);
    column->addWidget(value_);
    column->addWidget(sparkline_);
    column->addWidget(detail_);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

// The title is drawn in capitals, while the accessible name joins title, value and detail in their
// own spelling. The value and the sparkline share the model's colour.
void HeroStatView::setModel(Model model) {
    model_ = std::move(model);
    title_->setText(model_.title.toUpper());
    value_->setText(model_.value);
    charts::setLabelColor(value_, model_.color);
    sparkline_->setData(model_.sparkline, model_.color);
    detail_->setText(model_.detail);
    setToolTip(model_.tooltip);
    setAccessibleName(model_.title + QStringLiteral(": ") + model_.value + QStringLiteral(". ") + model_.detail);
}

// --- HeroStrip -------------------------------------------------------------------

std::vector<QPointF> HeroStrip::lastPoints(const Series& series, std::size_t count) {
    std::vector<QPointF> out;
    // The sizes are unsigned, so the comparison guards the subtraction from wrapping. With 100
    // points and a count of 60 the copy starts at index 40; with 5 points it starts at 0.
    const std::size_t from = series.size() > count ? series.size() - count : 0;
    out.reserve(series.size() - from);
    for (std::size_t i = from; i < series.size(); ++i) {
        // The x value is the time in milliseconds, so uneven gaps between samples stay uneven in
        // the curve.
        out.emplace_back(double(toMSecsSinceEpoch(series[i].date())), series[i].value());
    }
    return out;
}

// The order of the array is the order of the figures on screen, and render matches the two by
// index.
std::array<HeroStatView::Model, 3> HeroStrip::describe(const DashboardViewModel& m) {
    const auto avgCpu = m.avgCpuUsage();
    HeroStatView::Model cpu{
        QStringLiteral("CPU Usage"),
        cFormat("%.0f%%", avgCpu),
        cpuFigureColor(avgCpu),
        lastPoints(m.cachedCpuUsageData()),
        cpuAverageAndPeak(m),
        QStringLiteral("CPU Usage: Average utilization over the selected period."),
    };
    HeroStatView::Model memory{
        QStringLiteral("Memory"),
        cFormat("%.1fG", m.avgMemoryUsedGB()),
        namedColor(NamedColor::purple),
        lastPoints(m.cachedMemoryUsedData()),
        QStringLiteral("Avg ") + cFormat("%.1f GB", m.avgMemoryUsedGB()) + QStringLiteral(" \u00B7 Peak ") +
            cFormat("%.1f GB", m.peakMemoryUsedGB()),
        QStringLiteral("Memory: Average used memory (Active + Wired + Compressed) over the selected period."),
    };
    const QString pressure = QString::fromStdString(m.peakMemoryPressure());
    HeroStatView::Model pressureFigure{
        QStringLiteral("Memory Pressure"),
        pressure,
        pressureColor(pressure),
        lastPoints(m.cachedMemoryPressureData()),
        QStringLiteral("Peak: ") + pressure + QStringLiteral(" \u00B7 Swap: ") + formatMB(m.avgSwapUsedMB()),
        QStringLiteral("Memory Pressure: Peak pressure level over the selected period. Normal = OK, Warning = "
                       "compression, Critical = swapping."),
    };
    return {cpu, memory, pressureFigure};
}

HeroStrip::HeroStrip(QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(24, 20, 24, 20);
    row->setSpacing(0);
    // Equal stretch gives the figures equal widths. The dividers stand between them, with none
    // before the first.
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            auto* divider = dividerLine(Qt::Vertical, this);
            divider->setFixedHeight(80);
            row->addSpacing(20);
            row->addWidget(divider, 0, Qt::AlignVCenter);
            row->addSpacing(20);
        }
        figures_[i] = new HeroStatView(this);
        row->addWidget(figures_[i], 1);
    }
    setAccessibleName(QStringLiteral("Summary"));
}

void HeroStrip::render(const DashboardViewModel& model) {
    auto figures = describe(model);
    for (int i = 0; i < 3; ++i) figures_[i]->setModel(std::move(figures[i]));
}

// Paints the strip's own rounded background; the figures are child widgets and are drawn on top of
// it.
void HeroStrip::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 12, 12);
    p.fillPath(path, charts::controlBackgroundColor(palette()));
}

}  // namespace tavro::dashboard::views
