// The charts section: card texts, how each chart is configured from the
// model, the shared pin and zoom, and the cards built as they come into view.
#include "Tavro/dashboard/charts/chart_colors.h"
#include "Tavro/dashboard/charts/cpu_stacked_chart.h"
#include "Tavro/dashboard/charts/multi_series_line_chart.h"
#include "Tavro/dashboard/charts/simple_chart.h"
#include "Tavro/dashboard/charts/step_chart.h"
#include "Tavro/dashboard/views/charts_section.h"
#include "Tavro/dashboard/views/dashboard_content.h"
#include "support/views_test_support.h"

#include <QAbstractAxis>
#include <QHelpEvent>
#include <QImage>
#include <QLineSeries>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolTip>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavro::dashboard::views::testing {
namespace {

using namespace tavro::dashboard::charts;
using Card = ChartsSection::Card;

class ChartsSectionTest : public ViewsTest {
protected:
    ChartsSection& section() { return *view->contentPage()->chartsSection(); }
    // The cast is not checked at run time: the caller must name the class the card really holds,
    // for example StepChart for the thermal card, and the card must have been built.
    template <class Chart>
    Chart* chart(Card c) {
        return static_cast<Chart*>(section().card(c)->chart());
    }
};

TEST(ChartsSectionRanges, MemoryUpToTheMachineElseSixteen) {
    // Wraps a total in an optional metric, so the cases can tell a missing metric from a metric
    // without a total.
    auto with = [](std::optional<double> total) {
        CompactMetric m;
        m.totalMemoryMB = total;
        return std::optional<CompactMetric>(m);
    };
    EXPECT_EQ(ChartsSection::memoryUpperBoundGB(std::nullopt), 16);
    EXPECT_EQ(ChartsSection::memoryUpperBoundGB(with(std::nullopt)), 16);
    // The total is given in MB and the axis is in GB: 32768 / 1024 = 32.
    EXPECT_EQ(ChartsSection::memoryUpperBoundGB(with(32768)), 32);
    // A total that cannot serve as an axis end is treated as missing: zero, a negative number, NaN
    // and infinity all give 16.
    for (double bad : {0.0, -2048.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        EXPECT_EQ(ChartsSection::memoryUpperBoundGB(with(bad)), 16) << bad;
    }
}

TEST(ChartsSectionRanges, SwapUpToTheLargerOf1024AndTheLargest) {
    const Date t0{std::chrono::seconds(1741600000)};
    Series s;
    // An empty series still gets a usable axis, so the maximum is never taken over nothing.
    EXPECT_EQ(ChartsSection::swapUpperBoundMB(s), 1024);
    s.emplace_back(t0, 300, "Swap");
    s.emplace_back(t0 + std::chrono::seconds(60), 900, "Swap");
    // 900 is below the floor, so small swap use is drawn against 1024 and does not fill the chart.
    EXPECT_EQ(ChartsSection::swapUpperBoundMB(s), 1024);
    s.emplace_back(t0 + std::chrono::seconds(120), 3000, "Swap");
    // Above the floor the largest value is the bound exactly, without rounding up to a rounder
    // number.
    EXPECT_EQ(ChartsSection::swapUpperBoundMB(s), 3000);
}

TEST_F(ChartsSectionTest, WithoutFiguresOnlyTheFixedSubtitlesShow) {
    auto samples = minutes("2025-03-10", 10);
    // The samples stay in place and only their figures go, so the day still loads and the cards
    // have to cope with missing values, not with a missing day.
    for (auto& s : samples) {
        s.cpu.reset();
        s.memory.reset();
        s.disk = model::DiskMetrics{};
    }
    folder.writeDay("2025-03-10", samples);
    openView();
    // Three kinds of cards: those with averages keep their pattern with dashes, those with a state
    // read "Unknown", and the rest have no subtitle. The accessible name is the title, followed by
    // a colon and the subtitle only where there is one.
    const struct {
        Card card;
        std::optional<QString> subtitle;
        const char* accessible;
    } cases[] = {
        {ChartsSection::cpu, QStringLiteral("Avg \u2014 \u00B7 Peak \u2014"), "CPU Usage: Avg \u2014 \u00B7 Peak \u2014"},
        {ChartsSection::memory, QStringLiteral("Avg \u2014 \u00B7 Peak \u2014"), "Memory (GB): Avg \u2014 \u00B7 Peak \u2014"},
        {ChartsSection::thermal, QStringLiteral("Unknown"), "Thermal State: Unknown"},
        {ChartsSection::pressure, QStringLiteral("Unknown"), "Memory Pressure: Unknown"},
        {ChartsSection::swap, std::nullopt, "Swap (MB)"},
        {ChartsSection::disk, std::nullopt, "Disk I/O (KB/s)"},
        {ChartsSection::network, std::nullopt, "Network (MB)"},
        {ChartsSection::gpu, std::nullopt, "GPU (%)"},
        {ChartsSection::battery, std::nullopt, "Battery"},
    };
    // No chart is built explicitly here: titles, subtitles and accessible names must be right
    // before the charts are.
    for (const auto& c : cases) {
        EXPECT_EQ(section().card(c.card)->subtitle(), c.subtitle) << c.accessible;
        EXPECT_EQ(section().card(c.card)->accessibleName(), QString::fromUtf8(c.accessible));
        EXPECT_TRUE(section().card(c.card)->isVisible()) << c.accessible;  // every card, data or not
    }
    EXPECT_EQ(section().card(ChartsSection::pressure)->help(), QStringLiteral("Memory Pressure: Linux memory health."));
}

// A chart without data says so instead of drawing an axis of some other
// time; a thermal series of only "unknown" states counts as none.
TEST_F(ChartsSectionTest, EmptyChartsSayWhatIsMissing) {
    // The first pass leaves the samples as they are, the second marks all their thermal states as
    // unknown. The expected texts are the same for both.
    for (const bool unknownThermal : {false, true}) {
        SCOPED_TRACE(unknownThermal);
        auto samples = minutes("2025-03-10", 10);
        for (auto& s : samples) {
            if (!unknownThermal) continue;
            // The text and the level are changed together, so that the sample is consistent: -1 is
            // the level used for an unranked state.
            s.cpu->thermalState = "unknown";
            s.cpu->thermalLevel = -1;
        }
        folder.writeDay("2025-03-10", samples);
        openView();
        // Cards out of sight would otherwise still be without a chart, and the loop below reads
        // the chart of several of them.
        section().buildAllCards();
        processEvents();
        const struct {
            Card card;
            const char* text;  // null: the chart has data
        } cases[] = {
            {ChartsSection::cpu, nullptr},
            {ChartsSection::memory, nullptr},
            {ChartsSection::thermal, "No thermal sensors"},
            {ChartsSection::gpu, "No GPU data"},
            {ChartsSection::battery, "No battery data"},
            {ChartsSection::disk, "No data"},
        };
        for (const auto& c : cases) {
            ChartViewBase* chart = section().card(c.card)->chart();
            SCOPED_TRACE(ChartsSection::chartID(c.card));
            EXPECT_EQ(chart->isShowingEmptyText(), c.text != nullptr);
            if (c.text) {
                EXPECT_EQ(chart->emptyText(), QString::fromUtf8(c.text));
            }
            // The time axis is visible exactly when there is data, so an empty chart shows no
            // misleading range.
            EXPECT_EQ(chart->chart()->axes(Qt::Horizontal).first()->isVisible(), c.text == nullptr) << "no time axis";
        }
        // The view is closed before the next pass writes the day again and opens a new one.
        view.reset();
    }
    // One ranked state is enough to draw the thermal chart.
    auto samples = minutes("2025-03-10", 10);
    // Only the fifth of the ten samples has a real state. Its level is 0, so a check that took
    // zero for "no data" would fail here.
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i].cpu->thermalState = i == 4 ? "nominal" : "unknown";
        samples[i].cpu->thermalLevel = i == 4 ? 0 : -1;
    }
    folder.writeDay("2025-03-10", samples);
    openView();
    section().buildAllCards();
    EXPECT_FALSE(section().card(ChartsSection::thermal)->chart()->isShowingEmptyText());
}

