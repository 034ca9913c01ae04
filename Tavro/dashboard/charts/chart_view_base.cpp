/*
 * Runs the common part of a time chart: its axes, pointer and keyboard handling, read-out band,
 * marks and accessibility text. Input from the plot's view, the surrounding widget or the keyboard
 * is handed to the rules object, and a true answer leads to refreshInteraction, which rebuilds the
 * band and the marks from the rules' state and the link. Positions become times through the hidden
 * anchor series, and times are held within the data's domain. Two ranges are kept apart: the
 * domain of the data, which may be absent, and the drawn range, which is always wide enough to
 * map. The value axis may show scaled units, so the scale in the mapping must change together with
 * the axis.
 */
#include "Tavro/dashboard/charts/chart_view_base.h"

#include "Tavro/dashboard/charts/chart_colors.h"
#include "Tavro/dashboard/charts/readout_band.h"
#include "Tavro/dashboard/charts/time_axis.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QAreaSeries>
#include <QCategoryAxis>
#include <QGraphicsItem>
#include <QGraphicsLayout>
#include <QLegend>
#include <QLegendMarker>
#include <QLineSeries>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QValueAxis>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace tavro::dashboard::charts {

namespace {

double msOf(Date date) { return static_cast<double>(toMSecsSinceEpoch(date)); }

// The property that marks a series for the legend.
constexpr const char* kInLegend = "tavroInLegend";

Date dateOfMs(double ms) { return dateFromMSecsSinceEpoch(static_cast<std::int64_t>(std::llround(ms))); }

// Rounds a step up to 1, 2, 2.5, 5 or 10 times a power of ten. For 30 the magnitude is 10; 10, 20
// and 25 are too small, so the step is 50.
double niceStep(double rough) {
    // Written as a negation so that NaN is caught along with zero and negative steps; the
    // logarithm below needs a positive number.
    if (!(rough > 0) || !std::isfinite(rough)) return 1;
    const double magnitude = std::pow(10.0, std::floor(std::log10(rough)));
    for (double m : {1.0, 2.0, 2.5, 5.0, 10.0})
        if (m * magnitude >= rough) return m * magnitude;
    return 10 * magnitude;
}

// Charts are told to assistive technology as charts.
QAccessibleInterface* chartAccessible(const QString& className, QObject* object) {
    // Qt asks with the class names up the inheritance chain, so a derived chart also arrives here
    // under its base's name. A null answer leaves the object to other factories.
    if (className != QLatin1String("tavro::dashboard::charts::ChartViewBase") || !object || !object->isWidgetType())
        return nullptr;
    return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Chart);
}

// Keys without a rule give nothing, which lets keyPressEvent pass them on to QWidget.
std::optional<PointerRules::Key> ruleKey(int key) {
    using K = PointerRules::Key;
    switch (key) {
    case Qt::Key_Left: return K::previous;
    case Qt::Key_Right: return K::next;
    case Qt::Key_PageUp: return K::pageBack;
    case Qt::Key_PageDown: return K::pageForward;
    case Qt::Key_Home: return K::first;
    case Qt::Key_End: return K::last;
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space: return K::confirm;
    case Qt::Key_Escape: return K::cancel;
    case Qt::Key_Delete:
    case Qt::Key_Backspace: return K::unpin;
    default: return std::nullopt;
    }
}

}  // namespace

const QString ChartViewBase::kKeyHelp = QStringLiteral(
    "Left and Right arrows move through the samples; Shift with them selects a range; Return pins the sample or "
    "zooms to the range; Delete removes this chart's pin.");

// --- the plot's view: forwards the pointer to the chart ----------------------

