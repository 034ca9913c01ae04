/*
 * Paints the capsule labels, chips, panels and compact tables of the page's lower sections. Sizes
 * are worked out from font metrics, and painting follows the same paddings and fonts so that texts
 * fit. A table model supplies texts, colours and the extra roles; the header and the delegate read
 * them cell by cell, while the view turns the same texts into column widths and the row count into
 * its fixed height. Model signals trigger that fitting again, so columns and model may be set in
 * either order. Keyboard focus adds a ring, and in tables a tinted row that is kept in view.
 */
#include "Tavro/dashboard/views/section_widgets.h"

#include "Tavro/dashboard/charts/chart_colors.h"

#include <QPainter>
#include <QTextDocument>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QProxyStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace tavro::dashboard::views {

using charts::primaryColor;
using charts::secondaryColor;
using charts::withOpacity;

namespace {

// The radius is half the height, so the short ends become half circles at whatever height the font
// gives.
void fillCapsule(QPainter& p, const QRectF& r, const QColor& fill) {
    QPainterPath path;
    const qreal radius = r.height() / 2;
    path.addRoundedRect(r, radius, radius);
    p.fillPath(path, fill);
}

// Mixes each channel, alpha included, in a straight line: t = 0 gives `a`, t = 1 gives `b`.
// Halfway from alpha 0.1 to alpha 1 the result has alpha 0.55.
QColor blend(const QColor& a, const QColor& b, qreal t) {
    auto mix = [t](float x, float y) { return x + (y - x) * float(t); };
    QColor c;
    c.setRgbF(mix(a.redF(), b.redF()), mix(a.greenF(), b.greenF()), mix(a.blueF(), b.blueF()), mix(a.alphaF(), b.alphaF()));
    return c;
}

}  // namespace

// --- CapsuleLabel ------------------------------------------------------------------

