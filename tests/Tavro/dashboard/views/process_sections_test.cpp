// The watched-process search bar with its picker, and the process analysis
// charts, over a view model that loaded a stored day with watched-process
// lines.
#include "Tavro/dashboard/charts/multi_series_line_chart.h"
#include "Tavro/dashboard/charts/simple_chart.h"
#include "Tavro/dashboard/views/analytics_section.h"
#include "Tavro/dashboard/views/charts_section.h"
#include "Tavro/dashboard/views/dashboard_content.h"
#include "Tavro/dashboard/views/process_analysis_section.h"
#include "Tavro/dashboard/views/process_search_bar.h"
#include "Tavro/dashboard/views/section_widgets.h"
#include "support/sections_test_support.h"

#include "Tavro/dashboard/data/dashboard_test_support.h"

#include <QAction>
#include <QLineEdit>
#include <QMenu>
#include <QTest>
#include <QTextDocument>
#include <QToolButton>
#include <QVBoxLayout>

namespace tavro::dashboard::views {
namespace {

using sections::at;
using sections::kDayStart;
using sections::sectionsApp;

// Exercises the process picker on its own, then the search bar and the analysis section on a view
// model with a loaded day, and at last their places in the dashboard page. Picker tests set the
// pill's state, build its menu with prepareMenu and read what goes out through the select
// callback. ProcessSections tests change the model or click a widget, then let events run before
// they read the widgets: pump after a selection, settle after a load or a zoom. The entry texts
// read here include the "No matches" placeholder, so one entry need not mean one match.
std::vector<std::string> entryTexts(const ProcessPillSelector& pill) {
    std::vector<std::string> out;
    for (auto* a : pill.patternActions()) out.push_back(a->text().toStdString());
    return out;
}

// Owns one pill and records every choice it reports, in order. A cleared selection is recorded as
// nullopt, so it can be told from no report at all.
struct Picker : ::testing::Test {
    void SetUp() override {
        // The application object must exist before the first widget, which is why the pill is
        // created here and not by a member initialiser.
        sectionsApp();
        owned = std::make_unique<ProcessPillSelector>();
        owned->setOnSelect([this](const std::optional<std::string>& p) { chosen.push_back(p); });
    }
    std::unique_ptr<ProcessPillSelector> owned;
    ProcessPillSelector& pill() { return *owned; }
    std::vector<std::optional<std::string>> chosen;
};

TEST_F(Picker, SearchFieldOnlyFromSixPatterns) {
    pill().setState(std::nullopt, {"a", "b", "c", "d", "e"});
    // The menu is brought up to date by prepareMenu, so it is called again after each setState
    // before actions are read.
    QMenu* menu = pill().prepareMenu();
    EXPECT_FALSE(pill().searchField());
    // With five patterns the clear action is the first entry; with six the search field and a
    // separator come before it and move it to index 2.
    EXPECT_EQ(menu->actions().front(), pill().clearAction());
    EXPECT_FALSE(pill().clearAction()->isEnabled());  // nothing selected

    pill().setState(std::nullopt, {"a", "b", "c", "d", "e", "f"});
    menu = pill().prepareMenu();
    ASSERT_TRUE(pill().searchField());
    EXPECT_EQ(pill().searchField()->placeholderText(), "Search...");
    ASSERT_GE(menu->actions().size(), 3);
    EXPECT_TRUE(menu->actions()[1]->isSeparator());
    EXPECT_EQ(menu->actions()[2], pill().clearAction());
    EXPECT_EQ(entryTexts(pill()).size(), 6u);
}

TEST_F(Picker, FilterIgnoresCaseKeepsOrderAndSpaces) {
    pill().setState(std::nullopt, {"Firefox", "code", "firefox-bin", "Web Content", "pipewire", "fire fox"});
    pill().prepareMenu();
    // The key clicks below are typed into the field as real input, so this also covers the way
    // from the field's text to the filter.
    pill().searchField()->setFocus();
    QTest::keyClicks(pill().searchField(), "FIRE");
    EXPECT_EQ(pill().searchText(), "FIRE");
    // Matches are substrings compared without case, in the order setState gave them and with their
    // own spelling kept.
    EXPECT_EQ(pill().filteredProcesses(), (std::vector<std::string>{"Firefox", "firefox-bin", "fire fox"}));
    EXPECT_EQ(entryTexts(pill()), (std::vector<std::string>{"Firefox", "firefox-bin", "fire fox"}));
    pill().setSearchText("fire ");  // not trimmed
    // Only "fire fox" has a space after "fire". A trimmed search would match all three names
    // again.
    EXPECT_EQ(pill().filteredProcesses(), (std::vector<std::string>{"fire fox"}));
    pill().setSearchText("zzz");
    EXPECT_TRUE(pill().filteredProcesses().empty());
    ASSERT_TRUE(pill().noMatchesAction());
    EXPECT_EQ(pill().noMatchesAction()->text(), "No matches");
    // The placeholder stands among the pattern actions, so code that walks them must not take it
    // for a process.
    EXPECT_EQ(entryTexts(pill()), (std::vector<std::string>{"No matches"}));
    // Clearing the selection stays possible when the filter hides every pattern.
    EXPECT_TRUE(pill().menu()->actions().contains(pill().clearAction()));
}

TEST_F(Picker, ChoicesGoOutAndEmptyTheSearch) {
    // Two names that differ only in case, and six patterns in all so that the search field is
    // there.
    pill().setState(std::string("Firefox"), {"Firefox", "firefox", "code", "a", "b", "c"});
    pill().prepareMenu();
    // Exact comparison for the checkmark, though the filter ignores case.
    const auto actions = pill().patternActions();
    EXPECT_FALSE(actions[0]->icon().isNull());
    EXPECT_TRUE(actions[1]->icon().isNull());
    EXPECT_TRUE(pill().clearAction()->isEnabled());

    pill().setSearchText("fire");
    // Picking the pattern already selected reports it once more; it does not switch the selection
    // off.
    pill().patternActions()[0]->trigger();  // the selected one again
    EXPECT_EQ(chosen, (std::vector<std::optional<std::string>>{std::string("Firefox")}));
    // A choice empties the search, so the next menu starts with all six patterns.
    EXPECT_EQ(pill().searchText(), "");
    pill().prepareMenu();
    EXPECT_EQ(entryTexts(pill()).size(), 6u);  // the full list again
    pill().setSearchText("co");
    // Clearing counts as a choice too: it reports nullopt and empties the search like a pattern
    // does.
    pill().clearAction()->trigger();
    EXPECT_EQ(chosen.back(), std::nullopt);
    EXPECT_EQ(pill().searchText(), "");

    // Closing the menu without a choice keeps the filter.
    pill().setSearchText("cod");
    pill().prepareMenu();
    EXPECT_EQ(pill().searchField()->text(), "cod");
    EXPECT_EQ(entryTexts(pill()), (std::vector<std::string>{"code"}));
}

// Keys in the search field of the open menu, as a user types them: the
// first Down highlights the first match, Return picks the highlighted one,
// or the only match; with several and none highlighted it picks nothing.
TEST_F(Picker, KeysInTheSearchFieldPickMatches) {
    // Only "tracker-miner-fs-3" and "NetworkManager" contain "er", so that search gives exactly
    // two matches, while "XORG" gives one.
    pill().setState(std::nullopt, {"firefox", "code", "Xorg", "gnome-shell", "tracker-miner-fs-3", "NetworkManager"});
    pill().resize(pill().sizeHint());
    pill().show();
    // The popup and its keyboard focus need a window that is really on screen.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&pill()));
    auto open = [&] {
        QTest::mouseClick(&pill(), Qt::LeftButton);
        ASSERT_TRUE(sections::waitFor([&] { return pill().menu()->isVisible(); }));
        ASSERT_TRUE(pill().searchField());
        // Keys typed before the field has the focus would not reach it, so opening ends only once
        // the focus has arrived.
        ASSERT_TRUE(sections::waitFor([&] { return pill().searchField()->hasFocus(); }));
    };
    // Where the window system sends a key: the focused widget of the popup.
    auto press = [&](int key) {
        QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : pill().menu();
        QTest::keyClick(target, Qt::Key(key));
        // Lets the events caused by the key run before the next check or the next key.
        sections::pump();
    };

    open();
    QTest::keyClicks(pill().searchField(), "er");
    ASSERT_EQ(entryTexts(pill()), (std::vector<std::string>{"tracker-miner-fs-3", "NetworkManager"}));
    // Typing alone highlights nothing; only the first Down does.
    EXPECT_EQ(pill().menu()->activeAction(), nullptr);
    press(Qt::Key_Down);
    EXPECT_EQ(pill().menu()->activeAction(), pill().patternActions()[0]) << "the first match, highlighted";
    press(Qt::Key_Down);
    EXPECT_EQ(pill().menu()->activeAction(), pill().patternActions()[1]);
    press(Qt::Key_Return);
    EXPECT_EQ(chosen, (std::vector<std::optional<std::string>>{std::string("NetworkManager")}));
    EXPECT_TRUE(sections::waitFor([&] { return !pill().menu()->isVisible(); }));

    open();
    // The earlier choice emptied the search, so this text stands alone in the field. Left-over
    // text would make it "erXORG" and match nothing.
    QTest::keyClicks(pill().searchField(), "XORG");
    press(Qt::Key_Return);
    EXPECT_EQ(chosen.back(), std::optional<std::string>("Xorg")) << "the only match";
    EXPECT_TRUE(sections::waitFor([&] { return !pill().menu()->isVisible(); }));

    open();
    QTest::keyClicks(pill().searchField(), "er");
    press(Qt::Key_Return);
    EXPECT_EQ(chosen.size(), 2u) << "two matches, none highlighted: nothing picked";
    EXPECT_TRUE(pill().menu()->isVisible());
    EXPECT_EQ(pill().searchText(), "er");
    press(Qt::Key_Escape);
    EXPECT_TRUE(sections::waitFor([&] { return !pill().menu()->isVisible(); }));
    // Escape closes the menu without a report, so the two earlier choices are still the only ones.
    EXPECT_EQ(chosen.size(), 2u);
}

TEST(ToolTips, NamesReadAsPlainText) {
    // One name that looks like markup, one with a letter outside ASCII and one with two spaces,
    // which HTML would fold into one.
    for (const QString& name : {QStringLiteral("<b>bold</b> & co"), QStringLiteral("Web Content \u00DCbersicht"),
                               QStringLiteral("a  b")}) {
        // As a tooltip shows it: markup where Qt takes it for markup, else plain.
        const QString tip = plainToolTip(name);
        QTextDocument doc;
        if (Qt::mightBeRichText(tip)) doc.setHtml(tip);
        else doc.setPlainText(tip);
        EXPECT_EQ(doc.toPlainText(), name);
        // Checks both directions: a plain name must stay plain, and a markup-like one must be
        // wrapped so that its tags show as characters.
        EXPECT_EQ(Qt::mightBeRichText(tip), Qt::mightBeRichText(name)) << "only markup-like names become markup";
    }
    // An empty name must give an empty text, as any wrapping would make a tooltip out of nothing.
    EXPECT_EQ(plainToolTip({}), "");
}

TEST_F(Picker, PillTextAndOneLine) {
    pill().setState(std::nullopt, {"a"});
    EXPECT_EQ(pill().pillText(), "Select process");
    // The height of the idle text is the measure for one line; the long name below may exceed it
    // by 2 px at most, which rules out a wrap.
    const int idleHeight = pill().sizeHint().height();
    const std::string longName(300, 'x');
    pill().setState(longName, {"a", longName});
    // The full name is kept as the pill's text; only the size hint is limited.
    EXPECT_EQ(pill().pillText().size(), 300);
    EXPECT_LE(pill().sizeHint().width(), ProcessPillSelector::kMaximumWidth);
    EXPECT_LE(pill().sizeHint().height(), idleHeight + 2);
    // A short name gets its whole width.
    pill().setState(std::string("code"), {"code"});
    // Measured in the 12 px medium font, with 20 px more for what surrounds the text.
    EXPECT_GE(pill().sizeHint().width(), QFontMetrics(charts::styledFont({12, QFont::Medium, false})).horizontalAdvance("code") + 20);
}

class ProcessSections : public sections::SectionsTest {
protected:
    void SetUp() override {
        SectionsTest::SetUp();
        load(sections::dayLines(kDayStart, 480, 180));
    }
};

TEST_F(ProcessSections, BarFollowsTheModel) {
    auto& bar = keep(new ProcessSearchBar(*vm));
    bar.show();
    // isHidden tells whether the widget itself was hidden, so it also works for a child whose
    // window is not on screen.
    EXPECT_FALSE(bar.isHidden());
    EXPECT_EQ(bar.countBadge()->text(), "7");
    EXPECT_EQ(bar.countBadge()->toolTip(), "7 pinned processes tracked");
    EXPECT_TRUE(bar.clearButton()->isHidden());
    EXPECT_EQ(bar.pill()->availableProcesses(), vm->availableProcessPatterns());

    bar.pill()->prepareMenu();
    const auto entries = bar.pill()->patternActions();
    auto firefox = std::find_if(entries.begin(), entries.end(), [](QAction* a) { return a->text() == "firefox"; });
    // The found action is triggered next, so a missing entry has to end the test here.
    ASSERT_NE(firefox, entries.end());
    (*firefox)->trigger();
    // The choice goes to the model and comes back to the bar through events; the bar's text and
    // clear button are right only after they have run.
    sections::pump();
    EXPECT_EQ(vm->selectedProcess(), std::string("firefox"));
    EXPECT_EQ(bar.pill()->pillText(), "firefox");
    EXPECT_FALSE(bar.clearButton()->isHidden());
    EXPECT_EQ(bar.clearButton()->toolTip(), "Clear selection");
    QTest::mouseClick(bar.clearButton(), Qt::LeftButton);
    sections::pump();
    EXPECT_FALSE(vm->selectedProcess());
    EXPECT_TRUE(bar.clearButton()->isHidden());

    // Picked files bring no watched processes: no bar.
    const auto picked = root / "picked.jsonl";
    sections::writeLines(picked, {dashtest::line(dashtest::sample(charts::fixture::timestampAt(kDayStart + 60), "other")),
                                  dashtest::line(dashtest::sample(charts::fixture::timestampAt(kDayStart + 120), "other"))});
    // Replaces the stored day. These samples carry no watched processes, so the list of patterns
    // becomes empty and the bar hides itself.
    vm->loadFromExternalPaths({picked.string()});
    settle();
    EXPECT_TRUE(bar.isHidden());
}

TEST_F(ProcessSections, AnalysisShowsOnlyASelectionWithPoints) {
    auto& page = keep(new QWidget);
    // The clock is fixed at one hour ahead of UTC, so the range text does not depend on the time
    // zone of the machine. The page is the parent and deletes the section.
    auto& section = *new ProcessAnalysisSection(*vm, &page, [] { return DeviceClock{QTimeZone(3600)}; });
    page.resize(1300, 700);
    page.show();
    section.resize(1300, 700);
    EXPECT_TRUE(section.isHidden());
    // A selection alone is not enough: a pattern without points leaves the section hidden.
    vm->selectProcess(std::string("no such pattern"));
    sections::pump();
    EXPECT_TRUE(section.isHidden());

    // Such a name shows whether the text survives the conversion from UTF-8 in the header and in
    // the help texts.
    const std::string name = sections::patterns()[2];  // spaces and a letter outside ASCII
    vm->selectProcess(name);
    sections::pump();
    ASSERT_FALSE(section.isHidden());
    const QString qname = QString::fromStdString(name);
    EXPECT_EQ(section.processName(), qname);
    // The count is taken from the points shown, not from the records stored.
    EXPECT_EQ(section.sampleCountText(), QString::number(vm->processSearchCPUData().size()) + " samples");
    EXPECT_EQ(section.rangeText(), "Mar 7, 12:00 AM \u2013 11:57 PM");
    using C = ProcessAnalysisSection;
    EXPECT_EQ(section.helpText(C::cpu), "CPU usage of " + qname + " over time.");
    EXPECT_EQ(section.helpText(C::memory), "Memory usage of " + qname + " over time.");
    EXPECT_EQ(section.helpText(C::network), "Network in/out of " + qname + " over time.");
    EXPECT_EQ(section.helpText(C::disk), "Disk read/write rate of " + qname + " over time.");
    // The help holds the process name, so it passes through plainToolTip and a name with tags is
    // not read as markup.
    EXPECT_EQ(section.card(C::disk)->help(), plainToolTip(section.helpText(C::disk)));
    EXPECT_EQ(section.card(C::cpu)->title(), "CPU %");
    EXPECT_EQ(section.card(C::disk)->title(), "Disk I/O (KB/s)");
    EXPECT_FALSE(section.card(C::network)->isHidden());
    EXPECT_FALSE(section.card(C::disk)->isHidden());

    auto* cpu = static_cast<charts::SimpleChart*>(section.card(C::cpu)->chart());
    ASSERT_TRUE(cpu);
    EXPECT_EQ(cpu->inputs().data.size(), vm->processSearchCPUData().size());
    EXPECT_EQ(cpu->inputs().valueFormatter(12.345), "12.35%");
    EXPECT_TRUE(cpu->inputs().showArea);
    EXPECT_FALSE(cpu->inputs().yDomain);
    auto* net = static_cast<charts::MultiSeriesLineChart*>(section.card(C::network)->chart());
    ASSERT_TRUE(net);
    EXPECT_EQ(net->inputs().seriesLabels, (std::vector<QString>{"In", "Out"}));
}

TEST_F(ProcessSections, RecordsAreCountedAsShown) {
    // firefox has a line every sample: more records than a shown series holds.
    auto& section = keep(new ProcessAnalysisSection(*vm));
    vm->selectProcess(std::string("firefox"));
    sections::pump();
    // The day has 480 firefox records but the series stops at 200 points, and the text must name
    // the 200.
    EXPECT_EQ(vm->processSearchCPUData().size(), 200u);
    EXPECT_EQ(section.sampleCountText(), "200 samples");
}

TEST_F(ProcessSections, ZoomNormalisationAndThePin) {
    auto& section = keep(new ProcessAnalysisSection(*vm, nullptr, [] { return DeviceClock{QTimeZone(3600)}; }));
    section.resize(1300, 700);
    section.show();
    vm->selectProcess(std::string("code"));  // recorded from 08:00 to 18:00
    sections::pump();
    const QString range = section.rangeText();
    const QString count = section.sampleCountText();
    // Both charts are fetched once and read after every change below, so the section has to update
    // its charts in place; replacing them would leave these pointers dangling.
    auto* cpu = static_cast<charts::SimpleChart*>(section.card(ProcessAnalysisSection::cpu)->chart());
    auto* mem = static_cast<charts::SimpleChart*>(section.card(ProcessAnalysisSection::memory)->chart());
    const double first = cpu->inputs().data.front().value();

    // Per core: the CPU values change, the count and the range do not.
    vm->setNormalizeCPU(true);
    sections::pump();
    // Normalising divides each value by the model's divisor and adds or drops no points.
    EXPECT_DOUBLE_EQ(cpu->inputs().data.front().value(), first / vm->cpuCountDivisor());
    EXPECT_EQ(section.rangeText(), range);
    EXPECT_EQ(section.sampleCountText(), count);
    vm->setNormalizeCPU(false);

    // A tap in the memory chart pins for every chart; only it is the origin.
    mem->link().onPinDate(at(10 * 3600));
    sections::pump();
    EXPECT_EQ(vm->pinnedChartID(), std::string("proc-mem"));
    EXPECT_TRUE(mem->link().isPinOrigin);
    EXPECT_FALSE(cpu->link().isPinOrigin);
    EXPECT_EQ(cpu->link().pinnedDate, vm->pinnedDate());

    // A drag zooms the whole dashboard; a range without the process's points
    // keeps the section with a count of 0 and no range.
    cpu->link().onZoomSelection(at(2 * 3600), at(4 * 3600));
    // A zoom loads data, so settle is used here where pump was enough for a selection or a pin.
    settle();
    ASSERT_TRUE(vm->isZoomed());
    EXPECT_FALSE(section.isHidden());
    EXPECT_EQ(section.sampleCountText(), "0 samples");
    EXPECT_EQ(section.rangeText(), "");
    EXPECT_TRUE(cpu->inputs().data.empty());
}

}  // namespace
}  // namespace tavro::dashboard::views

namespace tavro::dashboard::views {
namespace {

// The bar and the analysis belong inside the charts section, in this order in its process slot,
// while the analytics section stands outside it.
TEST_F(ProcessSections, ThePageHoldsTheSectionsInItsSlots) {
    auto& page = keep(new DashboardContentPage(*vm));
    auto* bar = page.findChild<ProcessSearchBar*>();
    auto* analysis = page.findChild<ProcessAnalysisSection*>();
    auto* analytics = page.findChild<AnalyticsSection*>();
    ASSERT_TRUE(bar && analysis && analytics);
    EXPECT_TRUE(page.chartsSection()->isAncestorOf(bar));
    EXPECT_TRUE(page.chartsSection()->isAncestorOf(analysis));
    EXPECT_FALSE(page.chartsSection()->isAncestorOf(analytics));
    // indexOf gives -1 for a widget that is not in the layout, so these two lines check membership
    // as well as order.
    EXPECT_EQ(page.processSlot()->indexOf(bar), 0);
    EXPECT_EQ(page.processSlot()->indexOf(analysis), 1);
}

}  // namespace
}  // namespace tavro::dashboard::views
