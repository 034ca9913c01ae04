// What each chart kind draws and reads out of its own: the multi-series
// chart's process lists and its arrays of unequal length, the step chart's
// zones, the single-series formatter and unit, the stacked CPU chart's
// stacking, totals and per-core figures, and the redraw rule with the build
// stamp.
#include "support/chart_test_support.h"

#include <QAreaSeries>
#include <QLegend>
#include <QLegendMarker>
#include <QLineSeries>

namespace tavro::dashboard::charts::testing {
namespace {

class ChartKinds : public ::testing::Test {
protected:
    // The application object has to exist before any widget is made, and each test builds its
    // ShownChart first thing.
    void SetUp() override {
        widgetsApp();
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }
    // Charts get callbacks from link() that record into this object. As a fixture member it
    // outlives the ShownChart, which is local to each test body.
    Calls calls;
};

// Received bytes grow with the index and sent bytes stay at 1 MiB, so the second entry, 1536 * 2 =
// 3072 bytes, reads "↓3.0 KB" and "↑1.0 MB".
std::vector<NetworkProcessSnapshot> networkList(int n) {
    std::vector<NetworkProcessSnapshot> list;
    for (int i = 0; i < n; ++i) {
        NetworkProcessSnapshot s;
        s.pid = 100 + i;
        s.name = "net" + std::to_string(i);
        s.bytesIn = 1536 * (i + 1);
        s.bytesOut = 1024 * 1024;
        list.push_back(s);
    }
    return list;
}

// A sample can carry both process lists. The network list is shown when present, and the CPU list
// takes its place only when it is absent.
TEST_F(ChartKinds, MultiSeriesReadoutListsTheFirstFiveNetworkProcesses) {
    ShownChart shown(Kind::multi);
    auto* chart = static_cast<MultiSeriesLineChart*>(shown.chart.get());
    Series in = makeSeries({1, 2, 3}), out = makeSeries({4, 5, 6});
    for (auto& p : in) {
        // Seven entries, two more than the read-out shows, so the cut after the fifth is visible.
        p.topNetworkProcesses = networkList(7);
        ProcessSnapshot cpu;
        cpu.name = "<b>cpu-process</b>";
        p.topProcesses = std::vector<ProcessSnapshot>{cpu};  // network wins over it
    }
    chart->setInputs({{in, out}, {"In", "Out"}, {namedColor(NamedColor::blue), namedColor(NamedColor::cyan)},
                      std::nullopt, calls.link(), 1});
    // Samples lie a minute apart, so this hovers the second one: 2 from the first series and 5
    // from the second.
    shown.hover(shown.at(T0 + 60s));
    const QString text = chart->headerText();
    EXPECT_TRUE(text.contains("1. net0") && text.contains("5. net4")) << text.toStdString();
    EXPECT_FALSE(text.contains("net5")) << "five rows at most";
    EXPECT_TRUE(text.contains(QStringLiteral("↓3.0 KB")) && text.contains(QStringLiteral("↑1.0 MB"))) << text.toStdString();
    EXPECT_FALSE(text.contains("cpu-process"));
    EXPECT_TRUE(text.contains("In 2.0") && text.contains("Out 5.0")) << text.toStdString();

    // Process and host names are plain text: markup shows as typed.
    for (auto& p : in) p.topNetworkProcesses.reset();
    // The colours are left empty here and the stamp is raised, so that the changed lists count as
    // new data.
    chart->setInputs({{in, out}, {"In", "Out"}, {}, std::nullopt, calls.link(), 2});
    shown.hover(shown.at(T0 + 120s));
    EXPECT_TRUE(chart->headerText().contains("<b>cpu-process</b>")) << chart->headerText().toStdString();
}

// Without process lists the read-out starts with the hovered date itself, while the values come
// from the nearest sample. Ten seconds past T0 that is the first one, 1500, shown as "1.5K".
TEST_F(ChartKinds, MultiSeriesWithoutListsHasTheCompactReadoutOfTheHoveredDate) {
    ShownChart shown(Kind::multi);
    auto* chart = static_cast<MultiSeriesLineChart*>(shown.chart.get());
    chart->setInputs({{makeSeries({1500, 250}), {}}, {"Read", "Write"}, {}, std::nullopt, calls.link(), 1});
    shown.hover(shown.at(T0 + 10s));
    const QString text = chart->headerText();
    EXPECT_TRUE(text.startsWith(ChartFormatters::dateTime(*chart->selectedDate(), QTimeZone::utc()))) << text.toStdString();
    EXPECT_TRUE(text.contains("Read 1.5K")) << text.toStdString();
    EXPECT_FALSE(text.contains("Write")) << "an empty series has no entry";
}

// Data, labels and colours are separate arrays that callers may fill to different lengths. A
// missing colour falls back to a default, while a missing label leaves its series out of the
// drawing, the read-out and the legend.
TEST_F(ChartKinds, MultiSeriesArraysOfUnequalLengthDrawWhatTheyCan) {
    ShownChart shown(Kind::multi);
    auto* chart = static_cast<MultiSeriesLineChart*>(shown.chart.get());
    const auto s = makeSeries({1, 2, 3});
    // Four series, four labels, three colours: the fourth draws in the default colour.
    chart->setInputs({{s, s, s, s}, {"A", "B", "C", "D"},
                      {namedColor(NamedColor::purple), namedColor(NamedColor::orange), namedColor(NamedColor::blue)},
                      std::nullopt, calls.link(), 1});
    // An ASSERT, because line(3) below relies on four lines being there.
    ASSERT_EQ(chart->drawnSeriesCount(), 4);
    EXPECT_EQ(chart->line(2)->pen().color(), namedColor(NamedColor::blue));
    EXPECT_EQ(chart->line(3)->pen().color(), defaultSeriesColor());
    shown.hover(shown.at(T0 + 60s));
    EXPECT_TRUE(chart->headerText().contains("D 2.0")) << chart->headerText().toStdString();
    // Labels shorter than the data: only labelled series are drawn and read out.
    chart->setInputs({{s, s, s}, {"A"}, {}, std::nullopt, calls.link(), 2});
    EXPECT_EQ(chart->drawnSeriesCount(), 1);
    shown.hover(shown.at(T0 + 120s));
    EXPECT_TRUE(chart->headerText().contains("A 3.0")) << chart->headerText().toStdString();
    EXPECT_FALSE(chart->headerText().contains("B"));
    // The legend names the drawn lines only; it gives way to a read-out.
    EXPECT_EQ(chart->legendLabels(), QStringList{"A"});
    // The pointer is still over the chart, so the read-out holds the legend's place until leave()
    // ends it.
    EXPECT_FALSE(chart->isLegendShown());
    shown.leave();
    EXPECT_TRUE(chart->isLegendShown());
}

// A given range is kept as it is, not rounded or fitted to the data (1 and 2 here). The marks
// stand at its bottom, middle and top.
TEST_F(ChartKinds, MultiSeriesYAxisHasThreeMarksOnAGivenRange) {
    ShownChart shown(Kind::multi);
    auto* chart = static_cast<MultiSeriesLineChart*>(shown.chart.get());
    chart->setInputs({{makeSeries({1, 2})}, {"Used"}, {}, ValueRange{0, 16}, calls.link(), 1});
    EXPECT_EQ(chart->drawnValueRange(), (ValueRange{0, 16}));
    EXPECT_EQ(chart->valueMarkLabels(), (QStringList{"0", "8", "16"}));
}

// The axis top is rounded up to an even figure and the marks switch to a larger unit when the
// values call for it. Traced for 3 * 1024 * 1024 KB/s: that is 3 GB/s, the top becomes 4 and the
// middle mark 2. Values below one unit stay in it: 0.8 MB gives "0.5" and "1.0".
TEST_F(ChartKinds, ByteAxesReadInTheUnitTheirMarksNeed) {
    ShownChart shown(Kind::multi);
    auto* chart = static_cast<MultiSeriesLineChart*>(shown.chart.get());
    const struct {
        double top;
        ValueUnit unit;
        QStringList marks;
    } cases[] = {
        {800, ValueUnit::kilobytesPerSecond, {"0", "500", "1000"}},  // KB/s as the card's title says
        {20000, ValueUnit::kilobytesPerSecond, {"0", "10 MB/s", "20 MB/s"}},  // not 0K, 10K, 20K
        {480000, ValueUnit::kilobytesPerSecond, {"0", "250 MB/s", "500 MB/s"}},
        {3 * 1024.0 * 1024, ValueUnit::kilobytesPerSecond, {"0", "2 GB/s", "4 GB/s"}},
        {1500, ValueUnit::kilobytes, {"0", "1 MB", "2 MB"}},
        {0.8, ValueUnit::megabytes, {"0", "0.5", "1.0"}},
        {5000, ValueUnit::megabytes, {"0", "2.5 GB", "5.0 GB"}},
        {15000, ValueUnit::plain, {"0", "10000", "20000"}},
    };
    std::uint64_t stamp = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.top);
        // Each round needs its own stamp. The sample count and dates are the same in all of them,
        // so under an unchanged stamp the chart could keep the previous drawing.
        MultiSeriesLineChart::Inputs in{{makeSeries({0, c.top / 2, c.top})}, {"Read"}, {}, std::nullopt, calls.link(), ++stamp};
        in.valueUnit = c.unit;
        chart->setInputs(std::move(in));
        EXPECT_EQ(chart->valueMarkLabels(), c.marks);
        // The line's top is drawn where the axis says its value lies, and the
        // read-out keeps the data's own values.
        const QPointF top = chart->viewportPosition(T0 + 120s, c.top);
        const QPointF drawn = chart->chart()->mapToPosition(chart->line(0)->at(2), chart->line(0));
        // The point goes from chart to scene to view coordinates, since viewportPosition() answers
        // in the view's. Half a pixel is allowed for rounding.
        EXPECT_NEAR(top.y(), chart->chartView()->mapFromScene(chart->chart()->mapToScene(drawn)).y(), 0.5);
        shown.hover(shown.at(T0 + 120s));
        // The unit change is for the axis only: 1500 KB has marks in MB and still reads "1.5K"
        // here.
        EXPECT_TRUE(chart->headerText().contains("Read " + formatLineValue(c.top))) << chart->headerText().toStdString();
    }
    // A fixed range keeps its plain marks.
    chart->setInputs({{makeSeries({1, 2})}, {"Used"}, {}, ValueRange{0, 64000}, calls.link(), ++stamp});
    EXPECT_EQ(chart->valueMarkLabels(), (QStringList{"0", "32000", "64000"}));
}

