// The device sidebar: what it shows for a sample, the picker's rules, and
// that its rows fit its 210 pixels.
#include "Tavro/dashboard/views/dashboard_format.h"
#include "Tavro/dashboard/views/dashboard_widgets.h"
#include "Tavro/dashboard/views/device_sidebar.h"
#include "support/views_test_support.h"

#include <QLabel>

#include <QComboBox>
#include <QFontMetricsF>
#include <QTest>

namespace tavro::dashboard::views::testing {
namespace {

// The sidebar is a column 210 px wide, whatever it shows.
constexpr int kColumnWidth = 210;


using Inputs = DeviceSidebar::Inputs;

// The one sample behind most tests: host "lab-01" at 10:00. Without the system record it still has
// a processor count and total memory, which is what the fallback rows are built from.
CompactMetric metric(bool withSystem) {
    auto s = dashtest::sample("2025-03-10T10:00:00.000+01:00", "lab-01");
    if (withSystem) s.system = fixture::systemInfo();
    return CompactMetric::from(s, true);
}

// Inputs that are alike in all tests apart from the sample. The count and the time range are plain
// values here, not worked out from the sample, so tests can change one without the other.
Inputs inputsFor(std::optional<CompactMetric> m) {
    Inputs in;
    in.latestMetrics = std::move(m);
    in.sampleCount = 1234;
    in.timeRange = "Mar 10, 10:00 AM \u2013 Mar 10, 11:00 AM";
    return in;
}

class SidebarTest : public ViewsTest {};

TEST_F(SidebarTest, NoSampleShowsTheFallbackHeader) {
    DeviceSidebar sidebar;
    Inputs in;
    in.timeRange = "No data";
    // Two names would be enough for a picker, so its absence below is due to the missing sample.
    in.multipleHostnames = {"a", "b"};  // no picker without a sample
    sidebar.setInputs(in);
    EXPECT_EQ(sidebar.headerSymbol()->symbol(), QStringLiteral("desktop"));
    EXPECT_EQ(sidebar.headerSymbol()->color(), charts::accentColor(sidebar.palette()));
    EXPECT_EQ(sidebar.hostPicker(), nullptr);
    // visibleText joins the shown texts with single spaces in their order on screen, so one
    // comparison checks wording, order and that nothing else is shown.
    EXPECT_EQ(sidebar.visibleText(), QStringLiteral("Device No device info 0 samples No data"));
    sidebar.resize(kColumnWidth, 600);
    sidebar.show();
    processEvents();
    for (auto* label : sidebar.findChildren<QLabel*>()) {
        if (label->text() != QStringLiteral("No device info") || !label->isVisibleTo(&sidebar)) continue;
        // Label positions are relative to their parents, so the rectangle is mapped into the
        // sidebar before it is compared with the column's padding.
        const QRect r(label->mapTo(&sidebar, QPoint(0, 0)), label->size());
        EXPECT_GE(r.left(), 16);  // padded 16 on every side, under the divider
        EXPECT_GE(r.top(), sidebar.headerSymbol()->mapTo(&sidebar, QPoint(0, 0)).y() + 16);
    }

    // A picked source changes the title, the symbol and its colour, and adds the source's name,
    // even when there is no sample to describe.
    in.externalSourcePath = "picked.jsonl";
    sidebar.setInputs(in);
    EXPECT_EQ(sidebar.headerSymbol()->symbol(), QStringLiteral("drive"));
    EXPECT_EQ(sidebar.headerSymbol()->color(), charts::namedColor(charts::NamedColor::blue));
    EXPECT_EQ(sidebar.visibleText(), QStringLiteral("External No device info picked.jsonl 0 samples No data"));
}

TEST_F(SidebarTest, SampleWithSystemRecordShowsEveryFact) {
    // describe turns inputs into texts without any widget, so the rules for the rows can be tested
    // without showing a sidebar.
    const auto c = DeviceSidebar::describe(inputsFor(metric(true)));
    EXPECT_TRUE(c.hasDevice);
    EXPECT_EQ(c.hostname, QStringLiteral("lab-01"));
    EXPECT_EQ(c.model, QStringLiteral("ThinkPad X1 Carbon Gen 11"));
    // The cores are written as performance plus efficiency cores, and the memory is the total in
    // MB divided by 1024. The comparison covers the whole list, so the order of the rows counts
    // too.
    EXPECT_EQ(c.hardware, (std::vector<SidebarRow>{{"Chip", "13th Gen Intel(R) Core(TM) i7-1365U"},
                                                   {"CPU", "2P + 8E"},
                                                   {"Memory", "16 GB"}}));
    EXPECT_EQ(c.system, (std::vector<SidebarRow>{{"Linux", "12.0.0"}, {"Uptime", "3d 5h"}}));
    EXPECT_EQ(c.samplesLine, QStringLiteral("1234 samples"));
}

TEST_F(SidebarTest, ThisMachinesSamplesNameTheDistribution) {
    // Samples keep the version as numbers; os-release names the distribution,
    // but only for this host's samples of the version it has now.
    const platform::OsRelease debian{"Debian GNU/Linux 12 (bookworm)", "12.0.0"};
    // The name replaces the number only if three things hold: the sample's host is the local host,
    // the versions are equal, and the name is not empty. The first case meets them all; the others
    // each break one or have no os-release.
    const struct {
        const char* what;
        std::string localHost;
        std::optional<platform::OsRelease> localOs;
        const char* shown;
    } cases[] = {
        {"this machine", "lab-01", debian, "Debian GNU/Linux 12 (bookworm)"},
        {"another host", "lab-02", debian, "12.0.0"},
        {"an older version of this machine", "lab-01", platform::OsRelease{"Debian GNU/Linux 13 (trixie)", "13.0.0"},
         "12.0.0"},
        {"no os-release", "lab-01", std::nullopt, "12.0.0"},
        {"os-release without a name", "lab-01", platform::OsRelease{"", "12.0.0"}, "12.0.0"},
    };
    for (const auto& c : cases) {
        auto in = inputsFor(metric(true));
        in.localHostname = c.localHost;
        in.localOs = c.localOs;
        const auto rows = DeviceSidebar::describe(in).system;
        // Must be an ASSERT, since the next line reads the first row and an empty list has none.
        ASSERT_FALSE(rows.empty()) << c.what;
        EXPECT_EQ(rows[0], (SidebarRow{"Linux", c.shown})) << c.what;
    }
}

TEST_F(SidebarTest, LinesThatCouldNotBeReadAreToldUnderTheCount) {
    DeviceSidebar sidebar;
    auto in = inputsFor(metric(true));
    in.unreadableLines = 2929;
    sidebar.setInputs(in);
    EXPECT_EQ(sidebar.content().unreadableLine, QStringLiteral("2929 lines could not be read"));
    EXPECT_TRUE(sidebar.visibleText().contains(QStringLiteral("1234 samples 2929 lines could not be read")))
        << sidebar.visibleText().toStdString();
    // A count of zero removes the line altogether instead of saying "0 lines", also when an
    // earlier input had shown it.
    in.unreadableLines = 0;
    sidebar.setInputs(in);
    EXPECT_TRUE(sidebar.content().unreadableLine.isEmpty());
    EXPECT_FALSE(sidebar.visibleText().contains(QStringLiteral("could not be read")));
}

TEST_F(SidebarTest, SampleWithoutSystemRecordShowsCountsOnly) {
    // With no system record there is no chip or split into core kinds, so the CPU row falls back
    // to the plain count.
    const auto c = DeviceSidebar::describe(inputsFor(metric(false)));
    EXPECT_FALSE(c.model.has_value());
    EXPECT_EQ(c.hardware, (std::vector<SidebarRow>{{"CPU", "8 cores"}, {"Memory", "16 GB"}}));
    EXPECT_TRUE(c.system.empty());
    DeviceSidebar sidebar;
    sidebar.setInputs(inputsFor(metric(false)));
    const QString text = sidebar.visibleText();
    EXPECT_TRUE(text.contains(QStringLiteral("HARDWARE"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("SYSTEM")));  // the title stays without rows
}

TEST_F(SidebarTest, RowRulesForEachFact) {
    // The chip's text is cut at " with", so a text that begins there leaves an empty value but
    // keeps its row. The CPU row wants both core kinds, else takes the count, else is dropped.
    // Memory needs a total above zero: 24576 MB gives 24 GB, while 0 and -1 give no row.
    const struct {
        const char* what;
        std::function<void(CompactMetric&)> change;
        std::vector<SidebarRow> hardware;
    } cases[] = {
        {"chip without details", [](CompactMetric& m) { m.system->chipDescription = "Ryzen 7 7840U"; },
         {{"Chip", "Ryzen 7 7840U"}, {"CPU", "2P + 8E"}, {"Memory", "16 GB"}}},
        {"chip starting with the cut", [](CompactMetric& m) { m.system->chipDescription = " with 8 cores"; },
         {{"Chip", ""}, {"CPU", "2P + 8E"}, {"Memory", "16 GB"}}},
        {"one core kind: the count", [](CompactMetric& m) { m.system->efficiencyCores.reset(); m.cpuCount = 12; },
         {{"Chip", "13th Gen Intel(R) Core(TM) i7-1365U"}, {"CPU", "12 cores"}, {"Memory", "16 GB"}}},
        {"no count at all", [](CompactMetric& m) { m.system->performanceCores.reset(); m.cpuCount.reset(); },
         {{"Chip", "13th Gen Intel(R) Core(TM) i7-1365U"}, {"Memory", "16 GB"}}},
        {"GPU cores and 24 GB", [](CompactMetric& m) { m.system->gpuCores = 16; m.totalMemoryMB = 24576; },
         {{"Chip", "13th Gen Intel(R) Core(TM) i7-1365U"}, {"CPU", "2P + 8E"}, {"GPU", "16-core"}, {"Memory", "24 GB"}}},
        {"no total memory", [](CompactMetric& m) { m.totalMemoryMB.reset(); },
         {{"Chip", "13th Gen Intel(R) Core(TM) i7-1365U"}, {"CPU", "2P + 8E"}}},
        {"zero total memory and count", [](CompactMetric& m) { m.system.reset(); m.totalMemoryMB = 0; m.cpuCount = 0; }, {}},
        {"negative total memory", [](CompactMetric& m) { m.system.reset(); m.totalMemoryMB = -1; }, {{"CPU", "8 cores"}}},
    };
    for (const auto& c : cases) {
        // A fresh sample for every case, so that one change does not carry over into the next.
        auto m = metric(true);
        c.change(m);
        EXPECT_EQ(DeviceSidebar::describe(inputsFor(m)).hardware, c.hardware) << c.what;
    }
}

TEST_F(SidebarTest, TileTellsStoredFromPickedData) {
    DeviceSidebar sidebar;
    auto in = inputsFor(metric(true));
    sidebar.setInputs(in);
    EXPECT_EQ(sidebar.headerSymbol()->symbol(), QStringLiteral("desktop"));
    // With a sample the picked source has the filled drive symbol; the plain one belongs to the
    // header without a device.
    in.externalSourcePath = "a-very-long-folder-name-of-collected-metrics-from-the-field";
    sidebar.setInputs(in);
    EXPECT_EQ(sidebar.headerSymbol()->symbol(), QStringLiteral("drive-fill"));
    // The content keeps the name whole, however long it is. Fitting it into the column is left to
    // the widgets.
    EXPECT_EQ(sidebar.content().sourceName, QString::fromStdString(*in.externalSourcePath));
}

TEST_F(SidebarTest, SaysWhatTheSourceLeftOut) {
    // The cases below are filled in by position, so the order of these fields matters. It is also
    // the order in which the lines appear.
    struct Case {
        std::size_t outside, stray, undated, figures;
        std::vector<QString> lines;
    };
    // Each count above zero gives one line, and zero gives none. One and many are worded
    // separately, "1 sample of another day" against "3 samples of other days", so the table holds
    // both forms for three of the four counts.
    for (const auto& c : std::vector<Case>{
             {0, 0, 0, 0, {}},
             {1, 0, 0, 0, {"1 sample of another day left out"}},
             {2400, 0, 0, 0, {"2400 samples of other days left out"}},
             {0, 1, 0, 1, {"1 sample dated far from the rest left out", "1 line with figures left out"}},
             {0, 0, 1, 0, {"1 sample without a readable time left out"}},
             {3, 2, 4, 7,
              {"3 samples of other days left out", "2 samples dated far from the rest left out",
               "4 samples without a readable time left out", "7 lines with figures left out"}}}) {
        auto in = inputsFor(metric(true));
        in.samplesOutsideDay = c.outside;
        in.strayDates = c.stray;
        in.undated = c.undated;
        in.figuresLeftOut = c.figures;
        EXPECT_EQ(DeviceSidebar::describe(in).leftOutLines, c.lines) << c.outside << " " << c.stray << " " << c.figures;
    }
    // In the window: a day whose file holds samples of 1900 and 2300.
    auto samples = minutes("2025-03-10", 30);
    // The strangers are put first and last, where they would stretch the time range most if it
    // were taken from the ends of the file.
    samples.insert(samples.begin(), dashtest::sample("1900-01-01T10:00:00.000+01:00"));
    samples.push_back(dashtest::sample("2300-01-01T10:00:00.000+01:00"));
    folder.writeDay("2025-03-10", samples);
    openView();
    const QString text = view->sidebar()->visibleText();
    // The file holds 32 samples. The count names the 30 that are shown, and the two others are
    // told right behind it.
    EXPECT_TRUE(text.contains(QStringLiteral("30 samples 2 samples of other days left out"))) << text.toStdString();
    // Thirty samples one minute apart from 10:00 end at 10:29, not at 10:30.
    EXPECT_TRUE(text.contains(QStringLiteral("Mar 10, 10:00 AM \u2013 Mar 10, 10:29 AM"))) << text.toStdString();
}

TEST_F(SidebarTest, SaysWhichZonePickedFilesAreShownIn) {
    // Files of a machine nine hours east: their own clock, and the sidebar says so.
    const auto picked = folder.root / "picked" / "tokyo.jsonl";
    std::vector<model::SystemMetrics> samples;
    // The minute is made by adding one digit to "10:0", which gives a valid time for i up to 9.
    for (int i = 0; i < 5; ++i)
        samples.push_back(dashtest::sample("2025-03-10T10:0" + std::to_string(i) + ":00.000+09:00"));
    fixture::writeLines(picked, samples);
    // The stored day has the same date and sample count as the picked file, so the zone line is
    // what tells the two apart here.
    folder.writeDay("2025-03-10", minutes("2025-03-10", 5));
    openView();
    EXPECT_EQ(view->sidebar()->content().zoneLine, QString()) << "a stored day of this machine: local time, said nowhere";
    vm().loadFromExternalPaths({picked.string()});
    waitLoaded();
    EXPECT_EQ(view->sidebar()->content().zoneLine, QStringLiteral("Times in UTC+09:00"));
    // The zone comes last in the sidebar, after the count and the time range.
    EXPECT_TRUE(view->sidebar()->visibleText().endsWith(QStringLiteral("Times in UTC+09:00"))) << view->sidebar()->visibleText().toStdString();
    // Picked files of this machine are read in its own zone, and say that too.
    fixture::writeLines(picked, minutes("2025-03-10", 5));
    // The path is the same as before but the file has been rewritten, so the load has to read it
    // again for the zone line to change.
    vm().loadFromExternalPaths({picked.string()});
    waitLoaded();
    EXPECT_EQ(view->sidebar()->content().zoneLine, QStringLiteral("Times in local time"));
    // The second argument is the local zone. UTC is called by its name when it differs from that
    // zone, not written as an offset of zero.
    EXPECT_EQ(zoneName(QTimeZone::utc(), QTimeZone("Europe/Berlin")), QStringLiteral("UTC"));
}

TEST_F(SidebarTest, PickerFollowsTheModelAndReportsPicks) {
    DeviceSidebar sidebar;
    auto in = inputsFor(metric(true));
    // A single name leaves nothing to choose, so there is no picker.
    in.multipleHostnames = {"one"};
    sidebar.setInputs(in);
    EXPECT_EQ(sidebar.hostPicker(), nullptr);

    std::vector<std::optional<std::string>> picks;
    in.multipleHostnames = {"alpha", "beta", "gamma"};
    in.onSelectHostname = [&](const std::optional<std::string>& name) { picks.push_back(name); };
    // Filling the picker must not count as a pick: the list of picks is still empty afterwards. If
    // it did, each update from the model would send a selection back to it.
    sidebar.setInputs(in);
    ASSERT_NE(sidebar.hostPicker(), nullptr);
    EXPECT_EQ(sidebar.hostPicker()->count(), 3);
    EXPECT_EQ(sidebar.hostPicker()->currentText(), QStringLiteral("alpha"));  // none selected: the first
    EXPECT_TRUE(sidebar.visibleText().contains(QStringLiteral("3 machines")));
    EXPECT_TRUE(picks.empty());

    sidebar.show();
    // activated is the combo box's signal for a choice made by the user; changes made by code do
    // not send it. Index 1 is "beta" in the order of the given names.
    emit sidebar.hostPicker()->activated(1);  // the user picks "beta"
    ASSERT_EQ(picks.size(), 1u);
    EXPECT_EQ(picks[0], std::string("beta"));
    EXPECT_EQ(sidebar.hostPicker()->currentText(), QStringLiteral("alpha"));  // until the model says so

    // The selection travels in a circle: a pick is reported through the callback, and the picker
    // shows the new host once it comes back in the inputs.
    in.selectedHostname = "beta";
    sidebar.setInputs(in);
    EXPECT_EQ(sidebar.hostPicker()->currentText(), QStringLiteral("beta"));
}

// Every text of the header and the rows is shown whole inside the column: on
// one line when it fits (never "12.0.0" cut to "12…"), else over more lines,
// a long chip or host name included.
TEST_F(SidebarTest, RowsFitTheColumn) {
    // The long host name and chip are meant to wrap, while short values such as the version must
    // stay on one line.
    DeviceSidebar sidebar;
    auto m = metric(true);
    m.hostname = "kiosk-terminal-with-a-very-long-name-12.example.org";
    m.system->chipDescription = "13th Gen Intel(R) Core(TM) i7-1365U with 12 cores";
    auto in = inputsFor(m);
    in.timeRange = "Dec 14, 12:00 AM \u2013 Dec 14, 11:59 PM";  // wider than the column at its size
    // Starts with a plain sample, so that the long texts arrive in a sidebar that is already laid
    // out and visible.
    sidebar.setInputs(inputsFor(metric(false)));
    sidebar.resize(kColumnWidth, 700);
    sidebar.show();
    processEvents();
    // Built again while on screen, with the host picker of picked files.
    for (const bool picker : {false, true}) {
        SCOPED_TRACE(picker ? "with the host picker" : "one host");
        // The sample's own host is one of the names, as it would be in real picked files, and a
        // second long name makes the picker appear.
        if (picker) in.multipleHostnames = {m.hostname, "kiosk-terminal-with-a-long-name-13"};
        sidebar.setInputs(in);
        processEvents();
        EXPECT_EQ(sidebar.width(), kColumnWidth);
        int oneLine = 0, wrapped = 0;
        QRect previous;
        for (auto* widget : sidebar.findChildren<QWidget*>()) {
            auto* label = dynamic_cast<charts::WrappingLabel*>(widget);
            if (!label || !label->isVisible() || label->text().isEmpty()) continue;
            const std::string name = label->text().toStdString();
            const QRect r(label->mapTo(&sidebar, QPoint(0, 0)), label->size());
            EXPECT_GE(r.left(), 16) << name;
            // The column leaves 16 pixels free on both sides, so the texts must stay between 16
            // and 194.
            EXPECT_LE(r.right(), kColumnWidth - 16) << name;
            // heightForWidth tells what the wrapped text needs at the width it really got; a lower
            // label would cut its last line.
            EXPECT_GE(label->height(), label->heightForWidth(label->width())) << name << ": every line drawn";
            EXPECT_GE(label->parentWidget()->height(), label->geometry().bottom()) << name << ": inside its row";
            // Starts as a null rectangle, which intersects nothing, so the first label passes.
            // After that each text is compared with the one found before it.
            EXPECT_FALSE(previous.intersects(r)) << name << " overlaps the text above it";
            previous = r;
            const double textWidth = QFontMetricsF(label->font()).horizontalAdvance(label->text());
            // The limit is 210 - 32 - 60 = 118 pixels. A text up to that width must be on one
            // line; a wider one may wrap or not and is merely counted.
            if (textWidth <= kColumnWidth - 2 * 16 - 60) {
                EXPECT_EQ(label->lineCountForWidth(label->width()), 1) << name;
                ++oneLine;
            } else {
                ++wrapped;
            }
        }
        // The two counts make sure that the loop has really met texts of both kinds and did not
        // pass by skipping everything.
        EXPECT_GE(oneLine, 4);
        EXPECT_GE(wrapped, 2) << "the host name and the chip";
        // The part from " with 12 cores" on is cut from the chip, and what remains must be present
        // in full.
        EXPECT_TRUE(sidebar.visibleText().contains(QStringLiteral("13th Gen Intel(R) Core(TM) i7-1365U")))
            << sidebar.visibleText().toStdString();
    }

    // The time span is never cut: it takes a second line instead.
    bool found = false;
    for (auto* label : sidebar.findChildren<QLabel*>()) {
        // The label is found by its accessible name, which is the full time range, and the flag
        // proves that there was one to measure.
        if (label->accessibleName() != QString::fromStdString(in.timeRange) || !label->isVisibleTo(&sidebar)) continue;
        found = true;
        // The height needed for the wrapped text at the label's width; 1000 is more room than it
        // can use.
        const QRect needed = label->fontMetrics().boundingRect(QRect(0, 0, label->width(), 1000), Qt::TextWordWrap,
                                                               label->text());
        EXPECT_GE(label->height(), needed.height());
        // Maps the label's right edge, which must end at 194 or before.
        EXPECT_LE(label->mapTo(&sidebar, QPoint(label->width(), 0)).x(), kColumnWidth - 16);
    }
    EXPECT_TRUE(found);
}

}  // namespace
}  // namespace tavro::dashboard::views::testing