// The help text shows over the card's title, not over the plot, where the
// pointer reads values.
TEST_F(ChartsSectionTest, HelpShowsOnTheTitleNotOverThePlot) {
    folder.writeDay("2025-03-10", minutes("2025-03-10", 10));
    openView();
    section().buildAllCards();
    // The card is scrolled into view first, so that its children are laid out and visible when
    // positions are looked up.
    view->contentPage()->scrollArea()->ensureWidgetVisible(section().card(ChartsSection::cpu));
    processEvents();
    ChartCard* card = section().card(ChartsSection::cpu);
    const QString help = QStringLiteral("CPU Usage: Total CPU utilization (user + system). Always 0-100%.");
    EXPECT_EQ(card->help(), help);
    EXPECT_EQ(card->accessibleDescription(), help);
    // What the window system sends when the pointer rests somewhere.
    auto toolTipAt = [&](QPoint inCard) {
        // A tip left from an earlier call would be taken for the answer to this one, so it is
        // hidden first.
        QToolTip::hideText();
        processEvents();
        // childAt() gives the innermost child under the point, or null where the card itself is
        // bare; the card is then the target.
        QWidget* under = card->childAt(inCard);
        QWidget* target = under ? under : card;
        const QPoint local = target->mapFrom(card, inCard);
        QHelpEvent event(QEvent::ToolTip, local, target->mapToGlobal(local));
        // Qt passes a tool tip event that a child ignores on to its parent, so a label in the
        // title row can leave the answer to the card.
        QApplication::sendEvent(target, &event);
        processEvents();
        // An empty string stands for "no tip shown", which lets the callers compare one value for
        // both outcomes.
        return QToolTip::isVisible() ? QToolTip::text() : QString();
    };
    ChartViewBase* chart = card->chart();
    const QPoint plotMiddle = chart->chartView()->geometry().center();
    EXPECT_EQ(toolTipAt(chart->mapTo(card, plotMiddle)), QString()) << "over the plot";
    const QPoint title(20, 20);  // the title row, inside the 12 px margin
    // The point must hit a child of the card, so the check below covers the title's widgets and
    // not just bare card.
    ASSERT_NE(card->childAt(title), nullptr);
    EXPECT_EQ(toolTipAt(title), help);
    // The tip is hidden at the end so that it does not outlive this test.
    QToolTip::hideText();
}

