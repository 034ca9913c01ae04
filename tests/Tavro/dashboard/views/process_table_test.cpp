// The top process and network tables: impact classes, filters and orders,
// the rows shown, the empty states and the byte texts.
#include "Tavro/dashboard/views/dashboard_format.h"
#include "Tavro/dashboard/views/network_table.h"
#include "Tavro/dashboard/views/process_table.h"
#include "support/sections_test_support.h"

#include <QHeaderView>
#include <QTest>

#include <limits>

namespace tavro::dashboard::views {
namespace {

using sections::sectionsApp;

// Checks the process and network tables from their helper functions up to the shown widgets.
// Hand-made aggregates go into the filter and order functions directly, or through setProcesses
// into a table whose model is then read cell by cell. The path is filter, order, then a cut to the
// rows shown, and the tests choose lists for which another sequence would give other rows. The
// builder here leaves the average CPU unset, so a test that needs it sets it afterwards.
ProcessAggregate agg(const std::string& name, std::int64_t events, std::int64_t total, double peakCPU = 0,
                     double peakMemoryMB = 0) {
    ProcessAggregate a;
    a.name = name;
    a.eventCount = events;
    a.totalSamples = total;
    a.peakCPU = peakCPU;
    a.peakMemoryMB = peakMemoryMB;
    return a;
}

// Reduces a list to its names, so that an expected order can be written and printed as plain
// strings.
std::vector<std::string> names(const std::vector<ProcessAggregate>& list) {
    std::vector<std::string> out;
    for (const auto& p : list) out.push_back(p.name);
    return out;
}

// The CPU variant of the table: both figures have two decimals, orange is the accent, and the last
// argument makes the peak order go by peak CPU. sectionsApp comes first because a widget needs the
// application object.
std::unique_ptr<CompactProcessTable> cpuTable() {
    sectionsApp();
    return std::make_unique<CompactProcessTable>(
        QStringLiteral("Top CPU"), QStringLiteral("cpu"), charts::namedColor(charts::NamedColor::orange),
        [](const ProcessAggregate& p) { return cFormat("%.2f%%", p.avgCPU); },
        [](const ProcessAggregate& p) { return cFormat("%.2f%%", p.peakCPU); }, true);
}

// Reads a cell the way a view would, through the index and role. An invalid value comes back as an
// empty string.
QString cell(const QAbstractItemModel& m, int row, int column, int role = Qt::DisplayRole) {
    return m.data(m.index(row, column), role).toString();
}

// The bounds belong to the higher class: 75% is already Sustained and 25% already Recurring. A
// total of 0 gives 0% instead of a division by zero. 299 of 400 is 74.75%, which prints as 75% but
// is classed before rounding.
TEST(ProcessTable, PresenceAndImpactClassAtTheBounds) {
    struct Case {
        std::int64_t events, total;
        const char* shown;
        const char* label;
    } cases[] = {
        {3, 4, "75%", "Sustained"}, {1, 4, "25%", "Recurring"}, {74, 100, "74%", "Recurring"},
        {24, 100, "24%", "Spike"},  {5, 0, "0%", "Spike"},       {299, 400, "75%", "Recurring"},  // rounded cell, exact class
    };
    for (const auto& c : cases) {
        const auto p = agg("p", c.events, c.total);
        EXPECT_EQ(cFormat("%.0f%%", presencePercent(p)), c.shown) << c.events << "/" << c.total;
        EXPECT_EQ(impactLabel(presencePercent(p)), c.label) << c.events << "/" << c.total;
    }
    EXPECT_EQ(impactColor("Sustained"), charts::namedColor(charts::NamedColor::red));
    EXPECT_EQ(impactColor("Spike"), charts::namedColor(charts::NamedColor::green));
    // A label that is none of the classes gets grey.
    EXPECT_EQ(impactColor("Other"), charts::namedColor(charts::NamedColor::gray));
}

TEST(ProcessTable, ModesComeFromTheirRawValues) {
    // Every mode must survive the way to its raw value and back, or a mode kept as text would not
    // be found again.
    for (auto m : kProcessSortModes) EXPECT_EQ(processSortMode(rawValue(m)), m);
    for (auto m : kProcessFilterModes) EXPECT_EQ(processFilterMode(rawValue(m)), m);
    EXPECT_EQ(rawValue(ProcessSortMode::presence), "Presence");
    // Only the exact raw value is accepted: neither a shortened text nor another letter case gives
    // a mode.
    EXPECT_FALSE(processSortMode("Pres"));
    EXPECT_FALSE(processFilterMode("all"));
}

TEST(ProcessTable, FilterThenStableOrderHighestFirst) {
    // The presences are 1, 90, 50, 0 and 30%. b and c share a CPU peak of 80, and b and e a memory
    // peak of 30, so an unstable sort could swap them.
    const std::vector<ProcessAggregate> list = {
        agg("a", 1, 100, 50, 10), agg("b", 90, 100, 80, 30), agg("c", 50, 100, 80, 20),
        agg("d", 0, 0, 99, 40),   agg("e", 30, 100, 10, 30),
    };
    using F = ProcessFilterMode;
    using S = ProcessSortMode;
    // Usage keeps the caller's order, after the filter.
    EXPECT_EQ(names(filterAndSortProcesses(list, F::all, S::usage, true)), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    // Only c with 50% and e with 30% lie from 25 up to below 75.
    EXPECT_EQ(names(filterAndSortProcesses(list, F::recurring, S::usage, true)), (std::vector<std::string>{"c", "e"}));
    // Equal peaks keep their order; the memory table orders by peak memory.
    EXPECT_EQ(names(filterAndSortProcesses(list, F::all, S::peak, true)), (std::vector<std::string>{"d", "b", "c", "a", "e"}));
    // By memory the order is 40, 30, 30, 20, 10, with b before e as in the list.
    EXPECT_EQ(names(filterAndSortProcesses(list, F::all, S::peak, false)), (std::vector<std::string>{"d", "b", "e", "c", "a"}));
    // No samples: presence 0, after every process seen at all.
    EXPECT_EQ(names(filterAndSortProcesses(list, F::all, S::presence, true)), (std::vector<std::string>{"b", "c", "e", "a", "d"}));
    // d has no samples and so a presence of 0, which puts it among the spikes and not outside
    // every class.
    EXPECT_EQ(names(filterAndSortProcesses(list, F::spike, S::presence, true)), (std::vector<std::string>{"a", "d"}));
}

TEST(ProcessTable, TenRowsOfTheFilteredListRankedFromOne) {
    auto table = cpuTable();
    std::vector<ProcessAggregate> list;
    list.push_back(agg("seen-once", 1, 100));  // a spike
    for (int i = 0; i < 11; ++i) list.push_back(agg("steady-" + std::to_string(i), 100, 100, i));
    table->setProcesses(list);
    // Refers to the table's own model, so the reads below see each later change of filter and
    // order.
    const auto& m = *table->model();
    EXPECT_EQ(m.rowCount(), 10);
    EXPECT_EQ(cell(m, 0, ProcessTableModel::name), "seen-once");

    // The filter has to run before the cut. Cutting first would keep "seen-once" and steady-0 to
    // steady-8, and only nine rows would pass the filter.
    table->setFilterMode(ProcessFilterMode::sustained);  // 11 match: the first 10 shown
    ASSERT_EQ(m.rowCount(), 10);
    for (int r = 0; r < 10; ++r) {
        // The rank is the row's place in the filtered list plus one, not its place in the full
        // list.
        EXPECT_EQ(m.data(m.index(r, ProcessTableModel::name), tablerole::rank).toInt(), r + 1);
        EXPECT_EQ(cell(m, r, ProcessTableModel::name), QString::fromStdString("steady-" + std::to_string(r)));
        EXPECT_EQ(cell(m, r, ProcessTableModel::impact), "Sustained");
    }
    EXPECT_TRUE(table->chip(ProcessFilterMode::sustained)->isSelected());
    EXPECT_FALSE(table->chip(ProcessFilterMode::all)->isSelected());

    // A header click orders by peak; the figures of the sort column take the accent.
    table->setFilterMode(ProcessFilterMode::all);
    table->resize(360, 400);
    table->show();
    // The columns get their positions during layout, so events must run before a click can be
    // aimed at a header section.
    sections::pump();
    auto* header = table->tableView()->horizontalHeader();
    // The section position is relative to the viewport, so the click goes there; 20 px further in
    // keeps it off the border between two columns.
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                      QPoint(header->sectionViewportPosition(ProcessTableModel::peak) + 20, header->height() / 2));
    EXPECT_EQ(table->model()->sortMode(), ProcessSortMode::peak);
    // "steady-10" was the twelfth entry and not among the rows before. It comes first now because
    // the whole list is ordered before it is cut to ten.
    EXPECT_EQ(cell(m, 0, ProcessTableModel::name), "steady-10");
    EXPECT_EQ(cell(m, 0, ProcessTableModel::peak), "10.00%");
    EXPECT_EQ(m.data(m.index(0, ProcessTableModel::peak), Qt::ForegroundRole).value<QColor>(),
              charts::namedColor(charts::NamedColor::orange));
    EXPECT_TRUE(m.headerData(ProcessTableModel::peak, Qt::Horizontal, tablerole::activeSort).toBool());
    EXPECT_FALSE(m.headerData(ProcessTableModel::average, Qt::Horizontal, tablerole::activeSort).toBool());
    // The name column is never an order.
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(20, header->height() / 2));
    EXPECT_EQ(table->model()->sortMode(), ProcessSortMode::peak);
}

TEST(ProcessTable, EmptyStatesStandBelowTheChips) {
    auto table = cpuTable();
    table->resize(360, 400);
    table->show();
    // Without any processes the text is the same for each filter; the filter is named only when
    // there are processes and none of them passes.
    for (auto mode : kProcessFilterModes) {
        table->setFilterMode(mode);
        EXPECT_EQ(table->emptyText(), "No data");
        EXPECT_TRUE(table->tableView()->isHidden());
    }
    table->setFilterMode(ProcessFilterMode::all);
    // 10 of 10 samples is 100%, a sustained process, so the recurring and spike filters both leave
    // nothing.
    table->setProcesses({agg("busy", 10, 10)});
    EXPECT_EQ(table->emptyText(), "");
    EXPECT_FALSE(table->tableView()->isHidden());
    table->setFilterMode(ProcessFilterMode::recurring);
    EXPECT_EQ(table->emptyText(), "No recurring processes");
    table->setFilterMode(ProcessFilterMode::spike);
    EXPECT_EQ(table->emptyText(), "No spike processes");

    // The card grows to hold the text and its 20 px above and below.
    sections::pump();
    QLabel* text = nullptr;
    // Looks for the label by its text, as emptyText gives only the string and the height check
    // needs the widget and its font.
    for (auto* l : table->findChildren<QLabel*>())
        if (l->text() == "No spike processes") text = l;
    ASSERT_TRUE(text);
    EXPECT_FALSE(text->isHidden());
    const QWidget* empty = table->emptyState();
    // One line of text plus 20 px above and 20 px below.
    EXPECT_GE(empty->height(), text->fontMetrics().height() + 40);
    // If the size hint ended above the empty state, a layout that follows it would cut the text
    // off.
    EXPECT_GE(table->sizeHint().height(), empty->geometry().bottom());
}

TEST(ProcessTable, ColumnsWidenForFiguresThatWouldBeCut) {
    auto table = cpuTable();
    table->resize(360, 400);
    table->show();
    auto busy = agg("renderer", 10, 10, 1234.56);
    busy.avgCPU = 987.65;
    table->setProcesses({busy});
    sections::pump();
    const auto* view = table->tableView();
    // Takes the font from the model's FontRole, so the text is measured as the cell draws it and
    // not in the table's default font.
    const QFontMetrics fm(table->model()->data(table->model()->index(0, ProcessTableModel::peak), Qt::FontRole).value<QFont>());
    EXPECT_GE(view->columnWidth(ProcessTableModel::peak), fm.horizontalAdvance("1234.56%"));
    // Making room for the wide figures must not push the presence column below 38 px.
    EXPECT_GE(view->columnWidth(ProcessTableModel::presence), 38);
}

// Units are powers of 1024, but G starts at 1000 M: 1048575999 bytes are just under that and print
// as 1000.0M, while one byte more is 1000 / 1024 = 0.98 G and prints as 1.0G. Below 1 M the text
// has no decimals, so 100 bytes round to 0K.
TEST(NetworkTable, ByteTexts) {
    struct Case {
        std::int64_t bytes;
        const char* text;
    } cases[] = {
        {100, "0K"},          {1023, "1K"},          {1048576, "1.0M"},
        {1048575999, "1000.0M"}, {1048576000, "1.0G"}, {2147483648, "2.0G"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatNetworkBytes(c.bytes), c.text) << c.bytes;
}

TEST(NetworkTable, BadgeCountsAllAndEightRowsShow) {
    sectionsApp();
    CompactNetworkTable table(QStringLiteral("Top Network"), QStringLiteral("network"), charts::namedColor(charts::NamedColor::blue));
    EXPECT_EQ(table.countText(), "0");
    EXPECT_TRUE(table.showsEmptyState());
    EXPECT_TRUE(table.tableView()->isHidden());

    std::vector<core::ProcessNetworkInfo> list;
    // Incoming bytes fall by 2048 per entry. The first has 2048 * 12 = 24576 bytes, shown as 24K,
    // and with 1024 outgoing bytes the total is 25K.
    for (int i = 0; i < 12; ++i) list.push_back({0, "proc-" + std::to_string(i), 2048 * (12 - i), 1024});
    table.setProcesses(list);
    // The badge counts every process handed in, although only eight of the twelve get a row.
    EXPECT_EQ(table.countText(), "12");
    EXPECT_FALSE(table.showsEmptyState());
    const auto& m = *table.model();
    ASSERT_EQ(m.rowCount(), 8);
    EXPECT_EQ(m.data(m.index(7, 0), tablerole::rank).toInt(), 8);
    EXPECT_EQ(cell(m, 0, NetworkTableModel::name), "proc-0");
    EXPECT_EQ(cell(m, 0, NetworkTableModel::bytesIn), "24K");
    EXPECT_EQ(cell(m, 0, NetworkTableModel::total), "25K");
    EXPECT_EQ(m.headerData(NetworkTableModel::bytesIn, Qt::Horizontal).toString(), "\u2193 In");
}

TEST(NetworkTable, TotalSaturatesInsteadOfWrapping) {
    // Adding two such values would overflow a signed integer, which is undefined in C++, so the
    // sum has to stop at the maximum.
    const auto max = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(NetworkTableModel::totalBytes({0, "x", max, max}), max);
    // This sum reaches the maximum exactly, so the limit must not change a total that still fits.
    EXPECT_EQ(NetworkTableModel::totalBytes({0, "x", max - 1, 1}), max);
    EXPECT_EQ(NetworkTableModel::totalBytes({0, "x", 5, 7}), 12);
}

}  // namespace
}  // namespace tavro::dashboard::views
