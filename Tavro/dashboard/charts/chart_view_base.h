// ChartViewBase: what every dashboard chart shares. A read-out band above a
// Qt Charts plot (ReadoutBand); a time axis labelled in the data's own time
// zone; the mapping between pointer positions and dates; the marks drawn
// over the plot (OverlayItem); and the pointer's rules (PointerRules).
//
// The header shows, by priority: the drag label while both drag ends are
// known; the chart's read-out of the hovered date; the linked read-out of the
// pinned date (clamped to the data, as its mark is); else nothing. The pin
// itself is not the chart's: it comes in with the inputs (ChartLink) and goes
// out through onPinDate. The band above the plot has a constant height (at
// least 28 px) and holds the drag label or the legend; read-outs lie over it
// and, when taller, over the plot's top: hovering, pinning or new data never
// move or squeeze the plot, and no room stays empty for them.
//
// The drawn time range is the data's span, except that a span of zero length
// (one sample) is widened by 30 s on each side and an empty chart maps the
// minute around now: Qt's axes cannot map a zero-length range. A chart
// without data draws no time axis and says so in the middle of the plot
// (setEmptyText). Clamping keeps the data's own span.
//
// Main thread only.
#pragma once

#include "Tavro/dashboard/charts/chart_overlay.h"
#include "Tavro/dashboard/charts/chart_traces.h"
#include "Tavro/dashboard/charts/chart_widgets.h"
#include "Tavro/dashboard/charts/pointer_rules.h"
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
class QVBoxLayout;
class QSpacerItem;
class QGraphicsSimpleTextItem;

namespace tavro::dashboard::charts {

class ReadoutBand;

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

// What the values of an automatically scaled axis are: plain numbers, or a
// size or rate in the unit named (the card's title names it).
enum class ValueUnit { plain, kilobytes, kilobytesPerSecond, megabytes };

class ChartViewBase : public QWidget {
    Q_OBJECT
public:
    enum class HeaderState { empty, dragLabel, hoverReadout, pinnedReadout };

    static constexpr qreal kMinimumDragDistance = PointerRules::kMinimumDragDistance;
    static constexpr double kMinimumZoomSeconds = PointerRules::kMinimumZoomSeconds;
    static constexpr std::chrono::seconds kZeroSpanPadding{30};
    static constexpr int kHeaderMinimumHeight = 28;
    static constexpr int kReadStretch = 14;  // px each side of a read-out's moment kept clear
    static constexpr int kReadReach = 24;    // px above and below a line's value there kept clear
    static constexpr int kReadPadding = 3;   // px around what a read-out keeps clear of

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
    const std::optional<Date>& selectedDate() const { return rules_.selectedDate(); }
    bool isDragging() const { return rules_.isDragging(); }
    const std::optional<Date>& dragStart() const { return rules_.dragStart(); }
    const std::optional<Date>& dragEnd() const { return rules_.dragEnd(); }

