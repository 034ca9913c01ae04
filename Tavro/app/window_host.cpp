/*
 * Carries out what the shell asks for: opening the dashboard, the settings window and the metrics
 * folder. standardShellActions bundles these as callbacks. A dashboard request passes through
 * DashboardLauncher, which brings it to the application's thread, to one shared controller that
 * raises its open window or builds a new one from its root view factory. The settings window is
 * tracked in a single slot that opening, lookup and quitting share. A dashboard that cannot be
 * made shows the reason inside its window, while the settings window and the file manager report
 * errors by desktop notification.
 */
#include "Tavro/app/window_host.h"

#include "Tavro/app/dashboard_source.h"
#include "Tavro/app/login_item_manager.h"
#include "Tavro/app/popover_widgets.h"
#include "Tavro/app/settings_source.h"
#include "Tavro/engine/performance_monitor.h"
#include "Tavro/storage/metrics_storage.h"
#include "Tavro/engine/monitor_status.h"
#include "Tavro/model/configuration_manager.h"
#include "Tavro/model/logger.h"
#include "Tavro/storage/alert_manager.h"
#include "Tavro/ui/accessible_role.h"
#include "Tavro/ui/window_activation.h"
#include "Tavro/ui/window_fit.h"
#include "platform/qt/desktop_notifications.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFileInfo>
#include <QLabel>
#include <QThread>
#include <QThreadPool>
#include <QVBoxLayout>