TEST_F(ChartsSectionTest, SubtitlesOfTheAverages) {
    std::vector<model::SystemMetrics> samples;
    // The averages are not whole, which shows the rounding: GPU (33 + 33 + 34) / 3 = 33.3 gives
    // 33%, and battery (99 + 100 + 100) / 3 = 99.7 gives 100%, where cutting off would give 99%.
    const double gpu[] = {33, 33, 34}, battery[] = {99, 100, 100}, swap[] = {2048, 2048, 2048};
    for (int i = 0; i < 3; ++i) {
        auto s = dashtest::sample(stamp("2025-03-10", 36000 + 60 * i));
        s.gpu = model::GPUMetrics{};
        s.gpu->deviceUtilization = std::int64_t(gpu[i]);
        s.power = model::PowerMetrics{};
        s.power->batteryPercent = std::int64_t(battery[i]);
        s.memory->swapUsedMB = swap[i];
        samples.push_back(s);
    }
    folder.writeDay("2025-03-10", samples);
    openView();
    EXPECT_EQ(section().card(ChartsSection::gpu)->subtitle(), QStringLiteral("Avg 33%"));
    EXPECT_EQ(section().card(ChartsSection::battery)->subtitle(), QStringLiteral("Avg 100%"));
    // The swap card prints its figure without "Avg" and picks the unit itself: 2048 MB becomes 2.0
    // GB.
    EXPECT_EQ(section().card(ChartsSection::swap)->subtitle(), QStringLiteral("2.0 GB"));
}

