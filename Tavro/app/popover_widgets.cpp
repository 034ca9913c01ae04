/*
 * Supplies the parts the popover is put together from: colours and fonts derived from the
 * application's palette and font, helpers for labels and headers, and small widgets that paint
 * themselves. Models name a Tone, and toneColor turns it into a colour for text, icons and fills
 * alike. The setters compare with what is already shown and return early, so a refresh with equal
 * values changes nothing. For keyboard users, makeFigureStop makes a widget reachable and repaints
 * it on focus changes, while the widget's own paintEvent has to draw the focus.
 */
#include "Tavro/app/popover_widgets.h"

#include "Tavro/app/app_icons.h"
#include "Tavro/ui/accessible_role.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QTextLayout>

namespace tavro::app {

// Text tones are the window's text colour at several opacities, so they follow light and dark
// palettes by themselves. The tones that leave the switch by `default` get their colour from
// accentColor.
QColor toneColor(Tone tone) {
    const QPalette palette = QApplication::palette();
    const QColor text = palette.color(QPalette::WindowText);
    auto faded = [&](double alpha) {
        QColor c = text;
        c.setAlphaF(alpha);
        return c;
    };
    switch (tone) {
    case Tone::primary: return text;
    case Tone::secondary: return faded(0.62);
    case Tone::tertiary: return faded(0.4);
    // A fixed grey at 77 of 255, about 30 percent opaque, and so independent of the palette.
    case Tone::faint: return QColor(128, 128, 128, 77);
    default: break;
    }
    // The colours of figures: deeper ones on a light window, brighter ones on a dark window.
    return accentColor(tone, palette.color(QPalette::Window).lightness() < 128);
}

// The caller says whether the background is dark, so figures can also be coloured for a surface
// that differs from the window. A text tone passed here gives the plain text colour without its
// fading.
QColor accentColor(Tone tone, bool onDark) {
    switch (tone) {
    case Tone::green: return onDark ? QColor(0x30, 0xd1, 0x58) : QColor(0x1f, 0x9d, 0x45);
    case Tone::yellow: return onDark ? QColor(0xff, 0xd6, 0x0a) : QColor(0xc2, 0x8e, 0x00);
    case Tone::red: return onDark ? QColor(0xff, 0x5f, 0x57) : QColor(0xdc, 0x32, 0x2a);
    case Tone::blue: return onDark ? QColor(0x40, 0x9c, 0xff) : QColor(0x0a, 0x6c, 0xe0);
    case Tone::purple: return onDark ? QColor(0xc3, 0x7b, 0xf5) : QColor(0x94, 0x4c, 0xd6);
    case Tone::cyan: return onDark ? QColor(0x64, 0xd2, 0xff) : QColor(0x08, 0x9b, 0xb4);
    case Tone::orange: return onDark ? QColor(0xff, 0x9f, 0x0a) : QColor(0xf0, 0x86, 0x00);
    default: return QApplication::palette().color(QPalette::WindowText);
    }
}

// Starts from the application's font to keep its family. The size is set in pixels, which replaces
// its point size.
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

// Lays the text out only until one line more than allowed turns up, which proves that it is too
// long. With maxLines 2, a third line makes everything from the start of the second line be
// shortened to one width with an ellipsis. Text that fits comes back unchanged, and so does any
// text while the width is still zero.
QString wrappedToLines(const QFont& font, const QString& text, int width, int maxLines) {
    if (width <= 0 || maxLines <= 0) return text;
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    int lines = 0, lastStart = 0;
    bool more = false;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // The width must be set before the next createLine, as the next line begins where this one
        // ends.
        line.setLineWidth(width);
        if (lines == maxLines) {
            more = true;
            break;
        }
        lastStart = line.textStart();
        ++lines;
    }
    layout.endLayout();
    if (!more) return text;
    const QFontMetrics fm(font);
    // No line breaks are put in, so the result fits only when it is shown wrapped, with the same
    // font and width.
    return text.left(lastStart) + fm.elidedText(text.mid(lastStart), Qt::ElideRight, width);
}

