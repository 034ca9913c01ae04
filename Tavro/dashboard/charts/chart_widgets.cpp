/*
 * Builds and paints the small widgets that chart headers are put together from, and turns a
 * finished header back into text. The two read-outs and the drag header extend one frame class
 * that paints the rounded background, and they create their fixed parts in their constructors. A
 * chart then adds its own figures through the accessors and later changes just texts, colours and
 * visibility. Fonts and label colours go through the same two helpers, so a label made once can be
 * restyled in place. The text collectors walk the widget tree and depend on hidden parts being
 * explicitly hidden.
 */
#include "Tavro/dashboard/charts/chart_widgets.h"

#include "Tavro/ui/svg_icons.h"

#include "Tavro/dashboard/charts/chart_colors.h"
#include "Tavro/dashboard/charts/chart_formatters.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QIcon>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>
#include <QVBoxLayout>

// Q_INIT_RESOURCE declares an external function, so it has to be expanded at global scope. Inside
// the namespace below, the declaration would name a namespaced function and fail to link.
static void initChartResources() { Q_INIT_RESOURCE(chart_icons); }

namespace tavro::dashboard::charts {

// Starts from the platform's fixed-pitch font or the application's default font and overrides size
// and weight. The size is in pixels, so it does not follow the point size of the font it started
// from.
QFont styledFont(const TextStyle& style) {
    QFont font = style.monospaced ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : QFont();
    font.setPixelSize(style.pixelSize);
    font.setWeight(style.weight);
    return font;
}

// Works on a copy of the label's palette, so the other roles survive. setColor without a group
// covers active, inactive and disabled alike, so the colour holds in each state.
void setLabelColor(QLabel* label, const QColor& color) {
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, color);
    label->setPalette(p);
}

QLabel* makeLabel(const TextStyle& style, const QColor& color, QWidget* parent) {
    auto* label = new QLabel(parent);
    // QLabel otherwise guesses the format from the content, and a process called "<b>x</b>" would
    // show as a bold x.
    label->setTextFormat(Qt::PlainText);
    label->setFont(styledFont(style));
    // A line high while still empty: read-outs are measured before their
    // first text.
    label->setMinimumHeight(QFontMetrics(label->font()).height());
    setLabelColor(label, color);
    return label;
}

QIcon chartIcon(const QString& name, const QColor& color, int size) {
    // The static makes the registration run once, on the first call, and before the first ":/"
    // path is looked up below. The comma expression exists to give the void call a value to
    // initialise from.
    static const bool loaded = (initChartResources(), true);
    (void)loaded;
    // Sharp on high-density screens too.
    return QIcon(ui::filledPixmap(QStringLiteral(":/tavro/charts/icons/") + name + ".svg", color, size, 2));
}

// --- ReadoutFrame -----------------------------------------------------------

ReadoutFrame::ReadoutFrame(QWidget* parent) : QFrame(parent) { setAttribute(Qt::WA_TranslucentBackground); }

void ReadoutFrame::setFill(const QColor& fill) {
    // Setting the colour it already has schedules no repaint, so callers may repeat the call
    // freely.
    if (fill_ == fill) return;
    fill_ = fill;
    update();
}

void ReadoutFrame::setOutline(const QColor& outline) {
    if (outline_ == outline) return;
    outline_ = outline;
    update();
}

void ReadoutFrame::setRadius(qreal radius) {
    radius_ = radius;
    update();
}

void ReadoutFrame::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // A pen of width 1 is centred on its path, so the half-pixel inset keeps the stroke inside the
    // widget. For a width of 100 the path runs from 0.5 to 99.5 and the stroke covers 0 to 100;
    // without the inset its outer half would be clipped.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    // A default-constructed QColor is invalid, so a frame that was given no outline or fill paints
    // neither.
    p.setPen(outline_.isValid() ? QPen(outline_, 1) : QPen(Qt::NoPen));
    p.setBrush(fill_.isValid() ? QBrush(fill_) : QBrush(Qt::NoBrush));
    p.drawRoundedRect(r, radius_, radius_);
}

// --- CompactReadout ----------------------------------------------------------