TEST_F(ChartsSectionTest, EachChartIsConfiguredFromTheModel) {
    folder.writeDay("2025-03-10", fixture::day("2025-03-10", 600, 60));
    openView();
    section().buildAllCards();
    // The model's data generation is handed to the charts as their build stamp. A chart whose
    // stamp equals it was configured from the current data.
    const auto stamp = vm().chartDataGeneration();

    auto* cpu = chart<CPUStackedChart>(ChartsSection::cpu);
    // The sizes are compared with the model's cached series, so the test does not depend on how
    // many points the model keeps.
    EXPECT_EQ(cpu->inputs().userData.size(), vm().cachedCpuUserData().size());
    EXPECT_EQ(cpu->inputs().buildStamp, stamp);
    EXPECT_FALSE(cpu->inputs().normalizeCPU);

    auto* memory = chart<MultiSeriesLineChart>(ChartsSection::memory);
    // Labels and colours are paired by position, so their order matters: Active is purple, Wired
    // orange and Compressed blue.
    EXPECT_EQ(memory->inputs().seriesLabels, (std::vector<QString>{"Active", "Wired", "Compressed"}));
    EXPECT_EQ(memory->inputs().seriesColors,
              (std::vector<QColor>{namedColor(NamedColor::purple), namedColor(NamedColor::orange), namedColor(NamedColor::blue)}));
    EXPECT_EQ(memory->inputs().yDomain, (ValueRange{0, 16}));
    EXPECT_EQ(memory->inputs().buildStamp, stamp);

    auto* thermal = chart<StepChart>(ChartsSection::thermal);
    EXPECT_EQ(thermal->inputs().yDomain, (ValueRange{0, 4}));
    EXPECT_EQ(thermal->inputs().lineColor, namedColor(NamedColor::red));
    ASSERT_EQ(thermal->inputs().zones.size(), 4u);
    // zoneLabel() finds the name for a level among the chart's zones; level 1 is "Fair" on the
    // thermal scale.
    EXPECT_EQ(StepChart::zoneLabel(thermal->inputs().zones, 1).first, QStringLiteral("Fair"));
    auto* pressure = chart<StepChart>(ChartsSection::pressure);
    // The axis ends at 5, above the critical level 4, so a line at that level does not run along
    // the upper edge.
    EXPECT_EQ(pressure->inputs().yDomain, (ValueRange{0, 5}));
    EXPECT_EQ(pressure->inputs().lineColor, namedColor(NamedColor::purple));
    EXPECT_EQ(StepChart::zoneLabel(pressure->inputs().zones, 2).first, QStringLiteral("Warning"));
    EXPECT_EQ(StepChart::zoneLabel(pressure->inputs().zones, 4).first, QStringLiteral("Critical"));

    auto* swap = chart<SimpleChart>(ChartsSection::swap);
    EXPECT_EQ(swap->inputs().color, namedColor(NamedColor::red));
    EXPECT_TRUE(swap->inputs().showArea);
    // The upper end comes from the same function the range tests cover, so here only the wiring is
    // checked.
    EXPECT_EQ(swap->inputs().yDomain, (ValueRange{0, ChartsSection::swapUpperBoundMB(vm().cachedSwapUsedData())}));
    EXPECT_EQ(swap->inputs().valueFormatter(2048), QStringLiteral("2.0 GB"));
    // The swap formatter already writes the unit ("2.0 GB"), so a separate label would print it
    // twice. The battery formatter gives a bare number and does need one.
    EXPECT_FALSE(swap->inputs().unitLabel.has_value());

    auto* battery = chart<SimpleChart>(ChartsSection::battery);
    EXPECT_EQ(battery->inputs().color, namedColor(NamedColor::yellow));
    EXPECT_EQ(battery->inputs().yDomain, (ValueRange{0, 100}));
    // The battery value is rounded to a whole number: 84.6 becomes 85.
    EXPECT_EQ(battery->inputs().valueFormatter(84.6), QStringLiteral("85"));
    EXPECT_EQ(battery->inputs().unitLabel, QStringLiteral("%"));

    auto* disk = chart<MultiSeriesLineChart>(ChartsSection::disk);
    EXPECT_EQ(disk->inputs().seriesLabels, (std::vector<QString>{"Read", "Write"}));
    // Disk rates have no natural upper limit, so no fixed range is set, unlike the GPU's 0 to 100.
    EXPECT_FALSE(disk->inputs().yDomain.has_value());
    auto* network = chart<MultiSeriesLineChart>(ChartsSection::network);
    EXPECT_EQ(network->inputs().seriesLabels, (std::vector<QString>{"In", "Out"}));
    EXPECT_EQ(network->inputs().seriesColors,
              (std::vector<QColor>{namedColor(NamedColor::blue), namedColor(NamedColor::cyan)}));
    auto* gpu = chart<MultiSeriesLineChart>(ChartsSection::gpu);
    EXPECT_EQ(gpu->inputs().seriesLabels, (std::vector<QString>{"Utilization", "Renderer", "Tiler"}));
    EXPECT_EQ(gpu->inputs().yDomain, (ValueRange{0, 100}));

    // The cast from an index relies on the card values running from 0 without gaps up to
    // kCardCount, with CPU and memory as the first two, which are the tall ones.
    for (int i = 0; i < ChartsSection::kCardCount; ++i) {
        auto* c = section().card(Card(i))->chart();
        EXPECT_EQ(c->link().sourceTimezone, vm().sourceTimezone()) << i;
        EXPECT_EQ(section().card(Card(i))->chartHeight(), i < 2 ? 280 : 150);
        // The plot gets the card's chart height less the usual 28 px header;
        // the read-out band above it is as tall as the read-outs need.
        EXPECT_EQ(c->chartView()->height(), (i < 2 ? 280 : 150) - ChartViewBase::kHeaderMinimumHeight) << i;
        // Room for read-outs beyond the usual header is added to the chart's height and not taken
        // from the plot. If the header needs exactly the minimum, the chart is 280 or 150 px high;
        // if it needs 12 px more, it is 292 or 162.
        EXPECT_EQ(c->height(), (i < 2 ? 280 : 150) + c->headerRoom() - ChartViewBase::kHeaderMinimumHeight) << i;
    }
    // Cards side by side end level.
    processEvents();  // the layout follows the charts' heights
    auto height = [&](Card c) { return section().card(c)->height(); };
    EXPECT_EQ(height(ChartsSection::cpu), height(ChartsSection::memory));
    EXPECT_EQ(height(ChartsSection::thermal), height(ChartsSection::swap));
    EXPECT_EQ(height(ChartsSection::disk), height(ChartsSection::gpu));
    // Cards laid out as the page asks: CPU beside memory, then rows of three.
    auto top = [&](Card c) { return section().card(c)->geometry().top(); };
    auto left = [&](Card c) { return section().card(c)->geometry().left(); };
    EXPECT_EQ(top(ChartsSection::cpu), top(ChartsSection::memory));
    // An odd total width cannot be halved evenly, so one pixel of difference is allowed.
    EXPECT_NEAR(section().card(ChartsSection::cpu)->width(), section().card(ChartsSection::memory)->width(), 1);
    EXPECT_EQ(top(ChartsSection::thermal), top(ChartsSection::swap));
    EXPECT_EQ(top(ChartsSection::disk), top(ChartsSection::gpu));
    // Battery starts a new row: it shares its left edge with the thermal card and lies below the
    // disk card.
    EXPECT_EQ(left(ChartsSection::battery), left(ChartsSection::thermal));
    EXPECT_GT(top(ChartsSection::battery), top(ChartsSection::disk));
    EXPECT_EQ(top(ChartsSection::cpu), 0);  // no watched-process section: the cards start the section
}

