// The pointer behaviour every chart kind shares, on an 800 x 300 chart with
// pointer positions from the chart's own date-to-pixel mapping: drag to zoom,
// hover read-out, tap to pin and the unpin control, the linked read-out, and
// charts of one sample or none.
#include "support/chart_test_support.h"

#include <QAbstractAxis>
#include <QAbstractButton>
#include <QLabel>
#include <QAreaSeries>
#include <QLineSeries>
#include <QScatterSeries>

namespace tavro::dashboard::charts::testing {
namespace {

class SharedInteraction : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        widgetsApp();
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        shown = std::make_unique<ShownChart>(GetParam());
        series = makeSeries(valuesFor(GetParam(), 11));  // T0 .. T0 + 10 min
        feed(chart(), GetParam(), series, calls.link());
        ShownChart::settle();
    }
    ChartViewBase* chart() { return shown->chart.get(); }
    QPoint at(std::chrono::seconds offset) { return shown->at(T0 + offset); }

    Calls calls;
    Series series;
    std::unique_ptr<ShownChart> shown;
};

TEST_P(SharedInteraction, DragOfThirtySecondsOrMoreZoomsWithOrderedClampedDates) {
    // Left to right, then right to left: the same ordered range.
    shown->drag(at(120s), at(300s));
    shown->drag(at(300s), at(120s));
    ASSERT_EQ(calls.zooms.size(), 2u);
    for (const auto& [lower, upper] : calls.zooms) {
        EXPECT_NEAR(secondsBetween(T0, lower), 120, 2);
        EXPECT_NEAR(secondsBetween(T0, upper), 300, 2);
    }
    EXPECT_FALSE(chart()->isDragging());
    EXPECT_FALSE(chart()->dragStart() || chart()->dragEnd());
    EXPECT_TRUE(calls.pins.empty()) << "a drag is not a tap";

    // From left of the plot to beyond its right end: clamped to the data.
    calls.zooms.clear();
    shown->drag(QPoint(shown->plotLeft() - 20, shown->plotMiddleY()), QPoint(790, shown->plotMiddleY()));
    ASSERT_EQ(calls.zooms.size(), 1u);
    EXPECT_EQ(calls.zooms[0].first, series.front().date());
    EXPECT_EQ(calls.zooms[0].second, series.back().date());
}

TEST_P(SharedInteraction, ShortDragsDoNotZoom) {
    // Under 10 px: no drag at all; the release is a tap.
    const QPoint from = at(300s);
    shown->press(from);
    shown->moveHeld(from + QPoint(7, 3));
    EXPECT_FALSE(chart()->isDragging());
    shown->release(from + QPoint(7, 3));
    EXPECT_TRUE(calls.zooms.empty());
    EXPECT_EQ(calls.pins.size(), 1u);

    // 10 px or more but under 30 s: a drag with its label, and no zoom.
    const QPoint end = at(300s + 20s);
    ASSERT_GE(end.x() - from.x(), 10);
    shown->press(from);
    shown->moveHeld(end);
    EXPECT_TRUE(chart()->isDragging());
    EXPECT_EQ(chart()->headerState(), ChartViewBase::HeaderState::dragLabel);
    shown->release(end);
    EXPECT_TRUE(calls.zooms.empty());
    EXPECT_FALSE(chart()->isDragging());
    EXPECT_EQ(chart()->headerState(), ChartViewBase::HeaderState::empty);
    EXPECT_TRUE(chart()->overlayMarks().empty());
}

TEST_P(SharedInteraction, DragShowsItsRangeAndHidesHoverAndPinMarks) {
    chart()->setPin(T0 + 60s, true);
    shown->hover(at(240s));
    shown->press(at(120s));
    shown->moveHeld(at(480s));
    EXPECT_FALSE(chart()->selectedDate()) << "a drag clears the hover";
    const QString label = chart()->headerText();
    EXPECT_TRUE(label.contains(QStringLiteral("→"))) << label.toStdString();
    EXPECT_TRUE(label.startsWith(ChartFormatters::time(*chart()->dragStart(), QTimeZone::utc()))) << label.toStdString();
    if (GetParam() == Kind::cpu) {  // the span's length too
        const QString span = "(" + formatDuration(secondsBetween(*chart()->dragStart(), *chart()->dragEnd())) + ")";
        EXPECT_TRUE(label.endsWith(span)) << label.toStdString();
    }
    // Only the selection: a band and its two edges.
    ASSERT_EQ(chart()->overlayMarks().size(), 3u);
    EXPECT_EQ(chart()->overlayMarks()[0].kind, OverlayMark::Kind::band);
    // Moving on while dragging changes the end, never the hover.
    shown->moveHeld(at(420s));
    EXPECT_FALSE(chart()->selectedDate());
    shown->release(at(420s));
    // After the drag: the pin again (no hover until the pointer moves).
    EXPECT_EQ(chart()->headerState(), ChartViewBase::HeaderState::pinnedReadout);
}