    HeaderState headerState() const { return headerState_; }
    // The band above the plot's view (drag label, legend).
    QRect headerGeometry() const;
    // Where the shown read-out lies (over the band and the plot, clear of
    // what it reads out); empty while none shows.
    QRect readoutGeometry() const;
    // The shown read-out covers none of what it reads out: the points of its
    // moment and the stretch of each line or edge around them (14 px either
    // side, 24 px above and below the line's value at the moment).
    bool isReadoutClear() const;
    // What the shown read-out keeps clear of, in this widget's coordinates.
    std::vector<QRect> readoutKeepOut() const;
    // The plot area in this widget's coordinates.
    QRectF plotRect() const;
    // The room the band needs: its drag label or legend, with the padding
    // below it; at least 28 px. Read-outs need none: they lie over it.
    int readoutRoom() const;
    // The band's constant height: readoutRoom(), or more where cards side
    // by side agree on a common height (setMinimumHeaderRoom).
    int headerRoom() const;
    void setMinimumHeaderRoom(int height);
    bool isLegendShown() const;
    // The names in the legend, in series order.
    QStringList legendLabels() const;
    int valueTickCount() const;
    // The value axis' marks, bottom to top.
    QStringList valueMarkLabels() const;
    // What an empty chart says ("No data" unless set); shown only while no
    // series has a point.
    void setEmptyText(const QString& text);
    QString emptyText() const;
    bool isShowingEmptyText() const;
    // What the header says now, its texts joined by spaces ("" when empty).
    QString headerText() const;
    // The same with the series' names where dots stand for them: the
    // chart's accessible description while a read-out shows.
    QString spokenHeaderText() const;
    // The data as painted: lines and areas, broken at gaps.
    const std::vector<Trace>& traces() const;
    // The marks drawn over the plot now, in drawing order.
    const std::vector<OverlayMark>& overlayMarks() const;
    // The control that removes the pin, when the header shows one.
    QAbstractButton* visibleUnpinButton() const;
    // What the keys do, for the accessible description while nothing is read out.
    static const QString kKeyHelp;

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
    // The value axis: its range and how many marks (evenly spaced, plain
    // numbers). Call it before adding the points.
    void setValueAxis(ValueRange range, int tickCount);
    // A round range with about three marks that holds [min, max] and zero.
    // Values of `unit` go up the binary steps while the marks would reach
    // 1024 ("0", "10 MB/s", "20 MB/s" for rates up to 20,000 KB/s; zero
    // reads "0"): the plot then draws values divided by valueScale().
    void setAutomaticValueAxis(double min, double max, ValueUnit unit = ValueUnit::plain);
    // What drawn values are divided by: 1 or a power of 1024.
    double valueScale() const { return mapping_.valueScale; }
    // A range with 3 round marks that holds [min, max] and zero.
    static std::pair<ValueRange, int> automaticValueRange(double min, double max);

    // Adds a series on the chart's axes; hidden from the legend unless asked.
    void attachSeries(QAbstractSeries* series, bool inLegend);
    // The lines and areas to paint (after setValueAxis: values in the data's units).
    void setTraces(std::vector<Trace> traces);
    // Shows a legend of the series in the band above the plot while no
    // read-out is there (charts with several series).
    void showLegend();

    // A read-out form, shown over the band; `fillsWidth` forms take the
    // chart's width, the others are centred.
    void addReadout(QWidget* readout, bool fillsWidth);
    // Space kept between the band and the plot.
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
    // The samples the keyboard's cursor steps through, sorted by date.
    virtual const Series& cursorSamples() const = 0;

    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

    void leaveEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    class PlotView;
    friend class PlotView;

    void pointerPressed(QPointF position);
    void pointerMoved(QPointF position, bool leftButtonDown);
    void pointerReleased(QPointF position);
    std::optional<Date> clampedDateAt(QPointF position) const;
    void relayTimeAxis();
    void layValueAxis(ValueRange shown, int tickCount, const QString& unitName);
    void styleAxes();
    void cacheDrawnItems();
    void dropDrawnPictures();
    void placeHeader();
    void placeReadout();
    QPointF widgetPoint(double msecs, double value) const;
    void placeEmptyText();
    void refreshLegend();
    std::optional<QPointF> overPlot(QPointF position) const;

    QChart* chart_;
    PlotView* view_;
    PlotMapping mapping_;
    OverlayItem* overlay_;
    TraceItem* traces_;
    QLineSeries* anchor_;  // always present: positions map through its axes
    QCategoryAxis* timeAxis_;
    QCategoryAxis* valueAxis_;
    ReadoutBand* band_;
    QVBoxLayout* column_;
    QSpacerItem* headerSpace_;
    int headerBottomPadding_ = 0;
    int minimumHeaderRoom_ = 0;
    QGraphicsSimpleTextItem* emptyText_;

    ChartLink link_;
    std::optional<DateRange> xDomain_;
    DateRange drawnRange_;
    ValueRange valueRange_{0, 1};
    int laidTickWidth_ = -1;
    std::optional<QTimeZone> laidZone_;
    bool laidZoneSet_ = false;

    PointerRules rules_;
    HeaderState headerState_ = HeaderState::empty;
    std::optional<Date> readoutDate_;           // the moment the shown read-out reads out
    std::vector<OverlayMark> readoutPoints_;    // the points marked at it
    bool readoutClear_ = true;
};

}  // namespace tavro::dashboard::charts
