#include "Tavro/app/process_list_view.h"

#include "Tavro/app/app_icons.h"
#include "Tavro/engine/performance_monitor.h"
#include "Tavro/engine/process_pins.h"
#include "Tavro/ui/accessible_role.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <cerrno>
#include <limits>

#include <signal.h>

namespace tavro::app {
namespace {

// The process still exists (also as another user's, which only says so).
bool processRunning(std::int64_t pid) {
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace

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
    ListHeader header = listHeader(this, {});
    title_ = header.title;
    combined_ = headerNote("(combined)", Tone::secondary, this);
    header.layout->addWidget(combined_);
    header.layout->addStretch();
    layout->addLayout(header.layout);
    box_ = new RoundedBox(quaternaryFill(), this);
    rows_ = new QVBoxLayout(box_);
    rows_->setContentsMargins(6, 6, 6, 6);
    rows_->setSpacing(2);
    measuring_ = plainLabel("Measuring CPU use…", 10, Tone::secondary, QFont::Normal, box_);
    measuring_->setFont(uiFont(10, QFont::Normal, true));
    measuring_->setAlignment(Qt::AlignCenter);
    measuring_->hide();
    rows_->addWidget(measuring_);
    layout->addWidget(box_);
}

ProcessListWidget::~ProcessListWidget() = default;

int ProcessListWidget::rowCount() const {
    return shownRows(pool_);
}

std::optional<std::size_t> ProcessListWidget::focusedRow() const {
    const QWidget* focus = window()->focusWidget();
    for (std::size_t i = 0; i < pool_.size(); ++i)
        if (!pool_[i]->widget->isHidden() && pool_[i]->button == focus) return i;
    return std::nullopt;
}

void ProcessListWidget::setModel(const ProcessListModel& given) {
    ProcessListModel m = given;
    // The keyboard on a row's pin: the process stays with the focus as the list re-ranks, so
    // Space pins what the user chose, never the process that moved into its place.
    // A process that has ended leaves at once; the focus goes to the row that takes its place.
    const std::optional<std::size_t> focusAt = focusedRow();
    std::optional<std::size_t> focusTo;
    std::string focusedLabel;
    if (focusAt && shown_ && *focusAt < shown_->rows.size()) {
        focusedLabel = shown_->rows[*focusAt].label;
        focusTo = keepFocusedRow(m.rows, shown_->rows[*focusAt], *focusAt, kTopListRows, processRunning);
    }
    if (shown_ && *shown_ == m) return;
    setLabel(title_, m.title);
    if (toolTip() != qs(m.help)) setToolTip(qs(m.help));
    combined_->setVisible(m.combined);
    measuring_->setVisible(m.measuringRows.has_value());
    if (m.measuringRows) {
        // The height the rows will take.
        const int n = static_cast<int>(std::max<std::size_t>(1, *m.measuringRows));
        measuring_->setFixedHeight(n * 16 + (n - 1) * rows_->spacing());
    }
    auto make = [this] {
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
            if (monitor_.pins().isPinned(raw->pinName)) monitor_.pins().unpinProcess(raw->pinName);
            else monitor_.pins().pinProcess(raw->pinName);
        });
        rows_->addWidget(row->widget);
        return row;
    };
    showRows(pool_, m.rows.size(), make, [&](Row& r, std::size_t i) {
        const ProcessRowModel& rm = m.rows[i];
        r.pinName = rm.name;
        r.button->setPin(rm.pin);
        r.button->setFigures(rm.figures);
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
    });
    shown_ = m;
    if (focusTo && focusTo != focusAt) pool_[*focusTo]->button->setFocus(Qt::TabFocusReason);
    // The same place, another process: a screen reader reads the row that is there now.
    else if (focusTo && m.rows[*focusTo].label != focusedLabel)
        ui::notifyFocus(pool_[*focusTo]->button);
}

}  // namespace tavro::app
