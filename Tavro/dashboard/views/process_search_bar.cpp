/*
 * Picks one watched process and shows which one is picked. A choice in the pill's menu or on the
 * clear button is handed to the view model through selectProcess, and the pill leaves its own
 * selected_ alone. When the view model signals a change, render copies its selection and pattern
 * list back into the pill through setState. The menu is rebuilt by prepareMenu each time the pill
 * is clicked, while typing in its field replaces just the pattern entries. Hover and selection
 * effects are two animated numbers that paintEvent reads.
 */
#include "Tavro/dashboard/views/process_search_bar.h"

#include "Tavro/dashboard/charts/chart_colors.h"
#include "Tavro/dashboard/views/dashboard_format.h"
#include "Tavro/dashboard/views/dashboard_widgets.h"
#include "Tavro/dashboard/views/section_widgets.h"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QToolButton>
#include <QWidgetAction>

#include <algorithm>
#include <cmath>

namespace tavro::dashboard::views {

using charts::NamedColor;
using charts::namedColor;
using charts::primaryColor;
using charts::secondaryColor;
using charts::withOpacity;

namespace {

// Both styles are used for measuring in sizeHint and for drawing in paintEvent, so the width asked
// for belongs to the font that is drawn.
const TextStyle kPillText{12, QFont::Medium, false};
const TextStyle kPlaceholderText{12, QFont::Normal, false};

// Blends each channel in a straight line, alpha included: t = 0 gives a, t = 1 gives b, and alphas
// 1 and 0.12 at t = 0.5 give 0.56. With t between 0 and 1 the result stays in the range setRgbF
// accepts.
QColor mix(const QColor& a, const QColor& b, qreal t) {
    auto m = [t](float x, float y) { return x + (y - x) * float(t); };
    QColor c;
    c.setRgbF(m(a.redF(), b.redF()), m(a.greenF(), b.greenF()), m(a.blueF(), b.blueF()), m(a.alphaF(), b.alphaF()));
    return c;
}

}  // namespace

// --- ProcessPillSelector -----------------------------------------------------------

ProcessPillSelector::ProcessPillSelector(QWidget* parent)
    : QAbstractButton(parent), hoverAnimation_(new QPropertyAnimation(this, "hoverScale", this)),
      selectionAnimation_(new QPropertyAnimation(this, "selectionBlend", this)), menu_(new QMenu(this)) {
    // The two animations find their target by name, so "hoverScale" and "selectionBlend" must
    // match the Q_PROPERTY names. Each frame then arrives in the matching setter.
    setCursor(Qt::PointingHandCursor);
    // A click does not by itself give the pill focus, so mouse use does not bring up the focus
    // outline drawn in paintEvent.
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setMaximumWidth(kMaximumWidth);
    setAttribute(Qt::WA_Hover);
    hoverAnimation_->setDuration(150);
    hoverAnimation_->setEasingCurve(QEasingCurve::OutCubic);
    selectionAnimation_->setDuration(200);
    selectionAnimation_->setEasingCurve(QEasingCurve::OutCubic);
    // clicked is also emitted for the Space key, so the menu can be opened from the keyboard.
    connect(this, &QAbstractButton::clicked, this, &ProcessPillSelector::showMenu);
    // setState renews the name only when the selection changes, so the starting text has to be set
    // here.
    setAccessibleName(pillText());
}

void ProcessPillSelector::setState(std::optional<std::string> selected, std::vector<std::string> available) {
    // Compared before selected_ is overwritten. An unchanged selection leaves a running blend, the
    // tool tip and the size alone even if the list is new. Menu entries already built stay as they
    // are until the next prepareMenu or search edit.
    const bool selectionChanged = selected != selected_;
    selected_ = std::move(selected);
    available_ = std::move(available);
    if (selectionChanged) {
        // Once the blend has settled, going from one process to another runs from 1 to 1. A fade
        // is seen when a first process is picked or the selection is cleared.
        animateTo(selectionAnimation_, selected_ ? 1.0 : 0.0, selectionBlend_);
        setAccessibleName(pillText());
        setToolTip(selected_ ? plainToolTip(pillText()) : QString());
        // The width follows the text, so the layout has to ask for sizeHint again.
        updateGeometry();
    }
    update();
}

void ProcessPillSelector::animateTo(QPropertyAnimation* animation, qreal target, qreal current) {
    animation->stop();
    if (!isVisible()) {
        // A hidden pill takes the final value at once and is already settled when it appears.
        // Going through the property name lets one function serve both animations.
        animation->targetObject()->setProperty(animation->propertyName(), target);
        return;
    }
    animation->setStartValue(current);
    animation->setEndValue(target);
    animation->start();
}

// Only the drawing is scaled, never the widget, so a repaint is enough and the layout is not
// disturbed.
void ProcessPillSelector::setHoverScale(qreal scale) {
    hoverScale_ = scale;
    update();
}

void ProcessPillSelector::setSelectionBlend(qreal blend) {
    selectionBlend_ = blend;
    update();
}

std::vector<std::string> ProcessPillSelector::filteredProcesses() const {
    if (searchText_.isEmpty()) return available_;
    std::vector<std::string> out;
    for (const auto& p : available_) {
        // The text is matched as typed, spaces included, and anywhere in the pattern.
        if (QString::fromStdString(p).contains(searchText_, Qt::CaseInsensitive)) out.push_back(p);
    }
    return out;
}

void ProcessPillSelector::setSearchText(const QString& text) {
    if (text == searchText_) return;
    searchText_ = text;
    // When the change came from the field itself the texts are already equal, and setting the text
    // again would move the user's cursor. setText does not emit textEdited, so there is no loop
    // back into this method.
    if (searchField_ && searchField_->text() != text) searchField_->setText(text);
    refreshPatternEntries();
}

QMenu* ProcessPillSelector::prepareMenu() {
    // clear() deletes the actions the menu owns, and the search field goes with its widget action.
    // The pointers to them must therefore be reset before anything else reads them.
    menu_->clear();
    searchField_ = nullptr;
    patternActions_.clear();
    noMatches_ = nullptr;
    const QPalette pal = palette();
    // Counts all patterns, not the filtered ones, so a narrow search does not take the field away.
    if (int(available_.size()) >= kSearchFieldThreshold) {
        auto* action = new QWidgetAction(menu_);
        auto* field = new QLineEdit(menu_);
        field->setPlaceholderText(QStringLiteral("Search..."));
        field->setFrame(false);
        field->setClearButtonEnabled(false);
        // choose empties the search text, but dismissing the menu does not, so text typed earlier
        // is back when the menu opens again.
        field->setText(searchText_);
        field->setMinimumWidth(200);
        connect(field, &QLineEdit::textEdited, this, [this](const QString& t) { setSearchText(t); });
        field->installEventFilter(this);
        action->setDefaultWidget(field);
        menu_->addAction(action);
        menu_->addSeparator();
        searchField_ = field;
    }
    clear_ = menu_->addAction(symbolIcon(QStringLiteral("xmark-circle"), secondaryColor(pal), 14),
                              QStringLiteral("Clear Selection"));
    clear_->setEnabled(selected_.has_value());
    connect(clear_, &QAction::triggered, this, [this] { choose(std::nullopt); });
    patternSeparator_ = menu_->addSeparator();
    // Pattern entries are appended at the end of the menu, so the fixed entries must be in place
    // first. The refresh also does nothing unless clear_ is in the menu.
    refreshPatternEntries();
    return menu_;
}

// Replaces just the entries below the separator. Rebuilding the whole menu would destroy the
// search field while the user types in it.
void ProcessPillSelector::refreshPatternEntries() {
    if (!clear_ || !menu_->actions().contains(clear_)) return;  // no menu prepared
    for (auto* a : patternActions_) {
        menu_->removeAction(a);
        // removeAction only detaches the entry. deleteLater frees it once control is back in the
        // event loop, so an entry whose signal is still being delivered is not destroyed under it.
        a->deleteLater();
    }
    patternActions_.clear();
    noMatches_ = nullptr;
    const QPalette pal = palette();
    const auto filtered = filteredProcesses();
    for (const auto& pattern : filtered) {
        const QString text = QString::fromStdString(pattern);
        auto* a = new QAction(menuText(text), menu_);
        a->setData(text);
        if (selected_ && *selected_ == pattern) {
            a->setIcon(symbolIcon(QStringLiteral("checkmark"), charts::accentColor(pal), 14));
        }
        // The lambda holds its own copy of the pattern, since the filtered list is gone by the
        // time the entry is triggered.
        connect(a, &QAction::triggered, this, [this, pattern] { choose(pattern); });
        menu_->addAction(a);
        patternActions_.push_back(a);
    }
    if (filtered.empty() && !searchText_.isEmpty()) {
        noMatches_ = new QAction(QStringLiteral("No matches"), menu_);
        noMatches_->setEnabled(false);
        menu_->addAction(noMatches_);
        // Kept with the pattern entries so that the next refresh removes it too. Being disabled,
        // it is skipped by the arrow keys and Return.
        patternActions_.push_back(noMatches_);
    }
    if (menu_->isVisible()) menu_->adjustSize();
}

bool ProcessPillSelector::eventFilter(QObject* watched, QEvent* event) {
    // Returning true keeps the key from the line edit. Keys that searchFieldKey does not use go on
    // to the field as normal typing.
    if (watched == searchField_ && event->type() == QEvent::KeyPress &&
        searchFieldKey(static_cast<QKeyEvent*>(event)->key()))
        return true;
    return QAbstractButton::eventFilter(watched, event);
}

bool ProcessPillSelector::searchFieldKey(int key) {
    std::vector<QAction*> entries;
    if (clear_ && clear_->isEnabled()) entries.push_back(clear_);
    // Index of the first match: 1 when "Clear Selection" is enabled and stands at index 0,
    // otherwise 0.
    const std::size_t firstMatch = entries.size();
    for (auto* a : patternActions_)
        if (a->isEnabled()) entries.push_back(a);
    // An active action outside the list, such as the search field's own, counts as no highlight.
    const auto active = std::find(entries.begin(), entries.end(), menu_->activeAction());
    const bool highlighted = active != entries.end();
    switch (key) {
    case Qt::Key_Down:
    case Qt::Key_Up: {
        // With an empty list, entries.size() - 1 below would wrap around.
        if (entries.empty()) return true;
        std::size_t next;
        // With Clear and two matches, the first Down goes to index 1 and the first Up to index 2.
        // With Clear alone, min(1, 0) falls back to Clear. Later steps stop at either end instead
        // of wrapping.
        if (!highlighted) next = key == Qt::Key_Down ? std::min(firstMatch, entries.size() - 1) : entries.size() - 1;
        else if (key == Qt::Key_Down) next = std::min<std::size_t>(active - entries.begin() + 1, entries.size() - 1);
        else next = active == entries.begin() ? 0 : std::size_t(active - entries.begin() - 1);
        menu_->setActiveAction(entries[next]);
        return true;
    }
    case Qt::Key_Return:
    case Qt::Key_Enter: {
        QAction* pick = highlighted ? *active : nullptr;
        // Clear is not counted: with Clear and one match, 2 - 1 = 1 and the match is taken.
        if (!pick && entries.size() - firstMatch == 1) pick = entries[firstMatch];
        if (pick) {
            // trigger() does not close the menu by itself, and it runs choose, so the menu is
            // closed beforehand.
            menu_->close();
            pick->trigger();
        }
        return true;  // with several matches and none highlighted, the menu stays
    }
    default: return false;
    }
}

void ProcessPillSelector::choose(const std::optional<std::string>& pattern) {
    // Emptied before the model hears of it: a re-render may prepare a new menu.
    searchText_.clear();
    // clear() does not emit textEdited, so the entries are not rebuilt while one of them is still
    // being triggered.
    if (searchField_) searchField_->clear();
    if (onSelect_) onSelect_(pattern);
}

void ProcessPillSelector::showMenu() {
    prepareMenu();
    QLineEdit* field = searchField_;
    if (field) {
        // The field is the context object, so the connection disappears with it when the menu is
        // rebuilt, and it fires once at most.
        connect(menu_, &QMenu::aboutToShow, field, [field] { field->setFocus(Qt::PopupFocusReason); },
                Qt::SingleShotConnection);
    }
    menu_->popup(mapToGlobal(QPoint(0, height() + 4)));
}

QString ProcessPillSelector::pillText() const {
    return selected_ ? QString::fromStdString(*selected_) : QStringLiteral("Select process");
}

QSize ProcessPillSelector::sizeHint() const {
    // The capsule is drawn 1.5 px in from each side (room for its outline and
    // the hover scale), the rest is padding and content.
    constexpr int kEdges = 4;
    if (selected_) {
        const QFontMetricsF fm(charts::styledFont(kPillText));
        const int text = int(std::ceil(fm.horizontalAdvance(pillText())));
        // A 100 px text asks for 10 + 100 + 10 + 4 = 124. paintEvent takes off 3 for the box and
        // 20 for padding, which leaves 101, so the text is not elided. A 300 px text is capped at
        // 280 and elided.
        return {std::min(kMaximumWidth, 10 + text + 10 + kEdges), int(std::ceil(fm.height())) + 12};
    }
    const QFontMetricsF fm(charts::styledFont(kPlaceholderText));
    const int text = int(std::ceil(fm.horizontalAdvance(pillText())));
    // Padding, magnifier, gap, text, gap, chevron, padding: an 80 px text gives 139. The numbers
    // must follow the offsets in paintEvent.
    return {12 + 10 + 6 + text + 6 + 9 + 12 + kEdges, int(std::ceil(fm.height())) + 12};
}

QSize ProcessPillSelector::minimumSizeHint() const {
    const QSize s = sizeHint();
    // Lets a tight layout squeeze the pill to 80 px; a long pattern is then elided.
    return {std::min(s.width(), 80), s.height()};
}

void ProcessPillSelector::enterEvent(QEnterEvent* event) {
    QAbstractButton::enterEvent(event);
    hovering_ = true;
    animateTo(hoverAnimation_, 1.02, hoverScale_);
}

void ProcessPillSelector::leaveEvent(QEvent* event) {
    QAbstractButton::leaveEvent(event);
    hovering_ = false;
    animateTo(hoverAnimation_, 1.0, hoverScale_);
}

void ProcessPillSelector::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPalette pal = palette();
    const QColor purple = namedColor(NamedColor::purple);
    const qreal t = selectionBlend_;

