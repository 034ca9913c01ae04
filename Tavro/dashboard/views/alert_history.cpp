/*
 * Shows stored alerts as a scrolling list of cards that open to reveal an alert's time, threshold
 * and top processes. setAlerts stores the alerts and zone and calls rebuild, which replaces the
 * cards and fits the scroll area to them. A click does not open a card directly: it runs the
 * callback given by the list, toggle updates expandedId_, and setExpanded carries the result to
 * the cards. Because that state is an id made from time and type, not an index or a widget, an
 * open card stays open across a rebuild.
 */
#include "Tavro/dashboard/views/alert_history.h"

#include "Tavro/dashboard/charts/chart_colors.h"
#include "Tavro/dashboard/data/sample_store.h"
#include "Tavro/dashboard/views/dashboard_format.h"
#include "Tavro/dashboard/views/section_widgets.h"
#include "Tavro/model/display_format.h"

#include <QAbstractButton>
#include <QDateTime>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHelpEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QToolTip>
#include <QVBoxLayout>


namespace tavro::dashboard::views {

using charts::NamedColor;
using charts::namedColor;
using charts::primaryColor;
using charts::secondaryColor;
using charts::withOpacity;

QString alertId(const storage::AlertEvent& alert) {
    // Whole seconds and the rest apart, so whole-second times stay exact.
    using namespace std::chrono;
    const auto since = alert.timestamp.time_since_epoch();
    auto secs = duration_cast<seconds>(since);
    // duration_cast rounds toward zero, so times before 1970 need a step down to keep the rest
    // non-negative: -1.5 s casts to -1, becomes -2, and leaves a rest of 0.5 s.
    if (secs > since) secs -= seconds(1);
    const auto rest = duration_cast<nanoseconds>(since - secs).count();
    const double value = double(secs.count()) + double(rest) / 1e9;
    return QString::fromStdString(model::shortestDecimal(value)) + QLatin1Char('-') +
           QString::fromStdString(alert.alert.type);
}

// The match is exact and case-sensitive. A type not listed here still gets a usable card, with the
// generic title and symbol.
AlertKind alertKind(const std::string& type) {
    if (type == "cpu_high") return {namedColor(NamedColor::orange), QStringLiteral("High CPU"), QStringLiteral("cpu")};
    if (type == "memory_warning")
        return {namedColor(NamedColor::yellow), QStringLiteral("Memory Warning"), QStringLiteral("memorychip")};
    if (type == "memory_critical")
        return {namedColor(NamedColor::red), QStringLiteral("Memory Critical"), QStringLiteral("memorychip")};
    return {namedColor(NamedColor::blue), QStringLiteral("Alert"), QStringLiteral("warning")};
}

QString alertRelativeTime(Date timestamp, Date now) {
    // In whole seconds of each side: no overflow for any stored date.
    using namespace std::chrono;
    const std::int64_t d =
        duration_cast<seconds>(now.time_since_epoch()).count() - duration_cast<seconds>(timestamp.time_since_epoch()).count();
    // Also takes in negative differences, so an alert stamped later than now reads "Just now". The
    // later steps round down: 3599 s is "59m ago" and 7199 s is "1h ago". As each side is cut to
    // whole seconds first, 10.9 s and 70.1 s count as 60 apart and read "1m ago".
    if (d < 60) return QStringLiteral("Just now");
    if (d < 3600) return QString::number(d / 60) + QStringLiteral("m ago");
    if (d < 86400) return QString::number(d / 3600) + QStringLiteral("h ago");
    return QString::number(d / 86400) + QStringLiteral("d ago");
}

QString formatAlertTime(Date timestamp, const std::optional<QTimeZone>& zone, const QLocale& locale,
                        const QTimeZone& deviceZone) {
    // The samples' zone comes first, so alert times line up with the rest of the dashboard; the
    // device zone serves only when there is none.
    const QDateTime t = QDateTime::fromMSecsSinceEpoch(toMSecsSinceEpoch(timestamp), zone ? *zone : deviceZone);
    return locale.toString(t, QStringLiteral("MMM d, h:mm:ss AP"));
}

// Figures beyond what any machine shows read as absent, as a sample's do.
QString formatAlertCPU(const std::optional<double>& percent) {
    // Written as a negated range test so that NaN is caught too: both comparisons are false for
    // it. An absent figure skips the test and is left to the formatter.
    if (percent && !(*percent >= 0 && *percent <= figure_bounds::kMaxProcessPercent)) return kEmDash;
    return cFormat("%.1f%%", percent);
}

QString formatAlertMemory(const std::optional<double>& mb) {
    if (mb && !(*mb >= 0 && *mb <= figure_bounds::kMaxMemoryMB)) return kEmDash;
    return formatMB(mb);
}

// --- AlertCard ---------------------------------------------------------------------

namespace {

// The card's row: a button without chrome; its content is laid out inside.
class PlainRowButton : public QAbstractButton {
public:
    explicit PlainRowButton(QWidget* parent) : QAbstractButton(parent) {
        setCursor(Qt::PointingHandCursor);
        // Tab reaches the row but a click does not focus it, so the ring drawn in paintEvent stays
        // a sign of keyboard use.
        setFocusPolicy(Qt::TabFocus);
    }
    // The size follows the content laid inside; without a layout an invalid size is returned,
    // which to Qt means no preference.
    QSize sizeHint() const override { return layout() ? layout()->sizeHint() : QSize(); }
    QSize minimumSizeHint() const override { return layout() ? layout()->minimumSize() : QSize(); }

protected:
    // QAbstractButton leaves painting to its subclasses. Only the focus ring is drawn here: its
    // line covers pixels 1 to 2 from the edge, just inside the card's border, which covers 0 to 1.
    void paintEvent(QPaintEvent*) override {
        if (!hasFocus()) return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(charts::accentColor(palette()), 1));
        p.drawRoundedRect(QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5), 7, 7);
    }
};

