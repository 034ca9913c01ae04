// Renders the lower sections of the dashboard page to PNG files, from a day
// stored in a temporary HOME the way the running application stores it:
// tavro-page-sections-shots DIR. Run it with QT_QPA_PLATFORM=offscreen.
#include "Tavro/dashboard/views/alert_history.h"
#include "Tavro/dashboard/views/analytics_section.h"
#include "Tavro/dashboard/views/charts_section.h"
#include "Tavro/dashboard/views/dashboard_content.h"
#include "Tavro/dashboard/views/dashboard_view.h"
#include "Tavro/dashboard/views/network_table.h"
#include "Tavro/dashboard/views/process_analysis_section.h"
#include "Tavro/dashboard/views/process_search_bar.h"
#include "Tavro/dashboard/views/process_table.h"
#include "support/sections_fixture.h"

#include <QApplication>
#include <QDate>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMenu>
#include <QScrollArea>

#include <cstdlib>
#include <iostream>

using namespace tavro::dashboard;
using namespace tavro::dashboard::views;
namespace fs = std::filesystem;

namespace {

// Set once in main from the first argument, before the first save, which builds each path from it.
QString outDir;

// Keeps running the event loop for the full time, even when the queue is empty, so that timers,
// animations and queued repaints get their turn. Each pass handles events for at most 10 ms before
// the clock is checked again.
void settle(int ms = 200) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Tests the condition before the clock, so one that already holds returns true without handling
// any event. Otherwise it alternates between event passes and tests, and gives up with false once
// more than `ms` have passed.
bool waitFor(const std::function<bool()>& done, int ms = 60000) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Settles for 200 ms of its own, which adds to a caller's wait: settle(400) followed by save grabs
// after about 600 ms. grab() renders the widget itself, so a section scrolled out of view is still
// drawn whole.
void save(QWidget& w, const QString& name) {
    settle();
    const QString path = outDir + "/" + name + ".png";
    if (!w.grab().save(path)) std::cerr << "cannot write " << path.toStdString() << "\n";
    else std::cout << path.toStdString() << "\n";
}

// Full progress alone is not enough, because a rebuild or a zoom rebuild may still be running at
// that point. False means 60 seconds went by first.
bool idle(DashboardViewModel& vm) {
    return waitFor([&] { return vm.loadProgress() == 1 && !vm.isRebuilding() && !vm.isZoomRebuilding(); });
}

}  // namespace