TEST_F(ChartKinds, AChartWithoutDataHasNoLegend) {
    ShownChart shown(Kind::multi);
    auto* chart = static_cast<MultiSeriesLineChart*>(shown.chart.get());
    // Labels and a fixed range are present, so only the lack of samples can hide the legend.
    chart->setInputs({{{}, {}, {}}, {"Utilization", "Renderer", "Tiler"}, {}, ValueRange{0, 100}, calls.link(), 1});
    EXPECT_TRUE(chart->isShowingEmptyText());
    EXPECT_FALSE(chart->isLegendShown()) << "no three-entry legend over a chart that says it has no data";
    // One series with samples is enough to bring the legend back, though the other two stay empty.
    chart->setInputs({{makeSeries({10, 20}), {}, {}}, {"Utilization", "Renderer", "Tiler"}, {}, ValueRange{0, 100},
                      calls.link(), 2});
    EXPECT_TRUE(chart->isLegendShown());
}

// The stacked CPU chart's read-out is heard with the series' names its dots stand for.
TEST_F(ChartKinds, ReadoutsAreHeardWithTheSeriesNames) {
    ShownChart shown(Kind::cpu);
    auto* chart = shown.chart.get();
    // For this kind feed() derives the system values as half of those given: user 8, system 4,
    // total 12.
    feed(chart, Kind::cpu, makeSeries({8, 8}), calls.link());
    shown.hover(shown.at(T0 + 60s));
    // The accessible description carries the series names in words, and the text on screen must
    // not, so the two are built differently from the same sample.
    const QString said = chart->accessibleDescription();
    EXPECT_TRUE(said.contains(QStringLiteral("User 8.0% System 4.0% Total: 12.0%"))) << said.toStdString();
    EXPECT_FALSE(chart->headerText().contains(QStringLiteral("User"))) << "the dots stand for the names on screen";
}

