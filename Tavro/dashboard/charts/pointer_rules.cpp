/*
 * Turns presses, moves, releases and keys into either a hovered date or a drag range, and fires
 * the pin and zoom callbacks. Pointer and keyboard share selectedDate_, dragStart_ and dragEnd_,
 * while cursorFromKeys_ and keyboardDrag_ record which of the two the state belongs to. A hovered
 * date and a drag exclude each other: starting a drag clears selectedDate_, and hovering is
 * ignored until the drag ends.
 */
#include "Tavro/dashboard/charts/pointer_rules.h"

#include <algorithm>
#include <cmath>

namespace tavro::dashboard::charts {

std::optional<std::pair<Date, Date>> PointerRules::dragRange() const {
    if (!dragStart_ || !dragEnd_) return std::nullopt;
    return std::make_pair(std::min(*dragStart_, *dragEnd_), std::max(*dragStart_, *dragEnd_));
}

// Just remembers where the press was. Whether it becomes a tap or a drag is settled by later
// moves, so nothing on screen changes yet.
bool PointerRules::pointerPressed(QPointF position) {
    pressPosition_ = position;
    return false;
}

bool PointerRules::pointerMoved(QPointF position, bool leftButtonDown, const DateAt& dateAt) {
    if (leftButtonDown && pressPosition_) {
        const QPointF moved = position - *pressPosition_;
        // The distance counts just for starting: a move of (6, 8) is exactly 10 and begins a drag,
        // which then goes on even if the pointer returns to the press. A keyboard selection must
        // pass the same threshold before the pointer takes it over.
        if ((isDragging_ && !keyboardDrag_) || std::hypot(moved.x(), moved.y()) >= kMinimumDragDistance) {
            isDragging_ = true;
            keyboardDrag_ = false;
            selectedDate_.reset();
            // An end whose date cannot be found keeps its previous value.
            if (auto start = dateAt(*pressPosition_)) dragStart_ = start;
            if (auto end = dateAt(position)) dragEnd_ = end;
            return true;
        }
    }
    if (isDragging_) return false;
    auto date = dateAt(position);
    if (!date || selectedDate_ == date) return false;
    selectedDate_ = date;
    cursorFromKeys_ = false;
    return true;
}

bool PointerRules::pointerReleased(QPointF position, const DateAt& dateAt, const ChartLink& link) {
    if (!pressPosition_) return false;
    pressPosition_.reset();
    if (isDragging_ && !keyboardDrag_) return endDrag(link);
    if (auto date = dateAt(position); date && link.onPinDate) {
        auto onPin = link.onPinDate;  // the call may replace the chart's inputs
        onPin(*date);
    }
    return false;
}

// The callback runs before the drag state is cleared, with its own copies of the ends. Ends 30 s
// apart zoom and 29 s do not, but the selection is dropped either way, so the answer is always
// true.
bool PointerRules::endDrag(const ChartLink& link) {
    if (const auto range = dragRange()) {
        const auto [lower, upper] = *range;
        if (std::chrono::duration<double>(upper - lower).count() >= kMinimumZoomSeconds && link.onZoomSelection) {
            auto onZoom = link.onZoomSelection;
            onZoom(lower, upper);
        }
    }
    isDragging_ = false;
    keyboardDrag_ = false;
    dragStart_.reset();
    dragEnd_.reset();
    return true;
}

// A pointer drifting off the chart must not remove a cursor that was placed with the keys.
bool PointerRules::pointerLeft() {
    if (cursorFromKeys_) return false;
    return clearCursor();
}

bool PointerRules::clearCursor() {
    cursorFromKeys_ = false;
    if (!selectedDate_) return false;
    selectedDate_.reset();
    return true;
}

std::optional<Date> PointerRules::stepped(const Series& samples, Key key, const std::optional<Date>& from) const {
    if (samples.empty()) return std::nullopt;
    const auto last = static_cast<std::ptrdiff_t>(samples.size()) - 1;
    const bool backwards = key == Key::previous || key == Key::pageBack || key == Key::last;
    std::ptrdiff_t index;
    if (key == Key::first) {
        index = 0;
    } else if (key == Key::last) {
        index = last;
    } else if (!from) {
        // The first step lands on an end: the latest sample going back, the earliest going on.
        index = backwards ? last : 0;
    } else {
        // Steps count from the sample nearest to the date, since a hovered or pinned date may lie
        // between samples. The subtraction works because closestPoint() returns a pointer into
        // samples. Page back from index 5 gives -5, which the clamp below turns into 0.
        const ChartPoint* nearest = closestPoint(samples, *from);
        index = nearest ? nearest - samples.data() : 0;
        const std::ptrdiff_t step = key == Key::pageBack || key == Key::pageForward ? kPageSamples : 1;
        index += backwards ? -step : step;
    }
    return samples[static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(index, 0, last))].date();
}

bool PointerRules::keyPressed(Key key, bool extend, const Series& samples, const ChartLink& link) {
    if (isDragging_ && !keyboardDrag_) return false;  // the pointer drags
    switch (key) {
    case Key::confirm:
        if (keyboardDrag_) return endDrag(link);
        if (selectedDate_ && link.onPinDate) {
            auto onPin = link.onPinDate;
            onPin(*selectedDate_);
            return true;
        }
        return false;
    case Key::cancel:
        if (keyboardDrag_) {
            // The cursor stays at the moving end of the dropped selection, so a second Escape is
            // needed to remove it.
            selectedDate_ = dragEnd_;
            isDragging_ = keyboardDrag_ = false;
            dragStart_.reset();
            dragEnd_.reset();
            cursorFromKeys_ = true;
            return true;
        }
        return clearCursor();
    case Key::unpin:
        if (link.isPinOrigin && link.pinnedDate && link.onPinDate) {
            auto onPin = link.onPinDate;
            onPin(std::nullopt);
            return true;
        }
        return false;
    default: break;
    }
    // A cursor key: from the cursor, else from the pin.
    std::optional<Date> from = keyboardDrag_ ? dragEnd_ : selectedDate_;
    if (!from && link.pinnedDate) from = link.pinnedDate;
    const auto to = stepped(samples, key, from);
    if (!to) return false;
    if (extend) {
        if (!keyboardDrag_) {
            // The fixed end snaps to a sample, like the moving one. closestPoint() has samples to
            // search here, because stepped() gives no date for an empty series. Without a cursor
            // or pin, both ends start on the same sample.
            dragStart_ = from ? closestPoint(samples, *from)->date() : *to;
            isDragging_ = keyboardDrag_ = true;
            selectedDate_.reset();
        }
        dragEnd_ = to;
        return true;
    }
    // A cursor key without Shift drops the selection and carries on from its moving end, which was
    // read into from above.
    if (keyboardDrag_) {
        isDragging_ = keyboardDrag_ = false;
        dragStart_.reset();
        dragEnd_.reset();
    }
    selectedDate_ = to;
    cursorFromKeys_ = true;
    return true;
}

// Leaves a pointer drag alone. clearCursor() stands first in the return so that it runs even when
// changed is already true.
bool PointerRules::focusLost() {
    bool changed = false;
    if (keyboardDrag_) {
        isDragging_ = keyboardDrag_ = false;
        dragStart_.reset();
        dragEnd_.reset();
        changed = true;
    }
    return clearCursor() || changed;
}

}  // namespace tavro::dashboard::charts