TEST_P(SharedInteraction, HoverShowsTheNearestSamplesReadout) {
    // 3:05 past T0 lies nearest to the sample at 3:00.
    shown->hover(at(185s));
    ASSERT_TRUE(chart()->selectedDate());
    EXPECT_EQ(chart()->headerState(), ChartViewBase::HeaderState::hoverReadout);
    const ChartPoint& nearest = series[3];
    const QString text = chart()->headerText();
    EXPECT_TRUE(text.contains(valueText(GetParam(), nearest))) << text.toStdString();
    if (GetParam() != Kind::multi) {  // the others name the sample's own time
        EXPECT_TRUE(text.contains(ChartFormatters::time(nearest.date(), QTimeZone::utc()))) << text.toStdString();
    }
    EXPECT_FALSE(chart()->overlayMarks().empty());

    // A pixel either side of half-way between two samples: the nearer one
    // (exactly half-way, the earlier, is closestPoint's rule).
    shown->hover(at(150s) - QPoint(1, 0));
    const QString before = chart()->headerText();
    shown->hover(at(150s) + QPoint(1, 0));
    const QString after = chart()->headerText();
    if (GetParam() == Kind::step) {
        EXPECT_TRUE(before.contains("Serious")) << before.toStdString();  // level 2 at 2:00
        EXPECT_TRUE(after.contains("Critical")) << after.toStdString();   // level 3 at 3:00
    } else {
        EXPECT_TRUE(before.contains(valueText(GetParam(), series[2]))) << before.toStdString();
        EXPECT_TRUE(after.contains(valueText(GetParam(), series[3]))) << after.toStdString();
    }

    // Leaving the chart ends the read-out.
    shown->leave();
    EXPECT_FALSE(chart()->selectedDate());
    EXPECT_EQ(chart()->headerState(), ChartViewBase::HeaderState::empty);
}

TEST_P(SharedInteraction, TapPinsAndTheUnpinControlUnpins) {
    shown->tap(at(240s));
    ASSERT_EQ(calls.pins.size(), 1u);
    ASSERT_TRUE(calls.pins[0]);
    EXPECT_NEAR(secondsBetween(T0, *calls.pins[0]), 240, 2);

    // The dashboard hands the pin back, from this chart.
    chart()->setPin(*calls.pins[0], true);
    shown->leave();
    EXPECT_EQ(chart()->headerState(), ChartViewBase::HeaderState::pinnedReadout);
    QAbstractButton* unpin = chart()->visibleUnpinButton();
    ASSERT_NE(unpin, nullptr);
    unpin->click();
    ASSERT_EQ(calls.pins.size(), 2u);
    EXPECT_FALSE(calls.pins[1]) << "the control unpins";

    // A tap on a pinned chart pins again, it does not toggle.
    shown->tap(at(360s));
    ASSERT_EQ(calls.pins.size(), 3u);
    ASSERT_TRUE(calls.pins[2]);
    EXPECT_NEAR(secondsBetween(T0, *calls.pins[2]), 360, 2);

    // Right of the last sample: the last sample's date.
    shown->tap(QPoint(795, shown->plotMiddleY()));
    ASSERT_EQ(calls.pins.size(), 4u);
    EXPECT_EQ(calls.pins[3], series.back().date());
}

TEST_P(SharedInteraction, PinnedReadoutShowsWhileThePointerIsElsewhere) {
    // Pinned from another chart: the linked read-out, without the control.
    chart()->setPin(T0 + 300s, false);
    EXPECT_EQ(chart()->headerState(), ChartViewBase::HeaderState::pinnedReadout);
    EXPECT_TRUE(chart()->headerText().contains(valueText(GetParam(), series[5]))) << chart()->headerText().toStdString();
    EXPECT_EQ(chart()->visibleUnpinButton(), nullptr);
    const auto pinMarks = chart()->overlayMarks().size();
    EXPECT_GE(pinMarks, 2u);  // rule and point

    // Hovering this chart shows its own read-out; leaving brings the pin back.
    shown->hover(at(60s));
    EXPECT_EQ(chart()->headerState(), ChartViewBase::HeaderState::hoverReadout);
    EXPECT_GT(chart()->overlayMarks().size(), pinMarks) << "hover and pin marks together";
    shown->leave();
    EXPECT_EQ(chart()->headerState(), ChartViewBase::HeaderState::pinnedReadout);

    // Pinned from this chart: the control shows.
    chart()->setPin(T0 + 300s, true);
    EXPECT_NE(chart()->visibleUnpinButton(), nullptr);
}