// Before redrawing, setInputs() compares a cheap digest of the inputs rather than every sample. A
// caller that changes data in the middle of a series has to raise the build stamp, or the old
// drawing stays.
TEST_F(ChartKinds, RedrawRuleWithTheBuildStamp) {
    ShownChart shown(Kind::multi);
    auto* chart = static_cast<MultiSeriesLineChart*>(shown.chart.get());
    // Count and dates are the same on every call; only the middle value and the stamp vary.
    auto inputs = [&](double middle, std::uint64_t stamp) {
        return MultiSeriesLineChart::Inputs{{makeSeries({1, middle, 3})}, {"Used"}, {}, std::nullopt, calls.link(), stamp};
    };
    chart->setInputs(inputs(2, 7));
    // A middle value changed, same counts and end dates, same stamp: not drawn again.
    chart->setInputs(inputs(9, 7));
    // The 9 was passed in but the line still holds 2, the value from the first call.
    EXPECT_EQ(chart->line(0)->at(1).y(), 2);
    EXPECT_TRUE(MultiSeriesLineChart::drawsSame(inputs(2, 7), inputs(9, 7)));
    // A new build stamp: drawn again.
    chart->setInputs(inputs(9, 8));
    EXPECT_EQ(chart->line(0)->at(1).y(), 9);
    EXPECT_FALSE(MultiSeriesLineChart::drawsSame(inputs(9, 7), inputs(9, 8)));
    // Only the pin moved: marks follow, the line stays.
    auto pinned = inputs(5, 8);
    pinned.link.pinnedDate = T0 + 60s;
    chart->setInputs(pinned);
    EXPECT_EQ(chart->line(0)->at(1).y(), 9);
    EXPECT_EQ(chart->link().pinnedDate, T0 + 60s);
    EXPECT_EQ(chart->headerState(), ChartViewBase::HeaderState::pinnedReadout);

    // The other kinds' own rules.
    SimpleChart::Inputs a;
    a.data = makeSeries({1, 2, 3});
    a.color = namedColor(NamedColor::red);
    SimpleChart::Inputs b = a;
    b.data = makeSeries({1, 5, 3});
    b.unitLabel = "MB";
    b.yDomain = ValueRange{0, 10};
    EXPECT_TRUE(SimpleChart::drawsSame(a, b)) << "middle values, unit and range are not compared";
    b.data = makeSeries({4, 5, 3});
    EXPECT_FALSE(SimpleChart::drawsSame(a, b)) << "the first value is";
    // Starting again from a leaves the area switch as the only difference.
    b = a;
    b.showArea = true;
    EXPECT_FALSE(SimpleChart::drawsSame(a, b));
    StepChart::Inputs s1{makeSeries({0, 1, 2}), StepChart::thermalZones(), {0, 4}, namedColor(NamedColor::red), {}, 0};
    // Only the zones change first, then the line colour, so each check below isolates one input.
    StepChart::Inputs s2 = s1;
    s2.zones = StepChart::pressureZones();
    EXPECT_TRUE(StepChart::drawsSame(s1, s2));
    s2.lineColor = namedColor(NamedColor::purple);
    EXPECT_FALSE(StepChart::drawsSame(s1, s2));
    CPUStackedChart::Inputs c1{makeSeries({1, 2}), makeSeries({1, 2}), false, {}, 0};
    CPUStackedChart::Inputs c2 = c1;
    c2.systemData = makeSeries({7, 8});
    EXPECT_TRUE(CPUStackedChart::drawsSame(c1, c2)) << "system values are not compared";
    c2.normalizeCPU = true;
    EXPECT_FALSE(CPUStackedChart::drawsSame(c1, c2));
    // Back to equal inputs, so the normalize flag set above cannot be what makes the next check
    // differ.
    c2 = c1;
    c2.buildStamp = 2;
    EXPECT_FALSE(CPUStackedChart::drawsSame(c1, c2));
}

