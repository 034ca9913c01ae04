#include "Tavro/app/process_list_view.h"

#include "Tavro/app/app_icons.h"
#include "Tavro/engine/performance_monitor.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace tavro::app {

// --- ProcessListWidget ---------------------------------------------------------------

struct ProcessListWidget::Row {
    QWidget* widget;
    SymbolButton* pin;
    ElidedLabel* name;
    QLabel* badge;
    QLabel* value;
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
    int n = 0;
    for (const auto& r : pool_) n += !r->widget->isHidden();
    return n;
}

void ProcessListWidget::setModel(const ProcessListModel& m) {
    if (shown_ && *shown_ == m) return;
    setLabel(title_, m.title);
    if (toolTip() != qs(m.help)) setToolTip(qs(m.help));
    combined_->setVisible(m.combined);
    while (pool_.size() < m.rows.size()) {
        auto row = std::make_unique<Row>();
        row->widget = new QWidget(box_);
        row->widget->setFixedHeight(16);
        auto* h = new QHBoxLayout(row->widget);
        h->setContentsMargins(0, 0, 0, 0);
        h->setSpacing(4);
        row->pin = new SymbolButton(Symbol::pin, Tone::secondary, 9, row->widget);
        row->name = new ElidedLabel(Qt::ElideMiddle, row->widget);
        row->name->setFont(uiFont(11));
        row->badge = plainLabel({}, 9, Tone::secondary, QFont::Normal, row->widget);
        row->value = plainLabel({}, 11, Tone::secondary, QFont::Medium, row->widget);
        row->value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        // One column for the figures; a new figure then changes no layout.
        row->value->setFixedSize(QFontMetrics(row->value->font()).horizontalAdvance("8888.8 MB") + 2, 16);
        h->addWidget(row->pin);
        h->addWidget(row->name);
        h->addWidget(row->badge);
        h->addStretch(1);
        h->addWidget(row->value);
        Row* raw = row.get();
        connect(row->pin, &QToolButton::clicked, this, [this, raw] {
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
        r.pin->setSymbol(rm.pin.symbol, rm.pin.tone);
        r.pin->setHelp(rm.pin.tooltip);
        r.name->setElideMode(rm.elideMiddle ? Qt::ElideMiddle : Qt::ElideRight);
        r.name->setFullText(rm.label);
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
