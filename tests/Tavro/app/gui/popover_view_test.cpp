// The popover's widgets over a real monitor with a scripted sample source.
#include "Tavro/app/menu_bar_view.h"
#include "Tavro/app/popover_window.h"
#include "Tavro/engine/performance_monitor.h"
#include "Tavro/engine/monitor_status.h"
#include "Tavro/engine/process_pins.h"
#include "support/gui_fixture.h"
#include "Tavro/ui/secondary_text.h"

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <fstream>
#include <unistd.h>
#include <gtest/gtest.h>

using namespace tavro;
using namespace tavro::app;
using namespace tavro::test;
using engine::HelperBannerState;

namespace {

// Under an icon at the top of a 1280 x 1024 screen.
const PopoverPlace kPlace{QRect(100, 2, 22, 22), {}, QRect(0, 0, 1280, 1024)};

struct PopoverTest : ::testing::Test, GuiFixture {
    ShellActions actions;
    int dashboards = 0, settingsOpened = 0;
    PopoverTest() {
        actions.openDashboard = [this] { ++dashboards; };
        actions.openSettings = [this] { ++settingsOpened; };
    }
    std::unique_ptr<MenuBarView> view() {
        auto v = std::make_unique<MenuBarView>(*monitor, config, actions, [](model::Time) { return "10:00"; });
        v->show();
        return v;
    }
    // The popup refresh publishes a full sample (with `name` first in its CPU list, when given).
    void freshSample(const std::string& name = {}) {
        monitor->startPopupRefresh();
        ASSERT_TRUE(spinUntil([&] {
            const auto& m = monitor->status().lastMetrics();
            return m && m->processes && (name.empty() || m->processes->topCPU->at(0).name == name);
        }));
        monitor->stopPopupRefresh();
    }
    static void type(QLineEdit* field, const QString& text) {
        for (QChar ch : text) {
            QKeyEvent press(QEvent::KeyPress, ch.toUpper().unicode(), Qt::NoModifier, QString(ch));
            QCoreApplication::sendEvent(field, &press);
            spinFor(40);  // well inside the 0.3 s pause
        }
    }
};

}  // namespace

TEST_F(PopoverTest, FourQuickKeystrokesStartOneSearchForTheWholeText) {
    freshSample();
    auto v = view();
    ProcessSearchWidget* search = v->metrics()->search();
    search->expand();
    type(search->field(), "fire");
    EXPECT_EQ(monitor.source->searches, 0);
    ASSERT_TRUE(spinUntil([&] { return monitor->pins().processSearchResults().size() == 1; }));
    EXPECT_EQ(monitor.source->searches, 1);
    EXPECT_EQ(monitor.source->lastQuery, "fire");
    spinFor(ProcessSearchWidget::kDebounceMs + 100);
    EXPECT_EQ(monitor.source->searches, 1);
    spinUntil([&] { return search->resultRowCount() == 1; });
    EXPECT_EQ(search->resultRowCount(), 1);
    EXPECT_EQ(search->listHeight(), 30);

    // Emptying the field clears the monitor's query and results at once; nothing is searched.
    search->field()->clear();
    EXPECT_EQ(monitor->pins().processSearchQuery(), "");
    EXPECT_TRUE(monitor->pins().processSearchResults().empty());
    spinFor(ProcessSearchWidget::kDebounceMs + 100);
    EXPECT_EQ(monitor.source->searches, 1);
}

TEST_F(PopoverTest, ResultsOfASearchOvertakenByClosingAreDropped) {
    freshSample();
    auto v = view();
    ProcessSearchWidget* search = v->metrics()->search();
    search->expand();
    monitor.source->holdSearches = true;
    search->field()->setText("s");
    ASSERT_TRUE(spinUntil([&] { return monitor.source->searches == 1; }));
    // The search is running; the close button empties the query meanwhile.
    search->collapse();
    EXPECT_EQ(monitor->pins().processSearchQuery(), "");
    monitor.source->release();
    spinFor(200);
    EXPECT_TRUE(monitor->pins().processSearchResults().empty());
    EXPECT_FALSE(search->expanded());
}