CapsuleLabel::CapsuleLabel(const TextStyle& style, const QColor& textColor, const QColor& fill, int padX, int padY,
                           QWidget* parent)
    : QLabel(parent), fill_(fill), pad_(padX, padY) {
    // Keeps markup characters in the text literal, which also matches the shortened form drawn by
    // paintEvent.
    setTextFormat(Qt::PlainText);
    setFont(charts::styledFont(style));
    charts::setLabelColor(this, textColor);
    setAlignment(Qt::AlignCenter);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void CapsuleLabel::setFill(const QColor& fill) {
    fill_ = fill;
    update();
}

void CapsuleLabel::setTextColor(const QColor& color) { charts::setLabelColor(this, color); }

// The padding is added here rather than as contents margins, which a label
// loses when it is polished.
QSize CapsuleLabel::sizeHint() const {
    // Widths are rounded up so that a fraction of a pixel never cuts the text: an advance of 40.3
    // with padX 6 gives 41 + 12 = 53.
    const QFontMetricsF fm(font());
    int textWidth = int(std::ceil(fm.horizontalAdvance(text())));
    // Only a negative limit means unlimited; 0 is a real limit that leaves just the padding.
    if (maxTextWidth_ >= 0) textWidth = std::min(textWidth, maxTextWidth_);
    return {textWidth + 2 * pad_.width(), int(std::ceil(fm.height())) + 2 * pad_.height()};
}

// Without a limit the label may not shrink at all. With one it may shrink to the width of "M…"
// plus padding, or stay at its own hint if that is already narrower, as for a one-letter text.
QSize CapsuleLabel::minimumSizeHint() const {
    QSize s = sizeHint();
    if (maxTextWidth_ < 0) return s;
    const QFontMetricsF fm(font());
    const int least = int(std::ceil(fm.horizontalAdvance(QStringLiteral("M\u2026")))) + 2 * pad_.width();
    s.setWidth(std::min(s.width(), least));
    return s;
}

void CapsuleLabel::setElided(int maxTextWidth) {
    maxTextWidth_ = std::max(0, maxTextWidth);
    // The constructor's Fixed policy would hold the label at its hint; Maximum lets a layout make
    // it narrower but not wider. A negative argument is clamped to 0, so this call cannot switch
    // the shortening off again.
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    updateGeometry();
}

// Depends on the current width, so the result can change with each resize. The max() keeps the
// room at 0 when the widget is narrower than its padding.
QString CapsuleLabel::shownText() const {
    if (maxTextWidth_ < 0) return text();
    return fontMetrics().elidedText(text(), Qt::ElideRight, std::max(0, width() - 2 * pad_.width()));
}

// `label` is written without a check, so it must point to a variable. The label is a child of the
// returned box and is deleted with it.
QWidget* paddedCaption(const QString& text, int padY, QLabel** label, QWidget* parent) {
    auto* box = new QWidget(parent);
    auto* v = new QVBoxLayout(box);
    v->setContentsMargins(0, padY, 0, padY);
    *label = textLabel(textstyle::caption, secondaryColor(box->palette()), text, box);
    (*label)->setAlignment(Qt::AlignCenter);
    v->addWidget(*label);
    return box;
}

void CapsuleLabel::paintEvent(QPaintEvent* event) {
    {
        // The inner block ends this painter before QLabel::paintEvent opens its own on the same
        // widget; two painters may not be active on one widget at once.
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        fillCapsule(p, QRectF(rect()), fill_);
        // QLabel would draw the full text, so the shortened one is drawn here and the base class
        // is skipped.
        if (maxTextWidth_ >= 0) {
            p.setPen(palette().color(QPalette::WindowText));
            p.drawText(rect(), Qt::AlignCenter, shownText());
            return;
        }
    }
    QLabel::paintEvent(event);
}

// `owner` must not have a layout yet, since Qt does not replace an existing one. The surface and
// both layouts belong to the widget tree, so the returned pointers are for use, not for deletion.
Panel fillWithPanel(QWidget* owner) {
    auto* outer = new QVBoxLayout(owner);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* s = new RoundedSurface(8, owner);
    s->setFill(charts::controlBackgroundColor(s->palette()));
    s->setOutline(withOpacity(primaryColor(s->palette()), 0.06));
    outer->addWidget(s);
    auto* column = new QVBoxLayout(s);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    return {s, column};
}

// --- FilterChip --------------------------------------------------------------------

FilterChip::FilterChip(const QString& label, const QColor& color, QWidget* parent)
    : QAbstractButton(parent), color_(color), blend_(new QPropertyAnimation(this, "selectedness", this)) {
    setText(label);
    setCursor(Qt::PointingHandCursor);
    // Focus comes by Tab and not by a click, so the focus ring appears only for keyboard users.
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    blend_->setDuration(150);
    blend_->setEasingCurve(QEasingCurve::InOutQuad);
}

// A click does not call this by itself: whoever owns the chip listens to the button's signals and
// sets the selection. Setting the present state again returns early and leaves a running blend
// alone.
void FilterChip::setSelected(bool selected) {
    if (selected == selected_) return;
    selected_ = selected;
    setFont(charts::styledFont({9, selected ? QFont::DemiBold : QFont::Medium, false}));
    updateGeometry();
    // A blend still running would overwrite the value that is set directly below for a hidden
    // chip.
    blend_->stop();
    const qreal target = selected ? 1 : 0;
    if (!isVisible()) {
        setSelectedness(target);
        return;
    }
    // Starts from the value shown now, so a chip reversed at 0.4 goes from 0.4 back to 0 without a
    // jump.
    blend_->setStartValue(selectedness_);
    blend_->setEndValue(target);
    blend_->start();
}

// The animation calls this for each step through the `selectedness` property, so the property's
// name must match the one given in the constructor.
void FilterChip::setSelectedness(qreal value) {
    selectedness_ = value;
    update();
}

// Measures in the bolder, selected weight in both states, so the chip's width does not change and
// its neighbours stay put. The additions are 8 px at each side and 3 px above and below: a 30 by
// 11 text asks for 46 by 17.
QSize FilterChip::sizeHint() const {
    const QFontMetrics fm(charts::styledFont({9, QFont::DemiBold, false}));
    return {fm.horizontalAdvance(text()) + 16, fm.height() + 6};
}

void FilterChip::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    fillCapsule(p, QRectF(rect()), blend(withOpacity(color_, 0.1), color_, selectedness_));
    // Colours follow the blend, but the weight follows `selected_` and so switches at once.
    p.setFont(charts::styledFont({9, selected_ ? QFont::DemiBold : QFont::Medium, false}));
    p.setPen(blend(color_, Qt::white, selectedness_));
    p.drawText(rect(), Qt::AlignCenter, text());
    if (hasFocus()) {
        p.setPen(QPen(charts::accentColor(palette()), 1));
        p.setBrush(Qt::NoBrush);
        // The half-pixel inset puts the 1 px line on whole pixels inside the widget, where it is
        // neither blurred nor cut off.
        const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
    }
}

