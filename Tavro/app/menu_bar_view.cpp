/*
 * Builds the popover's widgets once, then keeps them current by writing a fresh PopoverModel into
 * them. Signals from the monitor's status, uploads and pins and from the configuration lead to
 * scheduleRefresh(), whose queued refresh() reads the inputs, builds the model and hands it to
 * apply(). apply() compares parts of it with the previous model before storing it, and leaves the
 * tab order and laidOut() to a later event-loop turn. Clicks go the other way, to the monitor or
 * the shell actions. The monitor and the configuration are held by reference, so both must outlive
 * the view.
 */
#include "Tavro/app/menu_bar_view.h"

#include "Tavro/app/app_icons.h"
#include "Tavro/engine/performance_monitor.h"
#include "Tavro/engine/monitor_status.h"
#include "Tavro/engine/process_pins.h"
#include "Tavro/engine/upload_bookkeeping.h"
#include "Tavro/model/configuration_manager.h"
#include "Tavro/ui/focus_order.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tavro::app {

namespace {

// Lines of the red error under the status rows.
constexpr int kErrorLines = 2;

// A status row: its label in the secondary tone, then the values.
QHBoxLayout* statusRow(QWidget* row, const QString& label) {
    // The layout installs itself on the row and belongs to it; the caller appends the value labels
    // to the returned pointer and must not delete it.
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(6);
    h->addWidget(plainLabel(label, 12, Tone::secondary, QFont::Normal, row));
    return h;
}

// Builds the style sheet of the filled start/stop button from one tone: hover is the same colour
// 10% lighter, pressed a darker one. apply() calls it again when the button's model changes.
QString prominentStyle(Tone tone) {
    // White on the deeper colour, on every palette.
    const QColor c = accentColor(tone, false);
    // The ring colour is read from the palette at the time of the call and is then fixed in the
    // returned text.
    const QColor ring = QApplication::palette().color(QPalette::Highlight);
    // The 2-pixel border is there even without focus, only transparent. Focus changes just its
    // colour, so the button keeps its size and its text does not shift.
    return QString("QPushButton { background-color: %1; color: white; border: 2px solid transparent;"
                   " border-radius: 6px; padding: 4px 8px; font-weight: 600; }"
                   "QPushButton:hover { background-color: %2; }"
                   "QPushButton:pressed { background-color: %3; }"
                   "QPushButton:focus { border-color: %4; }"
                   "QPushButton:disabled { background-color: rgba(128,128,128,90); color: rgba(255,255,255,210); }")
        .arg(c.name(), c.lighter(110).name(), c.darker(115).name(), ring.lighter(130).name());
}

}  // namespace

// --- StatusDotWidget -----------------------------------------------------------------

StatusDotWidget::StatusDotWidget(QWidget* parent) : QWidget(parent), animation_(new QVariantAnimation(this)) {
    // Leaves room for the dot at its largest: 8 pixels times 1.3 is 10.4, so 0.8 pixels stay free
    // on each side and the growing circle is not clipped.
    setFixedSize(12, 12);
    // The value runs from 0 up to 1 at half time and back to 0. Start and end are equal, so the
    // loop has no jump where it begins again.
    animation_->setStartValue(0.0);
    animation_->setKeyValueAt(0.5, 1.0);
    animation_->setEndValue(0.0);
    animation_->setDuration(2000);  // one second out, one second back
    // A negative count repeats until stop(); updateBreathing() is what ends it.
    animation_->setLoopCount(-1);
    // Each step only stores the phase and asks for a repaint; size and opacity are worked out in
    // paintEvent().
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        phase_ = v.toDouble();
        update();
    });
    setAccessibleName("Collection inactive");
}

// The accessible name is set before the early return, because it may change while the active state
// stays the same.
void StatusDotWidget::setActive(bool active, const std::string& name) {
    setAccessibleName(qs(name));
    if (active == active_) return;
    active_ = active;
    // The explicit update() is needed when the dot turns inactive: the animation has stopped by
    // then and asks for no further repaint, so the green would stay.
    updateBreathing();
    update();
}

// Read from the animation itself, so there is no second flag that could disagree with it.
bool StatusDotWidget::breathing() const { return animation_->state() == QAbstractAnimation::Running; }

// A dot set active while hidden does not start breathing; being shown starts it. Hiding stops it,
// so a dot out of sight causes no timer work.
void StatusDotWidget::showEvent(QShowEvent*) { updateBreathing(); }
void StatusDotWidget::hideEvent(QHideEvent*) { updateBreathing(); }