TEST_F(PopoverTest, PinLimitInTheSearchAndTheLists) {
    freshSample();
    for (const char* name : {"a", "b", "c", "d", "sshd"}) ASSERT_TRUE(monitor->pins().pinProcess(name));
    auto v = view();
    ProcessSearchWidget* search = v->metrics()->search();
    search->expand();
    search->field()->setText("s");
    ASSERT_TRUE(spinUntil([&] { return search->resultRowCount() == 5; }));
    const SearchModel& m = search->model();
    EXPECT_EQ(m.maxPinnedNote, "Max 5 pinned");
    for (const auto& row : m.rows) {
        EXPECT_EQ(row.pin.enabled, row.name == "sshd") << row.name;
        if (row.name != "sshd") {
            EXPECT_EQ(row.pin.tooltip, "Maximum pinned reached");
        }
    }
    // A list pin never refuses to be pressed, but a sixth name is not taken.
    v->refresh();
    auto* list = v->metrics()->topCPU();
    auto pins = list->findChildren<QToolButton*>();
    ASSERT_FALSE(pins.empty());
    pins.front()->click();
    EXPECT_EQ(monitor->pins().pinnedProcesses().size(), 5u);
    EXPECT_FALSE(monitor->pins().isPinned("firefox-esr"));
}

TEST_F(PopoverTest, PinningShowsTheWatchedSectionAndItsRowUnpins) {
    freshSample();
    auto v = view();
    auto* watched = v->metrics()->watched();
    EXPECT_TRUE(watched->isHidden());
    ASSERT_TRUE(monitor->pins().pinProcess("firefox"));
    ASSERT_TRUE(spinUntil([&] { return watched->rowCount() == 1; }));
    EXPECT_FALSE(watched->isHidden());
    EXPECT_EQ(v->model().watched.rows.at(0).badge, "(6)");
    EXPECT_EQ(v->model().watched.rows.at(0).network, "6.0 MB");
    auto buttons = watched->findChildren<QToolButton*>();
    ASSERT_EQ(buttons.size(), 1);
    EXPECT_EQ(buttons[0]->toolTip(), "Unpin firefox");
    buttons[0]->click();
    EXPECT_TRUE(monitor->pins().pinnedProcesses().empty());
    ASSERT_TRUE(spinUntil([&] { return watched->isHidden(); }));
}

TEST_F(PopoverTest, HelperBannerPerStateAndItsButton) {
    HealthBannerWidget banner([] {});
    int presses = 0;
    HealthBannerWidget counted([&] { ++presses; });
    counted.setState(HelperBannerState::versionMismatch);
    counted.button()->click();
    counted.button()->click();
    EXPECT_EQ(presses, 2);

    banner.setState(HelperBannerState::ok);
    EXPECT_TRUE(banner.isHidden());  // ok takes no space
    banner.setState(HelperBannerState::unavailable);
    EXPECT_FALSE(banner.isHidden());
    EXPECT_TRUE(banner.button()->isHidden());  // nothing to press while retrying
    EXPECT_EQ(banner.text(), "Process collection temporarily unavailable — retrying…");
    banner.setState(HelperBannerState::versionMismatch);
    EXPECT_FALSE(banner.button()->isHidden());
    EXPECT_EQ(banner.button()->text(), "Quit && Relaunch");  // shown as "Quit & Relaunch"
    EXPECT_EQ(banner.accessibleName(), "Restart Tavro Endpoint to finish updating. Quit & Relaunch");

    // In the popover: the banner follows the monitor, and its button reaches the monitor.
    auto v = view();
    EXPECT_TRUE(v->banner()->isHidden());
    monitor.setHelperState(HelperBannerState::notRegistered);
    ASSERT_TRUE(spinUntil([&] { return !v->banner()->isHidden(); }));
    EXPECT_EQ(v->banner()->text(), "Process collection disabled.");
    const int before = monitor.registration->registrations;
    v->banner()->button()->click();
    EXPECT_EQ(monitor.registration->registrations, before + 1);
    ASSERT_TRUE(spinUntil([&] { return v->banner()->isHidden(); }));
}