void setTone(QWidget* widget, Tone tone) {
    const QColor c = toneColor(tone);
    QPalette p = widget->palette();
    // Leaving here spares the widget the palette change event and the repaint that setPalette
    // brings.
    if (p.color(QPalette::WindowText) == c && p.color(QPalette::Text) == c) return;
    p.setColor(QPalette::WindowText, c);
    p.setColor(QPalette::Text, c);
    widget->setPalette(p);
}

QLabel* plainLabel(const QString& text, int pixels, Tone tone, QFont::Weight weight, QWidget* parent) {
    auto* l = new QLabel(parent);
    // Plain text keeps Qt from guessing: a text with angle brackets in it is shown as it is and
    // not read as rich text.
    l->setTextFormat(Qt::PlainText);
    l->setText(text);
    l->setFont(uiFont(pixels, weight));
    setTone(l, tone);
    return l;
}

// A thin line between sections.
QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::NoFrame);
    line->setFixedHeight(1);
    // The line is no frame but a widget one pixel high, filled with its Window colour, which is
    // why that role is set below.
    line->setAutoFillBackground(true);
    QPalette p = line->palette();
    QColor c = toneColor(Tone::primary);
    c.setAlphaF(0.15);
    p.setColor(QPalette::Window, c);
    line->setPalette(p);
    return line;
}

// --- RoundedBox ----------------------------------------------------------------------

RoundedBox::RoundedBox(QColor fill, QWidget* parent) : QFrame(parent), background_(fill, 6) {}

void RoundedBox::paintEvent(QPaintEvent*) {
    // QFrame's own painting is not called, so the cached background is all that is drawn here.
    QPainter p(this);
    background_.paint(this, p);
}

// `layout` is built on `widget`, so `widget` must be declared before it in the class. The parts
// are children of `widget` and are deleted with it.
ProcessRowBase::ProcessRowBase(QWidget* parent, Symbol symbol, int symbolSize, Qt::TextElideMode elide,
                               QFont::Weight nameWeight)
    : widget(new QWidget(parent)), layout(new QHBoxLayout(widget)) {
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    button = new SymbolButton(symbol, Tone::secondary, symbolSize, widget);
    name = new ui::ElidedLabel(1, elide, widget);
    name->setFont(uiFont(11, nameWeight));
    badge = plainLabel({}, 9, Tone::secondary, QFont::Normal, widget);
    layout->addWidget(button);
    layout->addWidget(name);
    layout->addWidget(badge);
    // What is added to the layout after this stretch ends up at the right edge.
    layout->addStretch(1);
}

ListHeader listHeader(QWidget* owner, const QString& title, std::optional<std::pair<Symbol, Tone>> symbol) {
    // Made without a parent, so the caller has to add it to a layout of its own; the labels
    // already belong to `owner`.
    auto* layout = new QHBoxLayout();
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    if (symbol) {
        auto* icon = new QLabel(owner);
        icon->setPixmap(symbolIcon(symbol->first, toneColor(symbol->second)).pixmap(11, 11));
        layout->addWidget(icon);
    }
    QLabel* label = plainLabel(title, 11, Tone::secondary, QFont::Normal, owner);
    layout->addWidget(label);
    return {layout, label};
}

QLabel* headerNote(const QString& text, Tone tone, QWidget* owner) {
    return plainLabel(text, 9, tone, QFont::Normal, owner);
}

// Five percent of the text colour darkens a light window slightly and lightens a dark one.
QColor quaternaryFill() {
    QColor c = toneColor(Tone::primary);
    c.setAlphaF(0.05);
    return c;
}

// --- RoundedBackground ---------------------------------------------------------------