// Brings the animation in line with what is wanted and acts only where the two differ, so it may
// be called at any time and a running breath is not restarted.
void StatusDotWidget::updateBreathing() {
    const bool breathe = active_ && isVisible();
    if (breathe && !breathing()) {
        animation_->start();
    } else if (!breathe && breathing()) {
        animation_->stop();
        // stop() leaves the last value in place. Without this reset the next activation would
        // first paint the dot at the size where the last breath broke off.
        phase_ = 0;
    }
}

void StatusDotWidget::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Ease in and out over each second.
    const double eased = (1 - std::cos(std::numbers::pi * phase_)) / 2;
    // At phase 0.5 the eased value is 0.5, the scale 1.15 and the diameter 9.2 pixels; at phase 1
    // they are 1, 1.3 and 10.4. An inactive dot stays at 8 pixels.
    const double scale = active_ ? 1 + 0.3 * eased : 1;
    QColor c = active_ ? dotColor(StatusDot::green) : QColor(128, 128, 128, 128);
    // Opacity falls as the size grows, from 1 to 0.7. The gray keeps its own fixed alpha of 128.
    if (active_) c.setAlphaF(1 - 0.3 * eased);
    const double d = 8 * scale;
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawEllipse(QRectF((width() - d) / 2, (height() - d) / 2, d, d));
}

// --- MenuBarView ---------------------------------------------------------------------