TEST_P(SharedInteraction, APinOutsideTheDataReadsOutTheNearestEnd) {
    // A pin of other data (a day before, a day after): the read-out and the
    // marks are of the data's end, with its own time.
    for (const auto& [pin, end] : {std::pair{T0 - 24h, series.front()}, std::pair{T0 + 24h, series.back()}}) {
        chart()->setPin(pin, false);
        EXPECT_EQ(chart()->headerState(), ChartViewBase::HeaderState::pinnedReadout);
        const QString text = chart()->headerText();
        EXPECT_TRUE(text.contains(ChartFormatters::time(end.date(), std::nullopt))) << text.toStdString();
        EXPECT_TRUE(text.contains(valueText(GetParam(), end))) << text.toStdString();
        ASSERT_FALSE(chart()->overlayMarks().empty());
        for (const auto& mark : chart()->overlayMarks()) EXPECT_EQ(mark.at, end.date());
    }
}

TEST_P(SharedInteraction, OnePointAndEmptySeriesDrawWithoutNaN) {
    const Kind kind = GetParam();
    // One sample: the axis is widened around it; every date clamps to it.
    const Series one = makeSeries({kind == Kind::step ? 1.0 : 42.0});
    feed(chart(), kind, one, calls.link(), 2);
    ShownChart::settle();
    EXPECT_EQ(chart()->xDomain()->lower, T0);
    EXPECT_EQ(chart()->xDomain()->upper, T0);
    EXPECT_EQ(secondsBetween(chart()->drawnTimeRange().lower, chart()->drawnTimeRange().upper), 60);
    const QPointF p = chart()->viewportPosition(T0, one[0].value());
    ASSERT_TRUE(std::isfinite(p.x()) && std::isfinite(p.y()));
    EXPECT_TRUE(chart()->chartView()->viewport()->rect().contains(p.toPoint()));
    const auto under = chart()->dateAtViewportPosition(p);
    ASSERT_TRUE(under);
    EXPECT_NEAR(secondsBetween(T0, *under), 0, 1);
    for (auto* s : chart()->chart()->series()) {
        auto* xy = qobject_cast<QXYSeries*>(s);
        if (auto* area = qobject_cast<QAreaSeries*>(s)) xy = area->upperSeries();
        if (!xy) continue;
        for (const QPointF& q : xy->points()) {
            const QPointF at = chart()->chart()->mapToPosition(q, s);
            EXPECT_TRUE(std::isfinite(at.x()) && std::isfinite(at.y())) << kindName(kind);
        }
    }
    shown->hover(QPoint(700, shown->plotMiddleY()));
    EXPECT_EQ(chart()->selectedDate(), T0);
    EXPECT_TRUE(chart()->headerText().contains(valueText(kind, one[0]))) << chart()->headerText().toStdString();
    shown->tap(QPoint(100, shown->plotMiddleY()));
    ASSERT_FALSE(calls.pins.empty());
    EXPECT_EQ(calls.pins.back(), T0);

    EXPECT_FALSE(chart()->isShowingEmptyText());
    EXPECT_TRUE(chart()->chart()->axes(Qt::Horizontal).first()->isVisible());

    // No samples: the minute around now; dates pass unclamped. No time axis
    // is drawn, and the chart says it has no data, in the plot's middle.
    feed(chart(), kind, {}, calls.link(), 3);
    ShownChart::settle();
    EXPECT_FALSE(chart()->xDomain());
    EXPECT_FALSE(chart()->chart()->axes(Qt::Horizontal).first()->isVisible());
    EXPECT_TRUE(chart()->isShowingEmptyText());
    EXPECT_EQ(chart()->emptyText(), "No data");
    chart()->setEmptyText("No GPU data");
    EXPECT_EQ(chart()->emptyText(), "No GPU data");
    const auto range = chart()->drawnTimeRange();
    EXPECT_EQ(secondsBetween(range.lower, range.upper), 60);
    EXPECT_LT(std::abs(secondsBetween(std::chrono::system_clock::now(), range.lower + 30s)), 120);
    shown->tap(shown->at(range.lower + 45s));
    ASSERT_TRUE(calls.pins.back());
    EXPECT_NEAR(secondsBetween(range.lower, *calls.pins.back()), 45, 1);
    shown->hover(shown->at(range.lower + 10s));
    if (kind == Kind::multi) {  // only the date
        EXPECT_EQ(chart()->headerState(), ChartViewBase::HeaderState::hoverReadout);
    } else {
        EXPECT_EQ(chart()->headerState(), ChartViewBase::HeaderState::empty);
    }
    chart()->setPin(range.lower + 20s, true);
    shown->leave();
    for (const auto& m : chart()->overlayMarks())
        EXPECT_TRUE(std::isfinite(m.value)) << "marks of an empty chart";
    shown->drag(shown->at(range.lower + 5s), shown->at(range.lower + 50s));
    ASSERT_FALSE(calls.zooms.empty()) << "an empty chart still reports a drag";
}

