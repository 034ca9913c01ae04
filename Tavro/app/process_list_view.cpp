#include "Tavro/app/process_list_view.h"

#include "Tavro/app/app_icons.h"
#include "Tavro/engine/performance_monitor.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace tavro::app {

// --- ProcessListWidget ---------------------------------------------------------------

struct ProcessListWidget::Row : ProcessRowBase {
    using ProcessRowBase::ProcessRowBase;
    QLabel* value = nullptr;
    std::string pinName;
};

ProcessListWidget::ProcessListWidget(engine::PerformanceMonitor& monitor, QWidget* parent)
    : QWidget(parent), monitor_(monitor) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    auto* header = new QHBoxLayout();
    header->setSpacing(6);
    title_ = plainLabel({}, 11, Tone::secondary);
    combined_ = plainLabel("(combined)", 9, Tone::secondary);
    header->addWidget(title_);
    header->addWidget(combined_);
    header->addStretch();
    layout->addLayout(header);
    box_ = new RoundedBox(quaternaryFill(), this);
    rows_ = new QVBoxLayout(box_);
    rows_->setContentsMargins(6, 6, 6, 6);
    rows_->setSpacing(2);
    layout->addWidget(box_);
}

ProcessListWidget::~ProcessListWidget() = default;

int ProcessListWidget::rowCount() const {
    return shownRows(pool_);
}

void ProcessListWidget::setModel(const ProcessListModel& m) {
    if (shown_ && *shown_ == m) return;
    setLabel(title_, m.title);
    if (toolTip() != qs(m.help)) setToolTip(qs(m.help));
    combined_->setVisible(m.combined);
    while (pool_.size() < m.rows.size()) {
        auto row = std::make_unique<Row>(box_, Symbol::pin, 9, Qt::ElideMiddle, QFont::Normal);
        row->widget->setFixedHeight(16);
        row->value = plainLabel({}, 11, Tone::secondary, QFont::Medium, row->widget);
        row->value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        // One column for the figures; a new figure then changes no layout.
        row->value->setFixedSize(QFontMetrics(row->value->font()).horizontalAdvance("8888.8 MB") + 2, 16);
        row->layout->addWidget(row->value);
        Row* raw = row.get();
        connect(row->button, &QToolButton::clicked, this, [this, raw] {
            // The state at the moment of the press decides; a sixth pin is refused by the monitor.
            if (monitor_.isPinned(raw->pinName)) monitor_.unpinProcess(raw->pinName);
            else monitor_.pinProcess(raw->pinName);
        });
        rows_->addWidget(row->widget);
        pool_.push_back(std::move(row));
    }
    for (std::size_t i = 0; i < pool_.size(); ++i) {
        Row& r = *pool_[i];
        if (i >= m.rows.size()) {
            r.widget->hide();
            continue;
        }
        const ProcessRowModel& rm = m.rows[i];
        r.pinName = rm.name;
        r.button->setSymbol(rm.pin.symbol, rm.pin.tone);
        r.button->setHelp(rm.pin.tooltip);
        r.name->setElideMode(rm.elideMiddle ? Qt::ElideMiddle : Qt::ElideRight);
        r.name->setFullText(qs(rm.label));
        r.badge->setVisible(rm.badge.has_value());
        if (rm.badge) {
            setLabel(r.badge, *rm.badge);
            setTone(r.badge, rm.badgeTone);
        }
        r.value->setVisible(rm.value.has_value());
        if (rm.value) setLabel(r.value, *rm.value);
        if (r.widget->toolTip() != qs(rm.tooltip)) r.widget->setToolTip(qs(rm.tooltip));
        r.widget->show();
    }
    shown_ = m;
}

}  // namespace tavro::app
