// The dashboard window host and the metrics folder in the file manager.
#include "Tavro/app/window_host.h"
#include "Tavro/app/popover_widgets.h"
#include "Tavro/dashboard/views/dashboard_view.h"
#include "Tavro/dashboard/views/device_sidebar.h"
#include "Tavro/settings/settings_window.h"
#include "support/gui_fixture.h"

#include <QAccessible>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QScreen>
#include <QThread>
#include <QUrl>

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

using namespace tavro;
using namespace tavro::app;
using namespace tavro::test;

namespace {

// The window controller is one object for the whole process, so a window left open by one test
// would be found by the next. The destructor closes it and runs the event loop to finish the
// removal, and as a derived destructor it does so while what GuiFixture holds still exists.
struct WindowHostTest : ::testing::Test, GuiFixture {
    ~WindowHostTest() override {
        if (auto* w = DashboardWindowController::shared().dashboardWindow()) w->close();
        spinFor(20);
    }
    // Counts by title among the top-level widgets, independently of the controller, so a second
    // window that the controller does not know of would show. A closed window still waiting for
    // deletion is hidden and left out; a minimised one counts.
    static int dashboardWindows() {
        int n = 0;
        for (auto* w : QApplication::topLevelWidgets())
            if (w->windowTitle() == "Tavro Endpoint Dashboard" && !w->isHidden()) ++n;
        return n;
    }
};

}  // namespace

TEST_F(WindowHostTest, OneDashboardWindowOfItsSizeCentredAndRaisedAgain) {
    DashboardLauncher::openDashboard(*monitor);
    DashboardWindow* first = DashboardWindowController::shared().dashboardWindow();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->windowTitle(), "Tavro Endpoint Dashboard");
    // As designed where the screen allows, else as large as its available area (the test
    // platform's screen is smaller than the window): never off screen.
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    // What the window manager adds around the client area. Taking it off first leaves room for the
    // title bar: with 1280x800 available and a frame of 0x30, 1600x850 becomes 1280x770 and the
    // minimum of 1400x700 becomes 1280x700.
    const QSize frame = first->frameGeometry().size() - first->size();
    EXPECT_EQ(first->size(), QSize(1600, 850).boundedTo(available.size() - frame));
    EXPECT_EQ(first->minimumSize(), QSize(1400, 700).boundedTo(available.size() - frame));
    EXPECT_TRUE(available.contains(first->frameGeometry()));
    const QPoint offCentre = first->geometry().center() - available.center();
    EXPECT_LE(offCentre.manhattanLength(), 4);
    EXPECT_EQ(first->content()->objectName(), "DashboardRootView");
    // Read as a window by screen readers, not as a plain panel.
    EXPECT_EQ(QAccessible::queryAccessibleInterface(first)->role(), QAccessible::Window);

    DashboardLauncher::openDashboard(*monitor);
    EXPECT_EQ(DashboardWindowController::shared().dashboardWindow(), first);
    EXPECT_EQ(dashboardWindows(), 1);

    // Minimised, it is still the one window: it comes back instead of a second one.
    first->showMinimized();
    spinFor(20);
    DashboardLauncher::openDashboard(*monitor);
    EXPECT_EQ(DashboardWindowController::shared().dashboardWindow(), first);
    EXPECT_FALSE(first->isMinimized());
    EXPECT_EQ(dashboardWindows(), 1);

    // Closed, the next opening builds a new window with a new root view.
    QPointer<DashboardWindow> closed = first;
    // A QPointer turns null when its object is destroyed, so waiting on it proves deletion and not
    // just hiding. The raw pointer first dangles from then on.
    first->close();
    ASSERT_TRUE(spinUntil([&] { return closed.isNull(); }));
    EXPECT_EQ(DashboardWindowController::shared().dashboardWindow(), nullptr);
    DashboardLauncher::openDashboard(*monitor);
    // Compared with null only: the new window may get the old one's address, so a comparison with
    // first would prove nothing.
    ASSERT_NE(DashboardWindowController::shared().dashboardWindow(), nullptr);
    EXPECT_EQ(dashboardWindows(), 1);
}

TEST_F(WindowHostTest, TheWindowHoldsTheDashboardUnderTheMonitorsHelperBanner) {
    // Set before the window exists, so the banner has to take up the state it finds at opening;
    // the later switch to ok covers a change while it is shown.
    monitor.setHelperState(engine::HelperBannerState::requiresApproval);
    DashboardLauncher::openDashboard(*monitor);
    DashboardWindow* window = DashboardWindowController::shared().dashboardWindow();
    ASSERT_NE(window, nullptr);
    auto* view = qobject_cast<dashboard::views::DashboardView*>(window->content());
    ASSERT_NE(view, nullptr);
    // Shown, it loads the stored days: none in this HOME.
    EXPECT_TRUE(spinUntil([&] { return view->mainArea() == dashboard::views::DashboardView::MainArea::empty; }));
    auto* banner = qobject_cast<HealthBannerWidget*>(view->helperBanner());
    ASSERT_NE(banner, nullptr);
    EXPECT_TRUE(spinUntil([&] { return banner->isVisible(); }));
    EXPECT_TRUE(banner->text().contains("Admin approval needed")) << banner->text().toStdString();
    EXPECT_LT(banner->geometry().bottom(), view->sidebar()->mapTo(view, QPoint(0, 0)).y());

    monitor.setHelperState(engine::HelperBannerState::ok);
    EXPECT_TRUE(spinUntil([&] { return !banner->isVisible(); }));
}