// --- CompactHeader -----------------------------------------------------------------

CompactHeader::CompactHeader(QWidget* parent) : QHeaderView(Qt::Horizontal, parent) {
    // Without this the header would not report clicks on its sections. The built-in sort indicator
    // stays off because paintSection draws its own chevron.
    setSectionsClickable(true);
    setHighlightSections(false);
    setSortIndicatorShown(false);
    setFixedHeight(kHeight);
    setFrameShape(QFrame::NoFrame);
}

QSize CompactHeader::sizeHint() const { return {QHeaderView::sizeHint().width(), kHeight}; }

void CompactHeader::paintEvent(QPaintEvent* event) {
    {
        // The band is painted first and its painter closed before the base class paints the
        // sections. paintSection fills no background, so the band shows through.
        QPainter p(viewport());
        p.fillRect(viewport()->rect(), withOpacity(primaryColor(palette()), 0.03));
    }
    QHeaderView::paintEvent(event);
}

void CompactHeader::paintSection(QPainter* p, const QRect& rect, int logical) const {
    if (!model()) return;
    p->save();
    QRect r = rect;
    // The delegate insets the first and last cells by the same amount, so titles line up with the
    // figures below them.
    if (visualIndex(logical) == 0) r.setLeft(r.left() + CompactTableView::kSideInset);
    if (visualIndex(logical) == count() - 1) r.setRight(r.right() - CompactTableView::kSideInset);
    const QString title = model()->headerData(logical, Qt::Horizontal, Qt::DisplayRole).toString();
    const QVariant colour = model()->headerData(logical, Qt::Horizontal, Qt::ForegroundRole);
    const QVariant align = model()->headerData(logical, Qt::Horizontal, Qt::TextAlignmentRole);
    const bool active = model()->headerData(logical, Qt::Horizontal, tablerole::activeSort).toBool();
    const QColor c = colour.isValid() ? colour.value<QColor>() : withOpacity(secondaryColor(palette()), 0.8);
    const Qt::Alignment a = align.isValid() ? Qt::Alignment(align.toInt()) : (Qt::AlignLeft | Qt::AlignVCenter);
    const QFont font = charts::styledFont({9, QFont::DemiBold, false});
    p->setFont(font);
    p->setPen(c);
    const int chevron = active ? 7 + 2 : 0;
    const QFontMetricsF fm(font);
    const qreal advance = fm.horizontalAdvance(title);
    // The chevron's 9 px (7 wide, 2 of gap) are set aside before the title gets its room, so a
    // long title is shortened rather than pushing the chevron out.
    const int textWidth = std::max(0, std::min(int(std::ceil(advance)), r.width() - chevron));
    int x = r.left();
    // QRect::right() is the last pixel inside, hence the + 1. With r from 100 to 149, a 21 px
    // title and a chevron, x = 150 - 21 - 9 = 120, and the chevron takes 143 to 149, flush with
    // the right edge.
    if (a & Qt::AlignRight) x = r.right() + 1 - textWidth - chevron;
    else if (a & Qt::AlignHCenter) x = r.left() + (r.width() - textWidth - chevron) / 2;
    // The extra pixel of width is slack, so that rounding does not clip the last letter.
    p->drawText(QRect(x, r.top(), textWidth + 1, r.height()), Qt::AlignLeft | Qt::AlignVCenter,
                advance <= textWidth ? title : fm.elidedText(title, Qt::ElideRight, textWidth));
    if (active) {
        const QPixmap pm = symbolPixmap(QStringLiteral("chevron-down"), c, 7);
        p->drawPixmap(QPoint(x + textWidth + 2, r.top() + (r.height() - 7) / 2), pm);
    }
    p->restore();
}

// --- CompactTableModel -------------------------------------------------------------

CompactTableModel::CompactTableModel(int columns, int maxRows, QObject* parent)
    : QAbstractTableModel(parent), columns_(columns), maxRows_(maxRows) {}

int CompactTableModel::rowCount(const QModelIndex& parent) const {
    // A flat table: cells have no children, and Qt expects 0 rows for a valid parent.
    if (parent.isValid()) return 0;
    // With 25 entries and a limit of 10 this is 10; with 4 entries it is 4. The minimum is taken
    // before the conversion to int, so a huge count cannot overflow.
    return int(std::min<std::size_t>(entryCount(), std::size_t(maxRows_)));
}

int CompactTableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : columns_; }

// The check goes through rowCount, so a row past the limit is refused even where an entry for it
// exists. It also refuses an index of another model.
bool CompactTableModel::ownIndex(const QModelIndex& index) const {
    return checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid);
}

// --- CompactTableView --------------------------------------------------------------

namespace {

// The application's style, without the panel it draws under a selected row.
class NoRowPanelStyle : public QProxyStyle {
public:
    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override {
        if (element == PE_PanelItemViewRow) return;
        QProxyStyle::drawPrimitive(element, option, painter, widget);
    }
};

class CompactDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // State_HasFocus marks the current cell alone; asking the view lets the whole selected row be
    // tinted.
    static bool viewHasFocus(const QStyleOptionViewItem& option) {
        return option.widget && option.widget->hasFocus();
    }

    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        p->save();
        p->setRenderHint(QPainter::Antialiasing);
        const QPalette& pal = option.palette;
        QRect r = option.rect;
        // The band and the tint use the full cell and come before the side inset, so they run
        // unbroken to the table's edges.
        if (index.row() % 2 == 1) p->fillRect(r, withOpacity(primaryColor(pal), 0.02));
        // The keyboard's row, while the table has the focus.
        if ((option.state & QStyle::State_Selected) && (option.state & QStyle::State_HasFocus || viewHasFocus(option)))
            p->fillRect(r, withOpacity(charts::accentColor(pal), 0.18));
        const int columns = index.model()->columnCount(index.parent());
        if (index.column() == 0) r.setLeft(r.left() + CompactTableView::kSideInset);
        if (index.column() == columns - 1) r.setRight(r.right() - CompactTableView::kSideInset);

        const QString text = index.data(Qt::DisplayRole).toString();
        const QVariant fontData = index.data(Qt::FontRole);
        const QFont font = fontData.isValid() ? fontData.value<QFont>() : charts::styledFont({11, QFont::Normal, false});
        const QVariant fg = index.data(Qt::ForegroundRole);
        const QColor colour = fg.isValid() ? fg.value<QColor>() : primaryColor(pal);
        const QVariant alignData = index.data(Qt::TextAlignmentRole);
        const Qt::Alignment align =
            alignData.isValid() ? Qt::Alignment(alignData.toInt()) : (Qt::AlignLeft | Qt::AlignVCenter);

        // A badge ignores the alignment, font and foreground roles: it is a pill centred in the
        // cell, its text tinted with the badge colour. A 48 px text in an 80 px cell gives a 60 px
        // pill starting 10 px in. The painter is restored here because the early return skips the
        // restore at the end.
        if (const QVariant badge = index.data(tablerole::badge); badge.isValid()) {
            const QColor c = badge.value<QColor>();
            const QFont bf = charts::styledFont({8, QFont::DemiBold, false});
            const QFontMetrics fm(bf);
            const int w = std::min(fm.horizontalAdvance(text) + 12, r.width());
            const int h = fm.height() + 4;
            const QRect pill(r.left() + (r.width() - w) / 2, r.top() + (r.height() - h) / 2, w, h);
            QPainterPath path;
            path.addRoundedRect(QRectF(pill), h / 2.0, h / 2.0);
            p->fillPath(path, withOpacity(c, 0.12));
            p->setFont(bf);
            p->setPen(withOpacity(c, 0.9));
            p->drawText(pill, Qt::AlignCenter, fm.elidedText(text, Qt::ElideRight, pill.width() - 4));
            p->restore();
            return;
        }

        // The rank is centred in 12 px with a 4 px gap after it, so names start at the same x for
        // one and two digits.
        if (const QVariant rank = index.data(tablerole::rank); rank.isValid()) {
            const QFont rf = charts::styledFont({9, QFont::Medium, false});
            p->setFont(rf);
            p->setPen(withOpacity(secondaryColor(pal), 0.6));
            p->drawText(QRect(r.left(), r.top(), 12, r.height()), Qt::AlignCenter, rank.toString());
            r.setLeft(r.left() + 12 + 4);
        }
        p->setFont(font);
        p->setPen(colour);
        const QFontMetrics fm(font);
        // Ranked cells hold names, which lose their middle so that both the start and the ending
        // stay readable; other texts lose their end.
        const Qt::TextElideMode elide = index.data(tablerole::rank).isValid() ? Qt::ElideMiddle : Qt::ElideRight;
        p->drawText(r, int(align), fm.elidedText(text, elide, std::max(0, r.width())));
        p->restore();
    }

    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override {
        // The height matches the fixed rows; the 40 is only nominal, as fitColumns sets the column
        // widths.
        return {40, CompactTableView::kRowHeight};
    }
};

}  // namespace

