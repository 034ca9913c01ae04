// MultiSeriesLineChart: one to three related series as lines in one plot,
// each in its own colour and named in the legend at the top (the dashboard's
// memory, disk, network and GPU charts, and a watched process's network and
// disk). The header reads out, for the hovered or pinned date, each series'
// nearest value and, when the points carry them, the top processes of that
// moment (network first, then CPU/memory, then disk; one list only).
//
//   auto* chart = new MultiSeriesLineChart(parent);
//   chart->setInputs({.seriesData = {vm.cachedNetworkInData(), vm.cachedNetworkOutData()},
//                     .seriesLabels = {"In", "Out"},
//                     .seriesColors = {namedColor(NamedColor::blue), namedColor(NamedColor::cyan)},
//                     .link = {...}, .buildStamp = vm.chartDataGeneration()});
//
// Call setInputs() on every change of the view model; the chart draws again
// only when the inputs differ by drawsSame(). setPin() alone is enough when
// only the pin moved.
#pragma once

#include "Tavro/dashboard/charts/chart_view_base.h"

#include <QColor>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

class QLineSeries;

namespace tavro::dashboard::charts {

class MultiSeriesLineChart : public ChartViewBase {
    Q_OBJECT
public:
    struct Inputs {
        // The series, each sorted by date; one line per series that also has
        // a label (extra entries of either list are not drawn).
        std::vector<Series> seriesData;
        std::vector<QString> seriesLabels;   // legend and read-out names, distinct
        std::vector<QColor> seriesColors;    // missing entries draw in defaultSeriesColor()
        std::optional<ValueRange> yDomain;   // absent: a round range over the data and zero
        ChartLink link;
        // The view model's build stamp (chartDataGeneration): a new stamp
        // draws the data again even when counts and end dates are unchanged.
        std::uint64_t buildStamp = 0;
        // What the values are, for the marks of an automatic range.
        ValueUnit valueUnit = ValueUnit::plain;
    };

    explicit MultiSeriesLineChart(QWidget* parent = nullptr);
    ~MultiSeriesLineChart() override;

    void setInputs(Inputs inputs);
    const Inputs& inputs() const { return inputs_; }

    // The redraw rule: equal series counts, equal point counts and first and
    // last dates per series, equal labels, pin and pin origin, and the same
    // build stamp. Colours, yDomain, values, callbacks and the zone are not
    // compared.
    static bool drawsSame(const Inputs& a, const Inputs& b);

    // Read-out value text: "1.5K" from 1000, "%.0f" from 100, else "%.1f".
    static QString formatValue(double value);

    // The number of drawn series and their lines.
    int drawnSeriesCount() const { return static_cast<int>(lines_.size()); }
    QLineSeries* line(int index) const { return lines_.at(index); }
    QColor seriesColor(int index) const;

protected:
    bool showReadout(Date date, bool isLinked) override;
    void hideReadouts() override;
    void addHoverMarks(Date selected, std::vector<OverlayMark>& marks) const override;
    void addPinMarks(Date pinned, std::vector<OverlayMark>& marks) const override;
    const Series& cursorSamples() const override;

private:
    struct Compact;
    struct Expanded;
    void redraw();

    Inputs inputs_;
    bool hasInputs_ = false;
    std::vector<QLineSeries*> lines_;
    std::unique_ptr<Compact> compact_;
    std::unique_ptr<Expanded> expanded_;
};

}  // namespace tavro::dashboard::charts