int main(int argc, char** argv) {
    // Checked before the temporary folder is made, so a call without DIR leaves nothing on disk.
    if (argc < 2) {
        std::cerr << "usage: tavro-page-sections-shots DIR\n";
        return 2;
    }
    char tmpl[] = "/tmp/tavro-sections-home.XXXXXX";
    // mkdtemp replaces the X's in place, so `tmpl` has to be a writable array and not a pointer to
    // a literal.
    const fs::path home = ::mkdtemp(tmpl);
    ::setenv("HOME", home.c_str(), 1);
    // Where set, these variables take precedence over the defaults below HOME, and would lead the
    // program to folders outside the temporary one.
    for (const char* v : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) ::unsetenv(v);

    // Today's midnight at +01:00, so the alerts' ages read in hours.
    const std::int64_t dayStart = QDateTime(QDate::currentDate(), QTime(0, 0), QTimeZone(3600)).toSecsSinceEpoch();
    // The default data folder below HOME when XDG_DATA_HOME is unset, as it is here.
    const fs::path metrics = home / ".local/share/Tavro Endpoint/metrics";
    sections::writeLines(metrics / ("metrics-" + sections::dayKey(dayStart) + ".jsonl"), sections::dayLines(dayStart));
    // A file from another machine to pick: samples only.
    auto other = charts::fixture::day(720, 120, dayStart);
    // 720 samples, 120 s apart, span 86400 s: the whole day.
    std::vector<std::string> otherLines;
    for (auto& s : other) {
        s.hostname = "remote-desk-7";
        otherLines.push_back(tavro::model::lines::encode(s));
    }
    // Lies outside the metrics folder, so it is apart from the stored day and comes in by its path
    // at the end.
    const fs::path picked = home / "picked" / "remote-desk-7.jsonl";
    sections::writeLines(picked, otherLines);

    // Created only after the environment is changed and the day is written.
    QApplication app(argc, argv);
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    outDir = QString::fromLocal8Bit(argv[1]);
    fs::create_directories(outDir.toStdString());

    int status = 0;
    {
        // The inner block destroys the view and its model before the temporary HOME is removed
        // below.
        DashboardView view(std::make_unique<DashboardViewModel>());
        view.resize(1600, 900);
        view.show();
        DashboardViewModel& vm = view.viewModel();
        if (!idle(vm) || !view.contentPage()) {
            std::cerr << "the day did not load\n";
            return 1;
        }
        DashboardContentPage& page = *view.contentPage();
        auto* analytics = page.findChild<AnalyticsSection*>();
        auto* bar = page.findChild<ProcessSearchBar*>();
        auto* analysis = page.findChild<ProcessAnalysisSection*>();
        page.chartsSection()->buildAllCards();
        settle();

        save(*bar, "search-bar-none");
        save(*analytics, "analytics-1600");

        vm.selectProcess(std::string("firefox"));
        settle();
        save(*bar, "search-bar-selected");
        save(*analysis, "process-analysis-firefox");

        // The picker's menu, whole and filtered.
        QMenu* menu = bar->pill()->prepareMenu();
        // popup() returns at once, where exec() would block until the menu closes and no shot
        // could be taken.
        menu->popup(bar->pill()->mapToGlobal(QPoint(0, bar->pill()->height() + 4)));
        settle();
        save(*menu, "picker-menu");
        bar->pill()->setSearchText(QStringLiteral("FI"));
        settle();
        // Fits the menu to the entries the filter leaves, as grab() takes the widget at its
        // current size.
        menu->adjustSize();
        save(*menu, "picker-menu-filtered");
        bar->pill()->setSearchText(QStringLiteral("zzz"));
        settle();
        menu->adjustSize();
        save(*menu, "picker-menu-no-matches");
        menu->hide();
        bar->pill()->setSearchText({});

        vm.selectProcess(std::string(sections::patterns()[2]));
        settle();
        save(*analysis, "process-analysis-renderer");
        vm.selectProcess(std::string("code"));
        settle();
        save(*analysis, "process-analysis-code");

        // An open alert card and the tables with a filter and another order.
        AlertHistoryView* alerts = analytics->alertHistory();
        // Index 1 needs at least two cards; with fewer, the shot shows the history as it is.
        if (alerts->cards().size() > 1) alerts->toggle(alerts->cards()[1]->alertId());  // a CPU alert
        analytics->cpuTable()->setFilterMode(ProcessFilterMode::spike);
        analytics->memoryTable()->setSortMode(ProcessSortMode::presence);
        settle(400);
        save(*analytics, "analytics-open-alert");

        // The whole page, tall enough to show every section.
        view.resize(1600, page.scrollArea()->widget()->sizeHint().height() + 120);
        page.chartsSection()->buildAllCards();
        settle(600);
        save(view, "page-1600");

        // Zoomed into the afternoon, per core.
        const Date from(std::chrono::seconds(dayStart + 13 * 3600)), to(std::chrono::seconds(dayStart + 15 * 3600));
        // From 13 h to 15 h after midnight, 46800 s to 54000 s. The zoom is rebuilt in the
        // background, so idle() has to come before the shots.
        vm.setZoom(from, to);
        idle(vm);
        vm.setNormalizeCPU(true);
        settle(400);
        save(*analytics, "analytics-zoomed-per-core");
        save(*analysis, "process-analysis-zoomed");
        // Per-core values and the zoom are both undone so that they don't carry over into the next
        // shots.
        vm.setNormalizeCPU(false);
        vm.clearZoom();

        // The narrowest window.
        view.resize(1400, 700);
        settle(400);
        save(*analytics, "analytics-1400");

        // A file from another machine: no alerts, no watched processes.
        vm.loadFromExternalPaths({picked.string()});
        idle(vm);
        settle(400);
        save(*analytics, "analytics-picked-file");
        // isHidden() tells whether the widget itself was hidden, whatever its parents' state. A
        // mismatch sets the exit status to 1 but still lets the clean-up run.
        if (!bar->isHidden() || !analysis->isHidden()) {
            std::cerr << "the process sections stay while picked files are shown\n";
            status = 1;
        }
    }
    std::error_code ec;
    // With an error code passed, a failed removal does not throw and leaves the exit status alone.
    fs::remove_all(home, ec);
    return status;
}