void RoundedBackground::paint(QWidget* w, QPainter& p) {
    // The shape is drawn once and reused until its size in device pixels changes, which covers a
    // resize as well as a move to a screen with another ratio: 100 × 40 at 1.5 needs 150 × 60. The
    // fill and radius are not compared, so code that changes them must also drop the cache.
    const qreal dpr = w->devicePixelRatioF();
    if (cache_.size() != w->size() * dpr) {
        cache_ = QPixmap(w->size() * dpr);
        // Set before painting, so that the drawing below can use the widget's own coordinates.
        cache_.setDevicePixelRatio(dpr);
        // A new pixmap has undefined content, and the corners outside the curve are not painted
        // over.
        cache_.fill(Qt::transparent);
        // This painter ends with the block, before the pixmap it paints on is drawn.
        QPainter c(&cache_);
        c.setRenderHint(QPainter::Antialiasing);
        c.setPen(Qt::NoPen);
        c.setBrush(fill_);
        c.drawRoundedRect(QRectF(QPointF(0, 0), QSizeF(w->size())), radius_, radius_);
    }
    p.drawPixmap(0, 0, cache_);
}

// The border is there without focus too, only transparent, so the content does not shift when the
// ring appears. The ring's colour is fixed in the returned text; after a palette change the style
// has to be made again.
QString focusRingStyle(const char* widgetClass) {
    const QColor ring = QApplication::palette().color(QPalette::Highlight);
    return QString("%1 { border: 1px solid transparent; border-radius: 3px; padding: 0; background: transparent; }"
                   "%1:focus { border: 1px solid %2; }")
        .arg(QLatin1String(widgetClass), ring.name());
}

// --- SymbolButton --------------------------------------------------------------------

SymbolButton::SymbolButton(Symbol symbol, Tone tone, int iconSize, QWidget* parent)
    : QToolButton(parent), symbol_(symbol), tone_(tone) {
    setAutoRaise(true);
    // Reached by Tab (not by a click, which leaves the focus where it was); the focus shows as a ring.
    setFocusPolicy(Qt::TabFocus);
    setIconSize(QSize(iconSize, iconSize));
    // Leaves 3 pixels on each side of the icon for the focus ring: an icon of 11 gives a button of
    // 17.
    setFixedSize(iconSize + 6, iconSize + 6);
    setCursor(Qt::PointingHandCursor);
    setIcon(symbolIcon(symbol, toneColor(tone)));
}

void SymbolButton::paintEvent(QPaintEvent*) {
    // Drawn here rather than by a style sheet: dozens of these are made at each opening.
    QPainter p(this);
    const QSize s = iconSize();
    const QRect area((width() - s.width()) / 2, (height() - s.height()) / 2, s.width(), s.height());
    icon().paint(&p, area, Qt::AlignCenter, isEnabled() ? QIcon::Normal : QIcon::Disabled);
    if (hasFocus()) {
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(palette().color(QPalette::Highlight), 1));
        p.setBrush(Qt::NoBrush);
        // The pen is centred on its path, so half a pixel of inset keeps the one pixel ring inside
        // the button.
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 3, 3);
    }
}

void SymbolButton::setSymbol(Symbol symbol, Tone tone) {
    if (symbol == symbol_ && tone == tone_) return;
    symbol_ = symbol;
    tone_ = tone;
    setIcon(symbolIcon(symbol, toneColor(tone)));
}

// The button shows only an icon, so the tooltip text also serves as its accessible name.
void SymbolButton::setHelp(const std::string& text) {
    const QString t = qs(text);
    if (toolTip() == t) return;
    setToolTip(t);
    setAccessibleName(t);
}

void SymbolButton::setPin(const PinButtonModel& pin) {
    setSymbol(pin.symbol, pin.tone);
    setHelp(pin.tooltip);
    setEnabled(pin.enabled);
}

// Kept as the description, apart from the name: a screen reader gets the action from the name and
// the row's figures from here.
void SymbolButton::setFigures(const std::string& text) {
    const QString t = qs(text);
    if (accessibleDescription() != t) setAccessibleDescription(t);
}

// --- FigureStop ----------------------------------------------------------------------

namespace {

// Repaints its widget as the focus comes and goes (the widget draws its focus).
class RepaintOnFocus : public QObject {
public:
    using QObject::QObject;
    // Returns false so that the widget still handles the focus event itself. The cast needs the
    // filter to be installed on widgets only, as makeFigureStop does.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)
            static_cast<QWidget*>(watched)->update();
        return false;
    }
};

}  // namespace

