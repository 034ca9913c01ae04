// ReadoutBand: the band above a chart's plot. It shows the drag label, or
// (while there is no drag label and no read-out lies over it) the legend of
// charts that have one. The chart's read-out forms float over the band and
// the plot where they cover nothing they read out (readout_placement.h), so
// showing one never moves the plot and no room is kept empty for them. The
// band's height is the chart's business (ChartViewBase keeps it constant).
#pragma once

#include "Tavro/dashboard/charts/chart_widgets.h"

#include <QColor>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <utility>
#include <vector>

class QHBoxLayout;

namespace tavro::dashboard::charts {

class ReadoutBand : public QWidget {
public:
    using LegendEntries = std::vector<std::pair<QString, QColor>>;

    ReadoutBand(DragLabel::Form dragForm, QWidget* parent);

    DragLabel* dragLabel() const { return dragLabel_; }

    // A read-out form, a child of the chart lying over the band;
    // `fillsWidth` forms take the chart's width, the others are centred.
    // Hidden until the chart shows it.
    void addReadout(QWidget* readout, bool fillsWidth);
    // The form shown now, if any.
    QWidget* shownReadout() const;
    // The shown form and its size in a chart `width` wide (forms that fill
    // the width take it all; `narrowWidth` is the least they can do with).
    struct ShownForm {
        QWidget* widget = nullptr;
        QSize size;
        int narrowWidth = 0;  // 0: the form keeps its width
    };
    ShownForm shownForm(int width) const;
    // The room the band's own content needs: the drag label or the legend.
    int contentHeight() const;

    // A legend (name and colour of each series) in the band while it shows no
    // read-out; charts with several series have one.
    void showLegend();
    void setLegendEntries(const LegendEntries& entries);
    bool isLegendShown() const;
    QStringList legendLabels() const;

    // After a read-out form or the drag label was shown or hidden: the
    // legend shows while `empty`.
    void contentChanged(bool empty);

private:
    QHBoxLayout* row_;
    DragLabel* dragLabel_;
    std::vector<std::pair<QWidget*, bool>> readouts_;
    QWidget* legend_ = nullptr;
    LegendEntries legendEntries_;
};

}  // namespace tavro::dashboard::charts
