// Renders the dashboard window in each load state, at 1600 x 850 and at the
// minimum 1400 x 700, to PNG files: tavro-dashboard-shots DIR.
//
// tavro-dashboard-shots --home DIR [SECONDS]: the window as the application
// opens it, over the stored days of this HOME (standard folders and
// settings); its top and bottom at both sizes go to DIR, then it stays on
// screen SECONDS more (for reading it over the accessibility bus).
//
// --dark before any mode: the same in a dark palette.
//
// tavro-dashboard-shots --sections DIR: the page's lower sections (search
// bar, picker, process analysis, analytics) from a day stored in a temporary
// HOME the way the running application stores it.
#include "Tavro/dashboard/views/alert_history.h"
#include "Tavro/dashboard/views/analytics_section.h"
#include "Tavro/dashboard/views/charts_section.h"
#include "Tavro/dashboard/views/controls_header.h"
#include "Tavro/dashboard/views/dashboard_content.h"
#include "Tavro/dashboard/views/dashboard_view.h"
#include "Tavro/dashboard/views/overlay_transition.h"
#include "Tavro/dashboard/views/process_analysis_section.h"
#include "Tavro/dashboard/views/process_search_bar.h"
#include "Tavro/dashboard/views/process_table.h"
#include "support/dark_palette.h"
#include "support/gated_executor.h"
#include "support/qt_app.h"
#include "support/sections_fixture.h"
#include "support/views_fixture.h"

#include <QApplication>
#include <QDate>
#include <QElapsedTimer>
#include <QLayout>
#include <QLocale>
#include <QMenu>
#include <QScrollArea>
#include <QScrollBar>

#include <cstdlib>
#include <iostream>

using namespace tavro::dashboard;
using namespace tavro::dashboard::views;
namespace fs = std::filesystem;

namespace {

QString outDir;

void settle(int ms = 150) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

bool waitFor(const std::function<bool()>& done, int ms = 30000) { return tavro::test::processEventsUntil(done, ms); }

// Grabs `w` once `ms` have passed: long enough for the overlays' entrances
// and exits (0.2 s at most) unless a shot catches one half way.
void save(QWidget& w, const QString& name, int ms = 300) {
    settle(ms);
    const QString path = outDir + "/" + name + ".png";
    if (!w.grab().save(path)) std::cerr << "cannot write " << path.toStdString() << "\n";
    else std::cout << path.toStdString() << "\n";
}

// Grabs `w` while `motion` is half way in or out (as far as the frames show).
void saveHalfWay(QWidget& w, const SlideFadeTransition& motion, const QString& name) {
    waitFor([&] { return !motion.isRunning() || (motion.progress() > 0.35 && motion.progress() < 0.65); }, 2000);
    save(w, name, 0);
}

struct Scene {
    fixture::Folder folder;
    std::unique_ptr<tavro::platform::Preferences> prefs;
    fixture::GatedExecutor executor;
    fixture::HeldReader reader;
    std::unique_ptr<DashboardView> view;

