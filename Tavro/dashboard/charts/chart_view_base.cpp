#include "Tavro/dashboard/charts/chart_view_base.h"

#include "Tavro/dashboard/charts/chart_colors.h"
#include "Tavro/dashboard/charts/time_axis.h"

#include <QAreaSeries>
#include <QCategoryAxis>
#include <QGraphicsItem>
#include <QGraphicsLayout>
#include <QHBoxLayout>
#include <QLegend>
#include <QLegendMarker>
#include <QLineSeries>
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

double niceStep(double rough) {
    if (!(rough > 0) || !std::isfinite(rough)) return 1;
    const double magnitude = std::pow(10.0, std::floor(std::log10(rough)));
    for (double m : {1.0, 2.0, 2.5, 5.0, 10.0})
        if (m * magnitude >= rough) return m * magnitude;
    return 10 * magnitude;
}

}  // namespace

OverlayMark OverlayMark::rule(Date at, QColor color, qreal width, std::vector<qreal> dash) {
    OverlayMark m;
    m.kind = Kind::rule;
    m.at = at;
    m.color = color;
    m.lineWidth = width;
    m.dash = std::move(dash);
    return m;
}

OverlayMark OverlayMark::point(Date at, double value, QColor color, qreal symbolSize) {
    OverlayMark m;
    m.kind = Kind::point;
    m.at = at;
    m.value = value;
    m.color = color;
    m.symbolSize = symbolSize;
    return m;
}

OverlayMark OverlayMark::band(Date from, Date to, QColor color) {
    OverlayMark m;
    m.kind = Kind::band;
    m.at = from;
    m.end = to;
    m.color = color;
    return m;
}

// --- the plot's view: forwards the pointer to the chart ----------------------

class ChartViewBase::PlotView : public QChartView {
public:
    PlotView(QChart* chart, ChartViewBase* owner) : QChartView(chart, owner), owner_(owner) {
        setMouseTracking(true);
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
    void mouseDoubleClickEvent(QMouseEvent* e) override {
        // A second quick click is a tap of its own.
        if (e->button() == Qt::LeftButton) owner_->pointerPressed(e->position());
        e->accept();
    }
    void wheelEvent(QWheelEvent* e) override { e->ignore(); }
    // The chart's own height decides the plot's.
    QSize minimumSizeHint() const override { return {0, 0}; }

private:
    ChartViewBase* owner_;
};

// --- the marks over the plot --------------------------------------------------

class ChartViewBase::OverlayItem : public QGraphicsItem {
public:
    explicit OverlayItem(ChartViewBase* owner) : owner_(owner) {
        setZValue(1000);
        setAcceptedMouseButtons(Qt::NoButton);
        setAcceptHoverEvents(false);
    }

    void plotAreaChanged() {
        prepareGeometryChange();
        area_ = owner_->chart_->plotArea();
    }

    QRectF boundingRect() const override { return area_.adjusted(-8, -8, 8, 8); }