CompactTableView::CompactTableView(QWidget* parent) : QTableView(parent) {
    setHorizontalHeader(new CompactHeader(this));
    setItemDelegate(new CompactDelegate(this));
    verticalHeader()->hide();
    // Fixed mode, with the default and minimum size both at kRowHeight, holds each row to the
    // height that fitHeight multiplies by.
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setDefaultSectionSize(kRowHeight);
    verticalHeader()->setMinimumSectionSize(kRowHeight);
    setShowGrid(false);
    setFrameShape(QFrame::NoFrame);
    // Read-only, but reached by Tab: the arrows walk the rows.
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setFocusPolicy(Qt::TabFocus);
    // Tab leaves the table for the next widget instead of stepping from cell to cell.
    setTabKeyNavigation(false);
    // The view is as tall as its rows, and a scroll bar would take away part of that space.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    setWordWrap(false);
    setMouseTracking(true);
    // With no background of its own and a transparent base, the table shows the surface it lies
    // on.
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    QPalette pal = palette();
    pal.setColor(QPalette::Base, Qt::transparent);
    setPalette(pal);
    // The style's own selection fill would lie under every selected row,
    // focused or not, in the full highlight colour: the delegate tints the
    // keyboard's row instead.
    auto* style = new NoRowPanelStyle;
    // setStyle does not take ownership; the parent makes the view delete the style.
    style->setParent(this);
    setStyle(style);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// May be called before or after setModel: fitColumns does nothing until the header has enough
// sections, and setModel fits again.
void CompactTableView::setColumns(const std::vector<Column>& columns) {
    columns_ = columns;
    auto* h = horizontalHeader();
    // Otherwise the style's minimum section size could widen a narrow column.
    h->setMinimumSectionSize(0);
    h->setStretchLastSection(false);
    fitColumns();
}

// Computes the width from the texts rather than reading the header's section. An unknown column
// and the stretching column (width 0) both give 0. Example: a last column given 50, with a 40 px
// title and a 52 px badge text, needs max(40 + 9, 52 + 16) = 68, plus the inset of 12, so it
// becomes 80.
int CompactTableView::columnWidth(int column) const {
    if (column < 0 || column >= int(columns_.size())) return 0;
    const int given = columns_[std::size_t(column)].width;
    if (given == 0 || !model()) return given;
    // The given width, widened where a text of this font would not fit whole
    // (the widths were laid out for a narrower system font).
    const int inset = (column == 0 ? kSideInset : 0) + (column == int(columns_.size()) - 1 ? kSideInset : 0);
    auto advance = [](const QFont& font, const QString& text) {
        return int(std::ceil(QFontMetricsF(font).horizontalAdvance(text)));
    };
    // The 9 px are the chevron and its gap, counted for inactive columns too, so that changing the
    // sort column does not change widths.
    int needed = advance(charts::styledFont({9, QFont::DemiBold, false}),
                         model()->headerData(column, Qt::Horizontal, Qt::DisplayRole).toString()) + 9;
    for (int row = 0; row < model()->rowCount(); ++row) {
        const QModelIndex i = model()->index(row, column);
        const QVariant f = i.data(Qt::FontRole);
        const QString text = i.data(Qt::DisplayRole).toString();
        if (i.data(tablerole::badge).isValid()) {
            needed = std::max(needed, advance(charts::styledFont({8, QFont::DemiBold, false}), text) + 12 + 4);
        } else {
            needed = std::max(needed, advance(f.isValid() ? f.value<QFont>() : font(), text) + 4);
        }
    }
    return std::max(given, needed + inset);
}

void CompactTableView::fitColumns() {
    auto* h = horizontalHeader();
    if (h->count() < int(columns_.size())) return;  // no model yet
    for (int i = 0; i < int(columns_.size()); ++i) {
        if (columns_[std::size_t(i)].width == 0) {
            h->setSectionResizeMode(i, QHeaderView::Stretch);
        } else {
            // Fixed stops the user from dragging the section, while resizeSection still works from
            // code.
            h->setSectionResizeMode(i, QHeaderView::Fixed);
            h->resizeSection(i, columnWidth(i));
        }
    }
    updateGeometry();
}

void CompactTableView::setModel(QAbstractItemModel* m) {
    // The base class goes first, so the header has the model's sections when refit sizes them.
    QTableView::setModel(m);
    if (!m) return;
    auto refit = [this] {
        fitColumns();
        fitHeight();
    };
    connect(m, &QAbstractItemModel::modelReset, this, refit);
    connect(m, &QAbstractItemModel::layoutChanged, this, refit);
    connect(m, &QAbstractItemModel::rowsInserted, this, refit);
    connect(m, &QAbstractItemModel::rowsRemoved, this, refit);
    // Changed texts can alter widths but not the number of rows, so the height is left alone.
    connect(m, &QAbstractItemModel::dataChanged, this, [this] { fitColumns(); });
    connect(m, &QAbstractItemModel::headerDataChanged, this, [this] { fitColumns(); });
    refit();
}

void CompactTableView::focusInEvent(QFocusEvent* event) {
    QTableView::focusInEvent(event);
    // Gives the arrow keys a row to start from; a row chosen earlier is kept.
    if (model() && model()->rowCount() > 0 && !currentIndex().isValid()) setCurrentIndex(model()->index(0, 0));
    showCurrentRow(true);
    viewport()->update();
}

void CompactTableView::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
    QTableView::currentChanged(current, previous);
    // Without focus, a change of the current row made by code must not scroll the page.
    if (hasFocus()) showCurrentRow(false);
}