    // Scaled about the centre as one group; 2 px of room for the shadow.
    const QRectF box = QRectF(rect()).adjusted(1.5, 1, -1.5, -3);
    // Moving the centre to the origin and back makes the scale grow evenly to all sides.
    p.translate(box.center());
    p.scale(hoverScale_, hoverScale_);
    p.translate(-box.center());
    const qreal radius = box.height() / 2;

    if (t > 0) {
        // A soft purple shadow 2 px below (radius 4).
        for (int i = 4; i >= 1; --i) {
            // Four capsules lie over each other, the largest first. At t = 1 each gets opacity
            // 0.15 / 4 = 0.0375, so the middle, covered by all four, reaches about 0.14 while the
            // rim fades out.
            QPainterPath shadow;
            const QRectF s = box.translated(0, 2).adjusted(-i * 0.5, -i * 0.5, i * 0.5, i * 0.5);
            shadow.addRoundedRect(s, s.height() / 2, s.height() / 2);
            p.fillPath(shadow, withOpacity(purple, 0.15 * t / 4));
        }
    }
    QPainterPath capsule;
    capsule.addRoundedRect(box, radius, radius);
    p.fillPath(capsule, mix(charts::controlBackgroundColor(pal), withOpacity(purple, 0.12), t));
    const QColor idleBorder = withOpacity(primaryColor(pal), hovering_ ? 0.15 : 0.08);
    p.setPen(QPen(mix(idleBorder, withOpacity(purple, 0.4), t), 1));
    p.drawPath(capsule);