namespace tavro::app {
namespace {

using model::Logger;

// False also when there is no application object; DashboardLauncher then logs the request and
// opens nothing.
bool onMainThread() {
    auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

}  // namespace

// --- DashboardWindow ------------------------------------------------------------------

DashboardWindow::DashboardWindow(QWidget* content) : QWidget(nullptr, Qt::Window), content_(content) {
    // A window (not a plain panel) to screen readers; told before anything asks.
    ui::setAccessibleRole(this, QAccessible::Window);
    setWindowTitle(kTitle);
    setObjectName("TavroDashboardWindow");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The window becomes the parent, so deleting it deletes the root view too. The content must
    // not be null.
    content_->setParent(this);
    layout->addWidget(content_);
    setMinimumSize(kMinimumSize);
    resize(kContentSize);
}

void DashboardWindow::closeEvent(QCloseEvent* e) {
    QWidget::closeEvent(e);
    // Sent only for an accepted close, since the controller lets go of the window on this signal.
    if (e->isAccepted()) emit closing();
}

// --- DashboardWindowController --------------------------------------------------------

QWidget* dashboardRootView(engine::PerformanceMonitor& monitor) {
    // Filled by the maker lookup when it has no view to give; the text then becomes the window's
    // content, so the user still sees a window with the reason.
    std::string error;
    const DashboardViewMaker makeView = dashboardViewMaker(error);
    if (!makeView) {
        const std::string message = "The dashboard cannot be opened: " + error;
        Logger::error(message, Logger::Category::ui);
        auto* label = new QLabel(QString::fromStdString(message));
        label->setTextFormat(Qt::PlainText);
        label->setAlignment(Qt::AlignCenter);
        label->setWordWrap(true);
        return label;
    }
    auto* banner = new HealthBannerWidget([&monitor] { monitor.handleHelperBannerAction(); });
    // A signal tells a new connection nothing about the past, so the present state is set by hand;
    // the connection below brings later ones.
    banner->setState(monitor.status().helperBannerState());
    QWidget* view = makeView(banner);
    QObject::connect(&monitor.status(), &engine::MonitorStatus::helperBannerStateChanged, banner,
                     &HealthBannerWidget::setState);
    view->setObjectName("DashboardRootView");
    return view;
}

DashboardWindowController::DashboardWindowController(QObject* parent)
    : QObject(parent), factory_(&dashboardRootView) {}

DashboardWindowController& DashboardWindowController::shared() {
    // Turns null when the application object deletes the controller, so a dangling pointer is not
    // returned.
    static QPointer<DashboardWindowController> instance;
    // Owned by the application object, so the window never outlives it.
    if (!instance) instance = new DashboardWindowController(QCoreApplication::instance());
    return *instance;
}

void DashboardWindowController::setRootViewFactory(RootViewFactory factory) {
    // An empty factory brings back the standard root view, because openDashboard calls factory_
    // without testing it.
    factory_ = factory ? std::move(factory) : RootViewFactory(&dashboardRootView);
}

void DashboardWindowController::openDashboard(engine::PerformanceMonitor& monitor) {
    // An open window keeps the monitor it was built with; the argument serves only a new window.
    // Other state bits survive: a minimised, maximised window comes back maximised.
    if (window_) {
        // Open, also when minimised: the same window comes forward.
        window_->setWindowState((window_->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
        ui::raiseWindow(window_);
        return;
    }
    auto* window = new DashboardWindow(factory_(monitor));
    // Centred, and on a screen smaller than the window, as large as it allows.
    ui::fitWindow(window, ui::availableArea(window), true);
    window_ = window;
    connect(window, &DashboardWindow::closing, this, [this, window] {
        // The next opening builds a new window with a new root view.
        if (window_ == window) window_ = nullptr;
        // Deleted later, not at once: the signal is sent from inside the window's own closeEvent,
        // which is still running.
        window->deleteLater();
    });
    window->show();
    // Once shown its frame may be known (title bar, borders): that fits too;
    // else it fits once the window manager has framed it.
    ui::fitWindow(window, ui::availableArea(window));
    ui::fitWhenFramed(window);
    ui::raiseWindow(window);
}

void DashboardLauncher::openDashboard(engine::PerformanceMonitor& monitor) {
    const bool main = onMainThread();
    Logger::info(std::string("DashboardLauncher.openDashboard invoked (thread=") + (main ? "main" : "bg") + ")");
    if (main) {
        DashboardWindowController::shared().openDashboard(monitor);
        return;
    }
    // Widgets belong to the application's thread, so the request is queued there and this call
    // returns before the window exists. The monitor is held by reference and must outlive the
    // queued call.
    if (auto* app = QCoreApplication::instance()) {
        QMetaObject::invokeMethod(
            app, [&monitor] { DashboardWindowController::shared().openDashboard(monitor); }, Qt::QueuedConnection);
    }
}

// --- Settings -------------------------------------------------------------------------

namespace {
// Returned by reference so that callers can replace the window; the pointer turns null by itself
// when the window is deleted.
QPointer<QWidget>& settingsWindowSlot() {
    static QPointer<QWidget> window;
    return window;
}

// Off the main thread: the notification service may be slow to answer, or absent.
void tellInBackground(const std::string& title, const std::string& body, const char* what) {
    // The strings are copied for the pool thread, but what is copied only as a pointer, so it must
    // outlive the task; the callers here pass string literals.
    QThreadPool::globalInstance()->start([title, body, what] {
        const auto posted = platform::qt::DesktopNotifications().post(title, body);
        if (posted.error) Logger::warning(std::string("Could not tell why ") + what + ": " + *posted.error);
    });
}
}  // namespace

QWidget* settingsWindow() { return settingsWindowSlot().data(); }

void openSettingsWindow(engine::PerformanceMonitor& monitor, model::ConfigurationManager& config) {
    std::string error;
    const SettingsWindowShow show = settingsWindowShow(error);
    if (!show) {
        const std::string message = "The settings window cannot be opened: " + error;
        Logger::error(message, Logger::Category::ui);
        tellInBackground("Settings not shown", message, "the settings window was not shown");
        return;
    }
    auto& window = settingsWindowSlot();
    // Noted before the slot is overwritten, so that showing a window that is already there does
    // not add another quit handler. A window made after an earlier one was deleted adds its own;
    // the handler that runs second finds the slot null, and deleting null does nothing.
    const bool made = !window;
    window = show(window.data(), config, monitor, storage::AlertManager::shared(), LoginItemManager::shared(),
                  [&monitor] { DashboardLauncher::openDashboard(monitor); });
    // Gone before the engine and the settings it shows.
    if (made && window)
        if (auto* app = QCoreApplication::instance())
            QObject::connect(app, &QCoreApplication::aboutToQuit, app, [] { delete settingsWindowSlot().data(); });
}

// --- Metrics folder -------------------------------------------------------------------

bool showMetricsFolder(const std::string& folder, const platform::qt::FileManager& fileManager,
                       std::function<void(const std::string& title, const std::string& body)> tell) {
    // False means only that the folder is not a directory, and tell is not called then. True means
    // the request was handed on; an error arrives later through the callback.
    if (!QFileInfo(QString::fromStdString(folder)).isDir()) return false;
    fileManager.showFolder(folder, QCoreApplication::instance(), [folder, tell = std::move(tell)](const std::string& error) {
        if (error.empty()) return;
        Logger::warning("Could not show the metrics folder: " + error);
        // The menu closed and nothing opened: the desktop says why, and where the folder is.
        if (tell) tell("Metrics folder not shown", "Could not show it: " + error + ". The metrics are in " + folder + ".");
    });
    return true;
}

bool showMetricsFolder(const std::string& folder) {
    return showMetricsFolder(folder, platform::qt::FileManager(), [](const std::string& title, const std::string& body) {
        tellInBackground(title, body, "the metrics folder was not shown");
    });
}

// The callbacks keep references, so the monitor and the configuration must outlive the returned
// actions.
ShellActions standardShellActions(engine::PerformanceMonitor& monitor, model::ConfigurationManager& config,
                                  std::function<void()> quit) {
    ShellActions a;
    a.openDashboard = [&monitor] { DashboardLauncher::openDashboard(monitor); };
    a.openSettings = [&monitor, &config] { openSettingsWindow(monitor, config); };
    // The directory is asked for at each call, not when the actions are made.
    a.showMetricsFolder = [&monitor] { showMetricsFolder(monitor.storage().metricsDirectory()); };
    a.quit = std::move(quit);
    return a;
}

}  // namespace tavro::app
