#include "Tavro/app/popover_widgets.h"

#include "Tavro/app/app_icons.h"
#include "Tavro/engine/performance_monitor.h"
#include "Tavro/model/configuration_manager.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <cmath>
#include <numbers>

namespace tavro::app {

QColor toneColor(Tone tone) {
    const QColor text = QApplication::palette().color(QPalette::WindowText);
    auto faded = [&](double alpha) {
        QColor c = text;
        c.setAlphaF(alpha);
        return c;
    };
    switch (tone) {
    case Tone::primary: return text;
    case Tone::secondary: return faded(0.62);
    case Tone::tertiary: return faded(0.4);
    case Tone::faint: return QColor(128, 128, 128, 77);
    case Tone::green: return QColor(0x1f, 0x9d, 0x45);
    case Tone::yellow: return QColor(0xc2, 0x8e, 0x00);
    case Tone::red: return QColor(0xdc, 0x32, 0x2a);
    case Tone::blue: return QColor(0x0a, 0x6c, 0xe0);
    case Tone::purple: return QColor(0x94, 0x4c, 0xd6);
    case Tone::cyan: return QColor(0x08, 0x9b, 0xb4);
    case Tone::orange: return QColor(0xf0, 0x86, 0x00);
    }
    return text;
}

QFont uiFont(int pixels, QFont::Weight weight, bool italic) {
    QFont f = QApplication::font();
    f.setPixelSize(pixels);
    f.setWeight(weight);
    f.setItalic(italic);
    return f;
}

void setLabel(QLabel* label, const std::string& text) {
    const QString t = QString::fromStdString(text);
    if (label->text() != t) label->setText(t);
}

void setTone(QWidget* widget, Tone tone) {
    const QColor c = toneColor(tone);
    QPalette p = widget->palette();
    if (p.color(QPalette::WindowText) == c && p.color(QPalette::Text) == c) return;
    p.setColor(QPalette::WindowText, c);
    p.setColor(QPalette::Text, c);
    widget->setPalette(p);
}

QLabel* plainLabel(const QString& text, int pixels, Tone tone, QFont::Weight weight, QWidget* parent) {
    auto* l = new QLabel(parent);
    l->setTextFormat(Qt::PlainText);
    l->setText(text);
    l->setFont(uiFont(pixels, weight));
    setTone(l, tone);
    return l;
}

namespace {

// A box with a rounded background of one colour.
class RoundedBox : public QFrame {
public:
    RoundedBox(QColor fill, QWidget* parent = nullptr) : QFrame(parent), background_(fill, 6) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        background_.paint(this, p);
    }

private:
    RoundedBackground background_;
};

QColor quaternaryFill() {
    QColor c = toneColor(Tone::primary);
    c.setAlphaF(0.05);
    return c;
}

QString qs(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

// --- RoundedBackground ---------------------------------------------------------------

void RoundedBackground::paint(QWidget* w, QPainter& p) {
    const qreal dpr = w->devicePixelRatioF();
    if (cache_.size() != w->size() * dpr) {
        cache_ = QPixmap(w->size() * dpr);
        cache_.setDevicePixelRatio(dpr);
        cache_.fill(Qt::transparent);
        QPainter c(&cache_);
        c.setRenderHint(QPainter::Antialiasing);
        c.setPen(Qt::NoPen);
        c.setBrush(fill_);
        c.drawRoundedRect(QRectF(QPointF(0, 0), QSizeF(w->size())), radius_, radius_);
    }
    p.drawPixmap(0, 0, cache_);
}

// --- ElidedLabel ---------------------------------------------------------------------

ElidedLabel::ElidedLabel(Qt::TextElideMode mode, QWidget* parent) : QLabel(parent), mode_(mode) {
    setTextFormat(Qt::PlainText);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void ElidedLabel::setFullText(const std::string& text) {
    const QString t = qs(text);
    if (t == full_) return;
    full_ = t;
    const QFontMetrics fm(font());
    hint_ = QSize(fm.horizontalAdvance(full_) + 2, fm.height());
    setAccessibleName(full_);
    updateGeometry();
    relayout();
}

void ElidedLabel::setElideMode(Qt::TextElideMode mode) {
    if (mode == mode_) return;
    mode_ = mode;
    relayout();
}

QSize ElidedLabel::sizeHint() const { return hint_; }

QSize ElidedLabel::minimumSizeHint() const {
    const QFontMetrics fm(font());
    return {std::min(hint_.width(), fm.horizontalAdvance(QStringLiteral("W…")) + 2), hint_.height()};
}

void ElidedLabel::resizeEvent(QResizeEvent* e) {
    QLabel::resizeEvent(e);
    relayout();
}

void ElidedLabel::relayout() {
    const QString shown = QFontMetrics(font()).elidedText(full_, mode_, width());
    if (text() != shown) QLabel::setText(shown);
}

// --- SymbolButton --------------------------------------------------------------------

SymbolButton::SymbolButton(Symbol symbol, Tone tone, int iconSize, QWidget* parent)
    : QToolButton(parent), symbol_(symbol), tone_(tone) {
    setAutoRaise(true);
    setFocusPolicy(Qt::NoFocus);
    setIconSize(QSize(iconSize, iconSize));
    setFixedSize(iconSize + 4, iconSize + 4);
    setStyleSheet("QToolButton { border: none; padding: 0; background: transparent; }");
    setCursor(Qt::PointingHandCursor);
    setIcon(symbolIcon(symbol, toneColor(tone)));
}

void SymbolButton::setSymbol(Symbol symbol, Tone tone) {
    if (symbol == symbol_ && tone == tone_) return;
    symbol_ = symbol;
    tone_ = tone;
    setIcon(symbolIcon(symbol, toneColor(tone)));
}

void SymbolButton::setHelp(const std::string& text) {
    const QString t = qs(text);
    if (toolTip() == t) return;
    setToolTip(t);
    setAccessibleName(t);
}

// --- StatusDotWidget -----------------------------------------------------------------

StatusDotWidget::StatusDotWidget(QWidget* parent) : QWidget(parent), animation_(new QVariantAnimation(this)) {
    setFixedSize(12, 12);
    animation_->setStartValue(0.0);
    animation_->setKeyValueAt(0.5, 1.0);
    animation_->setEndValue(0.0);
    animation_->setDuration(2000);  // one second out, one second back
    animation_->setLoopCount(-1);
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        phase_ = v.toDouble();
        update();
    });
    setAccessibleName("Collection inactive");
}

void StatusDotWidget::setActive(bool active, const std::string& name) {
    setAccessibleName(qs(name));
    if (active == active_) return;
    active_ = active;
    updateBreathing();
    update();
}

bool StatusDotWidget::breathing() const { return animation_->state() == QAbstractAnimation::Running; }

void StatusDotWidget::showEvent(QShowEvent*) { updateBreathing(); }
void StatusDotWidget::hideEvent(QHideEvent*) { updateBreathing(); }

void StatusDotWidget::updateBreathing() {
    const bool breathe = active_ && isVisible();
    if (breathe && !breathing()) {
        animation_->start();
    } else if (!breathe && breathing()) {
        animation_->stop();
        phase_ = 0;
    }
}

void StatusDotWidget::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Ease in and out over each second.
    const double eased = (1 - std::cos(std::numbers::pi * phase_)) / 2;
    const double scale = active_ ? 1 + 0.3 * eased : 1;
    QColor c = active_ ? dotColor(StatusDot::green) : QColor(128, 128, 128, 128);
    if (active_) c.setAlphaF(1 - 0.3 * eased);
    const double d = 8 * scale;
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawEllipse(QRectF((width() - d) / 2, (height() - d) / 2, d, d));
}