TEST_F(ChartsSectionTest, APinIsSharedAndOnlyItsOriginOffersToRemoveIt) {
    folder.writeDay("2025-03-10", minutes("2025-03-10", 60));
    openView();
    section().buildAllCards();
    // The date is taken from a loaded point, so it is sure to lie within the data.
    const Date at = vm().cachedCpuUsageData()[20].date();
    // A click in the memory chart pins through the model.
    chart<MultiSeriesLineChart>(ChartsSection::memory)->link().onPinDate(at);
    // The callback only changes the model; the cards are read after the pending events have been
    // handled.
    processEvents();
    EXPECT_EQ(vm().pinnedChartID(), std::string("memory"));
    for (int i = 0; i < ChartsSection::kCardCount; ++i) {
        auto* c = section().card(Card(i))->chart();
        // All the charts get the same date, but only the memory chart is marked as its origin.
        EXPECT_EQ(c->link().pinnedDate, at) << i;
        EXPECT_EQ(c->link().isPinOrigin, Card(i) == ChartsSection::memory) << i;
    }
    // Calling the same callback with no date removes the pin, in the model and then in all the
    // charts.
    chart<MultiSeriesLineChart>(ChartsSection::memory)->link().onPinDate(std::nullopt);
    processEvents();
    EXPECT_FALSE(vm().pinnedDate().has_value());
    for (int i = 0; i < ChartsSection::kCardCount; ++i) EXPECT_FALSE(section().card(Card(i))->chart()->link().pinnedDate);
    // The process charts' identifiers make no card of this section the origin.
    vm().setPinnedDate(at, std::string("proc-cpu"));
    processEvents();
    // "proc-cpu" matches no card here, not even the CPU card, so none of them claims the pin.
    for (int i = 0; i < ChartsSection::kCardCount; ++i) EXPECT_FALSE(section().card(Card(i))->chart()->link().isPinOrigin);
}

