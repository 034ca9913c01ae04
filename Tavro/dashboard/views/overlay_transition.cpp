/*
 * Slides and fades a widget by one progress number, which the animation writes and apply() turns
 * into position, opacity and visibility. setShown() picks the end value and starts the run.
 * apply() works from the current state alone, so it can run at any time, and a new rest geometry
 * takes effect even mid-flight.
 */
#include "Tavro/dashboard/views/overlay_transition.h"

#include <QGraphicsOpacityEffect>
#include <QSignalBlocker>
#include <QVariantAnimation>
#include <QWidget>

#include <cmath>

namespace tavro::dashboard::views {

SlideFadeTransition::SlideFadeTransition(QWidget* target, int durationMs)
    : QObject(target), target_(target), duration_(durationMs), animation_(new QVariantAnimation(this)) {
    animation_->setEasingCurve(QEasingCurve::InOutQuad);
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        progress_ = v.toDouble();
        apply();
    });
    connect(animation_, &QVariantAnimation::finished, this, [this] {
        // Lands on exactly 0 or 1, the values at which apply() drops the opacity effect and, on
        // the way out, hides the widget.
        progress_ = shown_ ? 1.0 : 0.0;
        apply();
    });
    target_->hide();
}

void SlideFadeTransition::setRestGeometry(const QRect& rest) {
    rest_ = rest;
    apply();
}

bool SlideFadeTransition::isRunning() const { return animation_->state() == QAbstractAnimation::Running; }

void SlideFadeTransition::setShown(bool shown) {
    if (shown == shown_) return;
    shown_ = shown;
    animation_->stop();
    const double end = shown ? 1.0 : 0.0;
    const QWidget* parent = target_->parentWidget();
    if (duration_ <= 0 || !parent || !parent->isVisible()) {
        progress_ = end;
        apply();
        return;
    }
    // From where it is now: a turn half way takes half the time. (Setting
    // the ends of a stopped animation announces a value: not ours.)
    {
        const QSignalBlocker quiet(animation_);
        animation_->setStartValue(progress_);
        animation_->setEndValue(end);
        // With 200 ms, an exit begun at progress 0.25 takes 200 * 0.25 = 50 ms. The minimum of 1
        // keeps a very short rest of the way from rounding to a zero duration.
        animation_->setDuration(std::max(1, static_cast<int>(std::lround(duration_ * std::abs(end - progress_)))));
    }
    animation_->start();
    apply();
}

void SlideFadeTransition::apply() {
    const bool moving = progress_ > 0 && progress_ < 1;
    if (progress_ <= 0 && !shown_) {
        target_->setGraphicsEffect(nullptr);
        target_->hide();
        target_->setGeometry(rest_);
        return;
    }
    // Above the top edge when gone: moved up by its own bottom.
    const int offset = static_cast<int>(std::lround((1.0 - progress_) * -(rest_.bottom() + 1)));
    // For a rest at y 10 with height 40 the offset is -50 at progress 0, which puts the widget
    // just out of sight, and -25 half way.
    target_->setGeometry(rest_.translated(0, offset));
    if (moving) {
        // Looked up on the widget rather than kept in a field, because setGraphicsEffect(nullptr)
        // deletes the effect.
        auto* effect = qobject_cast<QGraphicsOpacityEffect*>(target_->graphicsEffect());
        if (!effect) {
            effect = new QGraphicsOpacityEffect(target_);
            target_->setGraphicsEffect(effect);
        }
        effect->setOpacity(progress_);
    } else {
        target_->setGraphicsEffect(nullptr);
    }
    if (shown_ || moving) target_->show();
}

}  // namespace tavro::dashboard::views