// The same level means different things in the two sets: 1 is "Fair" for thermal and "Normal" for
// pressure. Levels between or above the whole ones still find a zone (3.5 and 4 are "Critical"),
// while -1 and NaN fall back to "Unknown" in gray.
TEST_F(ChartKinds, StepZonesNameEveryLevel) {
    const auto thermal = StepChart::thermalZones(), pressure = StepChart::pressureZones();
    struct Case {
        const std::vector<StepChart::Zone>* zones;
        double value;
        const char* label;
        NamedColor color;
    } cases[] = {
        {&thermal, 0, "Nominal", NamedColor::green},  {&thermal, 1, "Fair", NamedColor::yellow},
        {&thermal, 2, "Serious", NamedColor::orange}, {&thermal, 3, "Critical", NamedColor::red},
        {&thermal, -1, "Unknown", NamedColor::gray},  {&pressure, 1, "Normal", NamedColor::green},
        {&pressure, 2, "Warning", NamedColor::yellow}, {&pressure, 3.5, "Critical", NamedColor::red},
        {&pressure, 4, "Critical", NamedColor::red},  {&pressure, std::nan(""), "Unknown", NamedColor::gray},
    };
    for (const auto& c : cases) {
        const auto [label, color] = StepChart::zoneLabel(*c.zones, c.value);
        EXPECT_EQ(label.toStdString(), c.label) << c.value;
        EXPECT_EQ(color, namedColor(c.color)) << c.value;
    }
    // With no zones at all the lookup must still return its fallback.
    EXPECT_EQ(StepChart::zoneLabel({}, 1).first, "Unknown");
}

