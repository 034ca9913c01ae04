/*
 * Lets the user find a running process and pin or unpin it from the result rows. Typed text waits
 * in a single-shot timer and then goes to the monitor's pins as a query; no signal of the monitor
 * is connected here, so the answer shows once refresh() is called. refresh() builds a SearchModel
 * from the text, the published results, the pins and the configuration, and apply() brings the
 * widgets in line with it. apply() does nothing while the section is collapsed and skips the rows
 * when the model equals shown_.
 */
#include "Tavro/app/process_search_view.h"

#include "Tavro/app/app_icons.h"
#include "Tavro/engine/performance_monitor.h"
#include "Tavro/engine/process_pins.h"
#include "Tavro/model/configuration_manager.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPointer>
#include <QVBoxLayout>

#include <algorithm>

namespace tavro::app {

// --- ProcessSearchWidget -------------------------------------------------------------

struct ProcessSearchWidget::Row : ProcessRowBase {
    using ProcessRowBase::ProcessRowBase;
    QLabel* cpu = nullptr;
    QLabel* memory = nullptr;
    // Read at click time: a pooled row is later filled with another process while its click
    // connection stays, so the name cannot be captured in the lambda.
    std::string pinName;
};

ProcessSearchWidget::ProcessSearchWidget(engine::PerformanceMonitor& monitor, model::ConfigurationManager& config,
                                         QWidget* parent)
    : QWidget(parent), monitor_(monitor), config_(config) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);

    collapsedButton_ = new QToolButton(this);
    collapsedButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    collapsedButton_->setAutoRaise(true);
    collapsedButton_->setIcon(symbolIcon(Symbol::magnifier, toneColor(Tone::secondary)));
    collapsedButton_->setIconSize(QSize(11, 11));
    collapsedButton_->setText(qs(literalMnemonicText("Find & Pin Process")));
    collapsedButton_->setFont(uiFont(11));
    collapsedButton_->setCursor(Qt::PointingHandCursor);
    collapsedButton_->setStyleSheet(focusRingStyle("QToolButton") + "QToolButton { padding: 1px; }");
    setTone(collapsedButton_, Tone::secondary);
    QPalette bp = collapsedButton_->palette();
    bp.setColor(QPalette::ButtonText, toneColor(Tone::secondary));
    collapsedButton_->setPalette(bp);
    connect(collapsedButton_, &QToolButton::clicked, this, [this] { expand(); });
    layout->addWidget(collapsedButton_, 0, Qt::AlignLeft);

    header_ = new QWidget(this);
    QHBoxLayout* h = listHeader(header_, "Find & Pin Process", std::pair(Symbol::magnifier, Tone::secondary)).layout;
    header_->setLayout(h);
    grouped_ = headerNote("(grouped)", Tone::blue, header_);
    h->addWidget(grouped_);
    h->addStretch();
    maxPinned_ = headerNote({}, Tone::orange, header_);
    h->addWidget(maxPinned_);
    auto* close = new SymbolButton(Symbol::closeCircle, Tone::secondary, 12, header_);
    close->setHelp("Close search");
    connect(close, &QToolButton::clicked, this, [this] { collapse(); });
    h->addWidget(close);
    layout->addWidget(header_);

    QColor gray(128, 128, 128);
    gray.setAlphaF(0.15);
    fieldRow_ = new RoundedBox(gray, this);
    auto* f = new QHBoxLayout(fieldRow_);
    f->setContentsMargins(8, 5, 8, 5);
    f->setSpacing(6);
    auto* fieldGlass = new QLabel(fieldRow_);
    fieldGlass->setPixmap(symbolIcon(Symbol::magnifier, toneColor(Tone::tertiary)).pixmap(10, 10));
    f->addWidget(fieldGlass);
    field_ = new QLineEdit(fieldRow_);
    field_->setFrame(false);
    field_->setPlaceholderText("Search running processes...");
    field_->setFont(uiFont(12));
    field_->setAccessibleName("Search running processes");
    field_->setStyleSheet("QLineEdit { background: transparent; }");
    f->addWidget(field_, 1);
    clear_ = new SymbolButton(Symbol::closeCircle, Tone::secondary, 10, fieldRow_);
    clear_->setHelp("Clear search");
    connect(clear_, &QToolButton::clicked, this, [this] {
        field_->clear();
        clearMonitorSearch();
    });
    f->addWidget(clear_);
    layout->addWidget(fieldRow_);

    noMatch_ = plainLabel("No matching processes", 10, Tone::secondary, QFont::Normal, this);
    noMatch_->setFont(uiFont(10, QFont::Normal, true));
    noMatch_->setContentsMargins(0, 4, 0, 4);
    layout->addWidget(noMatch_);

    QColor blue = toneColor(Tone::blue);
    blue.setAlphaF(0.08);
    results_ = new RoundedBox(blue, this);
    resultRows_ = new QVBoxLayout(results_);
    resultRows_->setContentsMargins(6, 6, 6, 6);
    resultRows_->setSpacing(2);
    // Stays the last item: apply() inserts each new row at count() - 1, so the first goes in at 0,
    // the second at 1, and the stretch keeps them packed at the top.
    resultRows_->addStretch();
    layout->addWidget(results_);

    // onTextChanged() restarts it at each change, so keystrokes at 0, 100 and 200 ms give one
    // search, at 500 ms, with the last text.
    debounce_.setSingleShot(true);
    debounce_.setInterval(kDebounceMs);
    connect(&debounce_, &QTimer::timeout, this, [this] { monitor_.pins().searchProcesses(pendingQuery_); });
    connect(field_, &QLineEdit::textChanged, this, &ProcessSearchWidget::onTextChanged);

    header_->hide();
    fieldRow_->hide();
    noMatch_->hide();
    results_->hide();
}