class ChartViewBase::PlotView : public QChartView {
public:
    PlotView(QChart* chart, ChartViewBase* owner) : QChartView(chart, owner), owner_(owner) {
        setMouseTracking(true);
        // The viewport is the widget that receives the mouse, so it needs tracking itself to
        // report moves with no button down.
        viewport()->setMouseTracking(true);
        setRenderHint(QPainter::Antialiasing);
        setFrameShape(QFrame::NoFrame);
        setRubberBand(QChartView::NoRubberBand);
        setBackgroundBrush(Qt::NoBrush);
        setStyleSheet(QStringLiteral("background: transparent"));
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    }

protected:
    // Positions here are already in viewport coordinates, as the owner's pointer methods expect.
    // Accepting the event, whatever the button, stops it from going on to the owner's own mouse
    // handlers, which would report the same press twice.
    void mousePressEvent(QMouseEvent* e) override {
        if (e->button() == Qt::LeftButton) owner_->pointerPressed(e->position());
        e->accept();
    }
    void mouseMoveEvent(QMouseEvent* e) override {
        owner_->pointerMoved(e->position(), e->buttons() & Qt::LeftButton);
        e->accept();
    }
    void mouseReleaseEvent(QMouseEvent* e) override {
        if (e->button() == Qt::LeftButton) owner_->pointerReleased(e->position());
        e->accept();
    }
    // Qt sends this in place of the second press; the release that follows completes the tap.
    void mouseDoubleClickEvent(QMouseEvent* e) override {
        // A second quick click is a tap of its own.
        if (e->button() == Qt::LeftButton) owner_->pointerPressed(e->position());
        e->accept();
    }
    // Ignored so that the wheel reaches the parent, for example to scroll a page that holds the
    // chart.
    void wheelEvent(QWheelEvent* e) override { e->ignore(); }
    // The chart's own height decides the plot's.
    QSize minimumSizeHint() const override { return {0, 0}; }

private:
    ChartViewBase* owner_;
};

// --- ChartViewBase ----------------------------------------------------------------

ChartViewBase::ChartViewBase(DragLabel::Form dragForm, QWidget* parent) : QWidget(parent) {
    chart_ = new QChart();
    chart_->setBackgroundVisible(false);
    chart_->setBackgroundRoundness(0);
    chart_->setDropShadowEnabled(false);
    chart_->setMargins(QMargins(2, 4, 10, 2));
    chart_->layout()->setContentsMargins(0, 0, 0, 0);
    chart_->setAnimationOptions(QChart::NoAnimation);
    chart_->setMinimumSize(0, 0);  // see PlotView::minimumSizeHint
    chart_->legend()->setVisible(false);
    emptyText_ = new QGraphicsSimpleTextItem(chart_);
    emptyText_->setText(QStringLiteral("No data"));
    // Just below the marks, which lie at 1000, so a pin rule stays visible over the words.
    emptyText_->setZValue(999);
    emptyText_->setVisible(false);

    // A category axis puts labels at freely chosen values, which lets this class decide where the
    // marks stand; each category ends at its mark.
    timeAxis_ = new QCategoryAxis();
    timeAxis_->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
    valueAxis_ = new QCategoryAxis();
    valueAxis_->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
    chart_->addAxis(timeAxis_, Qt::AlignBottom);
    chart_->addAxis(valueAxis_, Qt::AlignLeft);
    // An empty series tied to both axes. Qt maps positions through a series, so this one makes
    // mapping work before there is data and while the real series are replaced.
    anchor_ = new QLineSeries();
    attachSeries(anchor_, false);
    styleAxes();

    view_ = new PlotView(chart_, this);
    // Filled in once the chart and the anchor exist. The overlay and the traces refer to this very
    // object, so a later change of the scale reaches them without another call.
    mapping_ = {chart_, anchor_, 1};
    overlay_ = new OverlayItem(mapping_);
    overlay_->setParentItem(chart_);
    traces_ = new TraceItem(mapping_);
    traces_->setParentItem(chart_);
    // The two items take over the new area before the rest is placed. The time axis is laid again
    // here because the width decides how many marks fit, and kept pictures are dropped last, after
    // the axis has its new labels.
    connect(chart_, &QChart::plotAreaChanged, this, [this] {
        overlay_->plotAreaChanged();
        traces_->plotAreaChanged();
        placeEmptyText();
        relayTimeAxis();
        dropDrawnPictures();
        placeReadout();
    });

    band_ = new ReadoutBand(dragForm, this);

    // The header sits above the plot's view, in a band of constant height
    // (placeHeader).
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(0);
    headerSpace_ = new QSpacerItem(0, kHeaderMinimumHeight, QSizePolicy::Minimum, QSizePolicy::Fixed);
    column_->addItem(headerSpace_);
    column_->addWidget(view_, 1);
    // The band is not part of the column; it lies over the view and must stay above it in the
    // stacking order.
    band_->raise();

    setMouseTracking(true);
    // The chart itself takes the keys; its parts are no stops of their own.
    static const bool factory = (QAccessible::installFactory(chartAccessible), true);
    (void)factory;
    // Reached by Tab; a click pins or zooms as before and takes no focus.
    setFocusPolicy(Qt::TabFocus);
    view_->setFocusPolicy(Qt::NoFocus);
    setAccessibleDescription(kKeyHelp);
    // Starts in the state without data, with the words shown and no time axis, until a domain is
    // set.
    setTimeDomain(std::nullopt);
    // The marks at the start are 0, 0.5 and 1.
    setValueAxis({0, 1}, 3);
}

