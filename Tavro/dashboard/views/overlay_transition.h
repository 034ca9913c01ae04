// SlideFadeTransition: brings a floating widget in and out of its parent.
// It enters by fading in while it moves down from just above the parent's top
// edge to its resting place, and leaves the same way back. One progress value
// (0 gone, 1 at rest) drives both, so a change of mind half way turns round
// from where the widget is: it never stays half shown. At rest the widget
// carries no effect of ours, and once gone it is hidden.
//
// The widget shows at once when asked (its content is there from the first
// frame), and it jumps to the end when its parent is not on screen. Main
// thread only.
#pragma once

#include <QObject>
#include <QRect>

class QVariantAnimation;
class QWidget;

namespace tavro::dashboard::views {

class SlideFadeTransition : public QObject {
public:
    // `durationMs`: a whole entrance or exit, eased in and out.
    SlideFadeTransition(QWidget* target, int durationMs);

    // Where the widget rests while shown, in its parent's coordinates.
    void setRestGeometry(const QRect& rest);

    void setShown(bool shown);
    bool isShown() const { return shown_; }      // what was asked last
    bool isRunning() const;                      // on its way in or out
    double progress() const { return progress_; }  // 0 gone .. 1 at rest
    int duration() const { return duration_; }

private:
    void apply();

    QWidget* target_;
    int duration_;
    QVariantAnimation* animation_;
    QRect rest_;
    double progress_ = 0;
    bool shown_ = false;
};

}  // namespace tavro::dashboard::views