    // The content switches at once with selected_; only the colours and the shadow follow t.
    if (selected_) {
        const QFont font = charts::styledFont(kPillText);
        p.setFont(font);
        p.setPen(primaryColor(pal));
        const QRectF text = box.adjusted(10, 0, -10, 0);
        p.drawText(text, Qt::AlignVCenter | Qt::AlignLeft,
                   QFontMetrics(font).elidedText(pillText(), Qt::ElideRight, int(text.width())));
    } else {
        const QColor secondary = secondaryColor(pal);
        qreal x = box.left() + 12;
        const qreal mid = box.center().y();
        p.drawPixmap(QPointF(x, mid - 5), symbolPixmap(QStringLiteral("magnifier"), secondary, 10));
        x += 10 + 6;
        const QFont font = charts::styledFont(kPlaceholderText);
        p.setFont(font);
        p.setPen(secondary);
        const int w = QFontMetrics(font).horizontalAdvance(pillText());
        p.drawText(QRectF(x, box.top(), w + 1, box.height()), Qt::AlignVCenter | Qt::AlignLeft, pillText());
        x += w + 6;
        p.drawPixmap(QPointF(x, mid - 4.5), symbolPixmap(QStringLiteral("chevron-down"), withOpacity(secondary, 0.6), 9));
    }
    if (hasFocus()) {
        p.setPen(QPen(charts::accentColor(pal), 1.5));
        p.drawPath(capsule);
    }
}