ChartViewBase::~ChartViewBase() = default;

QChartView* ChartViewBase::chartView() const { return view_; }

QSize ChartViewBase::sizeHint() const { return {600, 260}; }

QSize ChartViewBase::minimumSizeHint() const { return {240, 140}; }

// Colours are copied into the axes and texts, which do not follow the palette by themselves;
// changeEvent therefore calls this again after a palette change.
void ChartViewBase::styleAxes() {
    const QColor secondary = secondaryColor(palette());
    const QColor grid = withOpacity(primaryColor(palette()), 0.12);
    QFont font = styledFont({10, QFont::Normal, false});
    for (QAbstractAxis* axis : {static_cast<QAbstractAxis*>(timeAxis_), static_cast<QAbstractAxis*>(valueAxis_)}) {
        axis->setLabelsFont(font);
        axis->setLabelsColor(secondary);
        axis->setGridLineColor(grid);
        axis->setLinePen(QPen(withOpacity(primaryColor(palette()), 0.25), 1));
        axis->setTitleVisible(false);
    }
    valueAxis_->setLineVisible(false);
    emptyText_->setFont(styledFont({12, QFont::Normal, false}));
    emptyText_->setBrush(secondary);
    chart_->legend()->setFont(styledFont({11, QFont::Normal, false}));
    chart_->legend()->setLabelColor(primaryColor(palette()));
}

void ChartViewBase::changeEvent(QEvent* event) {
    if (event->type() == QEvent::PaletteChange) styleAxes();
    QWidget::changeEvent(event);
}

// The series must be on the chart before it can be attached to the axes. The flag is stored as a
// property of the series, where refreshLegend reads it back, so no separate list has to be kept in
// step.
void ChartViewBase::attachSeries(QAbstractSeries* series, bool inLegend) {
    chart_->addSeries(series);
    series->attachAxis(timeAxis_);
    series->attachAxis(valueAxis_);
    series->setProperty(kInLegend, inLegend);
    if (!inLegend)
        for (auto* marker : chart_->legend()->markers(series)) marker->setVisible(false);
}

void ChartViewBase::showLegend() {
    // Qt's own legend would take its height from the plot; ours lies in the
    // band, which is there anyway for the read-outs.
    chart_->legend()->setVisible(false);
    band_->showLegend();
    refreshLegend();
}

void ChartViewBase::refreshLegend() {
    // The named series on the chart that were attached for the legend.
    ReadoutBand::LegendEntries entries;
    for (QAbstractSeries* series : chart_->series()) {
        // The hidden anchor drops out here: it has no name and was attached with the flag off.
        if (series->name().isEmpty() || !series->property(kInLegend).toBool()) continue;
        QColor color;
        // An area is shown by its fill and a line or scatter series by its pen; a series of
        // another kind keeps an invalid colour.
        if (auto* area = qobject_cast<QAreaSeries*>(series)) color = area->brush().color();
        else if (auto* line = qobject_cast<QXYSeries*>(series)) color = line->pen().color();
        entries.emplace_back(series->name(), color);
    }
    band_->setLegendEntries(entries);
}

bool ChartViewBase::isLegendShown() const { return band_->isLegendShown(); }

QStringList ChartViewBase::legendLabels() const { return band_->legendLabels(); }

// One category is laid for each mark, so the count of categories is the count of marks.
int ChartViewBase::valueTickCount() const { return valueAxis_->count(); }

QStringList ChartViewBase::valueMarkLabels() const { return valueAxis_->categoriesLabels(); }

// Goes from chart to scene to viewport coordinates, then adds the offsets of the viewport in the
// view and of the view in this widget.
QRectF ChartViewBase::plotRect() const {
    const QRectF inScene = chart_->mapRectToScene(chart_->plotArea());
    const QRectF inView = view_->mapFromScene(inScene).boundingRect();
    return inView.translated(view_->pos() + view_->viewport()->pos());
}