TEST_F(PopoverTest, UploadNowIsEnabledForAQueueShorterThanOneRecord) {
    model::MonitorConfig c;
    c.uploadEnabled = true;
    c.hecEndpoint = "https://collector.example:8088";
    c.hecToken = "t";
    config.setConfig(c);
    auto v = view();
    EXPECT_FALSE(v->uploadButton()->isHidden());
    EXPECT_FALSE(v->uploadButton()->isEnabled());
    std::filesystem::create_directories(dir / "data/upload");
    std::ofstream(dir / "data/upload/pending.jsonl") << std::string(400, 'x') << "\n";
    monitor->updateStorageStatus();
    ASSERT_TRUE(spinUntil([&] { return v->uploadButton()->isEnabled(); }));
    EXPECT_EQ(v->pendingLabel()->text(), "0 records");
}

TEST_F(PopoverTest, RunningStateDotAndButtons) {
    auto v = view();
    EXPECT_EQ(v->startStopButton()->text(), "Start Collection");
    EXPECT_FALSE(v->statusDot()->breathing());
    EXPECT_EQ(v->statusDot()->accessibleName(), "Collection inactive");
    monitor->start();
    ASSERT_TRUE(spinUntil([&] { return v->startStopButton()->text() == "Stop Collection"; }));
    EXPECT_TRUE(v->statusDot()->breathing());
    EXPECT_EQ(v->statusDot()->accessibleName(), "Collection active");
    EXPECT_EQ(v->startStopButton()->accessibleDescription(), "Stops metric collection");
    v->startStopButton()->click();
    EXPECT_FALSE(monitor->status().isRunning());
    ASSERT_TRUE(spinUntil([&] { return !v->statusDot()->breathing(); }));

    v->dashboardButton()->click();
    v->settingsButton()->click();
    EXPECT_EQ(dashboards, 1);
    EXPECT_EQ(settingsOpened, 1);

    // Without a destination: start disabled, and the footer prompt opens the settings.
    model::MonitorConfig none;
    none.storageEnabled = false;
    config.setConfig(none);
    ASSERT_TRUE(spinUntil([&] { return !v->startStopButton()->isEnabled(); }));
    EXPECT_FALSE(v->destinationPrompt()->isHidden());
    v->destinationPrompt()->click();
    EXPECT_EQ(settingsOpened, 2);
}

TEST_F(PopoverTest, NamesAreShownAsPlainText) {
    auto s = richSample();
    s.processes->topCPU->at(0).name = "<b>bold</b> & <img src=x>";
    monitor.source->setSample(s);
    freshSample(s.processes->topCPU->at(0).name);
    auto v = view();
    v->refresh();
    bool found = false;
    for (auto* label : v->findChildren<QLabel*>()) {
        if (label->text().contains("<b>")) {
            found = true;
            EXPECT_EQ(label->textFormat(), Qt::PlainText);
        }
    }
    EXPECT_TRUE(found);
    // Every label of the popover with text is plain text.
    for (auto* label : v->findChildren<QLabel*>())
        if (!label->text().isEmpty()) {
            EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
        }
}

TEST_F(PopoverTest, MinimalUIHidesTheMetricsBlock) {
    freshSample();
    auto v = view();
    EXPECT_FALSE(v->metrics()->isHidden());
    EXPECT_EQ(v->metrics()->card(0)->valueText(), "23%");
    model::MonitorConfig c;
    c.minimalUI = true;
    config.setConfig(c);
    ASSERT_TRUE(spinUntil([&] { return !v->model().metrics.has_value(); }));
    EXPECT_FALSE(v->metrics()->isVisible());
}

namespace {

// A control lies wholly inside the popover's window, nothing of it scrolled or cut away.
bool wholeInView(QWidget* control, QWidget* window) {
    if (!control->isVisible()) return false;
    const QRect inWindow(control->mapTo(window, QPoint(0, 0)), control->size());
    return window->rect().contains(inWindow) && control->visibleRegion().boundingRect() == control->rect();
}

}  // namespace