CompactReadout::CompactReadout(QWidget* parent) : ReadoutFrame(parent) {
    setRadius(6);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    outer_ = new QBoxLayout(QBoxLayout::LeftToRight, this);
    outer_->setContentsMargins(10, 4, 10, 4);
    outer_->setSpacing(12);
    // The colours are read from the parent's palette here, so this constructor needs a parent that
    // is not null.
    date_ = makeLabel({11, QFont::Normal, true}, secondaryColor(parent->palette()), this);
    outer_->addWidget(date_, 0, Qt::AlignLeft | Qt::AlignVCenter);
    // Figures and unpin button share a widget of their own. When the outer layout turns vertical
    // they move below the date together and still stand side by side.
    figures_ = new QWidget(this);
    figureRow_ = new QHBoxLayout(figures_);
    figureRow_->setContentsMargins(0, 0, 0, 0);
    figureRow_->setSpacing(12);
    unpin_ = new UnpinButton(14, secondaryColor(parent->palette()), figures_);
    figureRow_->addWidget(unpin_, 0, Qt::AlignVCenter);
    outer_->addWidget(figures_, 0, Qt::AlignLeft | Qt::AlignVCenter);
}

// Inserting at the button's own index pushes the button one place right, so it stays last. With
// two figures present the button is at index 2; the new figure takes 2 and the button moves to 3.
void CompactReadout::addFigure(QWidget* figure) {
    figure->setParent(figures_);
    figureRow_->insertWidget(figureRow_->indexOf(unpin_), figure, 0, Qt::AlignVCenter);
}

// The spacing changes with the direction because it means a gap between columns in one case and
// between lines in the other.
void CompactReadout::setTwoLines(bool twoLines) {
    outer_->setDirection(twoLines ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
    outer_->setSpacing(twoLines ? 2 : 12);
}

// The size hint describes the current direction, so the row has to be restored before measuring.
// With a date 80 wide and figures 150 wide, one line needs 10 + 80 + 12 + 150 + 10 = 262, while
// the stacked form needs 170. At a width of 200, measuring the stacked form would wrongly report a
// fit. A line exactly as wide as the room stays on one line.
void CompactReadout::fitInto(int width) {
    setTwoLines(false);
    if (outer_->sizeHint().width() > width) setTwoLines(true);
}

// --- ProcessReadout -----------------------------------------------------------

ProcessReadout::ProcessReadout(QWidget* parent) : ReadoutFrame(parent) {
    // Dereferenced without a check: the parent must not be null.
    const QPalette& pal = parent->palette();
    setRadius(8);
    setFill(withOpacity(controlBackgroundColor(pal), 0.95));
    setOutline(withOpacity(secondaryColor(pal), 0.2));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 6, 10, 6);
    row->setSpacing(0);
    figures_ = new QWidget(this);
    figures_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    figureColumn_ = new QVBoxLayout(figures_);
    figureColumn_->setContentsMargins(0, 0, 0, 0);
    figureColumn_->setSpacing(2);
    row->addWidget(figures_, 0, Qt::AlignVCenter);
    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::VLine);
    divider->setFixedHeight(50);
    // HexArgb writes the alpha into the colour string; the default name() format would drop it and
    // draw the divider opaque.
    divider->setStyleSheet(QStringLiteral("color: %1").arg(withOpacity(secondaryColor(pal), 0.5).name(QColor::HexArgb)));
    row->addSpacing(8);
    row->addWidget(divider, 0, Qt::AlignVCenter);
    row->addSpacing(8);
    processes_ = new ProcessRows(this);
    processes_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // With stretch factor 1 the list takes the spare width. When the list is hidden, the
    // zero-factor stretch added further down absorbs that width instead, which keeps the unpin
    // button at the right edge.
    row->addWidget(processes_, 1, Qt::AlignVCenter);
    noProcesses_ = makeLabel({11, QFont::Normal, false}, secondaryColor(pal), this);
    noProcesses_->setText(QStringLiteral("No process data"));
    noProcesses_->hide();
    row->addWidget(noProcesses_, 0, Qt::AlignVCenter);
    row->addStretch(0);
    unpin_ = new UnpinButton(16, withOpacity(secondaryColor(pal), 0.6), this);
    row->addSpacing(8);
    row->addWidget(unpin_, 0, Qt::AlignVCenter);
}