TEST_F(ChartsSectionTest, ADraggedRangeZoomsTheWholeDashboard) {
    folder.writeDay("2025-03-10", minutes("2025-03-10", 60));
    openView();
    section().buildAllCards();
    const Date from = vm().cachedCpuUsageData()[10].date();
    // The zoom is started from the battery chart and checked on the CPU chart, which shows that
    // the range goes through the model and not just to the chart that was dragged.
    chart<SimpleChart>(ChartsSection::battery)->link().onZoomSelection(from, from + std::chrono::minutes(15));
    // A zoom makes the model load again, so the test waits before it reads the generation and the
    // series.
    waitLoaded();
    ASSERT_TRUE(vm().isZoomed());
    const auto stamp = vm().chartDataGeneration();
    EXPECT_EQ(chart<CPUStackedChart>(ChartsSection::cpu)->inputs().buildStamp, stamp);
    EXPECT_EQ(chart<CPUStackedChart>(ChartsSection::cpu)->inputs().userData.size(), vm().cachedCpuUserData().size());
    // Fifteen minutes at one sample a minute hold at most 16 points when both ends are counted.
    EXPECT_LE(vm().cachedCpuUserData().size(), 16u);
}

// A drawn pixel near `at` (within `radius`) close to `color`.
bool paintedNear(const QImage& image, QPointF at, const QColor& color, int radius = 2) {
    // Searches a square around the point: a radius of 2 covers 5 by 5 pixels, which absorbs
    // rounding of the position and the line's thickness.
    for (int dy = -radius; dy <= radius; ++dy)
        for (int dx = -radius; dx <= radius; ++dx) {
            const QPoint p(qRound(at.x()) + dx, qRound(at.y()) + dy);
            // Near the border part of the square lies outside the image, where no pixel can be
            // read; those positions are skipped.
            if (!image.rect().contains(p)) continue;
            const QColor c = image.pixelColor(p);
            // The differences of the three channels are added and must stay below 60, so slightly
            // blended edge pixels still match: 20 + 20 + 19 passes, 20 + 20 + 20 does not.
            if (std::abs(c.red() - color.red()) + std::abs(c.green() - color.green()) +
                    std::abs(c.blue() - color.blue()) < 60)
                return true;
        }
    return false;
}

