// ChartViewBase: what every dashboard chart shares. A header row above a Qt
// Charts plot; a time axis labelled in the data's own time zone; the mapping
// between pointer positions and dates; the marks drawn over the plot (rules,
// points, the drag rectangle); and the pointer's state machine:
//
//   idle ──move──▶ hovering (selectedDate follows the pointer, clamped)
//   hovering ──leave the whole widget──▶ idle
//   press, release within 10 px ──▶ tap: onPinDate(clamped date); always pins
//   press, move 10 px or more ──▶ dragging (hover cleared and ignored; the
//        clamped dates under the press and under the pointer are the ends)
//   dragging ──release──▶ onZoomSelection(earlier, later) when the ends are
//        30 s or more apart; then idle
//
// The header shows, by priority: the drag label while both drag ends are
// known; the chart's read-out of the hovered date; the linked read-out of the
// pinned date (clamped to the data, as its mark is); else nothing. The pin
// itself is not the chart's: it comes in with the inputs (ChartLink) and goes
// out through onPinDate. The header is a band of constant height above the plot, as tall as the chart's tallest
// read-out (at least 28 px): hovering, pinning or new data never move or
// squeeze the plot (headerRoom()). While the band shows no read-out it
// holds the legend of charts that have one.
//
// The drawn time range is the data's span, except that a span of zero length
// (one sample) is widened by 30 s on each side and an empty chart maps the
// minute around now: Qt's axes cannot map a zero-length range. A chart
// without data draws no time axis and says so in the middle of the plot
// (setEmptyText). Clamping keeps the data's own span.
//
// Main thread only.
#pragma once

#include "Tavro/dashboard/charts/chart_widgets.h"
#include "Tavro/dashboard/data/chart_types.h"

#include <QChart>
#include <QChartView>
#include <QTimeZone>
#include <QWidget>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

class QCategoryAxis;
class QValueAxis;
class QLineSeries;
class QHBoxLayout;
class QVBoxLayout;
class QSpacerItem;
class QGraphicsSimpleTextItem;

namespace tavro::dashboard::charts {

// The inputs every chart takes from the dashboard.
struct ChartLink {
    // Called when a drag of 30 s or more ends, with the ordered, clamped
    // ends. Absent: drags draw their selection but never zoom.
    std::function<void(Date lower, Date upper)> onZoomSelection;
    // The dashboard-wide pinned date, the same in every chart.
    std::optional<Date> pinnedDate;
    // This chart set the pin: only it offers the control that removes it.
    bool isPinOrigin = false;
    // A tap passes the clamped date under the pointer; the remove control
    // passes no date.
    std::function<void(std::optional<Date>)> onPinDate;
    // The zone times are shown in; absent: the machine's zone.
    std::optional<QTimeZone> sourceTimezone;
};

struct DateRange {
    Date lower;
    Date upper;
    bool operator==(const DateRange&) const = default;
};

struct ValueRange {
    double lower = 0;
    double upper = 0;
    bool operator==(const ValueRange&) const = default;
};

// One mark drawn over the plot.
struct OverlayMark {
    enum class Kind { rule, point, band };
    Kind kind = Kind::rule;
    Date at;                // rule and point: x; band: from
    Date end;               // band: to
    double value = 0;       // point: y
    QColor color;
    qreal lineWidth = 1;    // rule
    std::vector<qreal> dash;  // rule: on, off lengths in pixels; empty: solid
    qreal symbolSize = 0;   // point: area of the symbol in square pixels

    static OverlayMark rule(Date at, QColor color, qreal width, std::vector<qreal> dash = {});
    static OverlayMark point(Date at, double value, QColor color, qreal symbolSize);
    static OverlayMark band(Date from, Date to, QColor color);
};

class ChartViewBase : public QWidget {
    Q_OBJECT
public:
    enum class HeaderState { empty, dragLabel, hoverReadout, pinnedReadout };

    static constexpr qreal kMinimumDragDistance = 10;
    static constexpr double kMinimumZoomSeconds = 30;
    static constexpr std::chrono::seconds kZeroSpanPadding{30};
    static constexpr int kHeaderMinimumHeight = 28;