// Flips both widgets together, so the note and the list are not shown side by side. The rows keep
// their contents while the list is hidden.
void ProcessReadout::setNoProcesses(bool none) {
    noProcesses_->setVisible(none);
    processes_->setVisible(!none);
}

// --- Dot -------------------------------------------------------------------

Dot::Dot(int diameter, QWidget* parent) : QWidget(parent), diameter_(diameter) {
    setFixedSize(diameter, diameter);
}

void Dot::setColor(const QColor& color) {
    if (color_ == color) return;
    color_ = color;
    update();
}

QSize Dot::sizeHint() const { return {diameter_, diameter_}; }

void Dot::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(color_);
    // The circle may fill the whole box because there is no pen whose width would reach past the
    // edge.
    p.drawEllipse(QRectF(0, 0, diameter_, diameter_));
}

// --- elided labels ---------------------------------------------------------------

ui::ElidedLabel* elidedLabel(const TextStyle& style, const QColor& color, Qt::TextElideMode mode, QWidget* parent) {
    auto* label = new ui::ElidedLabel(1, mode, parent);
    label->setFont(styledFont(style));
    label->setColor(color);
    label->setToolTipWhenElided(true);
    return label;
}

// --- WrappingLabel ---------------------------------------------------------------

namespace {

// The text laid out in lines of `width`; returns the lines' total height.
qreal layoutLines(QTextLayout& layout, qreal width, Qt::Alignment alignment) {
    QTextOption option(alignment);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    // createLine works only between beginLayout and endLayout, and returns an invalid line once
    // the text is used up. The width must be set before the height is read, since setting it
    // decides what goes on the line. Three lines of height 14 are placed at 0, 14 and 28, and 42
    // is returned.
    layout.beginLayout();
    qreal y = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    layout.endLayout();
    return y;
}

}  // namespace

WrappingLabel::WrappingLabel(const TextStyle& style, const QColor& color, const QString& text, Qt::Alignment alignment,
                             QWidget* parent)
    : QWidget(parent), color_(color), alignment_(alignment) {
    setFont(styledFont(style));
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Makes the size policy agree with hasHeightForWidth, so a parent layout can give more height
    // as the width shrinks.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setText(text);
}

void WrappingLabel::setText(const QString& text) {
    // An unchanged text costs no relayout, but an empty one goes through even when nothing
    // changed. A label constructed with an empty text therefore still runs the steps below.
    if (text == text_ && !text.isEmpty()) return;
    text_ = text;
    // The text is painted by hand, so assistive tools would find none in the widget without this
    // name. The size hints depend on the text too, hence updateGeometry.
    setAccessibleName(text);
    updateGeometry();
    update();
}

// Runs the same layout as painting does, so the count matches what is drawn at that width. A width
// of zero or less is treated as 1.
int WrappingLabel::lineCountForWidth(int width) const {
    QTextLayout layout(text_, font());
    layoutLines(layout, std::max(1, width), alignment_);
    return std::max(1, layout.lineCount());
}

int WrappingLabel::heightForWidth(int width) const {
    QTextLayout layout(text_, font());
    const qreal h = layoutLines(layout, std::max(1, width), alignment_);
    // Rounds up so that a fractional height is not clipped: 27.3 becomes 28. One font line is the
    // least, which holds the place of an empty text.
    return std::max(QFontMetrics(font()).height(), static_cast<int>(std::ceil(h)));
}

QSize WrappingLabel::sizeHint() const {
    const QFontMetricsF fm(font());
    // The advance is rounded up and given one pixel more, so rounding does not wrap a text that
    // was granted its full hint: 83.2 becomes 84, then 85.
    return {static_cast<int>(std::ceil(fm.horizontalAdvance(text_))) + 1, static_cast<int>(std::ceil(fm.height()))};
}