// The band above the plot is as tall as the tallest read-out from the
// start: hovering, pinning, leaving and new data under a pin never move or
// resize the plot, and a read-out shown after new data is laid out whole
// (no rows squeezed below their line height).
TEST_P(SharedInteraction, ReadoutsNeverMoveOrSqueezeThePlot) {
    const Kind kind = GetParam();
    auto withProcesses = [](Series s, const std::string& prefix) {
        for (auto& p : s) {
            std::vector<ProcessSnapshot> list;
            for (int i = 0; i < 7; ++i) {
                ProcessSnapshot snapshot;
                snapshot.pid = 100 + i;
                snapshot.name = prefix + "_" + std::to_string(i);
                snapshot.cpu = 10 - i;
                snapshot.memoryMB = 100.0 * (i + 1);
                list.push_back(snapshot);
            }
            p.topProcesses = list;
        }
        return s;
    };
    feed(chart(), kind, withProcesses(series, "process_api"), calls.link(), 7);
    ShownChart::settle();
    const QRect plot = chart()->chartView()->geometry();
    const QRectF plotArea = chart()->chart()->plotArea();
    const int room = chart()->headerRoom();
    EXPECT_GE(room, ChartViewBase::kHeaderMinimumHeight);
    // No room is kept empty for read-outs (five process rows would want
    // three times the band): they lie over the band and the plot's top.
    EXPECT_LE(room, ChartViewBase::kHeaderMinimumHeight + 4);
    EXPECT_EQ(plot.top(), room);
    EXPECT_EQ(plot.bottom(), chart()->height() - 1);

    auto expectSteady = [&](const char* when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(chart()->chartView()->geometry(), plot);
        EXPECT_EQ(chart()->chart()->plotArea(), plotArea);
        EXPECT_EQ(chart()->headerRoom(), room);
        EXPECT_LE(chart()->headerGeometry().height(), room);
    };
    auto expectWhole = [&](const char* when) {
        SCOPED_TRACE(when);
        int shown = 0;
        for (QWidget* w : chart()->findChildren<QWidget*>()) {
            if (!w->isVisible() || !qobject_cast<QLabel*>(w)) continue;
            ++shown;
            EXPECT_GE(w->height(), w->sizeHint().height()) << visibleText(w).toStdString();
            EXPECT_LE(w->mapTo(chart(), QPoint(0, w->height())).y(), chart()->height()) << "inside the chart";
        }
        EXPECT_GT(shown, 0);
        EXPECT_TRUE(chart()->rect().contains(chart()->readoutGeometry())) << "the read-out lies over the chart";
    };

    shown->hover(at(120s));
    EXPECT_EQ(chart()->headerState(), ChartViewBase::HeaderState::hoverReadout);
    expectSteady("hovered");
    expectWhole("hovered");
    shown->tap(at(240s));
    chart()->setPin(*calls.pins.back(), true);
    shown->leave();
    ShownChart::settle();
    EXPECT_EQ(chart()->headerState(), ChartViewBase::HeaderState::pinnedReadout);
    expectSteady("pinned");

    // New data under the pin: the read-out is laid out again at once.
    ChartLink link = calls.link();
    link.pinnedDate = chart()->link().pinnedDate;
    link.isPinOrigin = true;
    feed(chart(), kind, withProcesses(makeSeries(valuesFor(kind, 11)), "other_api"), link, 8);
    ShownChart::settle();
    EXPECT_EQ(chart()->headerState(), ChartViewBase::HeaderState::pinnedReadout);
    expectSteady("new data");
    expectWhole("new data");
    if (kind == Kind::multi || kind == Kind::cpu) {
        EXPECT_TRUE(chart()->headerText().contains("other_api_0")) << chart()->headerText().toStdString();
    }

    chart()->setPin(std::nullopt, false);
    ShownChart::settle();
    EXPECT_EQ(chart()->headerState(), ChartViewBase::HeaderState::empty);
    expectSteady("unpinned");
}