// Defined here, where Row is complete, as the unique_ptrs in pool_ need that to delete it.
ProcessSearchWidget::~ProcessSearchWidget() = default;

void ProcessSearchWidget::expand() {
    if (expanded_) return;
    expanded_ = true;
    collapsedButton_->hide();
    header_->show();
    fieldRow_->show();
    // Comes after expanded_ is set, since apply() returns at once while it is false.
    refresh();
    emit expandedChanged(true);
    // Focus once the field is on screen.
    QTimer::singleShot(100, field_, [f = QPointer<QLineEdit>(field_)] {
        if (f) f->setFocus(Qt::OtherFocusReason);
    });
}

void ProcessSearchWidget::collapse() {
    // The keyboard stays in the section: on the button that opens it again.
    QWidget* focus = window()->focusWidget();
    // Asked before anything is hidden, because hiding a focused widget takes the focus from it.
    const bool hadFocus = focus && isAncestorOf(focus);
    expanded_ = false;
    debounce_.stop();
    // Emits textChanged when there was text; the refresh() that follows from it ends in apply()
    // without drawing, as expanded_ is already false.
    field_->clear();
    // Called outright too: clearing an empty field emits no textChanged.
    clearMonitorSearch();
    header_->hide();
    fieldRow_->hide();
    noMatch_->hide();
    results_->hide();
    collapsedButton_->show();
    if (hadFocus) collapsedButton_->setFocus(Qt::OtherFocusReason);
    emit expandedChanged(false);
}

void ProcessSearchWidget::clearMonitorSearch() {
    // A timer still running would send the old text after the empty query.
    debounce_.stop();
    // Clearing the query also drops the answer of a search still running.
    monitor_.pins().searchProcesses(std::string());
}

void ProcessSearchWidget::onTextChanged(const QString& text) {
    debounce_.stop();
    clear_->setVisible(!text.isEmpty());
    if (text.isEmpty()) {
        clearMonitorSearch();
    } else {
        pendingQuery_ = text.toStdString();
        debounce_.start();
    }
    // Rebuilds the model from the new text at once, against the results last published; those for
    // the new text come with a later refresh().
    refresh();
}