TEST_F(ChartKinds, StepChartHoldsEachLevelAndColoursItsDots) {
    ShownChart shown(Kind::step);
    auto* chart = static_cast<StepChart*>(shown.chart.get());
    chart->setInputs({makeSeries({0, 2, -1}), StepChart::thermalZones(), {0, 4}, namedColor(NamedColor::red), calls.link(), 1});
    // Explicit step points: each level held until the next sample.
    const auto pts = chart->levelLine()->points();
    // Three samples give 2 * 3 - 1 = 5 points: (t0, 0), (t1, 0), (t1, 2), (t2, 2), (t2, -1).
    // Points 1 and 3 carry the old level to the time of the next sample, which makes the rise
    // vertical instead of slanted.
    ASSERT_EQ(pts.size(), 5);
    EXPECT_EQ(pts[1], QPointF(pts[2].x(), 0));
    EXPECT_EQ(pts[3], QPointF(pts[4].x(), 2));
    // A dot on every sample in its zone's colour; -1 in grey.
    const auto dots = chart->sampleDots();
    ASSERT_EQ(dots.size(), 3u);
    EXPECT_EQ(dots[0].second, namedColor(NamedColor::green));
    EXPECT_EQ(dots[1].second, namedColor(NamedColor::orange));
    EXPECT_EQ(dots[2].second, namedColor(NamedColor::gray));
    shown.hover(shown.at(T0 + 120s));
    EXPECT_TRUE(chart->headerText().contains("Unknown")) << chart->headerText().toStdString();
    // The hover rule stands on the sample, in its zone's colour.
    ASSERT_FALSE(chart->overlayMarks().empty());
    EXPECT_EQ(chart->overlayMarks()[0].at, T0 + 120s);
    // The unpin control only in the pinned read-out of the origin chart.
    chart->setPin(T0 + 60s, true);
    EXPECT_EQ(chart->visibleUnpinButton(), nullptr) << "hovering";
    shown.leave();
    EXPECT_NE(chart->visibleUnpinButton(), nullptr);
}

TEST_F(ChartKinds, SimpleChartFormatsItsValueWithTheUnit) {
    ShownChart shown(Kind::simple);
    auto* chart = static_cast<SimpleChart*>(shown.chart.get());
    SimpleChart::Inputs in;
    in.data = makeSeries({84.6, 12});
    in.color = namedColor(NamedColor::yellow);
    in.showArea = true;
    in.yDomain = ValueRange{0, 100};
    // Rounds to whole numbers: 84.6 becomes "85", and the chart adds a space and the unit.
    in.valueFormatter = [](double v) { return QString::asprintf("%.0f", v); };
    in.unitLabel = QStringLiteral("%");
    in.link = calls.link();
    chart->setInputs(in);
    shown.hover(shown.at(T0));
    EXPECT_TRUE(chart->headerText().endsWith("85 %")) << chart->headerText().toStdString();
    EXPECT_EQ(chart->area()->upperSeries()->count(), 2);
    // Without a formatter or unit: the chart's own format.
    in.valueFormatter = nullptr;
    in.unitLabel.reset();
    // The stamp is not raised here; the changed first value alone makes the chart draw again.
    in.data = makeSeries({2345, 12});
    chart->setInputs(in);
    // One second past T0 is still nearest to the first sample, 2345.
    shown.hover(shown.at(T0 + 1s));
    EXPECT_TRUE(chart->headerText().endsWith("2.3K")) << chart->headerText().toStdString();
    // Without the area switch: no area.
    in.showArea = false;
    chart->setInputs(in);
    // The area object stays in place and is only emptied, so area() can be used whether or not the
    // switch is on.
    EXPECT_EQ(chart->area()->upperSeries()->count(), 0);
}