// Takes the value in the data's units. The view maps to whole pixels, so the result is exact to a
// pixel and no finer.
QPointF ChartViewBase::widgetPoint(double msecs, double value) const {
    const QPointF inChart = chart_->mapToPosition(QPointF(msecs, value / mapping_.valueScale), anchor_);
    return QPointF(view_->mapFromScene(chart_->mapToScene(inChart))) + view_->pos() + view_->viewport()->pos();
}

void ChartViewBase::setEmptyText(const QString& text) {
    emptyText_->setText(text);
    placeEmptyText();
}

QString ChartViewBase::emptyText() const { return emptyText_->text(); }

bool ChartViewBase::isShowingEmptyText() const { return emptyText_->isVisible(); }

void ChartViewBase::placeEmptyText() {
    const QRectF area = chart_->plotArea();
    const QRectF text = emptyText_->boundingRect();
    // The item is placed by its top left corner, so half its size is taken off the centre. A new
    // text or plot area needs this again.
    emptyText_->setPos(area.center() - QPointF(text.width() / 2, text.height() / 2));
}

void ChartViewBase::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeHeader();
}

// Pointer events that reach the chart itself come from the header or the
// margins; only those over the plot's view are the plot's.
std::optional<QPointF> ChartViewBase::overPlot(QPointF position) const {
    if (!view_->geometry().contains(position.toPoint())) return std::nullopt;
    // The result is in viewport coordinates, the same as those reported by the plot's view.
    return QPointF(view_->viewport()->mapFrom(this, position.toPoint()));
}

void ChartViewBase::mousePressEvent(QMouseEvent* event) {
    if (auto p = overPlot(event->position()); p && event->button() == Qt::LeftButton) pointerPressed(*p);
}

void ChartViewBase::mouseMoveEvent(QMouseEvent* event) {
    const QPointF inPlot(view_->viewport()->mapFrom(this, event->position().toPoint()));
    // A drag goes on outside the plot; the times found there are clamped to the domain, so the
    // selection stops at the data's edge.
    if (overPlot(event->position()) || isDragging())
        pointerMoved(inPlot, event->buttons() & Qt::LeftButton);
}

// Forwarded from anywhere in the widget, so that a press begun on the plot still gets its release.
void ChartViewBase::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    pointerReleased(QPointF(view_->viewport()->mapFrom(this, event->position().toPoint())));
}

// With a domain from 10:00 to 11:00 a date of 11:20 becomes 11:00. Without a domain the date comes
// back unchanged.
Date ChartViewBase::clampToDataBounds(Date date) const {
    if (!xDomain_) return date;
    return std::min(std::max(date, xDomain_->lower), xDomain_->upper);
}

void ChartViewBase::setLink(ChartLink link) {
    // Both comparisons must be made before the link is moved into place. A change in other fields
    // of the link is stored without a redraw.
    const bool pinChanged = link.pinnedDate != link_.pinnedDate || link.isPinOrigin != link_.isPinOrigin;
    const bool zoneChanged = link.sourceTimezone != link_.sourceTimezone;
    link_ = std::move(link);
    // The axis comes first, so labels and read-outs switch to the new zone together.
    if (zoneChanged) relayTimeAxis();
    if (pinChanged || zoneChanged) refreshInteraction();
}

// Changes the pin and leaves the rest of the link alone; an unchanged pin returns early and costs
// no redraw.
void ChartViewBase::setPin(const std::optional<Date>& pinnedDate, bool isPinOrigin) {
    if (pinnedDate == link_.pinnedDate && isPinOrigin == link_.isPinOrigin) return;
    link_.pinnedDate = pinnedDate;
    link_.isPinOrigin = isPinOrigin;
    refreshInteraction();
}