    ~ChartViewBase() override;

    QChart* chart() const { return chart_; }
    QChartView* chartView() const;

    // The span of the plotted data, absent without data.
    const std::optional<DateRange>& xDomain() const { return xDomain_; }
    // The date moved into xDomain; unchanged without data.
    Date clampToDataBounds(Date date) const;
    // The time range the axis shows (see the class comment).
    DateRange drawnTimeRange() const { return drawnRange_; }
    ValueRange drawnValueRange() const { return valueRange_; }

    // The unclamped date at a position of the chart view's viewport; absent
    // before the chart is laid out or where the axis gives no date.
    std::optional<Date> dateAtViewportPosition(QPointF position) const;
    // Where (date, value) is drawn, in the chart view's viewport (value in
    // the data's units).
    QPointF viewportPosition(Date date, double value) const;

    // The pointer state.
    const std::optional<Date>& selectedDate() const { return selectedDate_; }
    bool isDragging() const { return isDragging_; }
    const std::optional<Date>& dragStart() const { return dragStart_; }
    const std::optional<Date>& dragEnd() const { return dragEnd_; }

    HeaderState headerState() const { return headerState_; }
    // The band above the plot's view where read-outs show.
    QRect headerGeometry() const;
    // The room the chart's read-outs need: the tallest one it can show (five
    // process rows where it lists processes, its narrowest layout), with the
    // padding below it; at least 28 px.
    int readoutRoom() const;
    // The band's constant height: readoutRoom(), or more where cards side
    // by side agree on a common height (setMinimumHeaderRoom).
    int headerRoom() const;
    void setMinimumHeaderRoom(int height);
    bool isLegendShown() const;
    // The names in the legend, in series order.
    QStringList legendLabels() const;
    int valueTickCount() const;
    // What an empty chart says ("No data" unless set); shown only while no
    // series has a point.
    void setEmptyText(const QString& text);
    QString emptyText() const;
    bool isShowingEmptyText() const;
    // What the header says now, its texts joined by spaces ("" when empty).
    QString headerText() const;
    // The marks drawn over the plot now, in drawing order.
    const std::vector<OverlayMark>& overlayMarks() const { return marks_; }
    // The control that removes the pin, when the header shows one.
    QAbstractButton* visibleUnpinButton() const;

    const ChartLink& link() const { return link_; }
    // A new pin or pin origin: redraws the marks and the header when either changed.
    void setPin(const std::optional<Date>& pinnedDate, bool isPinOrigin);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    explicit ChartViewBase(DragLabel::Form dragForm, QWidget* parent = nullptr);

    // Takes the callbacks and the zone at once, and the pin as setPin does.
    void setLink(ChartLink link);

    // New inputs by the chart's redraw rule: when they draw the same, only
    // the callbacks and the zone are taken; when only the pin differs, the
    // pin too; otherwise everything. True when the data must be drawn again.
    template <class Inputs>
    bool takeInputs(Inputs& current, bool& hasCurrent, Inputs next,
                    bool (*drawsSame)(const Inputs&, const Inputs&)) {
        if (hasCurrent) {
            ChartLink link = current.link;
            link.onPinDate = next.link.onPinDate;
            link.onZoomSelection = next.link.onZoomSelection;
            link.sourceTimezone = next.link.sourceTimezone;
            if (!drawsSame(current, next)) {
                Inputs probe = std::move(next);
                const auto pin = probe.link.pinnedDate;
                const bool origin = probe.link.isPinOrigin;
                probe.link.pinnedDate = current.link.pinnedDate;
                probe.link.isPinOrigin = current.link.isPinOrigin;
                if (!drawsSame(current, probe)) {
                    probe.link.pinnedDate = pin;
                    probe.link.isPinOrigin = origin;
                    current = std::move(probe);
                    setLink(current.link);
                    dropDrawnPictures();
                    return true;
                }
                link.pinnedDate = pin;
                link.isPinOrigin = origin;
            }
            current.link = std::move(link);
            setLink(current.link);
            return false;
        }
        current = std::move(next);
        hasCurrent = true;
        setLink(current.link);
        return true;
    }
    // The data's span: re-lays the time axis.
    void setTimeDomain(std::optional<DateRange> domain);
    // The value axis: its range and how many marks (evenly spaced). With
    // `shortMarks`, marks from 10,000 on read in thousands or millions
    // ("250K", "2M", as the read-outs write large values): the plot then
    // draws values divided by valueScale(). Call it before adding the points.
    void setValueAxis(ValueRange range, int tickCount, bool shortMarks = false);
    // What drawn values are divided by: 1, 1000 or 1,000,000.
    double valueScale() const { return valueScale_; }
    // A range with 3 round marks that holds [min, max] and zero.
    static std::pair<ValueRange, int> automaticValueRange(double min, double max);