    void paint(QPainter* p, const QStyleOptionGraphicsItem*, QWidget*) override {
        const auto& marks = owner_->marks_;
        if (marks.empty() || area_.isEmpty()) return;
        p->save();
        p->setRenderHint(QPainter::Antialiasing);
        const QRectF plot = area_;
        auto xOf = [&](Date d) { return owner_->chart_->mapToPosition(QPointF(msOf(d), 0), owner_->anchor_).x(); };
        for (const auto& m : marks) {
            switch (m.kind) {
            case OverlayMark::Kind::band: {
                p->setClipRect(plot);
                double x1 = xOf(m.at), x2 = xOf(m.end);
                if (!std::isfinite(x1) || !std::isfinite(x2)) break;
                if (x2 < x1) std::swap(x1, x2);
                p->fillRect(QRectF(QPointF(x1, plot.top()), QPointF(x2, plot.bottom())), m.color);
                p->setClipping(false);
                break;
            }
            case OverlayMark::Kind::rule: {
                const double x = xOf(m.at);
                if (!std::isfinite(x) || x < plot.left() - 0.5 || x > plot.right() + 0.5) break;
                QPen pen(m.color, m.lineWidth, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
                pen.setMiterLimit(10);
                if (!m.dash.empty()) {
                    QList<qreal> pattern;
                    for (qreal d : m.dash) pattern << d / m.lineWidth;
                    pen.setDashPattern(pattern);
                    pen.setDashOffset(0);
                }
                p->setPen(pen);
                p->drawLine(QPointF(x, plot.top()), QPointF(x, plot.bottom()));
                break;
            }
            case OverlayMark::Kind::point: {
                const QPointF c = owner_->chart_->mapToPosition(QPointF(msOf(m.at), m.value / owner_->valueScale_),
                                                                owner_->anchor_);
                if (!std::isfinite(c.x()) || !std::isfinite(c.y())) break;
                const qreal d = std::sqrt(std::max<qreal>(m.symbolSize, 1));
                p->setPen(QPen(Qt::white, 1.2));
                p->setBrush(m.color);
                p->drawEllipse(c, d / 2, d / 2);
                break;
            }
            }
        }
        p->restore();
    }

private:
    ChartViewBase* owner_;
    QRectF area_;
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
    emptyText_->setZValue(999);
    emptyText_->setVisible(false);

    timeAxis_ = new QCategoryAxis();
    timeAxis_->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
    valueAxis_ = new QValueAxis();
    chart_->addAxis(timeAxis_, Qt::AlignBottom);
    chart_->addAxis(valueAxis_, Qt::AlignLeft);
    anchor_ = new QLineSeries();
    attachSeries(anchor_, false);
    styleAxes();

    view_ = new PlotView(chart_, this);
    overlay_ = new OverlayItem(this);
    overlay_->setParentItem(chart_);
    connect(chart_, &QChart::plotAreaChanged, this, [this] {
        overlay_->plotAreaChanged();
        placeEmptyText();
        relayTimeAxis();
        dropDrawnPictures();
    });

    header_ = new QWidget(this);
    headerRow_ = new QHBoxLayout(header_);
    headerRow_->setContentsMargins(0, 0, 0, 0);
    headerRow_->setSpacing(0);
    headerRow_->addStretch(1);
    dragLabel_ = new DragLabel(dragForm, header_);
    dragLabel_->setVisible(false);
    headerRow_->addWidget(dragLabel_, 0, Qt::AlignVCenter);
    headerRow_->addStretch(1);

    // The header sits above the plot's view, in a band of constant height
    // (placeHeader).
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(0);
    headerSpace_ = new QSpacerItem(0, kHeaderMinimumHeight, QSizePolicy::Minimum, QSizePolicy::Fixed);
    column_->addItem(headerSpace_);
    column_->addWidget(view_, 1);
    header_->raise();

    setMouseTracking(true);
    setTimeDomain(std::nullopt);
    setValueAxis({0, 1}, 3);
}

ChartViewBase::~ChartViewBase() = default;

QChartView* ChartViewBase::chartView() const { return view_; }

QSize ChartViewBase::sizeHint() const { return {600, 260}; }

QSize ChartViewBase::minimumSizeHint() const { return {240, 140}; }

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

void ChartViewBase::attachSeries(QAbstractSeries* series, bool inLegend) {
    chart_->addSeries(series);
    series->attachAxis(timeAxis_);
    series->attachAxis(valueAxis_);
    series->setProperty(kInLegend, inLegend);
    if (!inLegend)
        for (auto* marker : chart_->legend()->markers(series)) marker->setVisible(false);
}

void ChartViewBase::showLegend() {
    if (hasLegend_) return;
    hasLegend_ = true;
    // Qt's own legend would take its height from the plot; ours lies in the
    // band, which is there anyway for the read-outs.
    chart_->legend()->setVisible(false);
    legend_ = new QWidget(header_);
    auto* row = new QHBoxLayout(legend_);
    row->setContentsMargins(0, 0, 0, 2);
    row->setSpacing(12);
    headerRow_->insertWidget(headerRow_->count() - 1, legend_, 0, Qt::AlignBottom);
    refreshLegend();
}

void ChartViewBase::refreshLegend() {
    if (!legend_) return;
    // The named series on the chart that were attached for the legend.
    std::vector<std::pair<QString, QColor>> entries;
    for (QAbstractSeries* series : chart_->series()) {
        if (series->name().isEmpty() || !series->property(kInLegend).toBool()) continue;
        QColor color;
        if (auto* area = qobject_cast<QAreaSeries*>(series)) color = area->brush().color();
        else if (auto* line = qobject_cast<QXYSeries*>(series)) color = line->pen().color();
        entries.emplace_back(series->name(), color);
    }
    if (entries == legendEntries_) return;
    legendEntries_ = entries;
    auto* row = static_cast<QHBoxLayout*>(legend_->layout());
    while (QLayoutItem* item = row->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const auto& [label, color] : entries) {
        auto* entry = new QWidget(legend_);
        auto* r = new QHBoxLayout(entry);
        r->setContentsMargins(0, 0, 0, 0);
        r->setSpacing(4);
        auto* dot = new Dot(8, entry);
        dot->setColor(color);
        r->addWidget(dot, 0, Qt::AlignVCenter);
        auto* text = makeLabel({11, QFont::Normal, false}, primaryColor(palette()), entry);
        text->setText(label);
        r->addWidget(text, 0, Qt::AlignVCenter);
        row->addWidget(entry);
    }
}

bool ChartViewBase::isLegendShown() const { return legend_ && !legend_->isHidden(); }

QStringList ChartViewBase::legendLabels() const {
    QStringList labels;
    for (const auto& [label, color] : legendEntries_) labels << label;
    return labels;
}

int ChartViewBase::valueTickCount() const { return valueAxis_->tickCount(); }

void ChartViewBase::addReadout(QWidget* readout, bool fillsWidth) {
    readout->setParent(header_);
    readout->setVisible(false);
    headerRow_->insertWidget(headerRow_->count() - 1, readout, fillsWidth ? 1 : 0, Qt::AlignVCenter);
    readouts_.emplace_back(readout, fillsWidth);
    readoutRoom_ = -1;
    placeHeader();
}

void ChartViewBase::setHeaderBottomPadding(int padding) {
    headerBottomPadding_ = std::max(0, padding);
    readoutRoom_ = -1;
    placeHeader();
}

QRect ChartViewBase::headerGeometry() const { return header_->geometry(); }

int ChartViewBase::tallestReadoutHeight(QWidget* readout) const { return readout->sizeHint().height(); }

int ChartViewBase::readoutRoom() const {
    if (readoutRoom_ < 0) {
        int tallest = dragLabel_->sizeHint().height();
        for (const auto& [w, fills] : readouts_) tallest = std::max(tallest, tallestReadoutHeight(w));
        readoutRoom_ = std::max(kHeaderMinimumHeight, tallest + headerBottomPadding_);
    }
    return readoutRoom_;
}

int ChartViewBase::headerRoom() const { return std::max(readoutRoom(), minimumHeaderRoom_); }

void ChartViewBase::setMinimumHeaderRoom(int height) {
    minimumHeaderRoom_ = height;
    placeHeader();
}

void ChartViewBase::placeHeader() {
    // The band keeps its height whatever it shows, so the plot below never
    // moves: a hover, a pin or new data only change what the band holds.
    const int room = headerRoom();
    if (headerSpace_->sizeHint().height() != room) {
        headerSpace_->changeSize(0, room, QSizePolicy::Minimum, QSizePolicy::Fixed);
        column_->invalidate();
    }
    const QRect geometry(0, 0, width(), room - headerBottomPadding_);
    if (header_->geometry() != geometry) header_->setGeometry(geometry);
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
    return QPointF(view_->viewport()->mapFrom(this, position.toPoint()));
}

void ChartViewBase::mousePressEvent(QMouseEvent* event) {
    if (auto p = overPlot(event->position()); p && event->button() == Qt::LeftButton) pointerPressed(*p);
}

void ChartViewBase::mouseMoveEvent(QMouseEvent* event) {
    const QPointF inPlot(view_->viewport()->mapFrom(this, event->position().toPoint()));
    if (overPlot(event->position()) || (isDragging_ && pressPosition_))
        pointerMoved(inPlot, event->buttons() & Qt::LeftButton);
}

void ChartViewBase::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    pointerReleased(QPointF(view_->viewport()->mapFrom(this, event->position().toPoint())));
}

void ChartViewBase::updateHeaderStretch() {
    bool fill = false;
    for (const auto& [w, fills] : readouts_)
        if (fills && !w->isHidden()) fill = true;
    headerRow_->setStretch(0, fill ? 0 : 1);
    headerRow_->setStretch(headerRow_->count() - 1, fill ? 0 : 1);
}

Date ChartViewBase::clampToDataBounds(Date date) const {
    if (!xDomain_) return date;
    return std::min(std::max(date, xDomain_->lower), xDomain_->upper);
}

void ChartViewBase::setLink(ChartLink link) {
    const bool pinChanged = link.pinnedDate != link_.pinnedDate || link.isPinOrigin != link_.isPinOrigin;
    const bool zoneChanged = link.sourceTimezone != link_.sourceTimezone;
    link_ = std::move(link);
    if (zoneChanged) relayTimeAxis();
    if (pinChanged || zoneChanged) refreshInteraction();
}

void ChartViewBase::setPin(const std::optional<Date>& pinnedDate, bool isPinOrigin) {
    if (pinnedDate == link_.pinnedDate && isPinOrigin == link_.isPinOrigin) return;
    link_.pinnedDate = pinnedDate;
    link_.isPinOrigin = isPinOrigin;
    refreshInteraction();
}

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
    if (drawn == drawnRange_ && laidTickWidth_ >= 0) return;
    drawnRange_ = drawn;
    laidTickWidth_ = -1;
    relayTimeAxis();
}

