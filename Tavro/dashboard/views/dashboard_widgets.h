// Small widgets the dashboard's views are made of: tinted symbols from our
// own icon set, rounded surfaces, the progress bar and the busy spinner.
// Texts are always plain (host, process and file names are never markup).
#pragma once

#include "Tavro/dashboard/charts/chart_widgets.h"

#include <QColor>
#include <QEvent>
#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QPointer>

class QVariantAnimation;

namespace tavro::dashboard::views {

using charts::TextStyle;
using charts::WrappingLabel;

// Our symbol `name` (a file of icons/) tinted in `color`, `size` pixels square.
QPixmap symbolPixmap(const QString& name, const QColor& color, int size);
QIcon symbolIcon(const QString& name, const QColor& color, int size);

// A label showing one tinted symbol. Symbols stand beside the texts they
// illustrate: assistive technology gets no name for them (the file's name
// would be read out) unless one is set.
class SymbolLabel : public QLabel {
public:
    SymbolLabel(const QString& name, const QColor& color, int size, QWidget* parent = nullptr);
    void setSymbol(const QString& name, const QColor& color, int size);
    const QString& symbol() const { return name_; }
    const QColor& color() const { return color_; }

private:
    QString name_;
    QColor color_;
};


// A plain-text label in the given style and colour.
QLabel* textLabel(const TextStyle& style, const QColor& color, const QString& text = {}, QWidget* parent = nullptr);

// The text styles of the dashboard, in pixels.
namespace textstyle {
inline constexpr TextStyle headline{13, QFont::DemiBold, false};
inline constexpr TextStyle subheadline{11, QFont::Normal, false};
inline constexpr TextStyle caption{10, QFont::Normal, false};
inline constexpr TextStyle title2{17, QFont::Normal, false};
inline constexpr TextStyle largeTitle{26, QFont::Normal, false};
}  // namespace textstyle

// A surface drawn as a rounded rectangle: a fill and, when valid, an outline.
class RoundedSurface : public QFrame {
public:
    explicit RoundedSurface(qreal radius, QWidget* parent = nullptr);
    void setFill(const QColor& fill);
    void setOutline(const QColor& outline, qreal width = 1);
    void setShadow(qreal radius);  // a soft shadow around the shape, 0 for none
    const QColor& fill() const { return fill_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    qreal radius_;
    QColor fill_, outline_;
    qreal outlineWidth_ = 1;
};

// A linear progress bar, value 0..1, in the accent colour; each change of the
// value glides there in 0.3 s (ease in and out).
class ProgressBar : public QWidget {
public:
    ProgressBar(int width, QWidget* parent = nullptr);
    void setValue(double value);
    double value() const { return target_; }       // the value set last
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int width_;
    double target_ = 0;
    double shown_ = 0;
    QVariantAnimation* glide_;
};

// An indeterminate spinner; it turns only while it is visible.
class BusySpinner : public QWidget {
public:
    explicit BusySpinner(int diameter, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    bool isSpinning() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    int diameter_;
    qreal angle_ = 0;
    QVariantAnimation* turn_;
};

// Either a progress bar (progress 0..1) or a spinner (negative progress).
class ProgressIndicator : public QWidget {
public:
    ProgressIndicator(int barWidth, QWidget* parent = nullptr);
    void setProgress(double progress);
    bool showsSpinner() const;
    ProgressBar* bar() const { return bar_; }
    BusySpinner* spinner() const { return spinner_; }

private:
    ProgressBar* bar_;
    BusySpinner* spinner_;
};

}  // namespace tavro::dashboard::views

namespace tavro::dashboard::views {

// Tab order in reading order: the widgets under `root` that take focus by
// Tab, in the order of the layouts they sit in (then of the children no
// layout places), chained so that Tab walks them as they are read.
void orderTabsByLayout(QWidget* root);
// Asks the nearest ancestor that keeps the tab order (one whose property
// "ordersTabs" is true) to order it again once the event loop turns: for
// widgets built after the window (charts built as they come near, a rebuilt
// sidebar), which Qt puts last.
void requestTabOrder(QWidget* from);
QEvent::Type tabOrderEventType();

// Scrolls every scroll area around `widget` so that `wanted` (in the widget's
// coordinates) is in view with `margin` px around it, or, where the view is
// too short for it, at least `needed` (a part of it).
void keepInView(QWidget* widget, const QRect& wanted, const QRect& needed, int margin = 8);

// A line one pixel thick in the separator colour: vertical or horizontal.
QWidget* dividerLine(Qt::Orientation orientation, QWidget* parent = nullptr);
QColor separatorColor(const QPalette& palette);

}  // namespace tavro::dashboard::views