    Scene(const std::string& name, QSize size, bool noStore = false) {
        folder.root = fs::temp_directory_path() / ("tavro-shots-" + name);
        fs::remove_all(folder.root);
        fs::create_directories(folder.metrics());
        prefs = std::make_unique<tavro::platform::Preferences>((folder.root / "prefs.json").string(), "");
        auto env = fixture::environment(folder, prefs.get(), noStore);
        env.executor = executor.executor();
        env.dayReader = reader.reader();
        view = std::make_unique<DashboardView>(std::make_unique<DashboardViewModel>(std::move(env)));
        view->resize(size);
    }
    ~Scene() {
        reader.release();
        executor.open();
        view.reset();
        executor.join();
        fs::remove_all(folder.root);
    }
    DashboardViewModel& vm() { return view->viewModel(); }
    bool loaded() {
        return waitFor([&] { return vm().loadProgress() == 1 && !vm().isRebuilding() && !vm().isZoomRebuilding(); });
    }
    void showContent() {
        view->show();
        loaded();
        if (auto* page = view->contentPage()) page->chartsSection()->buildAllCards();
    }
    void scrollTo(double fraction) {
        auto* bar = view->contentPage()->scrollArea()->verticalScrollBar();
        bar->setValue(int(bar->maximum() * fraction));
    }
};

void shootSize(QSize size, const QString& suffix) {
    const std::string today = "2024-03-07";
    {  // initial: a new view model, before its first load
        Scene s("initial", size);
        s.view->layout()->activate();
        save(*s.view, "initial" + suffix);
    }
    {  // fetching: half of the day read
        Scene s("fetching", size);
        s.folder.writeDay(today, fixture::day(today));
        s.reader.hold();
        s.view->show();
        waitFor([&] { return s.vm().loadProgress() >= 0.5; });
        save(*s.view, "fetching" + suffix);
    }
    {  // empty: no stored day
        Scene s("empty", size);
        s.view->show();
        s.loaded();
        save(*s.view, "empty" + suffix);
    }
    {  // failure: no store
        Scene s("failure", size, true);
        s.view->show();
        s.loaded();
        save(*s.view, "failure" + suffix);
    }
    {  // success: a working day, top and bottom of the page
        Scene s("success", size);
        s.folder.writeDay("2024-03-06", fixture::day("2024-03-06", 500));
        s.folder.writeDay(today, fixture::day(today));
        s.showContent();
        save(*s.view, "success" + suffix);
        s.scrollTo(1);
        save(*s.view, "success-bottom" + suffix);
        s.scrollTo(0);
        // zoomed, with the zoom capsule while the range is rebuilt
        const Date from = charts::fixture::dateAt(fixture::dayStart(today) + 13 * 3600);
        s.executor.close();
        s.vm().setZoom(from, from + std::chrono::hours(3));
        saveHalfWay(*s.view, *s.view->contentPage()->zoomTransition(), "zoom-rebuilding-entering" + suffix);
        save(*s.view, "zoom-rebuilding" + suffix);
        s.executor.open();
        s.loaded();
        s.vm().setPinnedDate(from + std::chrono::minutes(75), std::string("memory"));
        save(*s.view, "zoomed-pinned" + suffix);
        s.vm().clearZoom();
        // another day: the page dims under the rebuild card
        s.reader.hold();
        s.vm().setSelectedDay(std::string("2024-03-06"));
        saveHalfWay(*s.view, *s.view->contentPage()->rebuildTransition(), "day-reload-entering" + suffix);
        save(*s.view, "day-reload" + suffix);
        s.reader.release();
        s.loaded();
        saveHalfWay(*s.view, *s.view->contentPage()->rebuildTransition(), "older-day-leaving" + suffix);
        save(*s.view, "older-day" + suffix);
    }
    {  // success without CPU samples
        Scene s("nocpu", size);
        auto samples = fixture::day(today, 720, 120);
        for (auto& m : samples) m.cpu.reset();
        s.folder.writeDay(today, samples);
        s.showContent();
        save(*s.view, "success-without-cpu" + suffix);
    }
    {  // picked files: two hosts in a folder
        Scene s("external", size);
        s.folder.writeDay(today, fixture::day(today, 600));
        const fs::path picked = s.folder.root / "picked & more";
        fixture::writeLines(picked / "a.jsonl", fixture::day(today, 720, 120, "build-agent-07"));
        fixture::writeLines(picked / "b.jsonl", fixture::day(today, 720, 120, "kiosk-terminal-with-a-long-name-12"));
        s.showContent();
        s.view->controlsHeader()->setFileDialogs(
            {{}, [&](QWidget*) { return std::optional<std::vector<std::string>>({picked.string()}); }});
        s.view->controlsHeader()->openDirectory();
        s.loaded();
        if (auto* page = s.view->contentPage()) page->chartsSection()->buildAllCards();
        save(*s.view, "external" + suffix);
    }
}

// The window over the stored data of this HOME.
int shootHome(const QString& dir, int holdSeconds) {
    DashboardView view(std::make_unique<DashboardViewModel>());
    view.setWindowTitle(QStringLiteral("Tavro Endpoint Dashboard"));
    view.resize(1600, 850);
    view.show();
    auto& vm = view.viewModel();
    if (!waitFor([&] { return vm.loadProgress() == 1 && !vm.isRebuilding(); })) return 1;
    for (const QSize size : {QSize(1600, 850), QSize(1400, 700)}) {
        const QString suffix = size.width() == 1600 ? QString() : QStringLiteral("-min");
        view.resize(size);
        settle(300);
        if (auto* page = view.contentPage()) page->chartsSection()->buildAllCards();
        settle(300);
        outDir = dir;
        save(view, "home" + suffix);
        if (auto* page = view.contentPage()) {
            auto* bar = page->scrollArea()->verticalScrollBar();
            bar->setValue(bar->maximum());
            save(view, "home-bottom" + suffix);
            bar->setValue(0);
        }
    }
    view.resize(1600, 850);
    settle(holdSeconds * 1000);
    return 0;
}

bool idle(DashboardViewModel& vm) {
    return waitFor([&] { return vm.loadProgress() == 1 && !vm.isRebuilding() && !vm.isZoomRebuilding(); }, 60000);
}

// The page's lower sections from a day stored in a temporary HOME the way
// the running application stores it (HOME is set before the application).
fs::path prepareSectionsHome(std::int64_t& dayStart, fs::path& picked) {
    char tmpl[] = "/tmp/tavro-sections-home.XXXXXX";
    const fs::path home = ::mkdtemp(tmpl);
    ::setenv("HOME", home.c_str(), 1);
    for (const char* v : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) ::unsetenv(v);

    // Today's midnight at +01:00, so the alerts' ages read in hours.
    dayStart = QDateTime(QDate::currentDate(), QTime(0, 0), QTimeZone(3600)).toSecsSinceEpoch();
    const fs::path metrics = home / ".local/share/Tavro Endpoint/metrics";
    sections::writeLines(metrics / ("metrics-" + sections::dayKey(dayStart) + ".jsonl"), sections::dayLines(dayStart));
    // A file from another machine to pick: samples only.
    auto other = charts::fixture::day(720, 120, dayStart);
    std::vector<std::string> otherLines;
    for (auto& s : other) {
        s.hostname = "remote-desk-7";
        otherLines.push_back(tavro::model::lines::encode(s));
    }
    picked = home / "picked" / "remote-desk-7.jsonl";
    sections::writeLines(picked, otherLines);

    return home;
}

int shootSections(const fs::path& home, std::int64_t dayStart, const fs::path& picked) {

    int status = 0;
    {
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
        menu->popup(bar->pill()->mapToGlobal(QPoint(0, bar->pill()->height() + 4)));
        settle();
        save(*menu, "picker-menu");
        bar->pill()->setSearchText(QStringLiteral("FI"));
        settle();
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
        vm.setZoom(from, to);
        idle(vm);
        vm.setNormalizeCPU(true);
        settle(400);
        save(*analytics, "analytics-zoomed-per-core");
        save(*analysis, "process-analysis-zoomed");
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
        if (!bar->isHidden() || !analysis->isHidden()) {
            std::cerr << "the process sections stay while picked files are shown\n";
            status = 1;
        }
    }
    std::error_code ec;
    fs::remove_all(home, ec);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    const bool dark = argc > 1 && QString::fromLocal8Bit(argv[1]) == QStringLiteral("--dark");
    if (dark) {
        --argc;
        ++argv;
    }
    const QString mode = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    // The sections' HOME is made before the application reads its folders.
    std::int64_t dayStart = 0;
    fs::path home, picked;
    if (mode == QStringLiteral("--sections")) home = prepareSectionsHome(dayStart, picked);
    QApplication app(argc, argv);
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    if (dark) tavro::test::useDarkPalette();
    if (argc > 2 && mode == QStringLiteral("--home")) {
        fs::create_directories(argv[2]);
        return shootHome(QString::fromLocal8Bit(argv[2]), argc > 3 ? std::atoi(argv[3]) : 0);
    }
    if (mode == QStringLiteral("--sections")) {
        if (argc < 3) {
            std::cerr << "usage: tavro-dashboard-shots --sections DIR\n";
            return 2;
        }
        outDir = QString::fromLocal8Bit(argv[2]);
        fs::create_directories(outDir.toStdString());
        return shootSections(home, dayStart, picked);
    }
    outDir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    fs::create_directories(outDir.toStdString());
    shootSize({1600, 850}, "");
    shootSize({1400, 700}, "-min");
    return 0;
}