    // Adds a series on the chart's axes; hidden from the legend unless asked.
    void attachSeries(QAbstractSeries* series, bool inLegend);
    // Shows a legend of the series in the band above the plot while no
    // read-out is there (charts with several series).
    void showLegend();

    // A read-out form placed in the header; `fillsWidth` forms take the whole
    // row, the others are centred.
    void addReadout(QWidget* readout, bool fillsWidth);
    // The height of the tallest content a read-out form can take; by default
    // its size hint (hidden parts that keep their room count).
    virtual int tallestReadoutHeight(QWidget* readout) const;
    // Space kept between a shown read-out and the plot.
    void setHeaderBottomPadding(int padding);

    // Header and marks from the current state; call after the data changed.
    void refreshInteraction();

    // The chart's read-out of `date` (hovered, or pinned when isLinked);
    // false when the chart has nothing to show for it (then the next rule of
    // the header applies). Shows one form and hides the others.
    virtual bool showReadout(Date date, bool isLinked) = 0;
    virtual void hideReadouts() = 0;
    virtual void addHoverMarks(Date selected, std::vector<OverlayMark>& marks) const = 0;
    virtual void addPinMarks(Date pinned, std::vector<OverlayMark>& marks) const = 0;

    void leaveEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    class PlotView;
    class OverlayItem;
    friend class PlotView;
    friend class OverlayItem;

    void pointerPressed(QPointF position);
    void pointerMoved(QPointF position, bool leftButtonDown);
    void pointerReleased(QPointF position);
    std::optional<Date> clampedDateAt(QPointF position) const;
    void relayTimeAxis();
    void styleAxes();
    void updateHeaderStretch();
    void cacheDrawnItems();
    void dropDrawnPictures();
    void placeHeader();
    void placeEmptyText();
    void refreshLegend();
    std::optional<QPointF> overPlot(QPointF position) const;

    QChart* chart_;
    PlotView* view_;
    OverlayItem* overlay_;
    QLineSeries* anchor_;  // always present: positions map through its axes
    QCategoryAxis* timeAxis_;
    QValueAxis* valueAxis_;
    QWidget* header_;
    QHBoxLayout* headerRow_;
    QVBoxLayout* column_;
    QSpacerItem* headerSpace_;
    DragLabel* dragLabel_;
    std::vector<std::pair<QWidget*, bool>> readouts_;
    int headerBottomPadding_ = 0;
    mutable int readoutRoom_ = -1;  // measured on first use
    int minimumHeaderRoom_ = 0;
    bool hasLegend_ = false;
    double valueScale_ = 1;
    QWidget* legend_ = nullptr;
    std::vector<std::pair<QString, QColor>> legendEntries_;
    QGraphicsSimpleTextItem* emptyText_;

    ChartLink link_;
    std::optional<DateRange> xDomain_;
    DateRange drawnRange_;
    ValueRange valueRange_{0, 1};
    int laidTickWidth_ = -1;
    std::optional<QTimeZone> laidZone_;
    bool laidZoneSet_ = false;

    std::optional<Date> selectedDate_;
    bool isDragging_ = false;
    std::optional<Date> dragStart_, dragEnd_;
    std::optional<QPointF> pressPosition_;
    HeaderState headerState_ = HeaderState::empty;
    std::vector<OverlayMark> marks_;
};

}  // namespace tavro::dashboard::charts