MenuBarView::MenuBarView(engine::PerformanceMonitor& monitor, model::ConfigurationManager& config,
                         ShellActions actions, TimeText timeText, QWidget* parent)
    : QWidget(parent), monitor_(monitor), config_(config), actions_(std::move(actions)), timeText_(std::move(timeText)) {
    // The fixed width, less the two 12-pixel margins, is what apply() falls back on when it wraps
    // the error text.
    setFixedWidth(kWidth);
    setAccessibleName("Tavro Endpoint");
    // Holds the focus at opening (not a Tab stop), so the first Tab reaches the first control.
    setFocusPolicy(Qt::ClickFocus);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(12);

    // 1. Header.
    auto* header = new QHBoxLayout();
    header->setSpacing(8);
    auto* icon = new QLabel(this);
    icon->setPixmap(trayPixmap(StatusDot::none, 24, devicePixelRatioF()));
    icon->setFixedSize(24, 24);
    header->addWidget(icon);
    header->addWidget(plainLabel("Tavro Endpoint", 13, Tone::primary, QFont::Bold, this));
    header->addStretch();
    settings_ = new SymbolButton(Symbol::gear, Tone::secondary, 14, this);
    settings_->setIcon(settingsIcon(toneColor(Tone::secondary)));
    settings_->setToolTip("Settings");
    settings_->setAccessibleName("Open Settings");
    // An action may be left empty; the click then still asks the popover to close. When it is set,
    // it runs before that request.
    connect(settings_, &QToolButton::clicked, this, [this] {
        if (actions_.openSettings) actions_.openSettings();
        emit closeRequested();
    });
    header->addWidget(settings_);
    dot_ = new StatusDotWidget(this);
    header->addWidget(dot_);
    layout->addLayout(header);

    // 2. Helper banner (stretched to the full width by negative margins of its own).
    banner_ = new HealthBannerWidget([this] { monitor_.handleHelperBannerAction(); }, this);
    layout->addWidget(banner_);

    // 3, 4. Status.
    layout->addWidget(divider(this));
    auto* status = new QVBoxLayout();
    status->setSpacing(6);
    // A figure row: its title, the value, and an optional detail in the secondary tone.
    auto figureRow = [&](const QString& title, Tone tone, QFont::Weight weight, QLabel** value, QLabel** detail = nullptr) {
        // The row is a widget of its own, not just a layout, so apply() can hide title and values
        // together and give the whole row one figure text.
        auto* row = new FigureStop(this);
        auto* h = statusRow(row, title);
        *value = plainLabel({}, 12, tone, weight, row);
        h->addWidget(*value);
        // Without a detail pointer no second label is made. Only the pending and uploaded rows
        // have one.
        if (detail) {
            *detail = plainLabel({}, 12, Tone::secondary, QFont::Normal, row);
            h->addWidget(*detail);
        }
        h->addStretch();
        status->addWidget(row);
        return row;
    };
    // The order of these calls is the order on screen. All rows are made here, also those without
    // a value yet; apply() shows or hides them.
    statusRow_ = figureRow("Status:", Tone::primary, QFont::Medium, &status_);
    lastCollectionRow_ = figureRow("Last collection:", Tone::primary, QFont::Normal, &lastCollection_);
    pendingRow_ = figureRow("Pending:", Tone::primary, QFont::Normal, &pending_, &pendingSize_);
    collectedRow_ = figureRow("Collected:", Tone::green, QFont::Normal, &collected_);
    uploadedRow_ = figureRow("Uploaded:", Tone::blue, QFont::Normal, &uploaded_, &uploadedDetail_);
    setAsideRow_ = figureRow("Set aside:", Tone::orange, QFont::Normal, &setAside_);
    refusedRow_ = figureRow("Refused:", Tone::red, QFont::Normal, &refused_);
    // Built by hand because it has no title and its text wraps, unlike the figure rows.
    errorRow_ = new FigureStop(this);
    {
        auto* h = new QHBoxLayout(errorRow_);
        h->setContentsMargins(0, 0, 0, 0);
        error_ = plainLabel({}, 11, Tone::red, QFont::Normal, errorRow_);
        error_->setWordWrap(true);
        error_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        // The height is fixed at two lines plus 2 pixels, so a line spacing of 15 gives 32. A
        // short error takes as much room as a long one, and the rows below do not move when the
        // message changes.
        error_->setFixedHeight(QFontMetrics(error_->font()).lineSpacing() * kErrorLines + 2);
        h->addWidget(error_);
    }
    status->addWidget(errorRow_);
    layout->addLayout(status);

    // 5. Current metrics.
    metricsSection_ = new QWidget(this);
    {
        auto* v = new QVBoxLayout(metricsSection_);
        v->setContentsMargins(0, 0, 0, 0);
        v->setSpacing(12);
        v->addWidget(divider(metricsSection_));
        metrics_ = new QuickMetricsWidget(monitor_, config_, metricsSection_);
        v->addWidget(metrics_, 1);
    }
    // It takes the height left: its process lists scroll, nothing else does.
    layout->addWidget(metricsSection_, 1);

    // 6, 7. Controls.
    layout->addWidget(divider(this));
    auto* controls = new QVBoxLayout();
    controls->setSpacing(8);
    startStop_ = new QPushButton(this);
    startStop_->setMinimumHeight(32);
    startStop_->setIconSize(QSize(12, 12));
    connect(startStop_, &QPushButton::clicked, this, [this] { app::toggleMonitoring(monitor_, config_); });
    controls->addWidget(startStop_);
    // Shares its place with the upload button below: apply() shows one of the two, or neither.
    uploadBusy_ = new QWidget(this);
    uploadBusy_->setFixedHeight(32);
    {
        auto* h = new QHBoxLayout(uploadBusy_);
        h->setContentsMargins(0, 0, 0, 0);
        h->addStretch();
        auto* bar = new QProgressBar(uploadBusy_);
        // An equal minimum and maximum of 0 makes Qt show a busy indicator instead of a
        // percentage.
        bar->setRange(0, 0);
        bar->setTextVisible(false);
        bar->setFixedSize(48, 8);
        bar->setAccessibleName("Uploading");
        h->addWidget(bar);
        h->addWidget(plainLabel("Uploading...", 13, Tone::secondary, QFont::Normal, uploadBusy_));
        h->addStretch();
    }
    controls->addWidget(uploadBusy_);
    upload_ = new QPushButton(symbolIcon(Symbol::upload, toneColor(Tone::primary)), "Upload Now", this);
    upload_->setMinimumHeight(30);
    connect(upload_, &QPushButton::clicked, this, [this] { performUpload(); });
    controls->addWidget(upload_);
    dashboard_ = new QPushButton("Open Dashboard", this);
    dashboard_->setMinimumHeight(30);
    connect(dashboard_, &QPushButton::clicked, this, [this] {
        if (actions_.openDashboard) actions_.openDashboard();
        emit closeRequested();
    });
    controls->addWidget(dashboard_);
    layout->addLayout(controls);

    // 8, 9. Footer.
    layout->addWidget(divider(this));
    auto* footer = new QHBoxLayout();
    footer->setSpacing(6);
    // The interval texts and the settings prompt are alternatives; apply() shows the first with a
    // destination configured and the second without.
    footerInterval_ = new FigureStop(this);
    {
        auto* h = new QHBoxLayout(footerInterval_);
        h->setContentsMargins(0, 0, 0, 0);
        h->setSpacing(6);
        interval_ = plainLabel({}, 11, Tone::secondary, QFont::Normal, footerInterval_);
        uploadInterval_ = plainLabel({}, 11, Tone::secondary, QFont::Normal, footerInterval_);
        h->addWidget(interval_);
        h->addWidget(uploadInterval_);
    }
    footer->addWidget(footerInterval_);
    prompt_ = new QPushButton(symbolIcon(Symbol::warning, toneColor(Tone::orange)),
                              "Configure Storage or Upload in Settings", this);
    prompt_->setFlat(true);
    prompt_->setFont(uiFont(11));
    prompt_->setIconSize(QSize(11, 11));
    prompt_->setCursor(Qt::PointingHandCursor);
    prompt_->setToolTip("Open Settings to configure a metrics destination");
    prompt_->setStyleSheet(focusRingStyle("QPushButton") + QString("QPushButton { color: %1; text-align: left; }")
                                                               .arg(toneColor(Tone::orange).name()));
    connect(prompt_, &QPushButton::clicked, this, [this] {
        // Opens the settings window (or raises it), as its help text says.
        if (actions_.openSettings) actions_.openSettings();
        emit closeRequested();
    });
    footer->addWidget(prompt_);
    footer->addStretch();
    layout->addLayout(footer);
    // Without the metrics block the rest stays at the top.
    layout->addStretch(0);

    // Every published change, coalesced into one redraw.
    using Status = engine::MonitorStatus;
    // The braces deduce a single type, so signals listed together must have the same signature;
    // one that differs needs a connect() of its own. With the view as receiver, the connections
    // end when it is destroyed.
    for (auto signal : {&Status::lastMetricsChanged, &Status::countersChanged, &Status::lastErrorChanged,
                        &Status::storageStatusChanged, &Status::captureChanged})
        connect(&monitor_.status(), signal, this, &MenuBarView::scheduleRefresh);
    connect(&monitor_.status(), &Status::runningChanged, this, &MenuBarView::scheduleRefresh);
    connect(&monitor_.status(), &Status::helperBannerStateChanged, this, &MenuBarView::scheduleRefresh);
    connect(&monitor_.uploads(), &engine::UploadBookkeeping::uploadStatusChanged, this, &MenuBarView::scheduleRefresh);
    using Pins = engine::ProcessPins;
    for (auto signal : {&Pins::pinnedProcessesChanged, &Pins::watchedMetricsChanged, &Pins::processSearchChanged})
        connect(&monitor_.pins(), signal, this, &MenuBarView::scheduleRefresh);
    connect(&config_, &model::ConfigurationManager::configChanged, this, &MenuBarView::scheduleRefresh);
    // Must stay last: apply() touches nearly all the widgets made above, and their pointers have
    // no value before that. Refreshing directly also means the view is filled when the constructor
    // returns.
    refresh();
}