TEST_F(PopoverTest, MainActionsStayInViewInEveryStateOnlyTheListsScroll) {
    freshSample();
    PopoverWindow window(*monitor, config, actions);
    auto search = [&] { return window.view()->metrics()->search(); };
    struct Case {
        const char* name;
        std::function<void()> enter;
        std::function<bool(MenuBarView*)> shown;  // the state has reached the view
    };
    const Case cases[] = {
        {"stopped", [] {}, [](MenuBarView*) { return true; }},
        {"running", [&] { monitor->start(); },
         [](MenuBarView* v) { return v->startStopButton()->text() == "Stop Collection"; }},
        {"banner", [&] { monitor.setHelperState(HelperBannerState::requiresApproval); },
         [](MenuBarView* v) { return !v->banner()->isHidden(); }},
        {"watched", [&] { for (const char* p : {"firefox", "sshd", "gnome", "fish", "nothing"}) monitor->pins().pinProcess(p); },
         [](MenuBarView* v) { return v->metrics()->watched()->isVisible(); }},
        {"upload", [&] {
             model::MonitorConfig c;
             c.uploadEnabled = true;
             c.hecEndpoint = "https://collector.example:8088";
             c.hecToken = "t";
             config.setConfig(c);
         },
         [](MenuBarView* v) { return !v->uploadButton()->isHidden(); }},
        {"search", [&] {
             search()->expand();
             search()->field()->setText("s");
         },
         [&](MenuBarView*) { return search()->resultRowCount() > 0; }},
    };
    // Each state adds to the ones before it: the last case is the fullest popover.
    window.open(kPlace);
    for (const auto& c : cases) {
        c.enter();
        ASSERT_TRUE(spinUntil([&] { return window.view() && c.shown(window.view()); }, 10000)) << c.name;
        MenuBarView* v = window.view();
        // Laid out for the new state: every action whole in the window.
        for (QAbstractButton* control :
             std::initializer_list<QAbstractButton*>{v->startStopButton(), v->dashboardButton(), v->settingsButton()})
            EXPECT_TRUE(spinUntil([&] { return wholeInView(control, &window); }))
                << c.name << ": " << control->accessibleName().toStdString() << control->text().toStdString();
        if (!v->uploadButton()->isHidden()) {
            EXPECT_TRUE(spinUntil([&] { return wholeInView(v->uploadButton(), &window); })) << c.name;
        }
        EXPECT_EQ(window.size(), QSize(380, 580)) << c.name;
        EXPECT_EQ(v->width(), 356) << c.name;
        // Every button shown takes the keyboard's focus from Tab.
        for (auto* button : window.findChildren<QAbstractButton*>())
            if (button->isVisible()) {
                EXPECT_TRUE(button->focusPolicy() & Qt::TabFocus) << c.name << ": " << button->accessibleName().toStdString();
            }
    }
    // The opened search is brought into view: its field whole, inside the lists' area, and its
    // header either whole or scrolled out of view, never a cut strip of it above the field.
    auto* field = search()->field();
    field->setFocus();
    EXPECT_TRUE(spinUntil([&] { return wholeInView(field, &window); }));
    // Other results under the focused field are fitted in turn, and the field stays whole even
    // in this fullest state, where the lists' area is shorter than the field's row.
    field->setText("sh");
    ASSERT_TRUE(spinUntil([&] { return search()->resultRowCount() == 3; }));
    QCoreApplication::processEvents();  // the fitting queued behind the new rows
    EXPECT_TRUE(wholeInView(field, &window));
    QScrollBar* bar = window.view()->metrics()->processArea()->verticalScrollBar();
    const int headerTop = search()->y();
    const int headerEnd = headerTop + search()->fieldTop();
    EXPECT_TRUE(bar->value() <= headerTop || bar->value() >= headerEnd)
        << "view top " << bar->value() << " inside the header " << headerTop << ".." << headerEnd;
    window.close();
}

