#include "Tavro/app/quick_metrics_view.h"

#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QGridLayout>
#include <QLineEdit>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace tavro::app {

// --- MetricCardWidget ----------------------------------------------------------------

MetricCardWidget::MetricCardWidget(QWidget* parent) : QFrame(parent), background_(quaternaryFill(), 8) {
    // Tab reaches a card that shows a figure, so a screen reader reads it ("CPU: 23%").
    makeFigureStop(this);
    setFixedHeight(44);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 6, 8, 6);
    layout->setSpacing(1);
    title_ = plainLabel({}, 10, Tone::secondary, QFont::Normal, this);
    value_ = plainLabel({}, 13, Tone::primary, QFont::DemiBold, this);
    layout->addWidget(title_);
    layout->addWidget(value_);
    layout->addStretch();
    setModel(std::nullopt);
}

void MetricCardWidget::setModel(const std::optional<MetricCardModel>& m) {
    empty_ = !m;
    title_->setVisible(m.has_value());
    value_->setVisible(m.has_value());
    setFocusPolicy(m ? Qt::TabFocus : Qt::NoFocus);
    if (!m) {
        setAccessibleName({});
        setToolTip({});
        update();
        return;
    }
    setLabel(title_, m->title);
    setLabel(value_, m->value);
    setTone(value_, m->tone);
    if (toolTip() != qs(m->help)) setToolTip(qs(m->help));
    setAccessibleName(qs(m->accessibleName));
    update();
}

QString MetricCardWidget::valueText() const { return empty_ ? QString() : value_->text(); }

void MetricCardWidget::paintEvent(QPaintEvent*) {
    if (empty_) return;
    QPainter p(this);
    background_.paint(this, p);
    paintFocusRing(this, p, 8);
}

// --- QuickMetricsWidget --------------------------------------------------------------

QuickMetricsWidget::QuickMetricsWidget(engine::PerformanceMonitor& monitor, model::ConfigurationManager& config,
                                       QWidget* parent)
    : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addWidget(plainLabel("Current Metrics", 11, Tone::secondary, QFont::Normal, this));
    auto* grid = new QGridLayout();
    grid->setSpacing(8);
    for (int i = 0; i < 4; ++i) {
        cards_[i] = new MetricCardWidget(this);
        grid->addWidget(cards_[i], i / 2, i % 2);
    }
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);
    layout->addLayout(grid);

    // Only the processes part scrolls: the actions below it stay in view.
    area_ = new QScrollArea(this);
    area_->setFrameShape(QFrame::NoFrame);
    area_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area_->setWidgetResizable(true);
    area_->setFocusPolicy(Qt::NoFocus);
    area_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Ignored);
    area_->viewport()->setAutoFillBackground(false);
    processes_ = new QWidget();
    processes_->setAutoFillBackground(false);
    auto* p = new QVBoxLayout(processes_);
    p->setContentsMargins(0, 0, 0, 0);
    p->setSpacing(8);
    topCPU_ = new ProcessListWidget(monitor, processes_);
    topMemory_ = new ProcessListWidget(monitor, processes_);
    watched_ = new WatchedProcessesWidget(monitor, processes_);
    search_ = new ProcessSearchWidget(monitor, config, processes_);
    p->addWidget(topCPU_);
    p->addWidget(topMemory_);
    p->addWidget(watched_);
    p->addSpacing(4);
    p->addWidget(divider(processes_));
    p->addSpacing(4);
    p->addWidget(search_);
    p->addStretch(1);
    area_->setWidget(processes_);
    layout->addWidget(area_, 1);
    search_->installEventFilter(this);
    connect(area_->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this] { keepInPlace(0); });
    connect(area_->verticalScrollBar(), &QScrollBar::actionTriggered, this, [this] { pendingShift_ = 0; });
    // The opened search comes into view, and so do its results when they arrive.
    connect(search_, &ProcessSearchWidget::expandedChanged, this, [this](bool open) {
        if (open) fitSearch();
        else processes_->setMinimumHeight(0);
    });
    connect(search_, &ProcessSearchWidget::resultsChanged, this, &QuickMetricsWidget::fitSearch);
    // Whatever the keyboard moves to in the lists comes into view (Tab from the figures above
    // them finds the area scrolled as it was left).
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
        if (now && processes_->isAncestorOf(now)) area_->ensureWidgetVisible(now, 0, 6);
    });
}