// --- MetricCardWidget ----------------------------------------------------------------

MetricCardWidget::MetricCardWidget(QWidget* parent) : QFrame(parent), background_(quaternaryFill(), 8) {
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
}

// --- HealthBannerWidget --------------------------------------------------------------

HealthBannerWidget::HealthBannerWidget(std::function<void()> onAction, QWidget* parent)
    : QFrame(parent), onAction_(std::move(onAction)) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 8, 12, 8);
    layout->setSpacing(8);
    auto* icon = new QLabel(this);
    icon->setPixmap(symbolIcon(Symbol::warning, toneColor(Tone::orange)).pixmap(16, 16));
    icon->setFixedSize(16, 16);
    text_ = plainLabel({}, 12, Tone::primary, QFont::Normal, this);
    text_->setWordWrap(true);
    text_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    button_ = new QPushButton(this);
    button_->setFont(uiFont(11));
    button_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(button_, &QPushButton::clicked, this, [this] {
        if (onAction_) onAction_();
    });
    layout->addWidget(icon, 0, Qt::AlignVCenter);
    layout->addWidget(text_, 1, Qt::AlignVCenter);
    layout->addSpacing(4);
    layout->addWidget(button_, 0, Qt::AlignVCenter);
    setState(HelperBannerState::ok);
}