TEST_F(WindowHostTest, ABackgroundThreadOpensOnTheMainThread) {
    LogLines log;
    bool built = false;
    Qt::HANDLE builder = nullptr;
    // Notes the thread that builds the root view. The lambda holds two locals by reference, so the
    // empty factory at the end has to replace it before they go out of scope.
    DashboardWindowController::shared().setRootViewFactory([&](engine::PerformanceMonitor&) {
        built = true;
        builder = QThread::currentThreadId();
        return new QWidget();
    });
    // This thread is blocked in join and runs no events, so openDashboard has to post its work and
    // return; waiting for the main thread would hang both. That is why built is still false until
    // spinUntil runs the loop.
    std::thread([&] { DashboardLauncher::openDashboard(*monitor); }).join();
    EXPECT_TRUE(log.contains("DashboardLauncher.openDashboard invoked (thread=bg)"));
    EXPECT_FALSE(built);
    ASSERT_TRUE(spinUntil([&] { return built; }));
    EXPECT_EQ(builder, QThread::currentThreadId());
    DashboardLauncher::openDashboard(*monitor);
    EXPECT_TRUE(log.contains("DashboardLauncher.openDashboard invoked (thread=main)"));
    DashboardWindowController::shared().setRootViewFactory({});
}

namespace {

// A file manager on the session bus that records what it was asked to show.
class FakeFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    QStringList shown;
public slots:
    Q_SCRIPTABLE void ShowFolders(const QStringList& uris, const QString&) { shown += uris; }
};

}  // namespace

TEST_F(WindowHostTest, MetricsFolderIsShownOnlyWhenItExists) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    ASSERT_TRUE(bus.isConnected()) << "run under dbus-run-session";
    // The process id keeps parallel runs on one bus apart, and the suffix keeps the fake from
    // competing with a real file manager for the standard name.
    const QString service = "org.freedesktop.FileManager1.tavrotest" + QString::number(::getpid());
    FakeFileManager fm;
    ASSERT_TRUE(bus.registerObject(platform::qt::FileManager::kPath, &fm, QDBusConnection::ExportScriptableSlots));
    ASSERT_TRUE(bus.registerService(service));
    const platform::qt::FileManager files(bus, service, dir / "no-opener");
    std::vector<std::pair<std::string, std::string>> told;
    const auto tell = [&](const std::string& title, const std::string& body) { told.emplace_back(title, body); };

    const std::string folder = dir / "Tavro Endpoint/metrics";
    std::filesystem::create_directories(folder);
    EXPECT_TRUE(showMetricsFolder(folder, files, tell));
    ASSERT_TRUE(spinUntil([&] { return !fm.shown.isEmpty(); }));
    // ShowFolders takes URIs and not paths, so the space in the folder's name has to arrive as
    // Tavro%20Endpoint.
    EXPECT_EQ(fm.shown, QStringList{QUrl::fromLocalFile(QString::fromStdString(folder)).toString(QUrl::FullyEncoded)});

    // A missing folder is neither created nor shown.
    EXPECT_FALSE(showMetricsFolder(dir / "gone/metrics", files, tell));
    spinFor(100);
    EXPECT_EQ(fm.shown.size(), 1);
    EXPECT_FALSE(std::filesystem::exists(dir / "gone"));
    EXPECT_TRUE(told.empty());
    bus.unregisterService(service);
    bus.unregisterObject(platform::qt::FileManager::kPath);

    // No file manager on the bus and no opener: the user is told why, and where the folder is.
    EXPECT_TRUE(showMetricsFolder(folder, files, tell));
    // The call above returned true although nothing could show the folder: the result does not
    // report delivery, and the failure comes later through tell, once the event loop runs.
    ASSERT_TRUE(spinUntil([&] { return !told.empty(); }));
    EXPECT_EQ(told.front().first, "Metrics folder not shown");
    EXPECT_NE(told.front().second.find("no file manager answers on the session bus"), std::string::npos);
    EXPECT_NE(told.front().second.find("The metrics are in " + folder + "."), std::string::npos);
}

TEST_F(WindowHostTest, OneSettingsWindowRaisedAgainAndItsDashboardButton) {
    openSettingsWindow(*monitor, config);
    QWidget* first = settingsWindow();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->isVisible());
    first->close();
    openSettingsWindow(*monitor, config);
    // Unlike the dashboard window, the settings window outlives its closing: the same widget is
    // shown again.
    EXPECT_EQ(settingsWindow(), first);
    EXPECT_TRUE(first->isVisible());
    // Emitting the signal stands in for a click on the button; settingsWindow() hands back a plain
    // QWidget, hence the cast.
    emit static_cast<settings::SettingsWindow*>(first)->openDashboardRequested();
    EXPECT_NE(DashboardWindowController::shared().dashboardWindow(), nullptr);
    first->close();
}

#include "window_host_test.moc"