// Stores the data's own bounds for clamping and works out a separate range to draw. With one
// sample at 12:00 the domain has no width, so the drawn range extends by the padding on both
// sides, while clamping still leads to 12:00.
void ChartViewBase::setTimeDomain(std::optional<DateRange> domain) {
    xDomain_ = domain;
    // Without data there is no time to show: no axis, a word instead.
    timeAxis_->setVisible(domain.has_value());
    emptyText_->setVisible(!domain);
    placeEmptyText();
    DateRange drawn;
    if (!domain) {
        // The minute around now maps positions (a tap pins that time); no
        // axis shows it.
        const auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
        drawn = {now - kZeroSpanPadding, now + kZeroSpanPadding};
    } else if (domain->upper <= domain->lower) {
        drawn = {domain->lower - kZeroSpanPadding, domain->lower + kZeroSpanPadding};
    } else {
        drawn = *domain;
    }
    // A negative tick count means that the axis still has to be laid, so an equal range is not
    // enough to skip then.
    if (drawn == drawnRange_ && laidTickWidth_ >= 0) return;
    drawnRange_ = drawn;
    // No real tick count is negative, so relayTimeAxis cannot take its early return.
    laidTickWidth_ = -1;
    relayTimeAxis();
}

// Lays the time marks again when the number that fits or the zone has changed. A resize that
// leaves both alone returns early, which matters because this runs on each change of the plot
// area.
void ChartViewBase::relayTimeAxis() {
    const int width = std::max(0, static_cast<int>(chart_->plotArea().width()));
    // About one mark for each 80 pixels: 600 wide allows 7, 100 wide is raised to 2, and 1600 wide
    // is held at 12.
    const int maxTicks = std::clamp(width / 80, 2, 12);
    // The flag tells an axis never laid from one laid with no zone, as both have an empty zone.
    const bool zoneSame = laidZoneSet_ && laidZone_ == link_.sourceTimezone;
    if (laidTickWidth_ == maxTicks && zoneSame) return;
    laidTickWidth_ = maxTicks;
    laidZone_ = link_.sourceTimezone;
    laidZoneSet_ = true;

    const double lo = msOf(drawnRange_.lower), hi = msOf(drawnRange_.upper);
    // The labels are a copy, so removing categories while walking them is fine. They go before the
    // start value is set, since categories are built upward from it.
    for (const auto& label : timeAxis_->categoriesLabels()) timeAxis_->remove(label);
    timeAxis_->setStartValue(lo);
    for (const auto& tick : timeAxisTicks(lo, hi, maxTicks, link_.sourceTimezone))
        timeAxis_->append(tick.label, tick.msecs);
    timeAxis_->setRange(lo, hi);
}

// Draws values unscaled in a range fixed by the caller. An unusable range is repaired: 5 to 5
// becomes 5 to 6, and one whose lower end is not finite becomes 0 to 1.
void ChartViewBase::setValueAxis(ValueRange range, int tickCount) {
    if (!(range.upper > range.lower) || !std::isfinite(range.lower) || !std::isfinite(range.upper))
        range = {range.lower, range.lower + 1};
    if (!std::isfinite(range.lower)) range = {0, 1};
    valueRange_ = range;
    mapping_.valueScale = 1;
    layValueAxis(range, tickCount, {});
}

// Chooses the range and the unit from the data. For a largest value of 1572864 kilobytes the loop
// divides twice, to 1536 and then 1.5, and the marks read 0, 1 GB and 2 GB. The stored range goes
// back to the data's units, here 0 to 2097152.
void ChartViewBase::setAutomaticValueAxis(double min, double max, ValueUnit unit) {
    if (!std::isfinite(min)) min = 0;
    if (!std::isfinite(max)) max = 0;
    // The first entry is empty because unscaled values carry no unit name. The lists also bound
    // the loop: past the last name the numbers simply grow.
    static const QStringList kilobytes{{}, QStringLiteral("MB"), QStringLiteral("GB"), QStringLiteral("TB")};
    static const QStringList rates{{}, QStringLiteral("MB/s"), QStringLiteral("GB/s"), QStringLiteral("TB/s")};
    static const QStringList megabytes{{}, QStringLiteral("GB"), QStringLiteral("TB"), QStringLiteral("PB")};
    const QStringList* names = unit == ValueUnit::kilobytes          ? &kilobytes
                               : unit == ValueUnit::kilobytesPerSecond ? &rates
                               : unit == ValueUnit::megabytes          ? &megabytes
                                                                       : nullptr;
    // Up the binary steps while the largest value would be marked 1024 or more.
    int step = 0;
    double scale = 1;
    const double largest = std::max(std::abs(min), std::abs(max));
    while (names && step + 1 < names->size() && largest / scale >= 1024) {
        scale *= 1024;
        ++step;
    }
    auto [shown, ticks] = automaticValueRange(min / scale, max / scale);
    valueRange_ = {shown.lower * scale, shown.upper * scale};
    // Must match the units laid on the axis just below, because the mapping divides data values by
    // it.
    mapping_.valueScale = scale;
    layValueAxis(shown, ticks, names ? names->at(step) : QString());
}