// A disc in the kind's colour at 0.15 with its symbol on top.
class IconDisc : public QWidget {
public:
    IconDisc(const QString& icon, const QColor& color, QWidget* parent) : QWidget(parent), color_(color) {
        setFixedSize(28, 28);
        symbol_ = symbolPixmap(icon, color, 12);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(withOpacity(color_, 0.15));
        p.drawEllipse(rect());
        // Centres the 12 px symbol in the 28 px disc: (28 - 12) / 2 = 8 px from the left and top.
        p.drawPixmap(QPoint((width() - 12) / 2, (height() - 12) / 2), symbol_);
    }

private:
    QColor color_;
    QPixmap symbol_;
};

// A surface in one colour at 0.05, rounded by 6.
class TintedBox : public QWidget {
public:
    TintedBox(const QColor& color, QWidget* parent) : QWidget(parent), color_(color) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 6, 6);
        p.fillPath(path, withOpacity(color_, 0.05));
    }

private:
    QColor color_;
};

// A caption over a value; the value shortened with an ellipsis where it does
// not fit (whole in its tooltip).
QWidget* labelledValue(const QString& caption, const QString& value, ui::ElidedLabel** valueLabel, QWidget* parent) {
    // Hands back two things: the box to put in a layout, and through valueLabel the label inside
    // it, which the card keeps to read its full text later. Both belong to the parent widget's
    // tree.
    auto* box = new QWidget(parent);
    auto* v = new QVBoxLayout(box);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(2);
    v->addWidget(textLabel({9, QFont::Medium, false}, secondaryColor(box->palette()), caption, box));
    *valueLabel = charts::elidedLabel({10, QFont::Normal, true}, primaryColor(box->palette()), Qt::ElideRight, box);
    (*valueLabel)->setFullText(value);
    v->addWidget(*valueLabel);
    box->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    return box;
}

// Makes the descendants invisible to the pointer, so a press anywhere on the row reaches the
// button itself. It covers only widgets that exist at the time of the call and so must run after
// the row is filled.
void passClicksThrough(QWidget* root) {
    for (auto* w : root->findChildren<QWidget*>()) w->setAttribute(Qt::WA_TransparentForMouseEvents);
}

}  // namespace

