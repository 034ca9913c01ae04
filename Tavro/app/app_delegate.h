// The application's life cycle: the launch decision (command-line run, help,
// second instance, interactive run), the interactive start and termination.
#pragma once

#include "Tavro/app/command_handler.h"
#include "Tavro/app/monitor.h"
#include "Tavro/model/configuration_manager.h"
#include "platform/qt/session_bus.h"

#include <QDBusConnection>
#include <QObject>

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavro::app {

struct LaunchEnvironment {
    bool displayAvailable = true;   // an X11 or Wayland display to show a tray on
    bool stdinIsTerminal = false;
    std::string busName = "com.menix.tavro";
    // Asks for notification permission and logs the answer (the first step of
    // the interactive start).
    std::function<void()> requestNotificationPermission;
};

class AppDelegate : public QObject {
    Q_OBJECT
public:
    AppDelegate(Monitor& monitor, model::ConfigurationManager& config, QDBusConnection bus,
                LaunchEnvironment environment, std::ostream& out, QObject* parent = nullptr);
    ~AppDelegate() override;

    // The launch decision. An exit status when the process is to end now,
    // nothing when the interactive run goes on in the event loop.
    std::optional<int> applicationDidFinishLaunching(const std::vector<std::string>& argv);
    void applicationWillTerminate();

    bool headless() const { return headless_; }
    CommandHandler& commands() { return commands_; }

signals:
    void quitRequested();

private:
    void startInteractiveApp();
    void registerForCommandNotifications();

    Monitor& monitor_;
    model::ConfigurationManager& config_;
    QDBusConnection bus_;
    LaunchEnvironment env_;
    std::ostream& out_;
    CommandHandler commands_;
    std::unique_ptr<platform::SingleInstance> instance_;
    std::unique_ptr<platform::NotificationCenter> center_;
    bool headless_ = true;
    bool terminated_ = false;
};

// "Tavro Endpoint v1.0.0 launched (Linux <kernel release>, PID: <pid>)".
std::string launchLine();

}  // namespace tavro::app