void ChartViewBase::relayTimeAxis() {
    const int width = std::max(0, static_cast<int>(chart_->plotArea().width()));
    const int maxTicks = std::clamp(width / 80, 2, 12);
    const bool zoneSame = laidZoneSet_ && laidZone_ == link_.sourceTimezone;
    if (laidTickWidth_ == maxTicks && zoneSame) return;
    laidTickWidth_ = maxTicks;
    laidZone_ = link_.sourceTimezone;
    laidZoneSet_ = true;

    const double lo = msOf(drawnRange_.lower), hi = msOf(drawnRange_.upper);
    for (const auto& label : timeAxis_->categoriesLabels()) timeAxis_->remove(label);
    timeAxis_->setStartValue(lo);
    for (const auto& tick : timeAxisTicks(lo, hi, maxTicks, link_.sourceTimezone))
        timeAxis_->append(tick.label, tick.msecs);
    timeAxis_->setRange(lo, hi);
}

void ChartViewBase::setValueAxis(ValueRange range, int tickCount, bool shortMarks) {
    if (!(range.upper > range.lower) || !std::isfinite(range.lower) || !std::isfinite(range.upper))
        range = {range.lower, range.lower + 1};
    if (!std::isfinite(range.lower)) range = {0, 1};
    valueRange_ = range;
    tickCount = std::max(2, tickCount);
    const double largest = std::max(std::abs(range.lower), std::abs(range.upper));
    QString suffix;
    valueScale_ = 1;
    if (shortMarks && largest >= 1e7) {
        valueScale_ = 1e6;
        suffix = QStringLiteral("M");
    } else if (shortMarks && largest >= 1e4) {
        valueScale_ = 1e3;
        suffix = QStringLiteral("K");
    }
    range = {range.lower / valueScale_, range.upper / valueScale_};
    // As many decimals as the marks need (0, 8, 16 or 0, 0.5, 1), and no
    // more than their size is worth (0, 571, 1142 for a top of 1142.28).
    const double step = (range.upper - range.lower) / (tickCount - 1);
    const int most = step >= 10 ? 0 : std::clamp(1 - static_cast<int>(std::floor(std::log10(step))), 1, 6);
    int decimals = 0;
    while (decimals < most && std::abs(step * std::pow(10.0, decimals) - std::round(step * std::pow(10.0, decimals))) > 1e-6)
        ++decimals;
    valueAxis_->setLabelFormat(QStringLiteral("%.") + QString::number(decimals) + QStringLiteral("f") + suffix);
    valueAxis_->setRange(range.lower, range.upper);
    valueAxis_->setTickCount(tickCount);
}

