// The application's life cycle: the launch decision (command-line run, help,
// second instance, interactive run), the interactive start and termination.
// Nothing is built before the decision: a command-line or help run touches
// neither the engine nor the data folders, and only the process that becomes
// the running instance builds the engine.
#pragma once

#include "Tavro/app/cli_arguments.h"
#include "Tavro/app/command_handler.h"
#include "Tavro/app/command_line.h"
#include "Tavro/engine/performance_monitor.h"
#include "Tavro/model/configuration_manager.h"
#include "Tavro/model/managed_file_watcher.h"
#include "platform/qt/session_bus.h"

#include <QDBusConnection>
#include <QObject>

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

namespace tavro::app {

struct LaunchEnvironment {
    bool displayAvailable = true;   // an X11 or Wayland display to show a tray on
    bool stdinIsTerminal = false;
    std::string busName = "com.menix.tavro";
    // The user an instance must run as to be this user's (tests give another).
    uid_t ownUid = ::getuid();
    // Where a refused launch says why (standard error).
    std::ostream* errors = nullptr;
    // Asks for notification permission and logs the answer (the first step of
    // the interactive start).
    std::function<void()> requestNotificationPermission;
    // Starts a new instance detached, for a relaunch; an error text, empty on
    // success. By default this process's own executable (/proc/self/exe).
    std::function<std::string()> launchNewInstance;
};

// The first steps of the launch decision, taken on the arguments alone.
struct LaunchDecision {
    std::optional<int> exitStatus;         // ends now (help, usage error): its output is printed
    std::optional<CLIArguments> command;   // a command-line run: status or a command
    // Neither: the process goes on towards the interactive run.
};
LaunchDecision decideLaunch(const std::vector<std::string>& argv, const LaunchEnvironment& env, std::ostream& out);

// A command-line run: talks to the running instance and prints the outcome; the exit status.
int runCommandLine(const CLIArguments& arguments, platform::Preferences& prefs, InstanceLink& link,
                   std::ostream& out);

// What the interactive run with a display adds: the tray and the windows.
struct InterfaceHooks {
    // Made once the interactive run goes on with a display (not in headless mode).
    std::function<void()> showStatusItem;
    // Opens (or raises) the dashboard window, on the main thread.
    std::function<void()> openDashboard;
};

class AppDelegate : public QObject {
    Q_OBJECT
public:
    // Builds the engine; called once, by the process that becomes the running instance.
    using MonitorFactory = std::function<std::unique_ptr<engine::PerformanceMonitor>()>;

    AppDelegate(MonitorFactory makeMonitor, model::ConfigurationManager& config, QDBusConnection bus,
                LaunchEnvironment environment, QObject* parent = nullptr);
    ~AppDelegate() override;

    // The rest of the launch once no command-line run took it: the log file,
    // the single-instance rule, the engine, the settings, the interactive
    // start. An exit status when this process is a second instance; nothing
    // when the interactive run goes on in the event loop.
    std::optional<int> applicationDidFinishLaunching();
    void applicationWillTerminate();

    bool headless() const { return headless_; }
    // Absent until the launch built them.
    engine::PerformanceMonitor* monitor() { return monitor_.get(); }
    CommandHandler* commands() { return commands_.get(); }

    // The one way a command opens or re-shows the dashboard: through the
    // window host; false (with a warning) without a display or a window host.
    bool openDashboard();

    // Set before the launch; used only by the interactive run, once the engine exists.
    void setInterfaceHooks(InterfaceHooks hooks) { hooks_ = std::move(hooks); }
    // No tray host appeared: collection starts as the headless run starts it.
    void runAsHeadless();
    // "Quit & Relaunch": quits; at termination, once this instance has let go
    // of its bus name, a new instance starts from the same executable and
    // resumes collection if it was running.
    void requestRelaunch();

signals:
    void quitRequested();

private:
    void startInteractiveApp();
    void registerForCommandNotifications();
    void autoStart();
    void relaunch(bool collecting);
    void applyManagedSettings();

    MonitorFactory makeMonitor_;
    model::ConfigurationManager& config_;
    QDBusConnection bus_;
    LaunchEnvironment env_;
    std::unique_ptr<engine::PerformanceMonitor> monitor_;
    std::unique_ptr<CommandHandler> commands_;
    std::unique_ptr<platform::SingleInstance> instance_;
    std::unique_ptr<platform::NotificationCenter> center_;
    std::unique_ptr<model::ManagedFileWatcher> managedFile_;
    std::unique_ptr<platform::BusLossWatch> busLoss_;
    InterfaceHooks hooks_;
    bool headless_ = true;
    bool terminated_ = false;
    bool relaunch_ = false;
};

// "Tavro Endpoint v1.0.0 launched (Linux <kernel release>, PID: <pid>)".
std::string launchLine();

}  // namespace tavro::app
