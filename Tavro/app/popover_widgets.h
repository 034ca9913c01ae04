// Small widgets shared by the popover's sections (and the dashboard's helper
// banner): tones, fonts, labels that elide, symbol buttons, rounded boxes and
// the helper banner. Each takes its texts from the popover model
// (popover_model.h) and only sets them; names of processes and patterns are
// always plain text.
#pragma once

#include "Tavro/app/popover_model.h"

#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QPixmap>
#include <QToolButton>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

class QHBoxLayout;
class QPushButton;

namespace tavro::app {

inline QString qs(const std::string& s) { return QString::fromStdString(s); }

QColor toneColor(Tone tone);
// A font of `pixels` logical pixels.
QFont uiFont(int pixels, QFont::Weight weight = QFont::Normal, bool italic = false);
// Sets text and colour of a label only when they changed.
void setLabel(QLabel* label, const std::string& text);
// Wrapped text in at most `maxLines` lines of `width` pixels; what does not
// fit ends in an ellipsis, and the whole text is the label's tooltip.
QString wrappedToLines(const QFont& font, const QString& text, int width, int maxLines);
void setTone(QWidget* widget, Tone tone);
// A plain-text label in the given font and tone.
QLabel* plainLabel(const QString& text, int pixels, Tone tone = Tone::primary, QFont::Weight weight = QFont::Normal,
                   QWidget* parent = nullptr);

// A rounded rectangle of one colour, drawn once per size and then copied:
// updates repaint small parts of it every second.
class RoundedBackground {
public:
    RoundedBackground(QColor fill, qreal radius) : fill_(fill), radius_(radius) {}
    void paint(QWidget* widget, QPainter& painter);

private:
    QColor fill_;
    qreal radius_;
    QPixmap cache_;
};

// A box with a rounded background of one colour.
class RoundedBox : public QFrame {
public:
    explicit RoundedBox(QColor fill, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    RoundedBackground background_;
};

// A thin line between sections.
QFrame* divider(QWidget* parent);

// The faint fill behind the process lists and the metric cards.
QColor quaternaryFill();

// One line of plain text, shortened with an ellipsis (middle or end) when
// the row is too narrow.
class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(Qt::TextElideMode mode, QWidget* parent = nullptr);
    void setFullText(const std::string& text);
    void setElideMode(Qt::TextElideMode mode);
    const QString& fullText() const { return full_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* e) override;

private:
    void relayout();
    QString full_;
    QSize hint_;
    Qt::TextElideMode mode_;
};

// A style sheet for a borderless control of `widgetClass` that shows keyboard focus as a ring.
QString focusRingStyle(const char* widgetClass);

// A borderless button showing one symbol; Tab reaches it.
class SymbolButton : public QToolButton {
    Q_OBJECT
public:
    SymbolButton(Symbol symbol, Tone tone, int iconSize, QWidget* parent = nullptr);
    void setSymbol(Symbol symbol, Tone tone);
    // Tooltip and accessible name.
    void setHelp(const std::string& text);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    Symbol symbol_;
    Tone tone_;
};

// The start of a process row, built under `parent`: its pin or unpin
// button, the name shortened to fit, a badge and a stretch; the row's owner
// adds its figures to `layout`.
struct ProcessRowBase {
    ProcessRowBase(QWidget* parent, Symbol symbol, int symbolSize, Qt::TextElideMode elide, QFont::Weight nameWeight);
    QWidget* widget;
    QHBoxLayout* layout;
    SymbolButton* button;
    ElidedLabel* name;
    QLabel* badge;
};

// How many rows of a pool of ProcessRowBase rows show.
template <class Pool>
int shownRows(const Pool& pool) {
    int n = 0;
    for (const auto& r : pool) n += !r->widget->isHidden();
    return n;
}

// The helper banner: a warning sentence for the helper's state and, where
// the user can act, one button. Takes no space for ok.
class HealthBannerWidget : public QFrame {
    Q_OBJECT
public:
    explicit HealthBannerWidget(std::function<void()> onAction, QWidget* parent = nullptr);
    void setState(HelperBannerState state);
    QString text() const;
    QPushButton* button() const { return button_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    std::function<void()> onAction_;
    QLabel* text_;
    QPushButton* button_;
    std::optional<BannerContent> shown_;
    bool initialised_ = false;
};

}  // namespace tavro::app