// Builds the row and the details once, whether open or not; opening later only changes what is
// visible. The card reports clicks through onToggle and leaves the decision to its owner. The
// relative time is worked out from the now passed in, so cards given the same now agree with each
// other.
AlertCard::AlertCard(const storage::AlertEvent& alert, bool expanded, const std::optional<QTimeZone>& sourceTimezone,
                     Date now, std::function<void()> onToggle, QWidget* parent)
    : QWidget(parent), alert_(alert), id_(views::alertId(alert)), kind_(alertKind(alert.alert.type)),
      onToggle_(std::move(onToggle)) {
    const QPalette pal = palette();
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    row_ = new PlainRowButton(this);
    auto* r = new QHBoxLayout(row_);
    r->setContentsMargins(10, 8, 10, 8);
    r->setSpacing(10);
    r->addWidget(new IconDisc(kind_.icon, kind_.color, row_));
    auto* text = new QVBoxLayout;
    text->setSpacing(2);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(6);
    title_ = textLabel({11, QFont::DemiBold, false}, primaryColor(pal), kind_.title, row_);
    titleRow->addWidget(title_);
    value_ = new CapsuleLabel({10, QFont::Medium, true}, kind_.color, withOpacity(kind_.color, 0.1), 5, 1, row_);
    // Any text a file holds: shortened, so it neither widens the card nor
    // pushes the chevron out; whole in the tag's tooltip and name.
    const QString value = boundedText(alert.alert.value);
    value_->setText(value);
    // Caps the tag's width while text() keeps the whole value, which valueText and the tooltip
    // test in eventFilter rely on.
    value_->setElided(kMaxValueWidth);
    value_->setToolTip(plainToolTip(value));
    value_->setAccessibleName(value);
    // Qt reads the tooltip as the description when none is set. The value is therefore set as
    // description only where the tooltip's text differs from it, so that the plain wording is what
    // gets read.
    value_->setAccessibleDescription(value_->toolTip() == value ? QString() : value);
    titleRow->addWidget(value_, 1);
    titleRow->addStretch(1);
    text->addLayout(titleRow);
    relative_ = textLabel({9, QFont::Normal, false}, secondaryColor(pal), alertRelativeTime(alert.timestamp, now), row_);
    text->addWidget(relative_);
    r->addLayout(text, 1);
    chevron_ = new SymbolLabel(QStringLiteral("chevron-down"), withOpacity(secondaryColor(pal), 0.6), 10, row_);
    r->addWidget(chevron_);
    // Needs the finished row: a widget added after this would take clicks away from the button.
    passClicksThrough(row_);
    row_->installEventFilter(this);  // the value tag's tooltip, which takes no pointer
    // Read as shown: a long value is read whole only from its tag.
    const QString spokenValue = value_->fontMetrics().elidedText(value, Qt::ElideRight, kMaxValueWidth);
    row_->setAccessibleName(kind_.title + QLatin1Char(' ') + spokenValue + QLatin1Char(' ') + relative_->text());
    // Having the card as context object ends the connection with the card. An empty callback is
    // allowed and makes the click do nothing.
    connect(row_, &QAbstractButton::clicked, this, [this] {
        if (onToggle_) onToggle_();
    });
    column->addWidget(row_);

    divider_ = dividerLine(Qt::Horizontal, this);
    auto* dividerBox = new QWidget(this);
    auto* d = new QHBoxLayout(dividerBox);
    d->setContentsMargins(10, 0, 10, 0);
    d->addWidget(divider_);
    // From here on divider_ means the padded box, not the line, so hiding it hides the line
    // together with its 10 px side margins.
    divider_ = dividerBox;
    column->addWidget(divider_);
    // Reads alert_, and fills time_, threshold_ and sections_, which the text accessors depend on.
    details_ = buildDetails(sourceTimezone);
    column->addWidget(details_);

    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
    // Must come last, since it touches the chevron, the divider and the details. Unanimated, it
    // puts them straight into their starting state.
    setExpanded(expanded, false);
}

