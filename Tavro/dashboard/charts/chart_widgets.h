// Small widgets the charts' read-out headers are made of. Texts are always
// plain (process and host names are never read as markup).
#pragma once

#include "Tavro/ui/elided_label.h"
#include "Tavro/dashboard/data/chart_types.h"

#include <QFrame>
#include <QLabel>
#include <QTimeZone>
#include <QToolButton>

#include <optional>
#include <vector>

class QBoxLayout;
class QHBoxLayout;
class QVBoxLayout;

namespace tavro::dashboard::charts {

struct TextStyle {
    int pixelSize = 11;
    QFont::Weight weight = QFont::Normal;
    bool monospaced = false;
};

// A plain-text label in the given size, weight and colour.
QLabel* makeLabel(const TextStyle& style, const QColor& color, QWidget* parent = nullptr);
void setLabelColor(QLabel* label, const QColor& color);
QFont styledFont(const TextStyle& style);

// One of the charts' own icons ("selection", "unpin") tinted in a colour.
QIcon chartIcon(const QString& name, const QColor& color, int size);

// A frame drawn as a rounded rectangle: a fill and, when set, an outline of 1.
class ReadoutFrame : public QFrame {
public:
    explicit ReadoutFrame(QWidget* parent = nullptr);
    void setFill(const QColor& fill);
    void setOutline(const QColor& outline);  // invalid colour: none
    void setRadius(qreal radius);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor fill_, outline_;
    qreal radius_ = 6;
};

// A filled circle.
class Dot : public QWidget {
public:
    Dot(int diameter, QWidget* parent = nullptr);
    void setColor(const QColor& color);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int diameter_;
    QColor color_;
};

// A one-line plain text cut with an ellipsis when it does not fit; the whole
// text is its tooltip while cut, and its accessible name.
ui::ElidedLabel* elidedLabel(const TextStyle& style, const QColor& color, Qt::TextElideMode mode = Qt::ElideRight,
                             QWidget* parent = nullptr);

// A plain text shown whole: one line while it fits, else wrapped over as
// many lines as it needs, between words where it can and anywhere in a
// word that is longer than the line (host names, chip names).
class WrappingLabel : public QWidget {
public:
    WrappingLabel(const TextStyle& style, const QColor& color, const QString& text, Qt::Alignment alignment,
                  QWidget* parent = nullptr);
    void setText(const QString& text);
    const QString& text() const { return text_; }
    // Lines the text takes at `width`.
    int lineCountForWidth(int width) const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;         // the whole text on one line
    QSize minimumSizeHint() const override;  // a few letters wide

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    QColor color_;
    Qt::Alignment alignment_;
};

// The borderless button that removes the pin: a cross in a filled circle.
class UnpinButton : public QToolButton {
public:
    UnpinButton(int iconSize, const QColor& color, QWidget* parent = nullptr);
};

// The one-line read-out of the line and level charts: the sample's date,
// the chart's own figures, and the control that removes the pin. Where the
// line does not fit the chart's width, the date goes above the figures.
class CompactReadout : public ReadoutFrame {
public:
    explicit CompactReadout(QWidget* parent);
    QLabel* date() const { return date_; }
    // Adds a figure widget before the unpin control.
    void addFigure(QWidget* figure);
    UnpinButton* unpin() const { return unpin_; }
    QWidget* figures() const { return figures_; }
    // Lays the read-out out on one line when that fits `width`, else in two.
    void fitInto(int width);

private:
    void setTwoLines(bool twoLines);

    QBoxLayout* outer_;
    QLabel* date_;
    QWidget* figures_;
    QHBoxLayout* figureRow_;
    UnpinButton* unpin_;
};

class ProcessRows;

// The read-out with figures on the left, a divider and a ranked process
// list (the CPU chart's, and the line chart's where its points carry the
// processes of their moment), with the control that removes the pin.
class ProcessReadout : public ReadoutFrame {
public:
    explicit ProcessReadout(QWidget* parent);
    // The column on the left: add the figures to it.
    QWidget* figures() const { return figures_; }
    QVBoxLayout* figureColumn() const { return figureColumn_; }
    ProcessRows* processes() const { return processes_; }
    // "No process data", shown instead of the list by setNoProcesses.
    void setNoProcesses(bool none);
    UnpinButton* unpin() const { return unpin_; }

private:
    QWidget* figures_;
    QVBoxLayout* figureColumn_;
    ProcessRows* processes_;
    QLabel* noProcesses_;
    UnpinButton* unpin_;
};

// The header shown while a drag selects a range: an icon and "start → end",
// and in the wide form (stacked CPU chart) the span's length in brackets.
class DragLabel : public ReadoutFrame {
public:
    enum class Form { standard, withDuration };
    explicit DragLabel(Form form, QWidget* parent = nullptr);
    void setRange(Date start, Date end, const std::optional<QTimeZone>& zone);
    QString text() const;

private:
    Form form_;
    QLabel* icon_;
    QLabel* range_;
    QLabel* duration_ = nullptr;
};

// Up to five rows "1. name  figures", the ranked process lists of read-outs;
// always as tall as five rows.
class ProcessRows : public QWidget {
public:
    struct Figure {
        QString text;
        QColor color;
    };
    struct Row {
        QString name;
        std::vector<Figure> figures;  // at most two
        TextStyle figureStyle{10, QFont::Normal, false};
    };
    static constexpr int kMaxRows = 5;

    explicit ProcessRows(QWidget* parent = nullptr);
    void setRows(const std::vector<Row>& rows);
    QString text() const;  // the shown rows, one a line

private:
    struct RowWidgets {
        QWidget* row;
        QLabel* rank;
        ui::ElidedLabel* name;
        QLabel* figures[2];
    };
    std::vector<RowWidgets> rows_;
};

// The texts of the visible labels under `root`, in layout order, joined by
// single spaces: what a read-out says, for tests and accessibility.
QString visibleText(const QWidget* root);
// The same as a screen reader should hear it: a dot standing for a series
// says the series' name (its accessible name).
QString spokenText(const QWidget* root);

}  // namespace tavro::dashboard::charts