QSize WrappingLabel::minimumSizeHint() const {
    const QFontMetrics fm(font());
    // A text shorter than four capital Ms asks for no more than its own width.
    return {std::min(sizeHint().width(), fm.horizontalAdvance(QStringLiteral("MMMM"))), fm.height()};
}

// Lays the text out again at the actual width. If the lines are taller than the widget, the offset
// stops at 0, so the first line stays in view and the overflow is at the bottom.
void WrappingLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setPen(color_.isValid() ? color_ : palette().color(QPalette::WindowText));
    QTextLayout layout(text_, font());
    const qreal h = layoutLines(layout, width(), alignment_);
    // Vertically centred in the room the layout gives.
    layout.draw(&p, QPointF(0, std::max<qreal>(0, (height() - h) / 2)));
}

// --- UnpinButton -------------------------------------------------------------

UnpinButton::UnpinButton(int iconSize, const QColor& color, QWidget* parent) : QToolButton(parent) {
    setAutoRaise(true);
    // Set explicitly because a widget without its own cursor takes over its parent's. Refusing
    // focus below means a click does not pull the keyboard focus away from where it was.
    setCursor(Qt::ArrowCursor);
    setFocusPolicy(Qt::NoFocus);
    setIcon(chartIcon(QStringLiteral("unpin"), color, iconSize));
    setIconSize(QSize(iconSize, iconSize));
    setStyleSheet(QStringLiteral("QToolButton { border: none; padding: 0; background: transparent; }"));
    setToolTip(tr("Remove pin"));
    setAccessibleName(tr("Remove pin"));
}

// --- DragLabel ------------------------------------------------------------------

DragLabel::DragLabel(Form form, QWidget* parent) : ReadoutFrame(parent), form_(form) {
    const bool wide = form == Form::withDuration;
    const QColor accent = accentColor(palette());
    setFill(withOpacity(accent, 0.15));
    setRadius(wide ? 6 : 5);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(wide ? 12 : 10, wide ? 6 : 4, wide ? 12 : 10, wide ? 6 : 4);
    row->setSpacing(wide ? 12 : 8);
    icon_ = new QLabel(this);
    icon_->setPixmap(chartIcon(QStringLiteral("selection"), accent, 14).pixmap(14, 14));
    row->addWidget(icon_, 0, Qt::AlignVCenter);
    range_ = makeLabel({wide ? 12 : 11, QFont::Medium, true}, primaryColor(palette()), this);
    row->addWidget(range_, 0, Qt::AlignVCenter);
    // In the standard form duration_ stays null, and setRange and text() test that pointer rather
    // than form_.
    if (wide) {
        duration_ = makeLabel({11, QFont::Normal, false}, secondaryColor(palette()), this);
        row->addWidget(duration_, 0, Qt::AlignVCenter);
    }
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// The length is end minus start with fractions kept, so 10:00:00 to 10:01:30 passes 90.0 to
// formatDuration. Callers give the earlier date first, or the length turns negative.
void DragLabel::setRange(Date start, Date end, const std::optional<QTimeZone>& zone) {
    range_->setText(ChartFormatters::time(start, zone) + QStringLiteral(" → ") + ChartFormatters::time(end, zone));
    if (duration_) {
        const double seconds = std::chrono::duration<double>(end - start).count();
        duration_->setText(QStringLiteral("(") + formatDuration(seconds) + QStringLiteral(")"));
    }
}

QString DragLabel::text() const {
    return duration_ ? range_->text() + QLatin1Char(' ') + duration_->text() : range_->text();
}

// --- ProcessRows -----------------------------------------------------------------

ProcessRows::ProcessRows(QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(1);
    const QColor secondary = secondaryColor(palette());
    // All the row widgets are created here; setRows later fills or hides them and creates none.
    for (int i = 0; i < kMaxRows; ++i) {
        RowWidgets w{};
        w.row = new QWidget(this);
        // Unused rows keep their room: a read-out is as tall with one
        // process as with five, so nothing around it moves.
        QSizePolicy policy = w.row->sizePolicy();
        policy.setRetainSizeWhenHidden(true);
        w.row->setSizePolicy(policy);
        auto* row = new QHBoxLayout(w.row);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(4);
        w.rank = makeLabel({10, QFont::Normal, false}, secondary, w.row);
        w.rank->setText(QStringLiteral("%1.").arg(i + 1));
        // One width for "1." to "5." makes the names start at the same x position.
        w.rank->setFixedWidth(14);
        w.rank->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        row->addWidget(w.rank);
        w.name = elidedLabel({11, QFont::Normal, false}, primaryColor(palette()), Qt::ElideRight, w.row);
        row->addWidget(w.name, 1);
        for (auto*& figure : w.figures) {
            figure = makeLabel({10, QFont::Normal, false}, secondary, w.row);
            row->addWidget(figure);
        }
        column->addWidget(w.row);
        rows_.push_back(w);
    }
    column->addStretch(1);
}

void ProcessRows::setRows(const std::vector<Row>& rows) {
    // Runs over the widgets, not the input, so a sixth row is ignored and missing rows are hidden.
    // With three rows given, indexes 3 and 4 are hidden.
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        auto& w = rows_[i];
        if (i >= rows.size()) {
            w.row->setVisible(false);
            continue;
        }
        w.name->setFullText(rows[i].name);
        for (std::size_t f = 0; f < 2; ++f) {
            if (f < rows[i].figures.size()) {
                w.figures[f]->setFont(styledFont(rows[i].figureStyle));
                w.figures[f]->setText(rows[i].figures[f].text);
                setLabelColor(w.figures[f], rows[i].figures[f].color);
                w.figures[f]->setVisible(true);
            } else {
                // Unlike a hidden row, a hidden figure gives up its room, which goes to the name.
                w.figures[f]->setVisible(false);
            }
        }
        w.row->setVisible(true);
    }
}