TEST_F(PopoverTest, PinningFromTheSearchMovesNoRowUnderThePointer) {
    freshSample();
    PopoverWindow window(*monitor, config, actions);
    window.open(kPlace);
    auto* search = window.view()->metrics()->search();
    search->expand();
    search->field()->setText("s");
    ASSERT_TRUE(spinUntil([&] { return search->resultRowCount() >= 3; }));
    spinFor(100);
    // The rows of the results, by the name their pin button pins.
    auto pinOf = [&](const QString& name) -> QToolButton* {
        for (auto* b : search->findChildren<QToolButton*>())
            if (b->isVisible() && b->accessibleName().contains(name)) return b;
        return nullptr;
    };
    const QStringList names{"fish", "gnome-shell", "sshd"};
    std::map<QString, int> rowY;
    for (const auto& n : names) {
        ASSERT_NE(pinOf(n), nullptr) << n.toStdString();
        rowY[n] = pinOf(n)->mapToGlobal(QPoint(0, 0)).y();
    }
    // Pressed in place one after the other, with the keyboard on them as the pointer would be.
    for (const auto& n : names) {
        QToolButton* pin = pinOf(n);
        ASSERT_NE(pin, nullptr);
        QCursor::setPos(pin->mapToGlobal(pin->rect().center()));
        pin->setFocus(Qt::TabFocusReason);
        QTest::keyClick(pin, Qt::Key_Space);
        // The watched section above grows as the monitor publishes its rows.
        ASSERT_TRUE(spinUntil([&] { return window.view()->metrics()->watched()->isVisible(); }));
        spinFor(300);
        for (const auto& m : names) {
            EXPECT_EQ(pinOf(m)->mapToGlobal(QPoint(0, 0)).y(), rowY[m]) << "after pinning " << n.toStdString()
                                                                         << ", row " << m.toStdString();
        }
    }
    EXPECT_EQ(monitor->pins().pinnedProcesses(), (std::vector<std::string>{"fish", "gnome-shell", "sshd"}));
    window.close();
}

TEST_F(PopoverTest, ReturnPressesTheFocusedButtonAndEscapeCloses) {
    freshSample();
    PopoverWindow window(*monitor, config, actions);
    window.open(kPlace);
    window.view()->settingsButton()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(window.view()->settingsButton(), Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return settingsOpened == 1; }));
    EXPECT_FALSE(window.isOpen()) << "the popover makes way for the settings window";
    window.open(kPlace);
    QTest::keyClick(&window, Qt::Key_Escape);
    EXPECT_FALSE(window.isOpen());
}

TEST_F(PopoverTest, WithoutACpuBaselineTheRankingLastShownStays) {
    freshSample();
    const auto ranked = monitor->status().lastMetrics()->processes->topCPU;
    ASSERT_TRUE(ranked && !ranked->empty());
    // The daemon's first reply on a new connection: a memory list, no CPU ranking.
    auto unranked = richSample(71.0);
    unranked.processes->topCPU.reset();
    unranked.processes->topMemory->at(0).memoryMB = 4321;
    monitor.source->setSample(unranked);
    monitor->startPopupRefresh();
    ASSERT_TRUE(spinUntil([&] { return monitor->status().lastMetrics()->processes->topMemory->at(0).memoryMB == 4321; }));
    monitor->stopPopupRefresh();
    EXPECT_EQ(monitor->status().lastMetrics()->processes->topCPU, ranked);
    auto v = view();
    EXPECT_TRUE(v->model().metrics->topCPU.has_value());
}