std::pair<ValueRange, int> ChartViewBase::automaticValueRange(double min, double max) {
    if (!std::isfinite(min) || !std::isfinite(max)) return {{0, 1}, 3};
    min = std::min(min, 0.0);
    max = std::max(max, 0.0);
    if (max - min <= 0) return {{0, 1}, 3};
    const double step = niceStep((max - min) / 2);
    const double lo = std::floor(min / step) * step;
    const double hi = std::ceil(max / step) * step;
    const int ticks = static_cast<int>(std::llround((hi - lo) / step)) + 1;
    return {{lo, hi}, std::max(ticks, 2)};
}

std::optional<Date> ChartViewBase::dateAtViewportPosition(QPointF position) const {
    const QRectF plot = chart_->plotArea();
    if (plot.isEmpty()) return std::nullopt;
    const QPointF inChart = chart_->mapFromScene(view_->mapToScene(position.toPoint()));
    const double ms = chart_->mapToValue(inChart, anchor_).x();
    if (!std::isfinite(ms) || std::abs(ms) > 1e15) return std::nullopt;
    return dateOfMs(ms);
}

QPointF ChartViewBase::viewportPosition(Date date, double value) const {
    const QPointF inChart = chart_->mapToPosition(QPointF(msOf(date), value / valueScale_), anchor_);
    return QPointF(view_->mapFromScene(chart_->mapToScene(inChart)));
}

std::optional<Date> ChartViewBase::clampedDateAt(QPointF position) const {
    auto date = dateAtViewportPosition(position);
    if (!date) return std::nullopt;
    return clampToDataBounds(*date);
}

void ChartViewBase::pointerPressed(QPointF position) {
    pressPosition_ = position;
}

