// SimpleChart: one series as a line in one colour, optionally over a
// gradient area (swap, battery, a watched process's CPU and memory). The
// header reads out the nearest sample's time and value, with a unit.
//
//   auto* swap = new SimpleChart(parent);
//   swap->setInputs({.data = vm.cachedSwapUsedData(), .color = namedColor(NamedColor::red),
//                    .showArea = true, .unitLabel = "MB", .link = {...},
//                    .buildStamp = vm.chartDataGeneration()});
#pragma once

#include "Tavro/dashboard/charts/chart_view_base.h"

#include <QColor>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

class QAreaSeries;
class QLineSeries;

namespace tavro::dashboard::charts {

class SimpleChart : public ChartViewBase {
    Q_OBJECT
public:
    struct Inputs {
        Series data;  // sorted by date
        QColor color;
        bool showArea = false;               // gradient area under the line
        std::optional<ValueRange> yDomain;   // absent: a round range over the data and zero
        ChartLink link;
        std::function<QString(double)> valueFormatter;  // read-out value; absent: formatValue
        std::optional<QString> unitLabel;    // shown after the value
        std::uint64_t buildStamp = 0;        // see MultiSeriesLineChart::Inputs
    };

    explicit SimpleChart(QWidget* parent = nullptr);
    ~SimpleChart() override;

    void setInputs(Inputs inputs);
    const Inputs& inputs() const { return inputs_; }

    // Equal point counts, first date and value, last date, colour, area
    // switch, pin and pin origin, and the same build stamp.
    static bool drawsSame(const Inputs& a, const Inputs& b);

    // "1.5K" from 1000 on, a whole number without decimals, else "%.1f".
    static QString formatValue(double value);

    QLineSeries* line() const { return line_; }
    QAreaSeries* area() const { return area_; }

protected:
    bool showReadout(Date date, bool isLinked) override;
    void hideReadouts() override;
    void addHoverMarks(Date selected, std::vector<OverlayMark>& marks) const override;
    void addPinMarks(Date pinned, std::vector<OverlayMark>& marks) const override;
    const Series& cursorSamples() const override;

private:
    struct Readout;
    void redraw();
    QColor color() const;

    Inputs inputs_;
    bool hasInputs_ = false;
    QAreaSeries* area_;
    QLineSeries* line_;
    std::unique_ptr<Readout> readout_;
};

}  // namespace tavro::dashboard::charts