void HealthBannerWidget::setState(HelperBannerState state) {
    auto content = bannerContent(state);
    if (initialised_ && content == shown_) return;
    initialised_ = true;
    shown_ = content;
    if (!content) {
        hide();
        return;
    }
    setLabel(text_, content->text);
    button_->setVisible(content->button.has_value());
    if (content->button) button_->setText(qs(literalMnemonicText(*content->button)));
    // Read as one element: the sentence and what the button does.
    setAccessibleName(qs(content->text + (content->button ? " " + *content->button : std::string())));
    show();
}

QString HealthBannerWidget::text() const { return shown_ ? text_->text() : QString(); }

void HealthBannerWidget::paintEvent(QPaintEvent*) {
    QPainter p(this);
    QColor c = toneColor(Tone::orange);
    c.setAlphaF(0.12);
    p.fillRect(rect(), c);
}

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

// --- WatchedProcessesWidget ----------------------------------------------------------

struct WatchedProcessesWidget::Row {
    QWidget* widget;
    SymbolButton* unpin;
    ElidedLabel* pattern;
    QLabel* badge;
    QLabel* cpu;
    QLabel* memory;
    QLabel* network;
    QLabel* disk;
    std::string name;
};

WatchedProcessesWidget::WatchedProcessesWidget(engine::PerformanceMonitor& monitor, QWidget* parent)
    : QWidget(parent), monitor_(monitor) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    auto* header = new QHBoxLayout();
    header->setSpacing(6);
    auto* icon = new QLabel(this);
    icon->setPixmap(symbolIcon(Symbol::pinFill, toneColor(Tone::orange)).pixmap(11, 11));
    header->addWidget(icon);
    header->addWidget(plainLabel("Watched Processes", 11, Tone::secondary, QFont::Normal, this));
    header->addStretch();
    header->addWidget(plainLabel("(click to unpin)", 9, Tone::secondary, QFont::Normal, this));
    layout->addLayout(header);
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

WatchedProcessesWidget::~WatchedProcessesWidget() = default;

int WatchedProcessesWidget::rowCount() const {
    int n = 0;
    for (const auto& r : pool_) n += !r->widget->isHidden();
    return n;
}

