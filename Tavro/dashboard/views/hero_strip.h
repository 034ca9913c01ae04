// HeroStrip: the panel at the top of the dashboard page with three headline
// figures side by side (CPU usage, memory, memory pressure). Each figure is a
// HeroStatView: an upper-case title, a large coloured value, a sparkline of
// the latest points of its series and a line of details.
//
// HeroSparkline is painted here (not a chart): a Catmull-Rom curve (alpha
// 0.5) through the points, over an area filled with a vertical gradient of
// the same colour, on automatic ranges (the data's time span; zero to a round
// value above the largest value).
#pragma once

#include "Tavro/dashboard/data/chart_types.h"

#include <QColor>
#include <QPainterPath>
#include <QPointF>
#include <QString>
#include <QWidget>

#include <array>
#include <vector>

class QLabel;

namespace tavro::dashboard {
class DashboardViewModel;
}

namespace tavro::dashboard::views {

class HeroSparkline : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeight = 28;

    explicit HeroSparkline(QWidget* parent = nullptr);
    // Points as (milliseconds since 1970, value), oldest first.
    void setData(std::vector<QPointF> points, const QColor& color);
    const std::vector<QPointF>& data() const { return points_; }
    const QColor& color() const { return color_; }

    // The curve through `pixels` (in drawing order): cubic pieces of the
    // centripetal Catmull-Rom spline, ends repeated. Empty for no points.
    static QPainterPath catmullRom(const std::vector<QPointF>& pixels);
    // The value range drawn: from min(0, lowest) to a round value at or above
    // the highest; 0..1 when every value is 0 or there are none.
    static std::pair<double, double> valueDomain(const std::vector<QPointF>& points);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::vector<QPointF> points_;
    QColor color_;
};

class HeroStatView : public QWidget {
    Q_OBJECT
public:
    struct Model {
        QString title;    // shown upper-cased
        QString value;
        QColor color;
        std::vector<QPointF> sparkline;  // see HeroSparkline::setData
        QString detail;
        QString tooltip;
    };

    explicit HeroStatView(QWidget* parent = nullptr);
    void setModel(Model model);
    const Model& model() const { return model_; }
    QLabel* valueLabel() const { return value_; }
    HeroSparkline* sparkline() const { return sparkline_; }

private:
    Model model_;
    QLabel* title_;
    QLabel* value_;
    HeroSparkline* sparkline_;
    QLabel* detail_;
};

class HeroStrip : public QWidget {
    Q_OBJECT
public:
    static constexpr int kSparklinePoints = 60;

    // The three figures for the model's current values.
    static std::array<HeroStatView::Model, 3> describe(const DashboardViewModel& model);
    // The last `count` points of a series (all of a shorter one), as sparkline points.
    static std::vector<QPointF> lastPoints(const Series& series, std::size_t count = kSparklinePoints);

    explicit HeroStrip(QWidget* parent = nullptr);
    void render(const DashboardViewModel& model);
    HeroStatView* figure(int index) const { return figures_[index]; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::array<HeroStatView*, 3> figures_{};
};

}  // namespace tavro::dashboard::views