// Takes the range as it is shown, after scaling, and replaces all the marks.
void ChartViewBase::layValueAxis(ValueRange shown, int tickCount, const QString& unitName) {
    // At least two marks, so that the division for the step never has a zero divisor.
    tickCount = std::max(2, tickCount);
    // As many decimals as the marks need (0, 8, 16 or 0, 0.5, 1), and no
    // more than their size is worth (0, 571, 1142 for a top of 1142.28).
    const double step = (shown.upper - shown.lower) / (tickCount - 1);
    const int most = step >= 10 ? 0 : std::clamp(1 - static_cast<int>(std::floor(std::log10(step))), 1, 6);
    int decimals = 0;
    // Adds decimals until the step is whole at that precision. A step of 0.25 allows two: 2.5 is
    // not whole but 25 is, so the labels show 0.25 and 0.50. The tolerance absorbs binary
    // rounding.
    while (decimals < most && std::abs(step * std::pow(10.0, decimals) - std::round(step * std::pow(10.0, decimals))) > 1e-6)
        ++decimals;
    for (const auto& label : valueAxis_->categoriesLabels()) valueAxis_->remove(label);
    // A category ends at each mark; the first starts just below the lowest.
    valueAxis_->setStartValue(shown.lower - step / 1000);
    for (int i = 0; i < tickCount; ++i) {
        // The last mark takes the upper bound itself, since adding up steps could land slightly
        // beside it.
        const double v = i + 1 == tickCount ? shown.upper : shown.lower + step * i;
        // A sum that should be zero may be a tiny remainder, which would otherwise read 0.0 or
        // -0.0. Zero also goes without a unit.
        QString label = std::abs(v) < step / 1e6 ? QStringLiteral("0") : QString::number(v, 'f', decimals);
        if (!unitName.isEmpty() && label != QLatin1String("0")) label += QLatin1Char(' ') + unitName;
        valueAxis_->append(label, v);
    }
    valueAxis_->setRange(shown.lower, shown.upper);
}

// Widens the range to include 0 and to end on whole steps, aiming at about three marks. For -5 to
// 37 half the span is 21, the step 25, and the range -25 to 50 with four marks.
std::pair<ValueRange, int> ChartViewBase::automaticValueRange(double min, double max) {
    if (!std::isfinite(min) || !std::isfinite(max)) return {{0, 1}, 3};
    min = std::min(min, 0.0);
    max = std::max(max, 0.0);
    // This is the case where both ends are 0; a step of zero could not divide the range.
    if (max - min <= 0) return {{0, 1}, 3};
    const double step = niceStep((max - min) / 2);
    const double lo = std::floor(min / step) * step;
    const double hi = std::ceil(max / step) * step;
    // Rounded, as the quotient of two computed ends may fall just short of a whole number.
    const int ticks = static_cast<int>(std::llround((hi - lo) / step)) + 1;
    return {{lo, hi}, std::max(ticks, 2)};
}

// Gives no date while the plot has no area, because the mapping has no meaning then. A position
// outside the plot still gives a date, beyond the drawn range.
std::optional<Date> ChartViewBase::dateAtViewportPosition(QPointF position) const {
    const QRectF plot = chart_->plotArea();
    if (plot.isEmpty()) return std::nullopt;
    const QPointF inChart = chart_->mapFromScene(view_->mapToScene(position.toPoint()));
    const double ms = chart_->mapToValue(inChart, anchor_).x();
    // The limit keeps the rounding to an integer and the conversion to a date well within their
    // ranges.
    if (!std::isfinite(ms) || std::abs(ms) > 1e15) return std::nullopt;
    return dateOfMs(ms);
}

// The way back from dateAtViewportPosition, with the value in the data's units and the result in
// whole pixels.
QPointF ChartViewBase::viewportPosition(Date date, double value) const {
    return QPointF(view_->mapFromScene(chart_->mapToScene(mapping_.position(date, value))));
}

std::optional<Date> ChartViewBase::clampedDateAt(QPointF position) const {
    auto date = dateAtViewportPosition(position);
    if (!date) return std::nullopt;
    return clampToDataBounds(*date);
}