// A read-out lies where it covers neither the points it reads out nor the
// stretch of the lines around them: over a spike at the top of the axis it
// goes below the tip; hovered or pinned, across the whole chart.
TEST_P(SharedInteraction, AReadoutNeverCoversWhatItReadsOut) {
    const Kind kind = GetParam();
    // Low values with a spike near the top of the axis (99.6 % of CPU,
    // the critical thermal level), with the processes of each moment.
    std::vector<double> values;
    for (int i = 0; i < 11; ++i) values.push_back(kind == Kind::step ? 0.0 : 12.0 + i % 3);
    values[5] = kind == Kind::step ? 3.0 : kind == Kind::cpu ? 66.4 : 99.6;
    values[8] = kind == Kind::step ? 2.0 : kind == Kind::cpu ? 60.0 : 90.0;
    Series spiky = makeSeries(values);
    for (auto& p : spiky) {
        std::vector<ProcessSnapshot> list(5);
        for (int i = 0; i < 5; ++i) list[std::size_t(i)].name = "process_" + std::to_string(i);
        p.topProcesses = list;
    }
    feed(chart(), kind, spiky, calls.link(), 9);
    ShownChart::settle();
    const double plotted = kind == Kind::cpu ? values[5] * 1.5 : values[5];
    auto expectClear = [&](const char* when, std::optional<std::pair<Date, double>> point) {
        SCOPED_TRACE(when);
        ASSERT_NE(chart()->headerState(), ChartViewBase::HeaderState::empty);
        const QRect readout = chart()->readoutGeometry();
        EXPECT_TRUE(chart()->isReadoutClear());
        const auto keepOut = chart()->readoutKeepOut();
        EXPECT_FALSE(keepOut.empty());
        for (const QRect& k : keepOut) EXPECT_FALSE(readout.intersects(k)) << "covers what it reads out";
        if (point) {
            const QPointF tip = chart()->viewportPosition(point->first, point->second) +
                                QPointF(chart()->chartView()->pos()) + QPointF(chart()->chartView()->viewport()->pos());
            EXPECT_FALSE(QRectF(readout).adjusted(-4, -4, 4, 4).contains(tip)) << "covers the point";
        }
        EXPECT_TRUE(chart()->rect().contains(readout));
        EXPECT_LE(readout.bottom(), chart()->plotRect().bottom() + 1) << "the time marks stay readable";
    };
    // As wide as a card of the dashboard's top row, and of its grid, on a small screen.
    for (const int width : {800, 360, 240}) {
        SCOPED_TRACE(width);
        chart()->setPin(std::nullopt, false);
        chart()->resize(width, kind == Kind::cpu ? 300 : 180);
        ShownChart::settle();
        shown->hover(at(300s));
        expectClear("hovering the spike", std::make_pair(T0 + 300s, plotted));
        for (auto offset : {0s, 60s, 240s, 360s, 480s, 600s}) {
            shown->hover(at(offset));
            expectClear("hovering along the chart", std::nullopt);
        }
        // Pinned at the spike, the pointer gone: the read-out stays clear of it.
        shown->tap(at(300s));
        chart()->setPin(*calls.pins.back(), true);
        shown->leave();
        EXPECT_EQ(chart()->headerState(), ChartViewBase::HeaderState::pinnedReadout);
        expectClear("pinned at the spike", std::make_pair(T0 + 300s, plotted));
    }
}

TEST_P(SharedInteraction, WithoutCallbacksTapsAndDragsOnlyResetState) {
    feed(chart(), GetParam(), series, ChartLink{}, 5);
    shown->tap(at(120s));
    shown->drag(at(60s), at(400s));
    EXPECT_TRUE(calls.pins.empty());
    EXPECT_TRUE(calls.zooms.empty());
    EXPECT_FALSE(chart()->isDragging());
}

INSTANTIATE_TEST_SUITE_P(EveryChartKind, SharedInteraction,
                         ::testing::Values(Kind::multi, Kind::step, Kind::simple, Kind::cpu),
                         [](const auto& info) { return std::string(kindName(info.param)); });

}  // namespace
}  // namespace tavro::dashboard::charts::testing
