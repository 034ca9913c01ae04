// CPUStackedChart: user and system CPU percent as two stacked areas on a
// fixed 0..100 scale, over a load band (green below 50, yellow to 80, red
// above). The header reads out the nearest sample's user, system and total
// percent and its top CPU processes; while dragging, the selected span with
// its length.
//
//   auto* cpu = new CPUStackedChart(parent);
//   cpu->setInputs({.userData = vm.cachedCpuUserData(), .systemData = vm.cachedCpuSystemData(),
//                   .normalizeCPU = vm.normalizeCPU(), .link = {...},
//                   .buildStamp = vm.chartDataGeneration()});
#pragma once

#include "Tavro/dashboard/charts/chart_view_base.h"

#include <cstdint>
#include <optional>
#include <utility>

class QAreaSeries;
class QLineSeries;

namespace tavro::dashboard::charts {

class CPUStackedChart : public ChartViewBase {
    Q_OBJECT
public:
    struct Inputs {
        Series userData;    // user percent, sorted by date; points carry topProcesses
        Series systemData;  // system percent, normally at the user series' dates
        // Per-process figures of the read-out divided by each process's core
        // count (when at least 1).
        bool normalizeCPU = false;
        ChartLink link;
        std::uint64_t buildStamp = 0;  // see MultiSeriesLineChart::Inputs
    };

    explicit CPUStackedChart(QWidget* parent = nullptr);
    ~CPUStackedChart() override;

    void setInputs(Inputs inputs);
    const Inputs& inputs() const { return inputs_; }

    // Equal user and system counts, first and last user dates, normalizeCPU,
    // pin and pin origin, and the same build stamp.
    static bool drawsSame(const Inputs& a, const Inputs& b);

    // The user and system points nearest to a date, each in its own series;
    // absent when either series is empty.
    std::optional<std::pair<const ChartPoint*, const ChartPoint*>> findClosestData(Date date) const;

    QAreaSeries* userArea() const { return userArea_; }
    QAreaSeries* systemArea() const { return systemArea_; }

protected:
    bool showReadout(Date date, bool isLinked) override;
    void hideReadouts() override;
    void addHoverMarks(Date selected, std::vector<OverlayMark>& marks) const override;
    void addPinMarks(Date pinned, std::vector<OverlayMark>& marks) const override;
    const Series& cursorSamples() const override;

private:
    struct Readout;
    void redraw();

    Inputs inputs_;
    bool hasInputs_ = false;
    QAreaSeries* userArea_;
    QAreaSeries* systemArea_;
    std::unique_ptr<Readout> readout_;
};

}  // namespace tavro::dashboard::charts