// The search's results land where they can be seen: with the popover as it opens at
// 380 x 580, the field and the results lie inside the lists' area without scrolling by
// hand, and the results take the room of all their rows (no scroll area of their own:
// the lists' area scrolls). With a pinned process the area is shorter than the search:
// its header goes out of view whole, never leaving a strip of it above the field.
class SearchPlacementTest : public PopoverTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SearchPlacementTest, SearchResultsLandInViewWithRoomForEveryRow) {
    freshSample();
    PopoverWindow window(*monitor, config, actions);
    if (GetParam()) {
        monitor->start();
        monitor->pins().pinProcess("sshd");
    }
    window.open(kPlace);
    auto* search = window.view()->metrics()->search();
    QScrollArea* area = window.view()->metrics()->processArea();
    auto inArea = [&](QWidget* w) {
        const QRect r(w->mapTo(area->viewport(), QPoint(0, 0)), w->size());
        return w->isVisible() && area->viewport()->rect().contains(r);
    };
    search->expand();
    ASSERT_TRUE(spinUntil([&] { return inArea(search->field()); }));
    for (const char* text : {"s", "fi"}) {
        SCOPED_TRACE(text);
        search->field()->setText(text);
        ASSERT_TRUE(spinUntil([&] { return search->resultRowCount() > 0 && search->model().rows.size() ==
                                                                               monitor->pins().processSearchResults().size(); }));
        EXPECT_EQ(search->findChild<QScrollArea*>(), nullptr) << "no scroll area inside the search";
        const int rows = search->resultRowCount();
        EXPECT_TRUE(spinUntil([&] { return search->listHeight() == rows * 18 + 12; }));
        // The field, and the first results under it, in view.
        QWidget* firstPin = nullptr;
        for (auto* b : search->findChildren<QToolButton*>())
            if (b->isVisible() && b->accessibleName().startsWith("Pin ")) {
                firstPin = b;
                break;
            }
        ASSERT_NE(firstPin, nullptr);
        EXPECT_TRUE(spinUntil([&] { return inArea(search->field()) && inArea(firstPin); }))
            << "list " << search->listHeight() << " in an area of " << area->viewport()->height();
        const int view = area->verticalScrollBar()->value();
        EXPECT_TRUE(view <= search->y() || view >= search->y() + search->fieldTop())
            << "view top " << view << " inside the header at " << search->y();
    }
    window.close();
}
INSTANTIATE_TEST_SUITE_P(AsOpenedAndWithAPin, SearchPlacementTest, ::testing::Bool());

// A keyboard or screen-reader user on a pin in "Top CPU": as the list re-ranks every second the
// focus stays with that process (it follows it; gone from the top, it keeps its place), so Space
// pins the process that was chosen.
TEST_F(PopoverTest, TheFocusStaysWithTheProcessAsTheListReRanks) {
    // A process that runs (this test's own), so that it may keep its row.
    const auto live = [](model::SystemMetrics s) {
        for (auto* list : {&*s.processes->topCPU, &*s.processes->topMemory})
            for (auto& p : *list)
                if (p.name == "firefox-esr") p.pid = ::getpid();
        return s;
    };
    monitor.source->setSample(live(richSample()));
    freshSample("firefox-esr");
    PopoverWindow window(*monitor, config, actions);
    window.open(kPlace);
    ProcessListWidget* list = window.view()->metrics()->topCPU();
    auto focusedName = [&] { return window.focusWidget() ? window.focusWidget()->accessibleName().toStdString() : ""; };
    auto pinOf = [&](const std::string& name) -> QToolButton* {
        for (auto* b : list->findChildren<QToolButton*>())
            if (b->isVisible() && b->accessibleName().toStdString() == "Pin " + name + " (max 5)") return b;
        return nullptr;
    };
    ASSERT_NE(pinOf("firefox-esr"), nullptr);
    pinOf("firefox-esr")->setFocus(Qt::TabFocusReason);

    // Re-ranked: firefox-esr third.
    auto s = live(richSample());
    auto& top = *s.processes->topCPU;
    std::rotate(top.begin(), top.begin() + 1, top.begin() + 3);
    monitor.source->setSample(s);
    freshSample("Xorg");
    ASSERT_TRUE(spinUntil([&] { return list->findChildren<QToolButton*>().size() >= 5 && pinOf("firefox-esr") &&
                                       pinOf("firefox-esr")->mapTo(list, QPoint(0, 0)).y() >
                                           pinOf("Xorg")->mapTo(list, QPoint(0, 0)).y(); }));
    EXPECT_EQ(focusedName(), "Pin firefox-esr (max 5)");

    // Gone from the top: it keeps its row.
    s = live(richSample());
    s.processes->topCPU->erase(s.processes->topCPU->begin());
    monitor.source->setSample(s);
    freshSample("Xorg");
    ASSERT_TRUE(spinUntil([&] { return window.view()->model().metrics->topCPU->rows.front().name == "Xorg"; }));
    spinFor(50);
    EXPECT_EQ(focusedName(), "Pin firefox-esr (max 5)");
    EXPECT_EQ(list->rowCount(), 5);
    QTest::keyClick(window.focusWidget(), Qt::Key_Space);
    EXPECT_EQ(monitor->pins().pinnedProcesses(), std::vector<std::string>{"firefox-esr"});
    window.close();
}