// The system area is drawn on top of the user area, so its lower edge is the user value and its
// upper edge the sum. The totals here are 50, 49.99 and 85.
TEST_F(ChartKinds, CpuChartStacksSystemOnUserAndReadsOutTheTotal) {
    ShownChart shown(Kind::cpu);
    auto* chart = static_cast<CPUStackedChart*>(shown.chart.get());
    Series user = makeSeries({30, 49.99, 60}), system = makeSeries({20, 0, 25});
    ProcessSnapshot heavy;
    heavy.pid = 42;
    heavy.name = "render";
    heavy.cpu = 150;
    heavy.cpuCores = 8;
    ProcessSnapshot noCores = heavy;
    noCores.name = "odd";
    // A core count of zero cannot be divided by, so this entry must show its recorded figure.
    noCores.cpuCores = 0;
    user[0].topProcesses = std::vector<ProcessSnapshot>{heavy, noCores};
    // An empty list differs from an absent one: it makes the read-out say "No process data".
    user[2].topProcesses = std::vector<ProcessSnapshot>{};
    // The third input turns on per-core figures. It applies to the process rows; the total is not
    // divided.
    chart->setInputs({user, system, true, calls.link(), 1});
    // System's area lies from user up to user + system.
    EXPECT_EQ(chart->systemArea()->lowerSeries()->at(0).y(), 30);
    EXPECT_EQ(chart->systemArea()->upperSeries()->at(0).y(), 50);
    EXPECT_EQ(chart->systemArea()->upperSeries()->at(2).y(), 85);
    EXPECT_EQ(chart->userArea()->upperSeries()->at(1).y(), 49.99);

    struct Case {
        std::chrono::seconds at;
        const char* total;
        NamedColor color;
    } cases[] = {{0s, "Total: 50.0%", NamedColor::yellow}, {60s, "Total: 50.0%", NamedColor::green} /* 49.99 */,
                 {120s, "Total: 85.0%", NamedColor::red}};
    for (const auto& c : cases) {
        shown.hover(shown.at(T0 + c.at));
        const QString text = chart->headerText();
        EXPECT_TRUE(text.contains(c.total)) << text.toStdString();
        // The colour is not part of headerText(), so the label itself is found by its text and its
        // palette read.
        for (auto* label : chart->findChildren<QLabel*>()) {
            if (label->text().startsWith("Total:")) {
                EXPECT_EQ(label->palette().color(QPalette::WindowText), namedColor(c.color)) << c.total;
            }
        }
    }
    // Per core: 150 % on 8 cores reads 18.75 %; without a core count, as recorded.
    shown.hover(shown.at(T0));
    EXPECT_TRUE(chart->headerText().contains("render (42) 18.75%")) << chart->headerText().toStdString();
    EXPECT_TRUE(chart->headerText().contains("odd (42) 150.00%")) << chart->headerText().toStdString();
    shown.hover(shown.at(T0 + 120s));
    EXPECT_TRUE(chart->headerText().contains("No process data")) << chart->headerText().toStdString();
    // The hover point stands on top of the stack.
    bool top = false;
    // The pointer is still on the third sample, where 60 + 25 = 85. A point at 60 would sit on the
    // border between the two areas instead of on top.
    for (const auto& m : chart->overlayMarks())
        if (m.kind == OverlayMark::Kind::point) top = m.value == 85;
    EXPECT_TRUE(top);

    // No system data: areas, no read-out.
    chart->setInputs({user, {}, true, calls.link(), 2});
    shown.hover(shown.at(T0 + 60s));
    EXPECT_EQ(chart->headerState(), ChartViewBase::HeaderState::empty);
    EXPECT_EQ(chart->userArea()->upperSeries()->count(), 3);
}

}  // namespace
}  // namespace tavro::dashboard::charts::testing
