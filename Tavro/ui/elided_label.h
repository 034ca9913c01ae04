// A label of plain text that never grows beyond the room it is given: one
// line shortened with an ellipsis (at its end or in its middle), or text
// wrapped over at most a few lines, the last one ending in an ellipsis. Its
// accessible name is always the whole text. The one eliding label of every
// window (popover, settings, dashboard).
#pragma once

#include <QColor>
#include <QLabel>
#include <QString>

namespace tavro::ui {

// A tooltip that shows `text` as it is: Qt reads tooltips that look like
// markup as rich text, so such process and host names are escaped into an
// explicit rich-text document; any other text stays plain. A word longer
// than 60 characters is given places to break, so the tooltip wraps.
QString plainToolTip(const QString& text);

class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(int maxLines = 1, Qt::TextElideMode mode = Qt::ElideRight, QWidget* parent = nullptr);
    void setFullText(const QString& text);
    const QString& fullText() const { return full_; }
    // One line only: where the ellipsis goes.
    void setElideMode(Qt::TextElideMode mode);
    // While shortened, the whole text is the tooltip (as plain text).
    void setToolTipWhenElided(bool on);
    // The text's colour (the palette's text colour until set).
    void setColor(const QColor& color);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return maxLines_ > 1; }
    int heightForWidth(int width) const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QString layoutText(int width, int* lines) const;
    void relayout();
    int maxLines_;
    Qt::TextElideMode mode_;
    bool toolTipWhenElided_ = false;
    QString full_;
    int fullWidth_ = 0;
};

}  // namespace tavro::ui
