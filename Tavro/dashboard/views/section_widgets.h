// Small widgets of the page's lower sections: the capsule label of counts and
// tags, the filter chip, the panel surface of boxed tables and panels, and
// CompactTableView, the borderless table the top process and network lists
// are drawn with.
//
// CompactTableView draws a model's rows as fixed-height lines that never
// scroll (the view is exactly as tall as its rows), on a header that reads
// the model's header texts. Besides Qt's display, font, foreground,
// alignment and tooltip roles, its delegate reads the roles below. Every
// second row (index 1, 3, ...) lies on a faint band.
#pragma once

#include "Tavro/ui/elided_label.h"
#include "Tavro/dashboard/views/dashboard_widgets.h"

#include <QAbstractButton>
#include <QAbstractTableModel>
#include <QHeaderView>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QVBoxLayout>

#include <vector>

class QVariantAnimation;

namespace tavro::dashboard::views {

// The models of the compact tables: the first `maxRows` of their entries, in
// a fixed number of columns.
class CompactTableModel : public QAbstractTableModel {
public:
    CompactTableModel(int columns, int maxRows, QObject* parent);
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;

protected:
    virtual std::size_t entryCount() const = 0;
    // A cell of this table (a row and column it has, no parent).
    bool ownIndex(const QModelIndex& index) const;

private:
    int columns_, maxRows_;
};

namespace tablerole {
// The value a column is ordered by (a number, or the name for name columns).
inline constexpr int sort = Qt::UserRole + 1;
// Name column: the rank drawn before the name (int).
inline constexpr int rank = Qt::UserRole + 2;
// A cell drawn as a badge: the badge colour (QColor).
inline constexpr int badge = Qt::UserRole + 3;
// Header: true for the section the rows are ordered by (a chevron follows its title).
inline constexpr int activeSort = Qt::UserRole + 4;
}  // namespace tablerole

// A plain-text label on a capsule (a rounded rectangle with half-height corners).
class CapsuleLabel : public QLabel {
public:
    CapsuleLabel(const TextStyle& style, const QColor& textColor, const QColor& fill, int padX, int padY,
                 QWidget* parent = nullptr);
    void setFill(const QColor& fill);
    void setTextColor(const QColor& color);
    const QColor& fill() const { return fill_; }
    // Texts wider than `maxTextWidth` px (or than the layout gives) are shown
    // shortened with an ellipsis at the end; the capsule asks for no more.
    void setElided(int maxTextWidth);
    // The text as drawn at the current width.
    QString shownText() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor fill_;
    QSize pad_;
    int maxTextWidth_ = -1;  // not shortened
};

// An empty-state caption centred in the full width, `padY` px above and
// below; returns the box to show or hide, the text's label in `label`.
QWidget* paddedCaption(const QString& text, int padY, QLabel** label, QWidget* parent);

using ui::plainToolTip;

// The look of the boxed tables and panels: the text background, rounded by
// 8, outlined 1 px in the primary colour at 0.06. It fills `owner` edge to
// edge; the panel's rows go into `column`, with no margins or spacing.
struct Panel {
    RoundedSurface* surface;
    QVBoxLayout* column;
};
Panel fillWithPanel(QWidget* owner);

// A chip without chrome: its label on a capsule, filled with `color` and in
// white while selected, else `color` on a 0.1 tint. A change of selection
// blends over 0.15 s (ease in and out).
class FilterChip : public QAbstractButton {
    Q_OBJECT
    Q_PROPERTY(qreal selectedness READ selectedness WRITE setSelectedness)
public:
    FilterChip(const QString& label, const QColor& color, QWidget* parent = nullptr);
    void setSelected(bool selected);
    bool isSelected() const { return selected_; }
    qreal selectedness() const { return selectedness_; }
    void setSelectedness(qreal value);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor color_;
    bool selected_ = false;
    qreal selectedness_ = 0;
    QVariantAnimation* blend_;
};

// The header of a CompactTableView: titles in 9 px semibold on the primary
// colour at 0.03, the model's header colours and alignments, and a small
// chevron after the title of the active sort section (`tablerole::activeSort`).
// Its sections are clickable: the table decides what a click does.
class CompactHeader : public QHeaderView {
public:
    static constexpr int kHeight = 22;
    explicit CompactHeader(QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const override;
    void paintEvent(QPaintEvent* event) override;
};

class CompactTableView : public QTableView {
public:
    static constexpr int kRowHeight = 23;
    static constexpr int kSideInset = 12;  // before the first and after the last column
    static constexpr int kMinimumNameWidth = 110;  // the stretching column, rank and inset included

    // A column `width` pixels wide (the inset included for the first and last
    // column), wider when a shown text would not fit whole; width 0 takes the
    // space left over.
    struct Column {
        int width = 0;
    };

    explicit CompactTableView(QWidget* parent = nullptr);
    void setColumns(const std::vector<Column>& columns);
    void setModel(QAbstractItemModel* model) override;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // The width a column takes now.
    int columnWidth(int column) const;

protected:
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    // The page keeps the keyboard's row in view as the arrows walk the rows.
    void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;

private:
    void showCurrentRow(bool wholeTable);
    void fitHeight();
    void fitColumns();
    std::vector<Column> columns_;
};

}  // namespace tavro::dashboard::views