// Adds only what the alert carries: no threshold leaves threshold_ unset, which thresholdText
// reports as nothing, and an absent or empty process list adds no section, not even a heading.
QWidget* AlertCard::buildDetails(const std::optional<QTimeZone>& zone) {
    auto* details = new QWidget(this);
    auto* v = new QVBoxLayout(details);
    v->setContentsMargins(10, 10, 10, 10);
    v->setSpacing(10);
    auto* timeRow = new QHBoxLayout;
    timeRow->setSpacing(16);
    timeRow->addWidget(
        labelledValue(QStringLiteral("Time"), formatAlertTime(alert_.timestamp, zone), &time_, details));
    if (alert_.alert.threshold) {
        timeRow->addWidget(labelledValue(QStringLiteral("Threshold"), boundedText(*alert_.alert.threshold), &threshold_,
                                         details),
                           1);
    }
    timeRow->addStretch(1);
    v->addLayout(timeRow);
    const auto& cpu = alert_.alert.topCPUProcesses;
    if (cpu && !cpu->empty()) {
        v->addWidget(processSection(QStringLiteral("Top CPU Consumers (per core)"), QStringLiteral("cpu"),
                                    namedColor(NamedColor::orange), *cpu,
                                    [](const storage::AlertProcessInfo& p) { return formatAlertCPU(p.cpuPercent); }, details));
    }
    const auto& mem = alert_.alert.topMemoryProcesses;
    if (mem && !mem->empty()) {
        v->addWidget(processSection(QStringLiteral("Top Memory Consumers"), QStringLiteral("memorychip"),
                                    namedColor(NamedColor::purple), *mem,
                                    [](const storage::AlertProcessInfo& p) { return formatAlertMemory(p.memoryMB); },
                                    details));
    }
    return details;
}

// Makes one tinted table of processes and records the same content as text in sections_. The value
// function picks and formats the figure, so CPU and memory share this code. Sections are recorded
// in the order of the calls, CPU before memory.
QWidget* AlertCard::processSection(const QString& title, const QString& icon, const QColor& color,
                                   const std::vector<storage::AlertProcessInfo>& processes,
                                   const std::function<QString(const storage::AlertProcessInfo&)>& value, QWidget* parent) {
    const QPalette pal = palette();
    auto* box = new TintedBox(color, parent);
    auto* v = new QVBoxLayout(box);
    v->setContentsMargins(8, 8, 8, 8);
    v->setSpacing(6);
    auto* heading = new QHBoxLayout;
    heading->setSpacing(4);
    heading->addWidget(new SymbolLabel(icon, color, 9, box));
    heading->addWidget(textLabel({9, QFont::DemiBold, false}, secondaryColor(pal), title, box));
    heading->addStretch(1);
    v->addLayout(heading);
    SectionText section{title, {}};
    // The list is taken in its stored order and cut, not sorted: the rank shown is simply the
    // position plus one.
    const std::size_t n = std::min<std::size_t>(processes.size(), kMaxProcessRows);
    for (std::size_t i = 0; i < n; ++i) {
        const auto& p = processes[i];
        auto* row = new QHBoxLayout;
        row->setSpacing(6);
        auto* rank = textLabel({8, QFont::Medium, false}, withOpacity(secondaryColor(pal), 0.5), QString::number(i + 1), box);
        rank->setFixedWidth(10);
        rank->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        row->addWidget(rank);
        auto* name = charts::elidedLabel({10, QFont::Normal, false}, primaryColor(pal), Qt::ElideMiddle, box);
        name->setFullText(boundedText(p.name));
        // Ignored drops the name's own width from the layout's reckoning: a long name takes the
        // space left over and is shortened, instead of widening the card.
        name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        row->addWidget(name, 1);
        const QString figure = value(p);
        row->addWidget(textLabel({10, QFont::Medium, true}, color, figure, box));
        v->addLayout(row);
        // Uses the full name, not the shortened one on screen, so the recorded text does not
        // depend on the card's width.
        section.rows.push_back(rank->text() + QLatin1Char(' ') + name->fullText() + QLatin1Char(' ') + figure);
    }
    sections_.push_back(std::move(section));
    return box;
}

