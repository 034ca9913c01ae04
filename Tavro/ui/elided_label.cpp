/*
 * Cuts a text to the label's width and gives QLabel the result, while the full text stays in
 * full_. Changes of text, mode, width or font lead to relayout, which asks layoutText for the
 * visible string. Size hints are measured from the full text and not from the shown one, so a
 * shortened label can grow back when there is room.
 */
#include "Tavro/ui/elided_label.h"

#include <QEvent>
#include <QPalette>
#include <QTextDocument>
#include <QFontMetrics>
#include <QStringList>
#include <QTextLayout>

#include <algorithm>

namespace tavro::ui {

QString plainToolTip(const QString& text) {
    // A word too long for a line (a long name, a 300-digit value) may be
    // broken anywhere: the tooltip wraps it instead of running off the screen.
    constexpr qsizetype kLongWord = 60;
    qsizetype run = 0, longest = 0;
    for (const QChar c : text) {
        // Whitespace ends a run; a word of exactly 60 characters still counts as short.
        run = c.isSpace() ? 0 : run + 1;
        longest = std::max(longest, run);
    }
    if (longest > kLongWord) {
        QString broken;
        // Each piece is escaped after the cut, so no break falls inside an escaped character. A
        // 130-character word becomes pieces of 60, 60 and 10.
        for (qsizetype i = 0; i < text.size(); i += kLongWord) broken += text.mid(i, kLongWord).toHtmlEscaped() + QChar(0x200B);
        return QStringLiteral("<qt>") + broken + QStringLiteral("</qt>");
    }
    // Text Qt would not take for markup stays as it is: assistive technology
    // reads a tooltip as a description, and markup would be read out.
    if (text.isEmpty() || !Qt::mightBeRichText(text)) return text;
    return QStringLiteral("<qt style=\"white-space:pre\">") + text.toHtmlEscaped() + QStringLiteral("</qt>");
}

ElidedLabel::ElidedLabel(int maxLines, Qt::TextElideMode mode, QWidget* parent)
    : QLabel(parent), maxLines_(std::max(1, maxLines)), mode_(mode) {
    setTextFormat(Qt::PlainText);
    // layoutText has already broken the lines; QLabel must not wrap them again.
    setWordWrap(false);
    setSizePolicy(QSizePolicy::Preferred, maxLines_ > 1 ? QSizePolicy::Preferred : QSizePolicy::Fixed);
}

void ElidedLabel::setFullText(const QString& text) {
    if (text == full_) return;
    full_ = text;
    fullWidth_ = QFontMetrics(font()).horizontalAdvance(full_);
    setAccessibleName(full_);
    updateGeometry();
    relayout();
}

void ElidedLabel::setElideMode(Qt::TextElideMode mode) {
    if (mode == mode_) return;
    mode_ = mode;
    relayout();
}

void ElidedLabel::setToolTipWhenElided(bool on) {
    toolTipWhenElided_ = on;
    relayout();
}

void ElidedLabel::setColor(const QColor& color) {
    QPalette p = palette();
    p.setColor(QPalette::WindowText, color);
    setPalette(p);
}

QString ElidedLabel::layoutText(int width, int* linesOut) const {
    const QFontMetrics fm(font());
    width = std::max(1, width);
    if (maxLines_ == 1) {
        if (linesOut) *linesOut = 1;
        return fm.elidedText(full_, mode_, width);
    }
    QStringList lines;
    QTextLayout layout(full_, font());
    layout.beginLayout();
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width);
        // The last permitted line takes all the remaining text and elides it; if the rest fits, no
        // ellipsis is added.
        if (lines.size() + 1 == maxLines_) {
            lines << fm.elidedText(full_.mid(line.textStart()).simplified(), Qt::ElideRight, width);
            break;
        }
        lines << full_.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    // An empty text still takes the height of one line.
    if (linesOut) *linesOut = std::max<qsizetype>(1, lines.size());
    return lines.join('\n');
}

void ElidedLabel::relayout() {
    // Before the label has a width, its preferred one is used.
    const QString shown = layoutText(width() > 0 ? width() : sizeHint().width(), nullptr);
    // QLabel::setText asks for a new layout, so an unchanged string is not set.
    if (text() != shown) QLabel::setText(shown);
    if (toolTipWhenElided_) setToolTip(shown.contains(QChar(0x2026)) ? plainToolTip(full_) : QString());
}

QSize ElidedLabel::sizeHint() const {
    if (maxLines_ == 1) return {fullWidth_ + 2, QFontMetrics(font()).height()};
    const int w = std::min(fullWidth_ + 2, 320);
    return {w, heightForWidth(w)};
}

QSize ElidedLabel::minimumSizeHint() const {
    const QFontMetrics fm(font());
    // Low enough for a layout to shrink the label: room for one wide letter and the ellipsis, or
    // 40 pixels when wrapping.
    const int least = maxLines_ == 1 ? fm.horizontalAdvance(QStringLiteral("W…")) + 2 : 40;
    return {std::min(fullWidth_ + 2, least), fm.height()};
}

int ElidedLabel::heightForWidth(int width) const {
    int lines = 1;
    layoutText(width, &lines);
    const QMargins m = contentsMargins();
    return lines * QFontMetrics(font()).lineSpacing() + m.top() + m.bottom();
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    relayout();
}

void ElidedLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() != QEvent::FontChange) return;
    // The cached width belongs to the old font, and the size hints rely on it.
    fullWidth_ = QFontMetrics(font()).horizontalAdvance(full_);
    updateGeometry();
    relayout();
}

}  // namespace tavro::ui
