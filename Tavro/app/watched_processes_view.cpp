/*
 * Draws the watched processes section from a model and unpins a process when its row's button is
 * clicked. setModel compares the model with the last one, then refills a pool of row widgets
 * instead of building new ones, and shows or hides the note for an empty list. A click goes only
 * to the monitor's pins; the rows change when a later setModel brings the new list.
 */
#include "Tavro/app/watched_processes_view.h"

#include "Tavro/app/app_icons.h"
#include "Tavro/engine/performance_monitor.h"
#include "Tavro/engine/process_pins.h"
#include "Tavro/ui/accessible_role.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace tavro::app {

// --- WatchedProcessesWidget ----------------------------------------------------------

struct WatchedProcessesWidget::Row : ProcessRowBase {
    using ProcessRowBase::ProcessRowBase;
    QLabel* cpu = nullptr;
    QLabel* memory = nullptr;
    QLabel* network = nullptr;
    QLabel* disk = nullptr;
    // The pattern the row shows at present; rows are reused, so it changes from one model to the
    // next.
    std::string pattern;
};

WatchedProcessesWidget::WatchedProcessesWidget(engine::PerformanceMonitor& monitor, QWidget* parent)
    : QWidget(parent), monitor_(monitor) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    ListHeader header = listHeader(this, "Watched Processes", std::pair(Symbol::pinFill, Tone::orange));
    header.layout->addStretch();
    header.layout->addWidget(headerNote("(click to unpin)", Tone::secondary, this));
    layout->addLayout(header.layout);
    QColor fill = toneColor(Tone::orange);
    fill.setAlphaF(0.15);
    box_ = new RoundedBox(fill, this);
    rows_ = new QVBoxLayout(box_);
    rows_->setContentsMargins(6, 6, 6, 6);
    rows_->setSpacing(2);
    emptyNote_ = plainLabel("No matching processes found", 10, Tone::secondary, QFont::Normal, box_);
    emptyNote_->setFont(uiFont(10, QFont::Normal, true));
    rows_->addWidget(emptyNote_);
    layout->addWidget(box_);
    hide();
}

// Defined here because destroying the pool needs the complete Row, which the header only declares.
WatchedProcessesWidget::~WatchedProcessesWidget() = default;

int WatchedProcessesWidget::rowCount() const {
    return shownRows(pool_);
}

void WatchedProcessesWidget::setModel(const WatchedSectionModel& m) {
    if (shown_ && *shown_ == m) return;
    // The row under the keyboard, by its pattern: its button now unpins another one when the
    // focused pattern was unpinned (the rows below move up), which a screen reader is told.
    const QWidget* focus = window()->focusWidget();
    std::optional<std::pair<std::size_t, std::string>> focused;
    // Hidden pool rows are passed over: they stand for no current pattern.
    for (std::size_t i = 0; i < pool_.size(); ++i)
        if (!pool_[i]->widget->isHidden() && pool_[i]->button == focus) focused.emplace(i, pool_[i]->pattern);
    shown_ = m;
    setVisible(m.visible);
    if (!m.visible) return;
    auto make = [this] {
        auto row = std::make_unique<Row>(box_, Symbol::closeCircle, 10, Qt::ElideRight, QFont::Medium);
        row->widget->setMinimumHeight(16);
        row->cpu = plainLabel({}, 11, Tone::blue, QFont::Medium, row->widget);
        row->memory = plainLabel({}, 11, Tone::purple, QFont::Medium, row->widget);
        row->network = plainLabel({}, 11, Tone::cyan, QFont::Medium, row->widget);
        row->disk = plainLabel({}, 11, Tone::green, QFont::Medium, row->widget);
        for (QLabel* l : {row->cpu, row->memory, row->network, row->disk}) row->layout->addWidget(l);
        Row* raw = row.get();
        // The pattern is read through the row at the moment of the click, not captured, because
        // the row may show another one by then. The pool holds rows by pointer, so its growth does
        // not move them.
        connect(row->button, &QToolButton::clicked, this, [this, raw] { monitor_.pins().unpinProcess(raw->pattern); });
        // The note stays the last item: with only the note in the layout the count is 1 and the
        // row goes in at 0, the next one at 1.
        rows_->insertWidget(rows_->count() - 1, row->widget);
        return row;
    };
    showRows(pool_, m.rows.size(), make, [&](Row& r, std::size_t i) {
        const WatchedRowModel& w = m.rows[i];
        r.pattern = w.pattern;
        r.button->setHelp(w.unpinTooltip);
        r.button->setFigures(w.figures);
        r.name->setFullText(qs(w.pattern));
        // Optional labels are also hidden explicitly, since a reused row may still show what its
        // former pattern had.
        r.badge->setVisible(w.badge.has_value());
        if (w.badge) setLabel(r.badge, *w.badge);
        setLabel(r.cpu, w.cpu);
        setLabel(r.memory, w.memory);
        r.network->setVisible(w.network.has_value());
        if (w.network) setLabel(r.network, *w.network);
        r.disk->setVisible(w.disk.has_value());
        if (w.disk) setLabel(r.disk, *w.disk);
        if (r.widget->toolTip() != qs(w.tooltip)) r.widget->setToolTip(qs(w.tooltip));
    });
    emptyNote_->setVisible(m.emptyNote);
    // With rows a, b, c and the focus on b (index 1), unpinning b leaves a, c: index 1 now holds
    // c, so the focus is announced again. Had c been focused and unpinned, index 2 is past the two
    // rows left and nothing is announced here.
    if (focused && focused->first < m.rows.size() && m.rows[focused->first].pattern != focused->second)
        ui::notifyFocus(pool_[focused->first]->button);
}

}  // namespace tavro::app