void CompactTableView::showCurrentRow(bool wholeTable) {
    if (!currentIndex().isValid()) return;
    const QRect cell = visualRect(currentIndex());
    // visualRect counts from the viewport, which starts below the header. For row index 2 the
    // cell's y of 46 becomes 46 + 22 = 68 in the view. The width is the whole table's, since the
    // cell covers one column only.
    const QRect row(0, viewport()->mapTo(this, cell.topLeft()).y(), width(), cell.height());
    // Tabbed into: the whole table where the page has room for it, its
    // header and the row at least; walked by the arrows: the row.
    const QRect headed = row.united(QRect(0, 0, width(), horizontalHeader()->height()));
    keepInView(this, wholeTable ? rect() : row, wholeTable ? headed : row);
}

void CompactTableView::focusOutEvent(QFocusEvent* event) {
    QTableView::focusOutEvent(event);
    // Repaints the whole viewport so that the ring and the tinted row disappear.
    viewport()->update();
}

void CompactTableView::paintEvent(QPaintEvent* event) {
    // The cells are painted first so that the ring lies over them. Its 2 px pen is inset by 1 px,
    // which keeps it fully inside the viewport.
    QTableView::paintEvent(event);
    if (!hasFocus()) return;
    QPainter p(viewport());
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(charts::accentColor(palette()), 2));
    p.drawRoundedRect(QRectF(viewport()->rect()).adjusted(1, 1, -1, -1), 4, 4);
}

// Ten rows give 22 + 10 × 23 = 252 px; an empty table is just its 22 px header.
void CompactTableView::fitHeight() {
    const int rows = model() ? model()->rowCount() : 0;
    setFixedHeight(CompactHeader::kHeight + rows * kRowHeight);
    updateGeometry();
}

QSize CompactTableView::sizeHint() const {
    const int rows = model() ? model()->rowCount() : 0;
    int w = 0;
    for (int i = 0; i < int(columns_.size()); ++i) w += columns_[std::size_t(i)].width == 0 ? 80 : columnWidth(i);
    return {w, CompactHeader::kHeight + rows * kRowHeight};
}

// Only the stretching column can give way, down to kMinimumNameWidth; the others keep their full
// computed widths. Columns of 0, 60 and 60 whose texts fit need 110 + 120 = 230 px.
QSize CompactTableView::minimumSizeHint() const {
    QSize s = sizeHint();
    int w = 0;
    for (int i = 0; i < int(columns_.size()); ++i) w += columns_[std::size_t(i)].width == 0 ? kMinimumNameWidth : columnWidth(i);
    s.setWidth(w);
    return s;
}

}  // namespace tavro::dashboard::views