// Brings the card to the given state, either at once or with an animation. It may be called at any
// moment, also while an earlier animation runs, and with the state the card already has.
void AlertCard::setExpanded(bool expanded, bool animated) {
    // Compared before expanded_ is overwritten; afterwards the two would be equal and nothing
    // would ever animate.
    const bool changed = expanded != expanded_;
    expanded_ = expanded;
    const QColor secondary = withOpacity(secondaryColor(palette()), 0.6);
    chevron_->setSymbol(expanded ? QStringLiteral("chevron-up") : QStringLiteral("chevron-down"), secondary, 10);
    // The border colour depends on expanded_, so the card itself must be repainted.
    update();
    // A running animation has to stop first, or two of them would drive the same maximum height.
    // Deleting the group deletes the height and opacity animations it owns.
    if (animation_) {
        animation_->stop();
        animation_->deleteLater();
        animation_ = nullptr;
    }
    // Nothing to animate, or nobody to see it: the end state is applied directly. A call with an
    // unchanged state during an animation also lands here and jumps to the end, as the animation
    // was stopped above.
    if (!animated || !changed || !isVisible()) {
        details_->setGraphicsEffect(nullptr);
        // Lifts the height limit that an interrupted animation may have left behind; otherwise the
        // details could stay cut off.
        details_->setMaximumHeight(QWIDGETSIZE_MAX);
        details_->setVisible(expanded);
        divider_->setVisible(expanded);
        return;
    }
    // Fade and slide from the top edge: the height grows (or shrinks) while
    // the opacity follows.
    auto* fade = new QGraphicsOpacityEffect(details_);
    // The widget takes ownership of the effect and deletes the one it had, such as that of an
    // animation just stopped.
    details_->setGraphicsEffect(fade);
    const int full = details_->sizeHint().height();
    // Shown for closing as well as opening, since the details must stay visible while they shrink;
    // they are hidden once the animation finishes.
    divider_->setVisible(true);
    details_->setVisible(true);
    animation_ = new QParallelAnimationGroup(this);
    auto* height = new QPropertyAnimation(details_, "maximumHeight", animation_);
    auto* opacity = new QPropertyAnimation(fade, "opacity", animation_);
    for (auto* a : {height, opacity}) {
        a->setDuration(kAnimationMs);
        a->setEasingCurve(QEasingCurve::InOutQuad);
    }
    // For details 120 px high, opening runs from 0 to 120 and closing from 120 to 0, with the
    // opacity going the same way between 0 and 1.
    height->setStartValue(expanded ? 0 : full);
    height->setEndValue(expanded ? full : 0);
    opacity->setStartValue(expanded ? 0.0 : 1.0);
    opacity->setEndValue(expanded ? 1.0 : 0.0);
    animation_->addAnimation(height);
    animation_->addAnimation(opacity);
    // Leaves the card as the unanimated path would: no effect, no height limit, and visibility
    // taken from expanded_. Without lifting the limit, the details would stay fixed at the height
    // measured at the start.
    connect(animation_, &QAbstractAnimation::finished, this, [this] {
        details_->setGraphicsEffect(nullptr);
        details_->setMaximumHeight(QWIDGETSIZE_MAX);
        details_->setVisible(expanded_);
        divider_->setVisible(expanded_);
    });
    animation_->start();
}

QColor AlertCard::borderColor() const {
    return expanded_ ? withOpacity(kind_.color, 0.3) : withOpacity(primaryColor(palette()), 0.08);
}

QString AlertCard::chevronSymbol() const { return chevron_->symbol(); }
QString AlertCard::kindTitle() const { return title_->text(); }
QString AlertCard::valueText() const { return value_->text(); }
QString AlertCard::relativeTimeText() const { return relative_->text(); }
QString AlertCard::formattedTimeText() const { return time_->fullText(); }