void ChartViewBase::pointerMoved(QPointF position, bool leftButtonDown) {
    if (leftButtonDown && pressPosition_) {
        const QPointF moved = position - *pressPosition_;
        if (isDragging_ || std::hypot(moved.x(), moved.y()) >= kMinimumDragDistance) {
            isDragging_ = true;
            selectedDate_.reset();
            if (!chart_->plotArea().isEmpty()) {
                if (auto start = clampedDateAt(*pressPosition_)) dragStart_ = start;
                if (auto end = clampedDateAt(position)) dragEnd_ = end;
            }
            refreshInteraction();
            return;
        }
    }
    if (isDragging_) return;
    if (auto date = clampedDateAt(position)) {
        if (selectedDate_ == date) return;
        selectedDate_ = date;
        refreshInteraction();
    }
}

void ChartViewBase::pointerReleased(QPointF position) {
    if (!pressPosition_) return;
    pressPosition_.reset();
    if (!isDragging_) {
        if (auto date = clampedDateAt(position); date && link_.onPinDate) {
            auto onPin = link_.onPinDate;  // the call may replace the inputs
            onPin(*date);
        }
        return;
    }
    if (dragStart_ && dragEnd_) {
        const Date lower = std::min(*dragStart_, *dragEnd_);
        const Date upper = std::max(*dragStart_, *dragEnd_);
        if (std::chrono::duration<double>(upper - lower).count() >= kMinimumZoomSeconds && link_.onZoomSelection) {
            auto onZoom = link_.onZoomSelection;
            onZoom(lower, upper);
        }
    }
    isDragging_ = false;
    dragStart_.reset();
    dragEnd_.reset();
    refreshInteraction();
}

void ChartViewBase::leaveEvent(QEvent* event) {
    if (selectedDate_) {
        selectedDate_.reset();
        refreshInteraction();
    }
    QWidget::leaveEvent(event);
}

void ChartViewBase::refreshInteraction() {
    // Header, by priority.
    HeaderState state = HeaderState::empty;
    if (isDragging_ && dragStart_ && dragEnd_) {
        state = HeaderState::dragLabel;
        hideReadouts();
        dragLabel_->setRange(std::min(*dragStart_, *dragEnd_), std::max(*dragStart_, *dragEnd_), link_.sourceTimezone);
        dragLabel_->setVisible(true);
    } else {
        dragLabel_->setVisible(false);
        if (selectedDate_ && showReadout(*selectedDate_, false)) state = HeaderState::hoverReadout;
        else if (link_.pinnedDate && showReadout(clampToDataBounds(*link_.pinnedDate), true))
            state = HeaderState::pinnedReadout;
        else hideReadouts();
    }
    headerState_ = state;
    if (legend_) {
        refreshLegend();
        legend_->setVisible(state == HeaderState::empty);
    }
    updateHeaderStretch();
    placeHeader();

    cacheDrawnItems();

    // Marks: hover, pin, drag.
    marks_.clear();
    if (!isDragging_) {
        if (selectedDate_) addHoverMarks(*selectedDate_, marks_);
        if (link_.pinnedDate) addPinMarks(clampToDataBounds(*link_.pinnedDate), marks_);
    } else if (dragStart_ && dragEnd_) {
        const QColor accent = accentColor(palette());
        const Date lo = std::min(*dragStart_, *dragEnd_), hi = std::max(*dragStart_, *dragEnd_);
        marks_.push_back(OverlayMark::band(lo, hi, withOpacity(accent, 0.2)));
        marks_.push_back(OverlayMark::rule(lo, accent, 1));
        marks_.push_back(OverlayMark::rule(hi, accent, 1));
    }
    overlay_->update();
}

void ChartViewBase::cacheDrawnItems() {
    // The series, grid and shapes change only with the data or the size:
    // each keeps its picture, so a hover or a pin repaints the marks over
    // cached pictures instead of every point again.
    const auto top = chart_->childItems();
    std::vector<QGraphicsItem*> pending(top.begin(), top.end());
    while (!pending.empty()) {
        QGraphicsItem* item = pending.back();
        pending.pop_back();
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
        if (item != overlay_ && item->cacheMode() != QGraphicsItem::NoCache) item->update();
        const auto children = item->childItems();
        pending.insert(pending.end(), children.begin(), children.end());
    }
}

QString ChartViewBase::headerText() const {
    if (headerState_ == HeaderState::empty) return {};
    return visibleText(header_);  // the legend is hidden meanwhile
}

QAbstractButton* ChartViewBase::visibleUnpinButton() const {
    for (auto* button : header_->findChildren<QToolButton*>())
        if (dynamic_cast<UnpinButton*>(button) && button->isVisibleTo(header_)) return button;
    return nullptr;
}

}  // namespace tavro::dashboard::charts