// --- ProcessSearchBar --------------------------------------------------------------

ProcessSearchBar::ProcessSearchBar(DashboardViewModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    const QPalette pal = palette();
    const QColor purple = namedColor(NamedColor::purple);
    setAccessibleName(QStringLiteral("Pinned Process"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 8, 12, 8);
    row->setSpacing(12);

    auto* label = new QHBoxLayout;
    label->setSpacing(6);
    label->addWidget(new SymbolLabel(QStringLiteral("pin-fill"), withOpacity(purple, 0.8), 10, this));
    label->addWidget(textLabel({11, QFont::Medium, false}, secondaryColor(pal), QStringLiteral("Pinned Process"), this));
    row->addLayout(label);

    pill_ = new ProcessPillSelector(this);
    // The handlers keep this plain pointer and the bar a reference, so the model has to outlive
    // the bar.
    DashboardViewModel* m = &model_;
    pill_->setOnSelect([m](const std::optional<std::string>& pattern) { m->selectProcess(pattern); });
    row->addWidget(pill_);

    clear_ = new QToolButton(this);
    clear_->setAutoRaise(true);
    clear_->setIcon(symbolIcon(QStringLiteral("xmark-circle-fill"), withOpacity(secondaryColor(pal), 0.6), 14));
    clear_->setIconSize(QSize(14, 14));
    clear_->setToolTip(QStringLiteral("Clear selection"));
    clear_->setAccessibleName(QStringLiteral("Clear selection"));
    clear_->setCursor(Qt::PointingHandCursor);
    clear_->setStyleSheet(QStringLiteral("QToolButton { border: none; padding: 0; }"));
    connect(clear_, &QToolButton::clicked, this, [m] { m->selectProcess(std::nullopt); });
    row->addWidget(clear_);
    row->addStretch(1);

    count_ = new CapsuleLabel({10, QFont::DemiBold, false}, purple, withOpacity(purple, 0.12), 6, 2, this);
    row->addWidget(count_);

    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(&model_, &DashboardViewModel::sourceChanged, this, &ProcessSearchBar::render);
    connect(&model_, &DashboardViewModel::processSeriesChanged, this, &ProcessSearchBar::render);
    // The signals report later changes only, so the first state is fetched by hand.
    render();
}

void ProcessSearchBar::render() {
    const auto& patterns = model_.availableProcessPatterns();
    // Set before setState because animateTo looks at visibility: when the last pattern goes, the
    // bar is already hidden and the blend jumps to its end.
    setVisible(!patterns.empty());
    pill_->setState(model_.selectedProcess(), patterns);
    clear_->setVisible(model_.selectedProcess().has_value());
    const QString n = QString::number(qulonglong(patterns.size()));
    count_->setText(n);
    count_->setToolTip(n + QStringLiteral(" pinned processes tracked"));
    count_->setAccessibleName(count_->toolTip());
}

void ProcessSearchBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // The half-pixel inset puts the 1 px border on whole pixels and keeps it inside the widget.
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    p.fillPath(path, withOpacity(charts::controlBackgroundColor(palette()), 0.5));
    p.setPen(QPen(withOpacity(primaryColor(palette()), 0.06), 1));
    p.drawPath(path);
}

}  // namespace tavro::dashboard::views