// The first opening after launch, before the helper has a CPU baseline: "Top CPU" keeps its
// place with a note as tall as its rows will be, so "Top Memory" does not move when they come.
TEST_F(PopoverTest, TopCpuKeepsItsPlaceUntilItsRankingComes) {
    auto unranked = richSample();
    unranked.processes->topCPU.reset();
    ScriptedMonitor launched(dir / "launched", unranked);
    launched->startPopupRefresh();
    ASSERT_TRUE(spinUntil([&] { return launched->status().lastMetrics() && launched->status().lastMetrics()->processes; }));
    launched->stopPopupRefresh();
    auto v = std::make_unique<MenuBarView>(*launched, config, actions, [](model::Time) { return "10:00"; });
    v->show();
    v->resize(356, 1000);  // the whole list in view
    spinFor(50);
    ASSERT_TRUE(v->model().metrics->topCPU.has_value());
    EXPECT_EQ(v->model().metrics->topCPU->measuringRows, 5u);
    EXPECT_EQ(v->metrics()->topCPU()->rowCount(), 0);
    const int memoryAt = v->metrics()->topMemory()->mapTo(v.get(), QPoint(0, 0)).y();

    launched.source->setSample(richSample());
    launched->startPopupRefresh();
    ASSERT_TRUE(spinUntil([&] { return v->metrics()->topCPU()->rowCount() == 5; }));
    launched->stopPopupRefresh();
    spinFor(50);
    EXPECT_EQ(v->metrics()->topMemory()->mapTo(v.get(), QPoint(0, 0)).y(), memoryAt);
}

// A focused row whose process has ended (here: a pid no process has) is gone at the next
// collection, not kept with its last figure; the focus is on the row that took its place.
TEST_F(PopoverTest, AnEndedProcessLeavesTheListAtTheNextCollection) {
    auto s = richSample();
    auto& top = *s.processes->topCPU;
    top.insert(top.begin(), top.front());
    top.front().pid = 0x3ffffff0;  // above any pid_max: never running
    top.front().name = "import";
    top.front().cpuPercent = 81;
    monitor.source->setSample(s);
    freshSample("import");
    PopoverWindow window(*monitor, config, actions);
    window.open(kPlace);
    ProcessListWidget* list = window.view()->metrics()->topCPU();
    auto pinOf = [&](const std::string& name) -> QToolButton* {
        for (auto* b : list->findChildren<QToolButton*>())
            if (b->isVisible() && b->accessibleName().toStdString() == "Pin " + name + " (max 5)") return b;
        return nullptr;
    };
    ASSERT_TRUE(spinUntil([&] { return pinOf("import") != nullptr; }));
    pinOf("import")->setFocus(Qt::TabFocusReason);

    monitor.source->setSample(richSample());
    freshSample("firefox-esr");
    ASSERT_TRUE(spinUntil([&] { return window.view()->model().metrics->topCPU->rows.front().name == "firefox-esr"; }));
    EXPECT_TRUE(spinUntil([&] { return pinOf("import") == nullptr; })) << "the ended process is gone";
    EXPECT_EQ(list->rowCount(), 5);
    ASSERT_NE(window.focusWidget(), nullptr);
    EXPECT_EQ(window.focusWidget(), pinOf("firefox-esr"));
    window.close();
}