TEST_F(ChartsSectionTest, AfterAZoomTheLevelLineFollowsItsDots) {
    // Critical memory pressure from about 14:00 to 14:25, zoomed to 12:00 - 15:00.
    folder.writeDay("2024-03-07", fixture::day("2024-03-07", 2880, 30));
    openView();
    section().buildAllCards();
    auto* pressure = chart<StepChart>(ChartsSection::pressure);
    const QColor purple = namedColor(NamedColor::purple);
    const std::int64_t day = fixture::dayStart("2024-03-07");
    const Date noon = charts::fixture::dateAt(day + 12 * 3600), three = charts::fixture::dateAt(day + 15 * 3600);
    // The first round zooms a view that shows the whole day. The second starts from a zoomed view,
    // so clearing really changes the range before the same zoom is set again.
    for (const char* step : {"zoom", "clear and zoom again"}) {
        SCOPED_TRACE(step);
        pressure->chartView()->grab();  // the whole day painted first, as on screen
        vm().clearZoom();
        waitLoaded();
        // The full day is painted once more after clearing, so that anything left of the old
        // drawing would show up in the checks after the zoom.
        pressure->chartView()->grab();
        // The zoom comes from the CPU chart while the checks look at the pressure chart, which has
        // to follow through the model.
        chart<CPUStackedChart>(ChartsSection::cpu)->link().onZoomSelection(noon, three);
        waitLoaded();
        ASSERT_TRUE(vm().isZoomed());

        const Series& data = vm().cachedMemoryPressureData();
        ASSERT_EQ(pressure->inputs().data.size(), data.size());
        // Level 4 is the critical one. Its first point marks where the painted line has to rise,
        // and the check below makes sure it exists before it is used.
        auto critical = std::find_if(data.begin(), data.end(), [](const ChartPoint& p) { return p.value() == 4; });
        ASSERT_NE(critical, data.end());
        const Date rise = critical->date();
        // The line's points are the zoomed data's, held until the next sample.
        const auto points = pressure->levelLine()->points();
        // A step line needs a corner between two neighbouring samples: n samples give n points
        // plus n - 1 corners, so 3 samples make 5 points.
        ASSERT_EQ(points.size(), qsizetype(data.size() * 2 - 1));
        // The line's x values are milliseconds since the epoch, so the points' dates are converted
        // before the comparison.
        EXPECT_EQ(points.front(), QPointF(double(toMSecsSinceEpoch(data.front().date())), data.front().value()));
        EXPECT_EQ(points.back(), QPointF(double(toMSecsSinceEpoch(data.back().date())), data.back().value()));

        // And that is what is painted: the rise at the first critical dot,
        // no critical level before it.
        const QImage image = pressure->chartView()->grab().toImage();
        // The height 2.5 lies between two whole levels, so only the vertical part of the line can
        // be painted there, and that must be at the first critical point.
        EXPECT_TRUE(paintedNear(image, pressure->viewportPosition(rise, 2.5), purple));
        // Looks once a minute along the critical level. The five minutes left out at either end
        // keep the chart's edge and the rise itself out of the search.
        for (Date d = noon + std::chrono::minutes(5); d < rise - std::chrono::minutes(5); d += std::chrono::minutes(1))
            EXPECT_FALSE(paintedNear(image, pressure->viewportPosition(d, 4), purple, 1))
                << QDateTime::fromSecsSinceEpoch(std::chrono::duration_cast<std::chrono::seconds>(d.time_since_epoch()).count())
                       .toString(Qt::ISODate).toStdString();
    }
}

TEST_F(ChartsSectionTest, CardsAreBuiltAsTheyComeIntoView) {
    folder.writeDay("2025-03-10", fixture::day("2025-03-10", 300, 60));
    // The view is made and sized by hand, because which cards are in view depends on the window's
    // height.
    auto& v = makeView();
    v.resize(1400, 700);
    v.show();
    waitLoaded();
    // Waiting until no builds are pending gives the check on the battery card its meaning: it was
    // left out, and is not just still queued.
    ASSERT_TRUE(waitUntil([&] { return !section().hasPendingBuilds(); }));
    EXPECT_TRUE(section().card(ChartsSection::cpu)->isBuilt());
    EXPECT_TRUE(section().card(ChartsSection::memory)->isBuilt());
    EXPECT_FALSE(section().card(ChartsSection::battery)->isBuilt());
    // Scrolled to the card (the analytics section lies below it).
    v.contentPage()->scrollArea()->ensureWidgetVisible(section().card(ChartsSection::battery));
    // Scrolling does not build the card within the same call, so the test waits for it.
    ASSERT_TRUE(waitUntil([&] { return section().card(ChartsSection::battery)->isBuilt(); }));
    // A built chart has the current series.
    EXPECT_EQ(chart<SimpleChart>(ChartsSection::battery)->inputs().data.size(), vm().cachedBatteryData().size());
    // A card built late must get the current generation, just as those built at the start do.
    EXPECT_EQ(chart<SimpleChart>(ChartsSection::battery)->inputs().buildStamp, vm().chartDataGeneration());
}

}  // namespace
}  // namespace tavro::dashboard::views::testing
