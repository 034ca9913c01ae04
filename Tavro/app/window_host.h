// The ordinary windows of the application: the one dashboard window (opened
// from any thread, always on the main thread; reused and raised while it is
// open, also when minimised), the settings window and the metrics folder in
// the desktop's file manager.
#pragma once

#include "Tavro/app/shell_actions.h"

#include "platform/qt/file_manager.h"

#include <QObject>
#include <QPointer>
#include <QSize>
#include <QWidget>

#include <functional>
#include <string>

namespace tavro::engine {
class PerformanceMonitor;
}
namespace tavro::model {
class ConfigurationManager;
}

namespace tavro::app {

// The dashboard window's frame; its content is the root view.
class DashboardWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* kTitle = "Tavro Endpoint Dashboard";
    static constexpr QSize kContentSize{1600, 850};
    static constexpr QSize kMinimumSize{1400, 700};

    explicit DashboardWindow(QWidget* content);
    QWidget* content() const { return content_; }

signals:
    void closing();

protected:
    void closeEvent(QCloseEvent* e) override;

private:
    QWidget* content_;
};

class DashboardWindowController : public QObject {
    Q_OBJECT
public:
    // Builds the root view of a new dashboard window (the window owns it).
    using RootViewFactory = std::function<QWidget*(engine::PerformanceMonitor&)>;

    // Made on first use on the main thread; lives as long as the application object.
    static DashboardWindowController& shared();

    // Main thread only: shows the window, or brings the open one forward.
    void openDashboard(engine::PerformanceMonitor& monitor);
    // Replaces the root view builder (tests); none restores dashboardRootView.
    void setRootViewFactory(RootViewFactory factory);
    DashboardWindow* dashboardWindow() const { return window_; }

private:
    explicit DashboardWindowController(QObject* parent);
    RootViewFactory factory_;
    QPointer<DashboardWindow> window_;
};

// The root view of a new dashboard window: the dashboard over a new view
// model, with the monitor's helper banner above it.
QWidget* dashboardRootView(engine::PerformanceMonitor& monitor);

struct DashboardLauncher {
    // The one way to open the dashboard; any thread.
    static void openDashboard(engine::PerformanceMonitor& monitor);
};

// Opens the one settings window, or brings it forward when it is open. It
// lives until the application quits. The installed application loads it from
// its module the first time; where that fails the user is told why.
void openSettingsWindow(engine::PerformanceMonitor& monitor, model::ConfigurationManager& config);
QWidget* settingsWindow();

// Shows the metrics folder in the desktop's file manager. A missing folder is
// neither created nor shown (false). When no file manager can show it, the
// user is told why (`tell`: a desktop notification's title and text).
bool showMetricsFolder(const std::string& folder, const platform::qt::FileManager& fileManager,
                       std::function<void(const std::string& title, const std::string& body)> tell);
bool showMetricsFolder(const std::string& folder);

// The actions of the tray menu and the popover for the running application.
ShellActions standardShellActions(engine::PerformanceMonitor& monitor, model::ConfigurationManager& config,
                                  std::function<void()> quit);

}  // namespace tavro::app
