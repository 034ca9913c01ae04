// Small widgets shared by the popover's sections (and the dashboard's helper
// banner): tones, fonts, labels that elide, symbol buttons, rounded boxes and
// the helper banner. Each takes its texts from the popover model
// (popover_model.h) and only sets them; names of processes and patterns are
// always plain text.
#pragma once

#include "Tavro/app/popover_model.h"
#include "Tavro/ui/elided_label.h"

#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QPixmap>
#include <QToolButton>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QHBoxLayout;
class QPushButton;

namespace tavro::app {

inline QString qs(const std::string& s) { return QString::fromStdString(s); }

// A tone in the application's palette: the text's shades, and colours for
// figures that read on its window, light or dark.
QColor toneColor(Tone tone);
// A figure's colour for a light window, or for a dark one (`onDark`).
QColor accentColor(Tone tone, bool onDark);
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
    // A pin button as its model says: symbol, tone, help, whether it can be pressed.
    void setPin(const PinButtonModel& pin);
    // What a screen reader says after the button's name: the figures of its row.
    void setFigures(const std::string& text);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    Symbol symbol_;
    Tone tone_;
};

// A figure the keyboard reaches with Tab, so that a screen reader reads it:
// a label to accessibility whose name says the figure ("Status: Running");
// its focus shows as a band of the highlight colour behind it (a line of text
// has no room around it for a ring). What it shows are the labels inside it.
class FigureStop : public QWidget {
    Q_OBJECT
public:
    explicit FigureStop(QWidget* parent = nullptr);
    // The name read; set only when it changed.
    void setFigure(const std::string& text);

protected:
    void paintEvent(QPaintEvent*) override;
};

// Makes `widget` a figure Tab reaches (a label to accessibility); the widget
// draws its focus with paintFocusRing (a box with room around its content).
void makeFigureStop(QWidget* widget);
void paintFocusRing(QWidget* widget, QPainter& painter, qreal radius = 3);

// The start of a process row, built under `parent`: its pin or unpin
// button, the name shortened to fit, a badge and a stretch; the row's owner
// adds its figures to `layout`.
struct ProcessRowBase {
    ProcessRowBase(QWidget* parent, Symbol symbol, int symbolSize, Qt::TextElideMode elide, QFont::Weight nameWeight);
    QWidget* widget;
    QHBoxLayout* layout;
    SymbolButton* button;
    ui::ElidedLabel* name;
    QLabel* badge;
};

// How many rows of a pool of ProcessRowBase rows show.
template <class Pool>
int shownRows(const Pool& pool) {
    int n = 0;
    for (const auto& r : pool) n += !r->widget->isHidden();
    return n;
}

// Shows the first `count` rows of a pool of ProcessRowBase rows, made as
// needed by `make` (which places them in their list); `fill(row, i)` gives
// row i its content; the rows beyond `count` are hidden, kept for later.
template <class Row, class Make, class Fill>
void showRows(std::vector<std::unique_ptr<Row>>& pool, std::size_t count, Make&& make, Fill&& fill) {
    while (pool.size() < count) pool.push_back(make());
    for (std::size_t i = 0; i < pool.size(); ++i) {
        Row& row = *pool[i];
        if (i >= count) {
            row.widget->hide();
            continue;
        }
        fill(row, i);
        row.widget->show();
    }
}

// The header line of a popover list: a symbol where given, the title in
// the secondary tone; the list adds its notes, a stretch and buttons.
struct ListHeader {
    QHBoxLayout* layout;
    QLabel* title;
};
ListHeader listHeader(QWidget* owner, const QString& title, std::optional<std::pair<Symbol, Tone>> symbol = {});
// A small note in a list's header: "(combined)", "(click to unpin)".
QLabel* headerNote(const QString& text, Tone tone, QWidget* owner);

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