// A press alone changes nothing on screen; whether it becomes a tap or a drag is settled by the
// later moves and the release.
void ChartViewBase::pointerPressed(QPointF position) { rules_.pointerPressed(position); }

void ChartViewBase::pointerMoved(QPointF position, bool leftButtonDown) {
    // The rules get a function that finds the date, so they can work with positions without
    // knowing the chart or its axes.
    if (rules_.pointerMoved(position, leftButtonDown, [this](QPointF p) { return clampedDateAt(p); }))
        refreshInteraction();
}

void ChartViewBase::pointerReleased(QPointF position) {
    // The link goes along because the outcome of a release reaches the chart's owner through it,
    // not through this class.
    if (rules_.pointerReleased(position, [this](QPointF p) { return clampedDateAt(p); }, link_)) refreshInteraction();
}

void ChartViewBase::leaveEvent(QEvent* event) {
    if (rules_.pointerLeft()) refreshInteraction();
    QWidget::leaveEvent(event);
}

void ChartViewBase::keyPressEvent(QKeyEvent* event) {
    const auto key = ruleKey(event->key());
    // An event is accepted only when the rules took the key; otherwise it goes on, so Escape, for
    // example, can still reach a surrounding dialog.
    if (key && rules_.keyPressed(*key, event->modifiers() & Qt::ShiftModifier, cursorSamples(), link_)) {
        refreshInteraction();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void ChartViewBase::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    // Needed to paint the focus ring, just as the update on losing focus removes it.
    update();
}

void ChartViewBase::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    if (rules_.focusLost()) refreshInteraction();
    update();
}

void ChartViewBase::paintEvent(QPaintEvent*) {
    if (!hasFocus()) return;
    // The keyboard's focus: a ring round the chart.
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(accentColor(palette()), 2));
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 6, 6);
}

const std::vector<OverlayMark>& ChartViewBase::overlayMarks() const { return overlay_->marks(); }

const std::vector<Trace>& ChartViewBase::traces() const { return traces_->traces(); }

void ChartViewBase::setTraces(std::vector<Trace> traces) { traces_->setTraces(std::move(traces)); }

// Brings everything that depends on hover, pin and drag up to date in one pass: the band first,
// then the date and points it reads out, then the marks and the spoken text. It works from the
// current state alone, so calling it again without a change gives the same result.
void ChartViewBase::refreshInteraction() {
    // The band, by priority.
    HeaderState state = HeaderState::empty;
    DragLabel* dragLabel = band_->dragLabel();
    const auto selected = rules_.selectedDate();
    const auto drag = rules_.dragRange();
    // A drag that has no range yet shows no label and is treated like a hover here.
    if (rules_.isDragging() && drag) {
        state = HeaderState::dragLabel;
        hideReadouts();
        dragLabel->setRange(drag->first, drag->second, link_.sourceTimezone);
        dragLabel->setVisible(true);
    } else {
        dragLabel->setVisible(false);
        // showReadout may find nothing to show; the choice then falls from the hovered date to the
        // pinned one, and from there to an empty band.
        if (selected && showReadout(*selected, false)) state = HeaderState::hoverReadout;
        else if (link_.pinnedDate && showReadout(clampToDataBounds(*link_.pinnedDate), true))
            state = HeaderState::pinnedReadout;
        else hideReadouts();
    }
    headerState_ = state;
    // What the read-out reads out: its moment and the points marked there.
    readoutPoints_.clear();
    readoutDate_.reset();
    if (state == HeaderState::hoverReadout) {
        readoutDate_ = *selected;
        addHoverMarks(*selected, readoutPoints_);
    } else if (state == HeaderState::pinnedReadout) {
        // A pin may come from a chart with a longer domain, so it is drawn at the nearest moment
        // this one has.
        readoutDate_ = clampToDataBounds(*link_.pinnedDate);
        addPinMarks(*readoutDate_, readoutPoints_);
    }
    // The mark functions add rules as well, while the read-out refers to the points alone.
    std::erase_if(readoutPoints_, [](const OverlayMark& m) { return m.kind != OverlayMark::Kind::point; });
    refreshLegend();
    placeHeader();

    // Repeated on each refresh, because series or axis items may have been added since the last
    // one; items that have a cache are left as they are.
    cacheDrawnItems();

    // Marks: hover, pin, drag.
    std::vector<OverlayMark> marks;
    // Hover and pin marks give way during a drag, so the selected band stands alone.
    if (!rules_.isDragging()) {
        if (selected) addHoverMarks(*selected, marks);
        if (link_.pinnedDate) addPinMarks(clampToDataBounds(*link_.pinnedDate), marks);
    } else if (drag) {
        const QColor accent = accentColor(palette());
        marks.push_back(OverlayMark::band(drag->first, drag->second, withOpacity(accent, 0.2)));
        marks.push_back(OverlayMark::rule(drag->first, accent, 1));
        marks.push_back(OverlayMark::rule(drag->second, accent, 1));
    }
    overlay_->setMarks(std::move(marks));

    // Assistive technology reads what the band says, else what the keys do.
    const QString said = state == HeaderState::empty ? kKeyHelp : spokenHeaderText();
    // Compared first, so a pointer moving within one sample does not have the same text announced
    // again.
    if (said != accessibleDescription()) {
        setAccessibleDescription(said);
        if (QAccessible::isActive()) {
            QAccessibleEvent changed(this, QAccessible::DescriptionChanged);
            QAccessible::updateAccessibility(&changed);
        }
    }
}

