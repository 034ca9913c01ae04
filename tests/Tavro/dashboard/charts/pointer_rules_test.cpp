// The charts' pointer and keyboard rules, driven without a widget: a plot
// where x pixels are seconds after T0 (clamped to 0..600), samples every 60 s.
#include "Tavro/dashboard/charts/pointer_rules.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace tavro::dashboard::charts {
namespace {

using namespace std::chrono_literals;
using Key = PointerRules::Key;

const Date T0 = Date(std::chrono::seconds(1'781'000'000));

std::optional<Date> dateAt(QPointF p) {
    if (p.y() < 0) return std::nullopt;  // above the plot: no date
    return T0 + std::chrono::seconds(static_cast<long>(std::clamp(p.x(), 0.0, 600.0)));
}

struct Calls {
    std::vector<std::optional<Date>> pins;
    std::vector<std::pair<Date, Date>> zooms;
    ChartLink link() {
        ChartLink l;
        l.onPinDate = [this](std::optional<Date> d) { pins.push_back(d); };
        l.onZoomSelection = [this](Date a, Date b) { zooms.emplace_back(a, b); };
        return l;
    }
};

Series samples() {
    Series s;
    for (int i = 0; i <= 10; ++i) s.emplace_back(T0 + std::chrono::seconds(60 * i), double(i), "v");
    return s;
}

TEST(PointerRules, TapPinsDragZoomsAndShortDragsDoNot) {
    PointerRules rules;
    Calls calls;
    const auto link = calls.link();
    // A release within 10 px of the press is a tap, wherever the pointer went.
    rules.pointerPressed({100, 10});
    rules.pointerMoved({107, 14}, true, dateAt);
    EXPECT_FALSE(rules.isDragging());
    rules.pointerReleased({107, 14}, dateAt, link);
    ASSERT_EQ(calls.pins.size(), 1u);
    EXPECT_EQ(calls.pins[0], T0 + 107s);

    // Right to left over 300 s: one zoom with the ordered ends; no pin.
    rules.pointerPressed({400, 10});
    EXPECT_TRUE(rules.pointerMoved({100, 10}, true, dateAt));
    EXPECT_TRUE(rules.isDragging());
    EXPECT_FALSE(rules.selectedDate());
    ASSERT_TRUE(rules.dragRange());
    EXPECT_EQ(rules.dragRange()->first, T0 + 100s);
    EXPECT_TRUE(rules.pointerReleased({100, 10}, dateAt, link));
    ASSERT_EQ(calls.zooms.size(), 1u);
    EXPECT_EQ(calls.zooms[0], std::make_pair(T0 + 100s, T0 + 400s));
    EXPECT_EQ(calls.pins.size(), 1u);
    EXPECT_FALSE(rules.isDragging() || rules.dragStart() || rules.dragEnd());

    // 29 s: a drag, no zoom; exactly 30 s: a zoom.
    for (const auto& [end, zooms] : {std::pair{129.0, 1u}, std::pair{130.0, 2u}}) {
        rules.pointerPressed({100, 10});
        rules.pointerMoved({end, 10}, true, dateAt);
        rules.pointerReleased({end, 10}, dateAt, link);
        EXPECT_EQ(calls.zooms.size(), zooms) << end;
    }
}

TEST(PointerRules, HoverFollowsThePointerButNotDuringADrag) {
    PointerRules rules;
    Calls calls;
    EXPECT_TRUE(rules.pointerMoved({50, 10}, false, dateAt));
    EXPECT_EQ(rules.selectedDate(), T0 + 50s);
    EXPECT_FALSE(rules.pointerMoved({50, 10}, false, dateAt)) << "the same date: nothing to redraw";
    EXPECT_FALSE(rules.pointerMoved({70, -5}, false, dateAt)) << "no date there: the hover stays";
    EXPECT_EQ(rules.selectedDate(), T0 + 50s);
    rules.pointerPressed({50, 10});
    rules.pointerMoved({200, 10}, true, dateAt);
    EXPECT_FALSE(rules.pointerMoved({250, 10}, false, dateAt)) << "hover is ignored while dragging";
    // A drag end without a date keeps the last one.
    rules.pointerMoved({300, -1}, true, dateAt);
    EXPECT_EQ(rules.dragEnd(), T0 + 200s);
    rules.pointerReleased({300, -1}, dateAt, calls.link());
    EXPECT_TRUE(rules.pointerLeft() == false) << "the drag cleared the hover";
    rules.pointerMoved({20, 10}, false, dateAt);
    EXPECT_TRUE(rules.pointerLeft());
    EXPECT_FALSE(rules.selectedDate());
}

TEST(PointerRules, KeysMoveACursorPinAndZoom) {
    PointerRules rules;
    Calls calls;
    auto link = calls.link();
    const Series s = samples();
    // The first step lands on an end: Right on the first sample, Left on the last.
    EXPECT_TRUE(rules.keyPressed(Key::next, false, s, link));
    EXPECT_EQ(rules.selectedDate(), T0);
    rules.keyPressed(Key::next, false, s, link);
    EXPECT_EQ(rules.selectedDate(), T0 + 60s);
    rules.keyPressed(Key::pageForward, false, s, link);
    EXPECT_EQ(rules.selectedDate(), T0 + 600s) << "ten on, held at the last sample";
    rules.keyPressed(Key::first, false, s, link);
    EXPECT_EQ(rules.selectedDate(), T0);
    rules.keyPressed(Key::previous, false, s, link);
    EXPECT_EQ(rules.selectedDate(), T0) << "held at the first";
    EXPECT_TRUE(rules.keyPressed(Key::confirm, false, s, link));
    ASSERT_EQ(calls.pins.size(), 1u);
    EXPECT_EQ(calls.pins[0], T0);

    // Shift selects from the cursor; Return zooms to 30 s or more.
    rules.keyPressed(Key::last, false, s, link);
    rules.keyPressed(Key::previous, true, s, link);
    rules.keyPressed(Key::previous, true, s, link);
    EXPECT_TRUE(rules.isDragging());
    EXPECT_FALSE(rules.selectedDate());
    EXPECT_EQ(rules.dragRange(), std::make_pair(T0 + 480s, T0 + 600s));
    rules.keyPressed(Key::confirm, false, s, link);
    ASSERT_EQ(calls.zooms.size(), 1u);
    EXPECT_EQ(calls.zooms[0], std::make_pair(T0 + 480s, T0 + 600s));
    EXPECT_FALSE(rules.isDragging());

    // Escape drops a selection (the cursor stays at its end), then the cursor.
    rules.keyPressed(Key::first, false, s, link);
    rules.keyPressed(Key::next, true, s, link);
    EXPECT_TRUE(rules.keyPressed(Key::cancel, false, s, link));
    EXPECT_FALSE(rules.isDragging());
    EXPECT_EQ(rules.selectedDate(), T0 + 60s);
    EXPECT_TRUE(rules.keyPressed(Key::cancel, false, s, link));
    EXPECT_FALSE(rules.selectedDate());
    EXPECT_FALSE(rules.keyPressed(Key::cancel, false, s, link)) << "nothing left: the key goes on";
    EXPECT_EQ(calls.zooms.size(), 1u);
}

TEST(PointerRules, KeysStartAtThePinAndUnpinOnlyInItsChart) {
    PointerRules rules;
    Calls calls;
    auto link = calls.link();
    link.pinnedDate = T0 + 250s;
    EXPECT_TRUE(rules.keyPressed(Key::next, false, samples(), link));
    EXPECT_EQ(rules.selectedDate(), T0 + 300s) << "one on from the sample nearest the pin (240 s)";
    EXPECT_FALSE(rules.keyPressed(Key::unpin, false, samples(), link)) << "another chart's pin";
    link.isPinOrigin = true;
    EXPECT_TRUE(rules.keyPressed(Key::unpin, false, samples(), link));
    ASSERT_EQ(calls.pins.size(), 1u);
    EXPECT_FALSE(calls.pins[0]);
    // No samples: the keys do nothing. The pointer leaving keeps the
    // keyboard's cursor; losing focus drops it.
    EXPECT_FALSE(rules.keyPressed(Key::next, false, {}, link));
    EXPECT_FALSE(rules.pointerLeft());
    EXPECT_TRUE(rules.selectedDate());
    EXPECT_TRUE(rules.focusLost());
    EXPECT_FALSE(rules.selectedDate());
    // A hover of the pointer goes when the pointer leaves.
    rules.pointerMoved({20, 10}, false, dateAt);
    EXPECT_TRUE(rules.pointerLeft());
}

TEST(PointerRules, ThePointerDragOwnsTheKeys) {
    PointerRules rules;
    Calls calls;
    rules.pointerPressed({100, 10});
    rules.pointerMoved({300, 10}, true, dateAt);
    EXPECT_FALSE(rules.keyPressed(Key::next, true, samples(), calls.link()));
    EXPECT_FALSE(rules.keyPressed(Key::confirm, false, samples(), calls.link()));
    EXPECT_EQ(rules.dragRange(), std::make_pair(T0 + 100s, T0 + 300s));
    rules.pointerReleased({300, 10}, dateAt, calls.link());
    EXPECT_EQ(calls.zooms.size(), 1u);
}

}  // namespace
}  // namespace tavro::dashboard::charts