void WatchedProcessesWidget::setModel(const WatchedSectionModel& m) {
    if (shown_ && *shown_ == m) return;
    shown_ = m;
    setVisible(m.visible);
    if (!m.visible) return;
    while (pool_.size() < m.rows.size()) {
        auto row = std::make_unique<Row>();
        row->widget = new QWidget(box_);
        row->widget->setMinimumHeight(16);
        auto* h = new QHBoxLayout(row->widget);
        h->setContentsMargins(0, 0, 0, 0);
        h->setSpacing(4);
        row->unpin = new SymbolButton(Symbol::closeCircle, Tone::secondary, 10, row->widget);
        row->pattern = new ElidedLabel(Qt::ElideRight, row->widget);
        row->pattern->setFont(uiFont(11, QFont::Medium));
        row->badge = plainLabel({}, 9, Tone::secondary, QFont::Normal, row->widget);
        row->cpu = plainLabel({}, 11, Tone::blue, QFont::Medium, row->widget);
        row->memory = plainLabel({}, 11, Tone::purple, QFont::Medium, row->widget);
        row->network = plainLabel({}, 11, Tone::cyan, QFont::Medium, row->widget);
        row->disk = plainLabel({}, 11, Tone::green, QFont::Medium, row->widget);
        h->addWidget(row->unpin);
        h->addWidget(row->pattern);
        h->addWidget(row->badge);
        h->addStretch(1);
        for (QLabel* l : {row->cpu, row->memory, row->network, row->disk}) h->addWidget(l);
        Row* raw = row.get();
        connect(row->unpin, &QToolButton::clicked, this, [this, raw] { monitor_.unpinProcess(raw->name); });
        rows_->insertWidget(rows_->count() - 1, row->widget);
        pool_.push_back(std::move(row));
    }
    for (std::size_t i = 0; i < pool_.size(); ++i) {
        Row& r = *pool_[i];
        if (i >= m.rows.size()) {
            r.widget->hide();
            continue;
        }
        const WatchedRowModel& w = m.rows[i];
        r.name = w.pattern;
        r.unpin->setHelp(w.unpinTooltip);
        r.pattern->setFullText(w.pattern);
        r.badge->setVisible(w.badge.has_value());
        if (w.badge) setLabel(r.badge, *w.badge);
        setLabel(r.cpu, w.cpu);
        setLabel(r.memory, w.memory);
        r.network->setVisible(w.network.has_value());
        if (w.network) setLabel(r.network, *w.network);
        r.disk->setVisible(w.disk.has_value());
        if (w.disk) setLabel(r.disk, *w.disk);
        if (r.widget->toolTip() != qs(w.tooltip)) r.widget->setToolTip(qs(w.tooltip));
        r.widget->show();
    }
    emptyNote_->setVisible(m.emptyNote);
}

// --- ProcessSearchWidget -------------------------------------------------------------

struct ProcessSearchWidget::Row {
    QWidget* widget;
    SymbolButton* pin;
    ElidedLabel* name;
    QLabel* badge;
    QLabel* cpu;
    QLabel* memory;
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
    collapsedButton_->setStyleSheet("QToolButton { border: none; padding: 1px; }");
    setTone(collapsedButton_, Tone::secondary);
    QPalette bp = collapsedButton_->palette();
    bp.setColor(QPalette::ButtonText, toneColor(Tone::secondary));
    collapsedButton_->setPalette(bp);
    connect(collapsedButton_, &QToolButton::clicked, this, [this] { expand(); });
    layout->addWidget(collapsedButton_, 0, Qt::AlignLeft);

    header_ = new QWidget(this);
    auto* h = new QHBoxLayout(header_);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(6);
    auto* glass = new QLabel(header_);
    glass->setPixmap(symbolIcon(Symbol::magnifier, toneColor(Tone::secondary)).pixmap(11, 11));
    h->addWidget(glass);
    h->addWidget(plainLabel("Find & Pin Process", 11, Tone::secondary, QFont::Normal, header_));
    grouped_ = plainLabel("(grouped)", 9, Tone::blue, QFont::Normal, header_);
    h->addWidget(grouped_);
    h->addStretch();
    maxPinned_ = plainLabel({}, 9, Tone::orange, QFont::Normal, header_);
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

    results_ = new QScrollArea(this);
    results_->setFrameShape(QFrame::NoFrame);
    results_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    results_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    results_->setWidgetResizable(true);
    QColor blue = toneColor(Tone::blue);
    blue.setAlphaF(0.08);
    auto* list = new RoundedBox(blue);
    resultRows_ = new QVBoxLayout(list);
    resultRows_->setContentsMargins(6, 6, 6, 6);
    resultRows_->setSpacing(2);
    resultRows_->addStretch();
    results_->setWidget(list);
    results_->viewport()->setAutoFillBackground(false);
    list->setAutoFillBackground(false);
    layout->addWidget(results_);

    debounce_.setSingleShot(true);
    debounce_.setInterval(kDebounceMs);
    connect(&debounce_, &QTimer::timeout, this, [this] { monitor_.searchProcesses(pendingQuery_); });
    connect(field_, &QLineEdit::textChanged, this, &ProcessSearchWidget::onTextChanged);

    header_->hide();
    fieldRow_->hide();
    noMatch_->hide();
    results_->hide();
}

ProcessSearchWidget::~ProcessSearchWidget() = default;