// A hidden box still has the height it was last given, so that case is answered with 0.
int ProcessSearchWidget::listHeight() const { return results_->isHidden() ? 0 : results_->height(); }

int ProcessSearchWidget::fieldTop() const { return fieldRow_->y(); }

int ProcessSearchWidget::resultRowCount() const {
    return shownRows(pool_);
}

void ProcessSearchWidget::refresh() {
    const auto& pins = monitor_.pins();
    apply(searchModel(field_->text().toStdString(), pins.processSearchResults(), pins.pinnedProcesses(),
                      config_.config()));
}

void ProcessSearchWidget::apply(const SearchModel& m) {
    if (!expanded_) return;
    grouped_->setVisible(m.grouped);
    maxPinned_->setVisible(m.maxPinnedNote.has_value());
    if (m.maxPinnedNote) setLabel(maxPinned_, *m.maxPinnedNote);
    clear_->setVisible(!field_->text().isEmpty());
    noMatch_->setVisible(m.noMatchNote);
    // An equal model is enough only if the box's visibility agrees too: with listHeight 40 and the
    // box hidden by collapse(), the rows are gone through again and the box is shown.
    if (m == shown_ && (m.listHeight > 0) == !results_->isHidden()) return;
    QWidget* list = results_;
    auto make = [this, list] {
        auto row = std::make_unique<Row>(list, Symbol::pin, 10, Qt::ElideRight, QFont::Medium);
        row->widget->setFixedHeight(16);
        row->cpu = plainLabel({}, 11, Tone::blue, QFont::Normal, row->widget);
        row->memory = plainLabel({}, 11, Tone::purple, QFont::Normal, row->widget);
        row->layout->addWidget(row->cpu);
        row->layout->addWidget(row->memory);
        // Stays valid when pool_ grows: the vector then moves the unique_ptrs, not the rows they
        // own.
        Row* raw = row.get();
        connect(row->button, &QToolButton::clicked, this, [this, raw] {
            // The pin state is asked for at the click, not taken from the drawn row. Unpinning
            // works at any count; with kMaxPinned pins already, a click on another process pins
            // nothing and only redraws.
            if (monitor_.pins().isPinned(raw->pinName)) monitor_.pins().unpinProcess(raw->pinName);
            else if (static_cast<int>(monitor_.pins().pinnedProcesses().size()) < kMaxPinned)
                monitor_.pins().pinProcess(raw->pinName);
            refresh();
        });
        resultRows_->insertWidget(resultRows_->count() - 1, row->widget);
        return row;
    };
    showRows(pool_, m.rows.size(), make, [&](Row& r, std::size_t i) {
        const SearchRowModel& s = m.rows[i];
        r.pinName = s.name;
        r.button->setPin(s.pin);
        r.button->setFigures(s.figures);
        r.name->setFullText(qs(s.name));
        r.badge->setVisible(s.badge.has_value());
        if (s.badge) setLabel(r.badge, *s.badge);
        setLabel(r.cpu, s.cpu);
        setLabel(r.memory, s.memory);
    });
    results_->setVisible(m.listHeight > 0);
    if (m.listHeight > 0) results_->setFixedHeight(m.listHeight);
    // Other processes found (not only a pin pressed on the same ones).
    auto names = [](const SearchModel& s) {
        std::vector<std::string> out;
        for (const auto& r : s.rows) out.push_back(r.name);
        return out;
    };
    // Compared before shown_ is overwritten. New CPU figures or a pin change for the same names at
    // the same height give false, so the view around does not scroll for them.
    const bool otherResults = names(m) != names(shown_) || m.listHeight != shown_.listHeight;
    shown_ = m;
    // Last, so a slot that reads model() gets the new one.
    if (otherResults) emit resultsChanged();
}

}  // namespace tavro::app
