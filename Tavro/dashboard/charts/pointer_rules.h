// PointerRules: how a chart answers the pointer and the keyboard, without
// any widget. The chart hands in positions (with the function that turns a
// position into the clamped date under it), keys, and the samples the
// keyboard steps through; the rules keep the hovered date and the drag, and
// call the link's onPinDate and onZoomSelection.
//
// Pointer:
//   idle ──move──▶ hovering (the hovered date follows the pointer)
//   hovering ──leave the chart──▶ idle
//   press, release within 10 px ──▶ tap: onPinDate(date under the release)
//   press, move 10 px or more ──▶ dragging (hover cleared and ignored; the
//        dates under the press and under the pointer are the ends)
//   dragging ──release──▶ onZoomSelection(earlier, later) when the ends are
//        30 s or more apart; then idle
//
// Keyboard (the same states): the arrows move a cursor, shown as the hovered
// date, from sample to sample (Home, End, Page Up and Page Down ten at a
// time); with Shift they select a range from where the cursor stood, as a
// drag does. Return or Space zooms to the selection (30 s or more) or pins
// the cursor's date; Escape drops the selection, else the cursor; Delete
// removes the pin where this chart set it. Losing focus drops both.
#pragma once

#include "Tavro/dashboard/data/chart_types.h"

#include <QPointF>
#include <QTimeZone>

#include <functional>
#include <optional>

namespace tavro::dashboard::charts {

// The inputs every chart takes from the dashboard.
struct ChartLink {
    // Called when a drag of 30 s or more ends, with the ordered, clamped
    // ends. Absent: drags draw their selection but never zoom.
    std::function<void(Date lower, Date upper)> onZoomSelection;
    // The dashboard-wide pinned date, the same in every chart.
    std::optional<Date> pinnedDate;
    // This chart set the pin: only it offers the control that removes it.
    bool isPinOrigin = false;
    // A tap passes the clamped date under the pointer; the remove control
    // passes no date.
    std::function<void(std::optional<Date>)> onPinDate;
    // The zone times are shown in; absent: the machine's zone.
    std::optional<QTimeZone> sourceTimezone;
};

class PointerRules {
public:
    static constexpr double kMinimumDragDistance = 10;
    static constexpr double kMinimumZoomSeconds = 30;
    static constexpr int kPageSamples = 10;

    // The clamped date under a position of the plot; absent where the plot
    // gives none.
    using DateAt = std::function<std::optional<Date>(QPointF position)>;

    enum class Key { previous, next, pageBack, pageForward, first, last, confirm, cancel, unpin };

    const std::optional<Date>& selectedDate() const { return selectedDate_; }
    bool isDragging() const { return isDragging_; }
    const std::optional<Date>& dragStart() const { return dragStart_; }
    const std::optional<Date>& dragEnd() const { return dragEnd_; }
    // The ordered ends of the drag while both are known.
    std::optional<std::pair<Date, Date>> dragRange() const;

    // Each answers whether what the chart shows may have changed.
    bool pointerPressed(QPointF position);
    bool pointerMoved(QPointF position, bool leftButtonDown, const DateAt& dateAt);
    bool pointerReleased(QPointF position, const DateAt& dateAt, const ChartLink& link);
    // Ends the pointer's hover; the keyboard's cursor stays.
    bool pointerLeft();
    // `samples`: the chart's samples in date order, which the cursor visits.
    // False for a key the rules do not take (it goes on to the widget).
    bool keyPressed(Key key, bool extend, const Series& samples, const ChartLink& link);
    bool focusLost();

private:
    bool endDrag(const ChartLink& link);
    std::optional<Date> stepped(const Series& samples, Key key, const std::optional<Date>& from) const;

    bool clearCursor();

    std::optional<Date> selectedDate_;
    bool cursorFromKeys_ = false;  // the hovered date is the keyboard's cursor
    bool isDragging_ = false;
    bool keyboardDrag_ = false;
    std::optional<Date> dragStart_, dragEnd_;
    std::optional<QPointF> pressPosition_;
};

}  // namespace tavro::dashboard::charts