// Walks the chart's item tree with a stack of its own and switches caching on where it is off.
void ChartViewBase::cacheDrawnItems() {
    // The series, grid and shapes change only with the data or the size:
    // each keeps its picture, so a hover or a pin repaints the marks over
    // cached pictures instead of every point again.
    const auto top = chart_->childItems();
    std::vector<QGraphicsItem*> pending(top.begin(), top.end());
    while (!pending.empty()) {
        QGraphicsItem* item = pending.back();
        pending.pop_back();
        // The marks change with every hover, so a kept picture of them would be thrown away each
        // time.
        if (item == overlay_) continue;
        // Texts are left alone: a cached text item keeps its old picture
        // when the axis gives it a new text.
        const bool text = item->type() == QGraphicsTextItem::Type || item->type() == QGraphicsSimpleTextItem::Type;
        if (!text && item->cacheMode() == QGraphicsItem::NoCache)
            item->setCacheMode(QGraphicsItem::DeviceCoordinateCache);
        const auto children = item->childItems();
        pending.insert(pending.end(), children.begin(), children.end());
    }
}

// Visits the same tree as cacheDrawnItems and asks each cached item to repaint, which discards its
// picture. It has to run after new data is in place, or the old points would be cached again.
void ChartViewBase::dropDrawnPictures() {
    // Qt Charts announces new points of a series only as a change of its
    // geometry, which leaves a kept picture in place when the bounds stay
    // the same (a zoomed level line spans the plot as the whole day's did):
    // new data paints every picture afresh.
    const auto top = chart_->childItems();
    std::vector<QGraphicsItem*> pending(top.begin(), top.end());
    while (!pending.empty()) {
        QGraphicsItem* item = pending.back();
        pending.pop_back();
        // Items without a cache are passed over, but their children are still visited, since these
        // may have one.
        if (item != overlay_ && item->cacheMode() != QGraphicsItem::NoCache) item->update();
        const auto children = item->childItems();
        pending.insert(pending.end(), children.begin(), children.end());
    }
}

// The visible read-out comes first. During a drag there is none, so the text is taken from the
// band as a whole.
QString ChartViewBase::headerText() const {
    if (headerState_ == HeaderState::empty) return {};
    if (QWidget* shown = band_->shownReadout()) return visibleText(shown);
    return visibleText(band_);  // the drag label; the legend is hidden meanwhile
}

// Chooses its source as headerText does, but takes the spoken form of the text, which becomes the
// accessible description.
QString ChartViewBase::spokenHeaderText() const {
    if (headerState_ == HeaderState::empty) return {};
    if (QWidget* shown = band_->shownReadout()) return spokenText(shown);
    return spokenText(band_);
}

// Visibility is judged relative to the read-out, so the button is found even while the chart's
// window is not on screen. The cast tells unpin buttons from other tool buttons; the result is
// null when no read-out is shown or it has no such button.
QAbstractButton* ChartViewBase::visibleUnpinButton() const {
    QWidget* shown = band_->shownReadout();
    if (!shown) return nullptr;
    for (auto* button : shown->findChildren<QToolButton*>())
        if (dynamic_cast<UnpinButton*>(button) && button->isVisibleTo(shown)) return button;
    return nullptr;
}

}  // namespace tavro::dashboard::charts