// Tab from the figures into the lists, after the lists were scrolled away: the pin the
// keyboard lands on is brought into view, as everything the keyboard moves to there is.
TEST_F(PopoverTest, TheKeyboardsPlaceInTheListsIsAlwaysInView) {
    freshSample();
    for (const char* p : {"firefox", "sshd", "gnome", "fish", "nothing"}) monitor->pins().pinProcess(p);
    PopoverWindow window(*monitor, config, actions);
    window.open(kPlace);
    QuickMetricsWidget* metrics = window.view()->metrics();
    QScrollArea* area = metrics->processArea();
    auto inView = [&](QWidget* w) {
        const QRect r(w->mapTo(area->viewport(), QPoint(0, 0)), w->size());
        return area->viewport()->rect().contains(r);
    };
    ASSERT_TRUE(spinUntil([&] { return metrics->watched()->isVisible() && area->verticalScrollBar()->maximum() > 0; }));
    // A second round: the lists were last left scrolled to their end.
    area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
    spinFor(50);
    metrics->card(3)->setFocus(Qt::TabFocusReason);  // the last figure above the lists
    QTest::keyClick(window.focusWidget(), Qt::Key_Tab);
    QWidget* focus = window.focusWidget();
    ASSERT_NE(focus, nullptr);
    ASSERT_TRUE(metrics->topCPU()->isAncestorOf(focus)) << focus->accessibleName().toStdString();
    EXPECT_TRUE(spinUntil([&] { return inView(focus); }));
    // On through the lists: each stop in view.
    for (int i = 0; i < 12; ++i) {
        QTest::keyClick(window.focusWidget(), Qt::Key_Tab);
        QWidget* now = window.focusWidget();
        if (!now || !area->widget()->isAncestorOf(now)) break;
        EXPECT_TRUE(spinUntil([&] { return inView(now); })) << now->accessibleName().toStdString();
    }
    window.close();
}

// Without process lists (the minimal popover, or a sample without them) the popover is as
// high as what it shows, its top against the panel; with them it takes its whole 580.
TEST_F(PopoverTest, WithoutProcessListsThePopoverIsAsHighAsItsContent) {
    freshSample();
    model::MonitorConfig minimal;
    minimal.minimalUI = true;
    config.setConfig(minimal);
    PopoverWindow window(*monitor, config, actions);
    window.open(kPlace);
    ASSERT_TRUE(spinUntil([&] { return window.height() < 580; }));
    spinFor(100);
    MenuBarView* v = window.view();
    EXPECT_EQ(window.height(), std::min(580, window.sizeHint().height()));
    EXPECT_GE(window.height(), v->sizeHint().height());
    EXPECT_EQ(window.y(), 2 + 22 + 4) << "under the icon";
    // Nothing left blank: the last control ends near the window's bottom.
    const int controlsEnd = v->dashboardButton()->mapTo(&window, QPoint(0, v->dashboardButton()->height())).y();
    EXPECT_GT(controlsEnd, window.height() - 80);

    config.setConfig(model::MonitorConfig());
    EXPECT_TRUE(spinUntil([&] { return window.height() == 580; }));
    EXPECT_EQ(window.y(), 2 + 22 + 4);
    window.close();
}

// The desktop's colours change while the popover is open (light to dark): it is drawn anew in them.
TEST_F(PopoverTest, TheOpenPopoverFollowsAChangeOfTheDesktopsColours) {
    freshSample();
    const QPalette before = QApplication::palette();
    PopoverWindow window(*monitor, config, actions);
    window.open(kPlace);
    MenuBarView* first = window.view();
    auto textOf = [](MenuBarView* v) {
        // The title, drawn in the text colour the view was built with.
        for (const QLabel* l : v->findChildren<QLabel*>())
            if (l->text() == "Tavro Endpoint") return l->palette().color(QPalette::WindowText);
        return QColor();
    };
    const QColor light = textOf(first);
    QPalette dark = before;
    dark.setColor(QPalette::Window, QColor(0x2a, 0x2e, 0x32));
    dark.setColor(QPalette::WindowText, QColor(0xfc, 0xfc, 0xfc));
    QApplication::setPalette(dark);
    ASSERT_TRUE(spinUntil([&] { return window.view() && window.view() != first; }));
    EXPECT_EQ(textOf(window.view()), QColor(0xfc, 0xfc, 0xfc));
    EXPECT_NE(textOf(window.view()), light);
    EXPECT_TRUE(window.isOpen());
    // The figures' colours read on the dark window too.
    for (Tone t : {Tone::green, Tone::yellow, Tone::red, Tone::blue, Tone::purple, Tone::cyan, Tone::orange}) {
        EXPECT_GE(ui::contrastRatio(toneColor(t), dark.color(QPalette::Window)), 4.5) << static_cast<int>(t);
    }
    QApplication::setPalette(before);
    window.close();
}
