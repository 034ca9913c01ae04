// Charts under test: a widget application, small series, each chart kind fed
// through one interface, the callbacks it makes, and pointer positions taken
// from the chart's own mapping of dates to pixels.
#pragma once

#include "support/gui_app.h"
#include "Tavro/dashboard/charts/chart_formatters.h"
#include "support/chart_fixture.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLocale>
#include <QTest>

#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

namespace tavro::dashboard::charts::testing {

using namespace std::chrono_literals;

inline QApplication& widgetsApp() { return tavro::test::guiApp(); }

// 2024-03-07 12:00:00 UTC.
inline const Date T0{std::chrono::seconds(1709812800)};

inline Series makeSeries(const std::vector<double>& values, std::chrono::seconds step = 60s, Date start = T0,
                         const std::string& label = "Value") {
    Series s;
    for (std::size_t i = 0; i < values.size(); ++i) s.emplace_back(start + step * static_cast<int>(i), values[i], label);
    return s;
}

enum class Kind { multi, step, simple, cpu };

inline const char* kindName(Kind k) {
    switch (k) {
    case Kind::multi: return "MultiSeries";
    case Kind::step: return "Step";
    case Kind::simple: return "Simple";
    case Kind::cpu: return "CPUStacked";
    }
    return "?";
}

// What each chart kind plots for a test: levels for the step chart, percents
// for the others.
inline std::vector<double> valuesFor(Kind kind, std::size_t count) {
    std::vector<double> v;
    for (std::size_t i = 0; i < count; ++i) v.push_back(kind == Kind::step ? double(i % 4) : 10.0 + 3.0 * double(i));
    return v;
}

inline std::unique_ptr<ChartViewBase> makeChart(Kind kind) {
    switch (kind) {
    case Kind::multi: return std::make_unique<MultiSeriesLineChart>();
    case Kind::step: return std::make_unique<StepChart>();
    case Kind::simple: return std::make_unique<SimpleChart>();
    case Kind::cpu: return std::make_unique<CPUStackedChart>();
    }
    return nullptr;
}

// Gives the chart one series (the CPU chart: user, and system at half of it
// on the same dates) with the dashboard's settings for that kind.
inline void feed(ChartViewBase* chart, Kind kind, const Series& series, ChartLink link, std::uint64_t stamp = 1) {
    switch (kind) {
    case Kind::multi: {
        MultiSeriesLineChart::Inputs in;
        in.seriesData = {series};
        in.seriesLabels = {"Used"};
        in.seriesColors = {namedColor(NamedColor::purple)};
        in.link = std::move(link);
        in.buildStamp = stamp;
        static_cast<MultiSeriesLineChart*>(chart)->setInputs(std::move(in));
        break;
    }
    case Kind::step: {
        StepChart::Inputs in{series, StepChart::thermalZones(), {0, 4}, namedColor(NamedColor::red), std::move(link), stamp};
        static_cast<StepChart*>(chart)->setInputs(std::move(in));
        break;
    }
    case Kind::simple: {
        SimpleChart::Inputs in;
        in.data = series;
        in.color = namedColor(NamedColor::red);
        in.showArea = true;
        in.link = std::move(link);
        in.buildStamp = stamp;
        static_cast<SimpleChart*>(chart)->setInputs(std::move(in));
        break;
    }
    case Kind::cpu: {
        Series system;
        for (const auto& p : series) system.emplace_back(p.date(), p.value() / 2, "System");
        CPUStackedChart::Inputs in{series, system, false, std::move(link), stamp};
        static_cast<CPUStackedChart*>(chart)->setInputs(std::move(in));
        break;
    }
    }
}

// The read-out text that names a sample's value in each kind.
inline QString valueText(Kind kind, const ChartPoint& p) {
    switch (kind) {
    case Kind::multi: return formatLineValue(p.value());
    case Kind::step: return StepChart::zoneLabel(StepChart::thermalZones(), p.value()).first;
    case Kind::simple: return formatSimpleValue(p.value());
    case Kind::cpu: return formatPercent(p.value(), 1);
    }
    return {};
}

// The callbacks a chart made.
struct Calls {
    std::vector<std::pair<Date, Date>> zooms;
    std::vector<std::optional<Date>> pins;

    ChartLink link(std::optional<QTimeZone> zone = QTimeZone::utc()) {
        ChartLink l;
        l.onZoomSelection = [this](Date a, Date b) { zooms.emplace_back(a, b); };
        l.onPinDate = [this](std::optional<Date> d) { pins.push_back(d); };
        l.sourceTimezone = std::move(zone);
        return l;
    }
};

// A chart of 800 x 300 on screen (offscreen platform), laid out.
struct ShownChart {
    std::unique_ptr<ChartViewBase> chart;

    explicit ShownChart(Kind kind) : chart(makeChart(kind)) {
        widgetsApp();
        chart->resize(800, 300);
        chart->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(chart.get()));
        settle();
    }
    static void settle() {
        for (int i = 0; i < 3; ++i) QApplication::processEvents();
    }

    QWidget* viewport() const { return chart->chartView()->viewport(); }

    // The pixel of a date on the plot's middle line (through mapToPosition).
    QPoint at(Date date) const {
        const QPointF p = chart->viewportPosition(date, 0);
        return QPoint(int(std::lround(p.x())), plotMiddleY());
    }
    int plotMiddleY() const {
        const QPointF c = chart->chart()->plotArea().center();
        return chart->chartView()->mapFromScene(chart->chart()->mapToScene(c)).y();
    }
    int plotLeft() const {
        const QPointF c = chart->chart()->plotArea().topLeft();
        return chart->chartView()->mapFromScene(chart->chart()->mapToScene(c)).x();
    }

    // A pointer move without a button, as the window system sends it.
    void hover(QPoint p) {
        QMouseEvent e(QEvent::MouseMove, p, viewport()->mapToGlobal(p), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(viewport(), &e);
        settle();
    }
    void leave() {
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(chart.get(), &leave);
        settle();
    }
    void tap(QPoint p) {
        QTest::mouseClick(viewport(), Qt::LeftButton, {}, p);
        settle();
    }
    void press(QPoint p) { QTest::mousePress(viewport(), Qt::LeftButton, {}, p); }
    void moveHeld(QPoint p) {
        QMouseEvent e(QEvent::MouseMove, p, viewport()->mapToGlobal(p), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(viewport(), &e);
    }
    void release(QPoint p) {
        QTest::mouseRelease(viewport(), Qt::LeftButton, {}, p);
        settle();
    }
    void drag(QPoint from, QPoint to) {
        press(from);
        // In steps, as a hand moves.
        for (int i = 1; i <= 4; ++i) moveHeld(from + (to - from) * i / 4);
        release(to);
    }
};

inline double secondsBetween(Date a, Date b) { return std::chrono::duration<double>(b - a).count(); }

}  // namespace tavro::dashboard::charts::testing
