#include "Tavro/app/window_host.h"

#include "Tavro/engine/performance_monitor.h"
#include "Tavro/model/configuration_manager.h"
#include "Tavro/model/logger.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QFileInfo>
#include <QProcess>
#include <QScreen>
#include <QThread>
#include <QUrl>
#include <QVBoxLayout>

namespace tavro::app {
namespace {

using model::Logger;

bool onMainThread() {
    auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

}  // namespace

// --- DashboardWindow ------------------------------------------------------------------

DashboardWindow::DashboardWindow(QWidget* content) : QWidget(nullptr, Qt::Window), content_(content) {
    setWindowTitle(kTitle);
    setObjectName("TavroDashboardWindow");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    content_->setParent(this);
    layout->addWidget(content_);
    setMinimumSize(kMinimumSize);
    resize(kContentSize);
}

void DashboardWindow::closeEvent(QCloseEvent* e) {
    QWidget::closeEvent(e);
    if (e->isAccepted()) emit closing();
}

// --- DashboardWindowController --------------------------------------------------------

QWidget* emptyDashboardRootView(engine::PerformanceMonitor&) {
    auto* view = new QWidget();
    view->setObjectName("DashboardRootView");
    view->setAccessibleName("Dashboard");
    return view;
}

DashboardWindowController::DashboardWindowController(QObject* parent)
    : QObject(parent), factory_(&emptyDashboardRootView) {}

DashboardWindowController& DashboardWindowController::shared() {
    static QPointer<DashboardWindowController> instance;
    // Owned by the application object, so the window never outlives it.
    if (!instance) instance = new DashboardWindowController(QCoreApplication::instance());
    return *instance;
}

void DashboardWindowController::setRootViewFactory(RootViewFactory factory) {
    factory_ = factory ? std::move(factory) : RootViewFactory(&emptyDashboardRootView);
}

void DashboardWindowController::openDashboard(engine::PerformanceMonitor& monitor) {
    // Linux has no Dock icon to add; the window is simply shown and raised.
    if (window_) {
        // Open, also when minimised: the same window comes forward.
        window_->setWindowState((window_->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
        window_->show();
        window_->raise();
        window_->activateWindow();
        return;
    }
    auto* window = new DashboardWindow(factory_(monitor));
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame(QPoint(0, 0), window->size());
        frame.moveCenter(screen->availableGeometry().center());
        window->move(frame.topLeft());
    }
    window_ = window;
    connect(window, &DashboardWindow::closing, this, [this, window] {
        // The next opening builds a new window with a new root view.
        if (window_ == window) window_ = nullptr;
        window->deleteLater();
    });
    window->show();
    window->raise();
    window->activateWindow();
}

void DashboardLauncher::openDashboard(engine::PerformanceMonitor& monitor) {
    const bool main = onMainThread();
    Logger::info(std::string("DashboardLauncher.openDashboard invoked (thread=") + (main ? "main" : "bg") + ")");
    if (main) {
        DashboardWindowController::shared().openDashboard(monitor);
        return;
    }
    if (auto* app = QCoreApplication::instance()) {
        QMetaObject::invokeMethod(
            app, [&monitor] { DashboardWindowController::shared().openDashboard(monitor); }, Qt::QueuedConnection);
    }
}

// --- Settings -------------------------------------------------------------------------

void openSettingsWindow(engine::PerformanceMonitor&, model::ConfigurationManager&) {
    // Filled by the settings window (tavro::settings::SettingsWindow): show it, or raise the open one.
    Logger::warning("The settings window is not available yet");
}

// --- Metrics folder -------------------------------------------------------------------

MetricsFolderOpener::MetricsFolderOpener(QDBusConnection bus, std::string xdgOpen)
    : bus_(std::move(bus)), xdgOpen_(std::move(xdgOpen)) {}

bool MetricsFolderOpener::show(const std::string& folder) {
    const QString path = QString::fromStdString(folder);
    if (!QFileInfo(path).isDir()) return false;
    if (!bus_.isConnected()) {
        fallback(path);
        return true;
    }
    // Opens a file-manager window on the folder itself, selecting nothing.
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                       "org.freedesktop.FileManager1", "ShowFolders");
    call << QStringList{QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded)} << QString();
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, 5000), QCoreApplication::instance());
    const std::string xdgOpen = xdgOpen_;
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [watcher, path, xdgOpen] {
        watcher->deleteLater();
        if (!watcher->isError()) return;
        Logger::debug("No file manager on the session bus (" + watcher->error().name().toStdString() +
                      "); using xdg-open");
        MetricsFolderOpener(QDBusConnection(QString()), xdgOpen).fallback(path);
    });
    return true;
}

void MetricsFolderOpener::fallback(const QString& folder) {
    // The folder is the one argument; no shell reads it.
    if (!QProcess::startDetached(QString::fromStdString(xdgOpen_), {folder}))
        Logger::warning("Could not open the metrics folder: " + xdgOpen_ + " did not start");
}

ShellActions standardShellActions(engine::PerformanceMonitor& monitor, model::ConfigurationManager& config,
                                  std::function<void()> quit) {
    ShellActions a;
    a.openDashboard = [&monitor] { DashboardLauncher::openDashboard(monitor); };
    a.openSettings = [&monitor, &config] { openSettingsWindow(monitor, config); };
    a.showMetricsFolder = [&monitor] { MetricsFolderOpener().show(monitor.storage().metricsDirectory()); };
    a.quit = std::move(quit);
    return a;
}

}  // namespace tavro::app
