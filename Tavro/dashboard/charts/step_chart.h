// StepChart: one series of discrete levels (thermal state, memory pressure)
// drawn as a level line held until the next sample, with a dot per sample in
// its zone's colour, over horizontal bands of the zones. The header names the
// zone of the hovered or pinned sample.
//
//   auto* thermal = new StepChart(parent);
//   thermal->setInputs({.data = vm.cachedThermalStateData(), .zones = StepChart::thermalZones(),
//                       .yDomain = {0, 4}, .lineColor = namedColor(NamedColor::red),
//                       .link = {...}, .buildStamp = vm.chartDataGeneration()});
#pragma once

#include "Tavro/dashboard/charts/chart_view_base.h"

#include <QColor>
#include <QString>

#include <cstdint>
#include <utility>
#include <vector>

class QAreaSeries;
class QLineSeries;

namespace tavro::dashboard::charts {

class StepChart : public ChartViewBase {
    Q_OBJECT
public:
    // A level band: values in [range.lower, range.upper] (both included).
    struct Zone {
        ValueRange range;
        QColor color;
        QString label;
    };

    struct Inputs {
        Series data;               // sorted by date
        std::vector<Zone> zones;   // drawn and searched as listed
        ValueRange yDomain{0, 1};  // the fixed value range
        QColor lineColor;
        ChartLink link;
        std::uint64_t buildStamp = 0;  // see MultiSeriesLineChart::Inputs
    };

    // The dashboard's zone tables: thermal levels 0..3 (y 0..4, line red)
    // and memory-pressure levels 1, 2, 4 (y 0..5, line purple).
    static std::vector<Zone> thermalZones();
    static std::vector<Zone> pressureZones();

    // The label and colour of the last zone holding the value; "Unknown" in
    // grey when none does (or the value is not a number).
    static std::pair<QString, QColor> zoneLabel(const std::vector<Zone>& zones, double value);

    explicit StepChart(QWidget* parent = nullptr);
    ~StepChart() override;

    void setInputs(Inputs inputs);
    const Inputs& inputs() const { return inputs_; }

    // Equal point counts, first and last dates, line colour, pin and pin
    // origin, and the same build stamp.
    static bool drawsSame(const Inputs& a, const Inputs& b);

    QLineSeries* levelLine() const { return line_; }
    // The dots drawn on the samples: value position and colour.
    std::vector<std::pair<QPointF, QColor>> sampleDots() const;

protected:
    bool showReadout(Date date, bool isLinked) override;
    void hideReadouts() override;
    void addHoverMarks(Date selected, std::vector<OverlayMark>& marks) const override;
    void addPinMarks(Date pinned, std::vector<OverlayMark>& marks) const override;
    const Series& cursorSamples() const override;

private:
    struct Readout;
    class Dots;
    void redraw();
    QColor pointColor(double value) const { return zoneLabel(inputs_.zones, value).second; }

    Inputs inputs_;
    bool hasInputs_ = false;
    std::vector<QAreaSeries*> bands_;
    QLineSeries* line_ = nullptr;
    Dots* dots_;
    std::unique_ptr<Readout> readout_;
};

}  // namespace tavro::dashboard::charts
