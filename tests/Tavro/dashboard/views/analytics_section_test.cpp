// The analytics section over a view model that loaded stored days: the
// summary cards, the top consumer, the tables it hands its lists to, the zoom
// and the per-core figures, and what picked files from another machine show.
#include "Tavro/dashboard/views/analytics_section.h"
#include "Tavro/dashboard/views/network_table.h"
#include "Tavro/dashboard/views/process_table.h"
#include "support/sections_test_support.h"

#include "Tavro/dashboard/data/dashboard_test_support.h"

namespace tavro::dashboard::views {
namespace {

using charts::NamedColor;
using charts::namedColor;
using dashtest::sample;
using sections::at;
using sections::kDayStart;

const QColor kGreen = namedColor(NamedColor::green), kYellow = namedColor(NamedColor::yellow),
             kRed = namedColor(NamedColor::red), kOrange = namedColor(NamedColor::orange);

// The clock stands one day after kDayStart, with a fixed locale, so formatted times depend only on
// the zone passed in.
DeviceClock clockAt(const QTimeZone& zone) {
    return {zone, QLocale(QLocale::English, QLocale::UnitedStates), Date(std::chrono::seconds(kDayStart + 86400))};
}

// The offset may be negative: -3600 gives a time one hour before kDayStart.
std::string stamp(std::int64_t secondsAfterMidnight) { return charts::fixture::timestampAt(kDayStart + secondsAfterMidnight); }

class Analytics : public sections::SectionsTest {
protected:
    AnalyticsSection& section(const QTimeZone& device = QTimeZone(3600)) {
        // The zone is captured by value because the section keeps the clock function after this
        // call has returned.
        auto& s = keep(new AnalyticsSection(*vm, [device] { return clockAt(device); }));
        s.resize(1400, 700);
        return s;
    }
};

TEST_F(Analytics, NothingLoadedReadsAsDashesAndZeros) {
    load({});
    auto& s = section();
    // describe() works from the model alone, so the card texts and colours can be checked without
    // reading them from widgets.
    const auto cards = SummaryStatsRow::describe(*vm);
    EXPECT_EQ(cards[0].primary.value, "\u2014");
    EXPECT_EQ(cards[0].secondary.value, "\u2014");
    // A missing figure is coloured like a low one, so a dash is green and not a warning colour.
    EXPECT_EQ(cards[0].primary.color, kGreen);
    EXPECT_EQ(cards[0].secondary.color, kGreen);
    // Without a peak there is no time to print, so the line beneath is absent.
    EXPECT_FALSE(cards[0].detail);
    EXPECT_EQ(cards[1].primary.value, "\u2014");
    EXPECT_EQ(cards[1].secondary.value, "\u2014");
    EXPECT_EQ(cards[2].primary.value, "0");
    EXPECT_EQ(cards[2].secondary.value, "0");
    EXPECT_EQ(cards[2].iconColor, kGreen);
    EXPECT_EQ(cards[3].primary.value, "0 KB");
    EXPECT_EQ(cards[3].secondary.value, "0 KB");
    EXPECT_FALSE(s.summaryRow()->topConsumer()->showsConsumer());
    EXPECT_EQ(s.cpuTable()->emptyText(), "No data");
    EXPECT_TRUE(s.networkTable()->showsEmptyState());
    EXPECT_TRUE(s.alertHistory()->showsEmptyState());
    EXPECT_EQ(s.summaryRow()->card(0)->titleText(), "CPU");
    EXPECT_EQ(s.summaryRow()->card(3)->titleText(), "NETWORK");
}

// Both upper bounds belong to the calmer colour: 50.0 is green and 80.0 is yellow. The colour
// follows the unrounded figure, so 50.01 is yellow although it prints as "50.0%".
TEST_F(Analytics, CpuFigureColoursAtTheBounds) {
    struct Case {
        double usage;
        QColor color;
    } cases[] = {{50.0, kGreen}, {50.01, kYellow}, {80.0, kYellow}, {80.01, kRed}};
    for (const auto& c : cases) {
        // Both samples carry the same usage, which makes the average equal to the peak, so one
        // case checks the colour of both figures.
        load({dashtest::line(sample(stamp(600), "h", c.usage, 0)), dashtest::line(sample(stamp(660), "h", c.usage, 0))});
        const auto cards = SummaryStatsRow::describe(*vm, clockAt(QTimeZone(3600)));
        EXPECT_EQ(cards[0].primary.color, c.color) << c.usage;
        EXPECT_EQ(cards[0].secondary.color, c.color) << c.usage;
        EXPECT_EQ(cards[0].primary.value, cFormat("%.1f%%", c.usage));
    }
}

TEST_F(Analytics, ByteTextsOfTheNetworkCard) {
    // The unit is chosen before rounding: 1048575 bytes is one short of a megabyte, stays in KB
    // and rounds to "1024 KB". A negative count reads as zero.
    struct Case {
        std::int64_t bytes;
        const char* text;
    } cases[] = {{1073741824, "1.0 GB"}, {1048575, "1024 KB"}, {1048576, "1.0 MB"}, {0, "0 KB"}, {-5, "0 KB"}};
    for (const auto& c : cases) EXPECT_EQ(SummaryStatsRow::formatBytes(c.bytes), c.text) << c.bytes;
}

TEST_F(Analytics, PeakTimeByTheDayOfTheZoneItIsPrintedIn) {
    // Samples at +01:00 from 00:30 to 23:30: one day there, two days in UTC.
    std::vector<std::string> lines;
    // One sample per hour, at half past. Only the one at 14:30 has 90% load, so the peak's time is
    // known; the others have 10%.
    for (int h = 0; h < 24; ++h) lines.push_back(dashtest::line(sample(stamp(h * 3600 + 1800), "h", h == 14 ? 90 : 10, 0)));
    load(lines);
    const auto peak = vm->peakCpuUsage();
    ASSERT_TRUE(peak);
    EXPECT_EQ(SummaryStatsRow::formatPeakTime(peak->date, *vm, clockAt(QTimeZone(3600))), "2:30:00 PM");
    // The time is printed in the samples' zone, where they are one day,
    // whatever the device's zone makes of them.
    EXPECT_EQ(SummaryStatsRow::formatPeakTime(peak->date, *vm, clockAt(QTimeZone::utc())), "2:30:00 PM");
    const auto cards = SummaryStatsRow::describe(*vm, clockAt(QTimeZone(3600)));
    EXPECT_EQ(cards[0].detail, "Peak @ 2:30:00 PM");
    // The peak is printed without decimals, unlike the average beside it, and 90 lies above the
    // bound of 80, hence red.
    EXPECT_EQ(cards[0].secondary.value, "90%");
    EXPECT_EQ(cards[0].secondary.color, kRed);
    // Picked samples of two days in their own zone name the date.
    const auto picked = root / "picked.jsonl";
    // This sample is at 23:00 on the day before. It goes in front to keep the lines in time order,
    // and it alone makes the samples span two days.
    lines.insert(lines.begin(), dashtest::line(sample(stamp(-3600), "h", 10, 0)));
    sections::writeLines(picked, lines);
    vm->loadFromExternalPaths({picked.string()});
    // The peak is read only after the load has settled.
    settle();
    EXPECT_EQ(SummaryStatsRow::formatPeakTime(vm->peakCpuUsage()->date, *vm, clockAt(QTimeZone(3600))), "Mar 7, 2:30 PM");
}

TEST_F(Analytics, EventsCardColours) {
    auto warm = sample(stamp(600), "h");
    // One of the two samples is above the normal thermal state, so the first count is 1 and turns
    // both the figure and the icon orange. The second figure has its own colour and stays green.
    warm.cpu->thermalState = "fair";
    warm.cpu->thermalLevel = 1;
    load({dashtest::line(warm), dashtest::line(sample(stamp(660), "h"))});
    const auto cards = SummaryStatsRow::describe(*vm);
    EXPECT_EQ(cards[2].primary.value, "1");
    EXPECT_EQ(cards[2].iconColor, kOrange);
    EXPECT_EQ(cards[2].primary.color, kOrange);
    EXPECT_EQ(cards[2].secondary.color, kGreen);
}

TEST_F(Analytics, ZoomMovesEveryFigureButTheCpuAverage) {
    load(sections::dayLines(kDayStart, 480, 180));
    auto& s = section();
    // The whole day's texts are kept as a baseline before the zoom, since the model's figures
    // change with it.
    const auto whole = SummaryStatsRow::describe(*vm);
    const QString wholeTop = s.summaryRow()->topConsumer()->cpuText();
    vm->setZoom(at(2 * 3600), at(4 * 3600));  // a quiet night
    settle();
    const auto zoomed = SummaryStatsRow::describe(*vm);
    EXPECT_EQ(zoomed[0].primary.value, whole[0].primary.value);  // CPU average: the whole range
    // The peak on the same card does follow the zoom, although the average above it does not.
    EXPECT_NE(zoomed[0].secondary.value, whole[0].secondary.value);
    EXPECT_NE(zoomed[1].primary.value, whole[1].primary.value);
    EXPECT_NE(zoomed[3].primary.value, whole[3].primary.value);
    EXPECT_NE(s.summaryRow()->topConsumer()->cpuText(), wholeTop);
    // The label on screen must match what describe() returns, which shows that the widgets were
    // refreshed and not only the model.
    EXPECT_EQ(s.summaryRow()->card(1)->primaryValueLabel()->text(), zoomed[1].primary.value);
    // The tables hold the zoom range's lists, in the model's order.
    ASSERT_FALSE(vm->topCPUProcesses().empty());
    // Comparing the first row is enough to catch a table that sorts its list differently from the
    // model at the top; the network lists are compared in full.
    EXPECT_EQ(s.cpuTable()->model()->processes().front().id, vm->topCPUProcesses().front().id);
    EXPECT_EQ(s.networkTable()->model()->processes(), vm->topNetworkProcesses());
    // The zoom does not filter the alerts.
    EXPECT_EQ(s.alertHistory()->countText(), "12");
}

TEST_F(Analytics, PerCoreFiguresDivideByTheLatestCpuCount) {
    // Builds a sample with one process at 250% CPU. Without a core count, cpuCount is 0 and the
    // system information is left out, so there is nothing to divide by.
    auto busy = [&](std::int64_t t, std::optional<std::int64_t> cores) {
        auto x = sample(stamp(t), "h");
        x.cpu->cpuCount = cores.value_or(0);
        core::ProcessMetrics p;
        p.topCPU = std::vector<core::ProcessMetricInfo>{dashtest::proc(7, "render farm", 250, 100)};
        x.processes = p;
        if (cores) x.system = model::SystemInfo{};
        return dashtest::line(x);
    };
    // The same 250% is shared out over the cores: 250 / 10 = 25.00%, and 250 / 8 = 31.25% when the
    // count is unknown.
    struct Case {
        std::optional<std::int64_t> cores;
        const char* shown;
    } cases[] = {{10, "25.00%"}, {std::nullopt, "31.25%"}};  // no count: by 8
    for (const auto& c : cases) {
        // The section of the previous case is dropped before the next data is loaded; section()
        // then builds a new one.
        widgets.clear();
        load({busy(600, c.cores), busy(660, c.cores)});
        auto& s = section();
        // Before normalizing is switched on, the table shows the raw 250.00%, which is more than
        // one core's worth.
        EXPECT_EQ(s.cpuTable()->model()->data(s.cpuTable()->model()->index(0, ProcessTableModel::average)).toString(),
                  "250.00%");
        vm->setNormalizeCPU(true);
        sections::pump();
        EXPECT_EQ(s.summaryRow()->topConsumer()->cpuText(), c.shown);
        EXPECT_EQ(s.cpuTable()->model()->data(s.cpuTable()->model()->index(0, ProcessTableModel::average)).toString(),
                  c.shown);
        EXPECT_EQ(s.summaryRow()->topConsumer()->nameText(), "render farm");
        // The system-wide average never is.
        EXPECT_EQ(s.summaryRow()->card(0)->primaryValueLabel()->text(), "15.0%");
        // Both cases use the same model, and the next one expects the raw figure first, so the
        // setting is put back.
        vm->setNormalizeCPU(false);
    }
}

TEST_F(Analytics, PickedFilesFromAnotherMachineShowNoAlerts) {
    load(sections::dayLines(kDayStart, 240, 360));
    auto& s = section();
    // Alerts are present before the files are picked, so the later zero comes from the picking.
    EXPECT_EQ(s.alertHistory()->countText(), "12");
    const auto picked = root / "picked.jsonl";
    // The picked samples name a different host from the one loaded before, so this machine's
    // alerts do not belong to them.
    sections::writeLines(picked, {dashtest::line(sample(stamp(600), "elsewhere")), dashtest::line(sample(stamp(660), "elsewhere"))});
    vm->loadFromExternalPaths({picked.string()});
    settle();
    EXPECT_EQ(s.alertHistory()->countText(), "0");
    EXPECT_TRUE(s.alertHistory()->showsEmptyState());
}

TEST_F(Analytics, TablesGoIntoTwoRowsWhenNarrow) {
    load(sections::dayLines(kDayStart, 240, 360));
    auto& s = section();
    // Qt holds back the layout of a hidden widget, so the section is shown before positions are
    // read.
    s.show();
    // The widths are taken relative to the section's own threshold, 100 px to either side, so the
    // test holds when the tables' widths change.
    s.resize(s.oneRowWidth() + 100, 800);
    sections::pump();
    EXPECT_TRUE(s.isOneRow());
    EXPECT_EQ(s.cpuTable()->y(), s.alertHistory()->y());
    s.resize(s.oneRowWidth() - 100, 800);
    sections::pump();
    EXPECT_FALSE(s.isOneRow());
    // y + height - 1 is the CPU table's last pixel row; anything greater lies wholly below it.
    EXPECT_GT(s.networkTable()->y(), s.cpuTable()->y() + s.cpuTable()->height() - 1);
    EXPECT_LE(s.alertHistory()->width(), AlertHistoryView::kMaximumWidth);
}

}  // namespace
}  // namespace tavro::dashboard::views