void makeFigureStop(QWidget* widget) {
    ui::setAccessibleRole(widget, QAccessible::StaticText);
    // Reached by Tab (not by a click, which leaves the focus where it was).
    widget->setFocusPolicy(Qt::TabFocus);
    // The widget owns the filter, which therefore goes with it. Call makeFigureStop once per
    // widget, as each call adds another filter.
    widget->installEventFilter(new RepaintOnFocus(widget));
}

// Call this last in a paintEvent, so the ring lies over the rest. It leaves its pen, brush and
// antialiasing set on the painter. The inset of 0.75 is half the pen's width and keeps the stroke
// inside the widget.
void paintFocusRing(QWidget* widget, QPainter& painter, qreal radius) {
    if (!widget->hasFocus()) return;
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(widget->palette().color(QPalette::Highlight), 1.5));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(QRectF(widget->rect()).adjusted(0.75, 0.75, -0.75, -0.75), radius, radius);
}

FigureStop::FigureStop(QWidget* parent) : QWidget(parent) { makeFigureStop(this); }

void FigureStop::setFigure(const std::string& text) {
    const QString t = qs(text);
    if (accessibleName() != t) setAccessibleName(t);
}

// Without focus nothing is painted. The band is translucent, and child widgets are painted after
// their parent, so figures inside it stay readable.
void FigureStop::paintEvent(QPaintEvent*) {
    if (!hasFocus()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor band = palette().color(QPalette::Highlight);
    band.setAlphaF(0.28);
    p.setPen(Qt::NoPen);
    p.setBrush(band);
    p.drawRoundedRect(QRectF(rect()), 3, 3);
}

// --- HealthBannerWidget --------------------------------------------------------------

HealthBannerWidget::HealthBannerWidget(std::function<void()> onAction, QWidget* parent)
    : QFrame(parent), onAction_(std::move(onAction)) {
    // Tab reaches the sentence too (a state without a button has nothing else to reach).
    makeFigureStop(this);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 8, 12, 8);
    layout->setSpacing(8);
    auto* icon = new QLabel(this);
    icon->setPixmap(symbolIcon(Symbol::warning, toneColor(Tone::orange)).pixmap(16, 16));
    icon->setFixedSize(16, 16);
    text_ = plainLabel({}, 12, Tone::primary, QFont::Normal, this);
    // The sentence takes the free width and wraps, while the button keeps its own size.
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
    // Comes last because setState works on text_ and button_.
    setState(HelperBannerState::ok);
}

void HealthBannerWidget::setState(HelperBannerState state) {
    auto content = bannerContent(state);
    // Without `initialised_`, a first state that has no content would equal the still empty
    // `shown_` and return before hide() is reached.
    if (initialised_ && content == shown_) return;
    initialised_ = true;
    shown_ = content;
    if (!content) {
        hide();
        return;
    }
    setLabel(text_, content->text);
    button_->setVisible(content->button.has_value());
    // QPushButton reads an ampersand as the mark of a shortcut key, so the label goes through
    // literalMnemonicText first.
    if (content->button) button_->setText(qs(literalMnemonicText(*content->button)));
    // Read as one element: the sentence and what the button does; the button says what it answers.
    setAccessibleName(qs(content->text + (content->button ? " " + *content->button : std::string())));
    button_->setAccessibleDescription(qs(content->text));
    show();
}

// text_ keeps its last sentence after the banner is hidden, so `shown_` decides whether there is a
// text to report.
QString HealthBannerWidget::text() const { return shown_ ? text_->text() : QString(); }

void HealthBannerWidget::paintEvent(QPaintEvent*) {
    QPainter p(this);
    QColor c = toneColor(Tone::orange);
    c.setAlphaF(0.12);
    // The tint fills the whole rectangle with square corners, so the ring drawn over it has a
    // radius of 0.
    p.fillRect(rect(), c);
    paintFocusRing(this, p, 0);
}

}  // namespace tavro::app