// The label exists only when the alert had a threshold, so its absence is the answer here.
std::optional<QString> AlertCard::thresholdText() const {
    if (!threshold_) return std::nullopt;
    return threshold_->fullText();
}

bool AlertCard::eventFilter(QObject* watched, QEvent* event) {
    // Tooltip requests arrive at the row because its children are transparent to the pointer. They
    // are all consumed here, whether or not a tooltip is shown.
    if (watched == row_ && event->type() == QEvent::ToolTip) {
        const auto* help = static_cast<QHelpEvent*>(event);
        // The tag passes clicks to the row: its tooltip (the whole value,
        // where it is shortened) is shown from here.
        if (value_->shownText() != value_->text() &&
            QRect(value_->mapTo(row_, QPoint(0, 0)), value_->size()).contains(help->pos())) {
            QToolTip::showText(help->globalPos(), value_->toolTip(), row_);
        } else {
            QToolTip::hideText();
        }
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void AlertCard::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // A 1 px line is centred on its path, so the path moves in by half a pixel: the stroke then
    // covers exactly the outermost pixel, 0 to 1, instead of being blurred or clipped.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(r, 8, 8);
    p.fillPath(path, charts::controlBackgroundColor(palette()));
    p.setPen(QPen(borderColor(), 1));
    p.drawPath(path);
}

// --- AlertHistoryView --------------------------------------------------------------

AlertHistoryView::AlertHistoryView(Clock now, QWidget* parent) : QWidget(parent), now_(std::move(now)) {
    // A caller may pass its own clock to fix the relative times; an empty one is replaced, so
    // rebuild can call now_ without checking.
    if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
    const QPalette pal = palette();
    setMaximumWidth(kMaximumWidth);
    setMinimumWidth(kMinimumWidth);
    setAccessibleName(QStringLiteral("Alert History"));
    auto [surface, column] = fillWithPanel(this);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(12, 10, 12, 10);
    header->setSpacing(6);
    header->addWidget(new SymbolLabel(QStringLiteral("bell-badge"), namedColor(NamedColor::orange), 11, surface));
    header->addWidget(textLabel({12, QFont::DemiBold, false}, primaryColor(pal), QStringLiteral("Alert History"), surface));
    header->addStretch(1);
    count_ = new CapsuleLabel({10, QFont::Medium, false}, secondaryColor(pal), withOpacity(secondaryColor(pal), 0.1), 6, 2,
                              surface);
    count_->setText(QStringLiteral("0"));
    header->addWidget(count_);
    column->addLayout(header);
    column->addWidget(dividerLine(Qt::Horizontal, surface));

    empty_ = new QWidget(surface);
    {
        auto* e = new QVBoxLayout(empty_);
        e->setContentsMargins(0, 24, 0, 24);
        e->setSpacing(8);
        e->addWidget(new SymbolLabel(QStringLiteral("checkmark-circle"), withOpacity(namedColor(NamedColor::green), 0.6), 24,
                                     empty_),
                     0, Qt::AlignHCenter);
        auto* title = textLabel({12, QFont::Medium, false}, secondaryColor(pal), QStringLiteral("No alerts"), empty_);
        e->addWidget(title, 0, Qt::AlignHCenter);
        auto* sub = textLabel({10, QFont::Normal, false}, withOpacity(secondaryColor(pal), 0.7),
                              QStringLiteral("System is running normally"), empty_);
        e->addWidget(sub, 0, Qt::AlignHCenter);
    }
    column->addWidget(empty_);

    scroll_ = new QScrollArea(surface);
    scroll_->setFrameShape(QFrame::NoFrame);
    // The list takes the width of the viewport, so cards are fitted to it and the horizontal
    // scroll bar can stay off.
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll_->viewport()->setAutoFillBackground(false);
    // No Tab stop of its own: Tab walks the cards, and each card walked to
    // is scrolled into view.
    scroll_->setFocusPolicy(Qt::NoFocus);
    scroll_->setAccessibleName(QStringLiteral("Alerts"));
    // Created without a parent because setWidget below hands it to the scroll area, which then
    // owns it.
    list_ = new QWidget;
    list_->setAutoFillBackground(false);
    listLayout_ = new QVBoxLayout(list_);
    listLayout_->setContentsMargins(12, 12, 12, 12);
    listLayout_->setSpacing(8);
    // Stays behind the cards, which rebuild inserts by index from 0, and takes up spare height so
    // that they keep to the top.
    listLayout_->addStretch(1);
    scroll_->setWidget(list_);
    list_->installEventFilter(this);
    column->addWidget(scroll_);
    column->addStretch(1);

    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
    // Needs every widget above. With no alerts yet, it starts the view in its empty state.
    rebuild();
}

void AlertHistoryView::setAlerts(std::vector<storage::AlertEvent> alerts, std::optional<QTimeZone> sourceTimezone) {
    // Skips the work when nothing changed, which keeps the cards and any running animation.
    // hasAlerts_ lets the first call through even if it brings an empty list.
    if (hasAlerts_ && alerts == alerts_ && sourceTimezone == zone_) return;
    hasAlerts_ = true;
    alerts_ = std::move(alerts);
    zone_ = std::move(sourceTimezone);
    rebuild();
}

void AlertHistoryView::rebuild() {
    // Old cards are deleted only when control returns to the event loop, so until then they are
    // still in the layout. Hiding them now keeps them from taking room when fitList measures the
    // list.
    for (auto* c : cards_) {
        c->hide();
        c->deleteLater();
    }
    cards_.clear();
    // Counts every alert, also those beyond kMaxCards that get no card.
    count_->setText(QString::number(qulonglong(alerts_.size())));
    count_->setAccessibleName(count_->text() + QStringLiteral(" alerts"));
    const bool empty = alerts_.empty();
    empty_->setVisible(empty);
    scroll_->setVisible(!empty);
    const Date now = now_();
    const std::size_t n = std::min<std::size_t>(alerts_.size(), kMaxCards);
    for (std::size_t i = 0; i < n; ++i) {
        const QString id = alertId(alerts_[i]);
        // The callback holds a copy of the id and no pointer to the card, so it does not depend on
        // the card's position. Comparing with an empty expandedId_ is false, so nothing opens
        // then.
        auto* card = new AlertCard(alerts_[i], expandedId_ == id, zone_, now, [this, id] { toggle(id); }, list_);
        listLayout_->insertWidget(int(i), card);
        cards_.push_back(card);
    }
    fitList();
}

// Clicking the open alert closes it, and clicking another moves the id there. As the outcome goes
// to each card, the one open before closes in the same pass.
void AlertHistoryView::toggle(const QString& id) {
    if (expandedId_ == id) expandedId_.reset();
    else expandedId_ = id;
    for (auto* c : cards_) c->setExpanded(expandedId_ == c->alertId());
}

QString AlertHistoryView::countText() const { return count_->text(); }

// Asks for the widget's own hidden flag: isVisible() would also be false while the window itself
// is not shown yet.
bool AlertHistoryView::showsEmptyState() const { return !empty_->isHidden(); }

void AlertHistoryView::fitList() {
    // Applies pending layout changes first, so the size hint counts the cards just inserted.
    list_->layout()->activate();
    const int h = std::min(kMaxListHeight, list_->sizeHint().height());
    // Takes the list's height up to the limit: at 300 px, a 180 px list gives 180 and a 420 px
    // list gives 300 and scrolls. The minimum is compared too, because the height can match by
    // chance before it has been fixed.
    if (scroll_->height() != h || scroll_->minimumHeight() != h) scroll_->setFixedHeight(h);
}

bool AlertHistoryView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == list_ && event->type() == QEvent::LayoutRequest) {
        // The list follows its cards (an opening card grows it) up to 300 px.
        const int h = std::min(kMaxListHeight, list_->sizeHint().height());
        // Set only on a real change, since a new height causes another round of layout. The event
        // is then passed on, so the list still handles its own layout request.
        if (scroll_->height() != h) scroll_->setFixedHeight(h);
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace tavro::dashboard::views