bool QuickMetricsWidget::eventFilter(QObject* watched, QEvent* event) {
    if (watched == search_ && event->type() == QEvent::Move) {
        const int oldTop = searchTop_;
        searchTop_ = search_->y();
        // The section above it changed height (a pin added or removed): when the pointer or the
        // keyboard is on the search, the view follows it, so the next row pressed is the one aimed at.
        const QPoint pointer = processes_->mapFromGlobal(QCursor::pos());
        const bool pointerOnIt = area_->viewport()->rect().contains(area_->viewport()->mapFromGlobal(QCursor::pos())) &&
                                 pointer.y() >= oldTop;
        QWidget* focus = window()->focusWidget();
        const bool focusOnIt = focus && search_->isAncestorOf(focus);
        if (search_->expanded() && (pointerOnIt || focusOnIt)) keepInPlace(searchTop_ - oldTop);
    }
    return QWidget::eventFilter(watched, event);
}

void QuickMetricsWidget::fitSearch() {
    if (!search_->expanded()) return;
    // Once laid out: the search's header, field and results all in view; in an area too
    // short for that, the field at its top and what fits of the results (the rest scrolls).
    QTimer::singleShot(0, this, [this] {
        if (!search_->expanded()) return;
        // Where the rows just added are.
        processes_->setMinimumHeight(0);
        processes_->layout()->activate();
        QScrollBar* bar = area_->verticalScrollBar();
        const int room = area_->viewport()->height();
        const int top = search_->y();
        // Its height as laid out once the rows just added have settled (that takes a few passes).
        const int bottom = top + search_->sizeHint().height();
        if (top >= bar->value() && bottom <= bar->value() + room) return;
        int target = top;
        if (bottom - top > room) {
            target += search_->fieldTop();
            // Shorter still than the field's row: the text field itself whole, in the middle.
            QLineEdit* edit = search_->field();
            if (edit->parentWidget()->height() > room)
                target = top + edit->mapTo(search_, QPoint(0, 0)).y() - (room - edit->height()) / 2;
        }
        // Too little below the field for it to reach the top (a strip of the header would stay
        // above it): room is made under the results, and the view moves once the range has it.
        if (target + room > processes_->height()) processes_->setMinimumHeight(target + room);
        bar->setValue(target);
        pendingShift_ = target - bar->value();
    });
}

void QuickMetricsWidget::keepInPlace(int delta) {
    pendingShift_ += delta;
    if (pendingShift_ == 0) return;
    QScrollBar* bar = area_->verticalScrollBar();
    const int want = bar->value() + pendingShift_;
    const int got = std::clamp(want, bar->minimum(), bar->maximum());
    bar->setValue(got);
    // What the range cannot take yet is taken once the content has grown.
    pendingShift_ = want - got;
}

void QuickMetricsWidget::setModel(const QuickMetricsModel& m, const WatchedSectionModel& watched) {
    for (int i = 0; i < 4; ++i) cards_[i]->setModel(m.cards[i]);
    area_->setVisible(m.hasProcesses);
    if (!m.hasProcesses) return;
    topCPU_->setVisible(m.topCPU.has_value());
    if (m.topCPU) topCPU_->setModel(*m.topCPU);
    topMemory_->setVisible(m.topMemory.has_value());
    if (m.topMemory) topMemory_->setModel(*m.topMemory);
    watched_->setModel(watched);
    search_->refresh();
}

}  // namespace tavro::app