// The first signal queues a zero timer and later ones return at the flag, so five signals in a row
// cost one refresh. The timer is bound to the view and does not fire after its destruction.
void MenuBarView::scheduleRefresh() {
    if (refreshQueued_) return;
    refreshQueued_ = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared before refreshing, so that a change signalled during refresh() queues another
        // pass instead of being lost.
        refreshQueued_ = false;
        refresh();
    });
}

void MenuBarView::refresh() { refreshFrom(PopoverInputs::from(monitor_)); }

void MenuBarView::orderTabs() {
    // Rows made later (pins, search results) would come last: Tab follows the layouts instead,
    // top to bottom and left to right as they place their items.
    QList<QWidget*> chain = ui::tabStopsInLayoutOrder(this);
    // Compared with the chain set last time, so the usual refresh, which moves no control, leaves
    // the tab order alone.
    if (chain == tabChain_) return;
    tabChain_ = ui::setTabOrder(chain);
}

// The settings and the banner's state are not part of the inputs: the first are read here, the
// second by apply() from the monitor, even when the caller supplies its own figures.
void MenuBarView::refreshFrom(const PopoverInputs& inputs) {
    apply(buildPopoverModel(inputs, config_.config(), timeText_));
}

// Writes the model into the widgets. Until the assignment near the end, model_ still holds the
// previous one, which the start/stop comparison relies on.
void MenuBarView::apply(const PopoverModel& m) {
    const bool first = !applied_;
    applied_ = true;
    dot_->setActive(m.dotActive, m.dotAccessibleName);
    banner_->setState(monitor_.status().helperBannerState());

    setLabel(status_, m.status);
    statusRow_->setFigure("Status: " + m.status);
    // A row without a value is hidden and keeps its old text unseen; the text is written again
    // when a value returns.
    lastCollectionRow_->setVisible(m.lastCollection.has_value());
    if (m.lastCollection) {
        setLabel(lastCollection_, *m.lastCollection);
        lastCollectionRow_->setFigure("Last collection: " + *m.lastCollection);
    }
    setLabel(pending_, m.pendingCount);
    setLabel(pendingSize_, m.pendingSize);
    pendingRow_->setFigure("Pending: " + m.pendingCount + " " + m.pendingSize);
    setLabel(collected_, m.collected);
    collectedRow_->setFigure("Collected: " + m.collected);
    uploadedRow_->setVisible(m.showUploaded);
    setLabel(uploaded_, m.uploaded);
    uploadedDetail_->setVisible(m.uploadedDetail.has_value());
    if (m.uploadedDetail) setLabel(uploadedDetail_, *m.uploadedDetail);
    // The figure joins title, value and detail into one text, and the detail's leading space is
    // added only when there is one.
    uploadedRow_->setFigure("Uploaded: " + m.uploaded + (m.uploadedDetail ? " " + *m.uploadedDetail : std::string()));
    setAsideRow_->setVisible(m.setAside.has_value());
    if (m.setAside) {
        setLabel(setAside_, *m.setAside);
        setAsideRow_->setToolTip(QString::fromStdString(m.setAsideWhere));
        setAsideRow_->setFigure("Set aside: " + *m.setAside + ". " + m.setAsideWhere);
    }
    refusedRow_->setVisible(m.refused.has_value());
    if (m.refused) {
        setLabel(refused_, *m.refused);
        refusedRow_->setToolTip(QString::fromStdString(m.refusedWhy));
        refusedRow_->setFigure("Refused: " + *m.refused + ". " + m.refusedWhy);
    }
    errorRow_->setVisible(m.error.has_value());
    if (m.error) {
        // At most kErrorLines lines, never cut through a line; the rest in the tooltip.
        const QString full = QString::fromStdString(*m.error);
        // The fallback is the content width: 356 less 12 on each side, 332 pixels.
        const int width = error_->width() > 0 ? error_->width() : kWidth - 24;
        const QString shown = wrappedToLines(error_->font(), full, width, kErrorLines);
        if (error_->text() != shown) error_->setText(shown);
        // The tooltip appears only when the text was cut; the accessible name carries the full
        // message either way.
        error_->setToolTip(shown == full ? QString() : full);
        error_->setAccessibleName(full);
        errorRow_->setFigure(*m.error);
    }

    metricsSection_->setVisible(m.metrics.has_value());
    // The height left goes to the process lists; without them the rest stays together at the top.
    static_cast<QBoxLayout*>(layout())->setStretchFactor(metricsSection_, m.metrics && m.metrics->hasProcesses ? 1 : 0);
    if (m.metrics) metrics_->setModel(*m.metrics, m.watched);

    // Icon and style sheet are rebuilt only on a change, which spares the restyling on ordinary
    // refreshes. The first pass must go through regardless: a model equal to the default one would
    // otherwise leave the button blank.
    if (first || m.startStop != model_.startStop) {
        startStop_->setText(qs(m.startStop.title));
        startStop_->setIcon(symbolIcon(m.startStop.symbol, Qt::white));
        startStop_->setStyleSheet(prominentStyle(m.startStop.tone));
        startStop_->setEnabled(m.startStop.enabled);
        startStop_->setToolTip(qs(m.startStop.tooltip));
        startStop_->setAccessibleDescription(qs(m.startStop.accessibleHint));
    }
    // Three cases: no upload control hides both, a running upload shows the busy row, and
    // otherwise the button is shown, enabled or not.
    uploadBusy_->setVisible(m.showUploadControl && m.uploadBusy);
    upload_->setVisible(m.showUploadControl && !m.uploadBusy);
    upload_->setEnabled(m.uploadEnabled);

    footerInterval_->setVisible(m.hasDestination);
    prompt_->setVisible(!m.hasDestination);
    setLabel(interval_, m.intervalText);
    uploadInterval_->setVisible(m.uploadIntervalText.has_value());
    if (m.uploadIntervalText) setLabel(uploadInterval_, *m.uploadIntervalText);
    footerInterval_->setFigure(m.intervalText + (m.uploadIntervalText ? " " + *m.uploadIntervalText : std::string()));
    // From here model() and fillsPopover() answer for the new content, before laidOut() tells
    // listeners to measure it.
    model_ = m;
    // Once the layout has placed what changed.
    QTimer::singleShot(0, this, [this] {
        // The tab order is settled before listeners hear of the layout. The signal follows each
        // apply(), also one that changed nothing, so a listener must not take it as proof of a new
        // height.
        orderTabs();
        emit laidOut();
    });
}

// The current configuration is handed over first, so the upload starts from the settings as they
// stand at the click.
void MenuBarView::performUpload() {
    monitor_.configure(config_.config());
    monitor_.uploads().uploadNow();
}

}  // namespace tavro::app