void ProcessSearchWidget::expand() {
    if (expanded_) return;
    expanded_ = true;
    collapsedButton_->hide();
    header_->show();
    fieldRow_->show();
    refresh();
    // Focus once the field is on screen.
    QTimer::singleShot(100, field_, [f = QPointer<QLineEdit>(field_)] {
        if (f) f->setFocus(Qt::OtherFocusReason);
    });
}

void ProcessSearchWidget::collapse() {
    expanded_ = false;
    debounce_.stop();
    field_->clear();
    clearMonitorSearch();
    header_->hide();
    fieldRow_->hide();
    noMatch_->hide();
    results_->hide();
    collapsedButton_->show();
}

void ProcessSearchWidget::clearMonitorSearch() {
    debounce_.stop();
    // Clearing the query also drops the answer of a search still running.
    monitor_.searchProcesses(std::string());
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
    refresh();
}

int ProcessSearchWidget::listHeight() const { return results_->isHidden() ? 0 : results_->height(); }

int ProcessSearchWidget::resultRowCount() const {
    int n = 0;
    for (const auto& r : pool_) n += !r->widget->isHidden();
    return n;
}

void ProcessSearchWidget::refresh() {
    apply(searchModel(field_->text().toStdString(), monitor_.processSearchResults(), monitor_.pinnedProcesses(),
                      config_.config()));
}

void ProcessSearchWidget::apply(const SearchModel& m) {
    if (!expanded_) return;
    grouped_->setVisible(m.grouped);
    maxPinned_->setVisible(m.maxPinnedNote.has_value());
    if (m.maxPinnedNote) setLabel(maxPinned_, *m.maxPinnedNote);
    clear_->setVisible(!field_->text().isEmpty());
    noMatch_->setVisible(m.noMatchNote);
    if (m == shown_ && (m.listHeight > 0) == !results_->isHidden()) return;
    QWidget* list = results_->widget();
    while (pool_.size() < m.rows.size()) {
        auto row = std::make_unique<Row>();
        row->widget = new QWidget(list);
        row->widget->setFixedHeight(16);
        auto* h = new QHBoxLayout(row->widget);
        h->setContentsMargins(0, 0, 0, 0);
        h->setSpacing(4);
        row->pin = new SymbolButton(Symbol::pin, Tone::secondary, 10, row->widget);
        row->name = new ElidedLabel(Qt::ElideRight, row->widget);
        row->name->setFont(uiFont(11, QFont::Medium));
        row->badge = plainLabel({}, 9, Tone::secondary, QFont::Normal, row->widget);
        row->cpu = plainLabel({}, 11, Tone::blue, QFont::Normal, row->widget);
        row->memory = plainLabel({}, 11, Tone::purple, QFont::Normal, row->widget);
        h->addWidget(row->pin);
        h->addWidget(row->name);
        h->addWidget(row->badge);
        h->addStretch(1);
        h->addWidget(row->cpu);
        h->addWidget(row->memory);
        Row* raw = row.get();
        connect(row->pin, &QToolButton::clicked, this, [this, raw] {
            if (monitor_.isPinned(raw->pinName)) monitor_.unpinProcess(raw->pinName);
            else if (static_cast<int>(monitor_.pinnedProcesses().size()) < kMaxPinned) monitor_.pinProcess(raw->pinName);
            refresh();
        });
        resultRows_->insertWidget(resultRows_->count() - 1, row->widget);
        pool_.push_back(std::move(row));
    }
    for (std::size_t i = 0; i < pool_.size(); ++i) {
        Row& r = *pool_[i];
        if (i >= m.rows.size()) {
            r.widget->hide();
            continue;
        }
        const SearchRowModel& s = m.rows[i];
        r.pinName = s.name;
        r.pin->setSymbol(s.pin.symbol, s.pin.tone);
        r.pin->setHelp(s.pin.tooltip);
        r.pin->setEnabled(s.pin.enabled);
        r.name->setFullText(s.name);
        r.badge->setVisible(s.badge.has_value());
        if (s.badge) setLabel(r.badge, *s.badge);
        setLabel(r.cpu, s.cpu);
        setLabel(r.memory, s.memory);
        r.widget->show();
    }
    results_->setVisible(m.listHeight > 0);
    if (m.listHeight > 0) results_->setFixedHeight(m.listHeight);
    shown_ = m;
}

}  // namespace tavro::app