QString ProcessRows::text() const {
    QStringList lines;
    for (const auto& w : rows_) {
        // isHidden reports an explicit hide, while isVisible is also false when the window is not
        // shown yet. The text can thus be read before anything is on screen.
        if (w.row->isHidden()) continue;
        QString line = w.rank->text() + QLatin1Char(' ') + w.name->fullText();
        for (auto* figure : w.figures)
            if (!figure->isHidden()) line += QLatin1Char(' ') + figure->text();
        lines << line;
    }
    return lines.join(QLatin1Char('\n'));
}

namespace {
void collectText(const QWidget* w, QStringList& out, bool spoken) {
    for (auto* child : w->children()) {
        auto* cw = qobject_cast<const QWidget*>(child);
        // Skipping a hidden widget drops everything inside it as well. Dot and WrappingLabel are
        // matched with dynamic_cast below because they lack the Q_OBJECT macro that qobject_cast
        // needs.
        if (!cw || cw->isHidden()) continue;
        if (auto* elided = qobject_cast<const ui::ElidedLabel*>(cw)) {
            if (!elided->fullText().isEmpty()) out << elided->fullText();
        } else if (auto* dot = dynamic_cast<const Dot*>(cw)) {
            // A coloured dot stands for its series' name where the name is not written.
            if (spoken && !dot->accessibleName().isEmpty()) out << dot->accessibleName();
        } else if (auto* label = qobject_cast<const QLabel*>(cw)) {
            if (!label->text().isEmpty()) out << label->text();
        } else if (auto* wrapping = dynamic_cast<const WrappingLabel*>(cw)) {
            if (!wrapping->text().isEmpty()) out << wrapping->text();
        } else {
            // Other widgets are treated as containers and searched depth first; an icon button
            // without child widgets adds nothing.
            collectText(cw, out, spoken);
        }
    }
}
}  // namespace

// Looks at the children of root, not at root itself, so a hidden read-out still yields its text.
QString visibleText(const QWidget* root) {
    QStringList parts;
    collectText(root, parts, false);
    return parts.join(QLatin1Char(' '));
}

// Differs in the dots alone: a dot named "User" before a label "12%" gives "User 12%" here and
// "12%" in visibleText.
QString spokenText(const QWidget* root) {
    QStringList parts;
    collectText(root, parts, true);
    return parts.join(QLatin1Char(' '));
}

}  // namespace tavro::dashboard::charts
