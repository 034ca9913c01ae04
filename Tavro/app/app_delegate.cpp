#include "Tavro/app/app_delegate.h"

#include "Tavro/app/command_transport.h"
#include "Tavro/engine/monitor_status.h"
#include "Tavro/model/logger.h"
#include "platform/detached_launch.h"

#include <QDBusConnectionInterface>

#include <iostream>
#include <ostream>
#include <sys/utsname.h>
#include <unistd.h>

#ifndef TAVRO_VERSION
#define TAVRO_VERSION "unknown"
#endif

namespace tavro::app {
namespace {
using model::Logger;
}

std::string launchLine() {
    struct utsname u{};
    std::string os = ::uname(&u) == 0 ? std::string(u.release) : std::string("unknown");
    return std::string("Tavro Endpoint v") + TAVRO_VERSION + " launched (Linux " + os +
           ", PID: " + std::to_string(::getpid()) + ")";
}

LaunchDecision decideLaunch(const std::vector<std::string>& argv, const LaunchEnvironment& env, std::ostream& out) {
    // 1-5: the command line.
    auto parsed = CLIArguments::parse(argv);
    if (!parsed.arguments) {
        for (const auto& line : parsed.errorLines) out << line << "\n";
        out.flush();
        return {1, std::nullopt};
    }
    const CLIArguments& args = *parsed.arguments;
    switch (dispatchFor(args)) {
        case Dispatch::help:
            out << helpText() << "\n" << std::flush;
            return {0, std::nullopt};
        case Dispatch::status:
        case Dispatch::command:
            return {std::nullopt, args};
        case Dispatch::sessionFlagsError:
            out << args.sessionFlagsError() << "\n" << std::flush;
            return {1, std::nullopt};
        case Dispatch::none:
            break;
    }
    // 6: started by hand from a terminal without options: the help.
    if (env.stdinIsTerminal) {
        out << helpText() << "\n" << std::flush;
        return {0, std::nullopt};
    }
    return {};
}

int runCommandLine(const CLIArguments& args, platform::Preferences& prefs, InstanceLink& link, std::ostream& out) {
    CommandLine cli(prefs, link, out);
    return dispatchFor(args) == Dispatch::status ? cli.requestAndPrintStatus() : cli.executeCommand(args);
}

AppDelegate::AppDelegate(MonitorFactory makeMonitor, model::ConfigurationManager& config, QDBusConnection bus,
                         LaunchEnvironment environment, QObject* parent)
    : QObject(parent),
      makeMonitor_(std::move(makeMonitor)),
      config_(config),
      bus_(bus),
      env_(std::move(environment)) {}

AppDelegate::~AppDelegate() = default;

std::optional<int> AppDelegate::applicationDidFinishLaunching() {
    // 8-9
    Logger::initializeLogFile();
    Logger::info(launchLine());

    // 10: one interactive instance per session, held by the bus name. The
    // command object is offered first, so a command sent as soon as the name
    // appears waits for the start-up instead of finding nobody.
    if (bus_.isConnected()) {
        const QString name = QString::fromStdString(env_.busName);
        center_ = std::make_unique<platform::NotificationCenter>(bus_);
        if (!center_->registerObject()) Logger::error("Could not offer the command channel on the session bus");
        instance_ = std::make_unique<platform::SingleInstance>(name, bus_);
        if (!instance_->claim()) {
            center_.reset();
            // On a bus shared between users the name may be another user's:
            // that process is not this user's instance, and is sent nothing.
            BusInstanceLink link(bus_, env_.busName, env_.ownUid);
            (void)link.busInstance();
            if (const std::string other = link.otherUsersOwner(); !other.empty()) {
                Logger::error("Cannot start: " + other);
                (env_.errors ? *env_.errors : std::cerr) << "tavro-endpoint: " << other << "; not starting\n";
                Logger::flush();
                return 1;
            }
            auto owner = platform::SingleInstance::ownerPid(bus_, name);
            Logger::info("Another Tavro Endpoint instance (PID " + (owner ? std::to_string(*owner) : "unknown") +
                         ") is already running — activating it and exiting");
            platform::SingleInstance::activate(bus_, name);
            Logger::flush();
            return 0;
        }
        connect(instance_.get(), &platform::SingleInstance::activationRequested, this,
                [] { Logger::info("Activation requested by another launch"); });
        // The session ended under us: nobody can reach this instance any more (not the command
        // line, not the tray), so it ends as a quit ends it, its samples saved and its log flushed.
        busLoss_ = std::make_unique<platform::BusLossWatch>(bus_);
        connect(busLoss_.get(), &platform::BusLossWatch::busLost, this, [this] {
            if (terminated_) return;
            Logger::warning("The session bus has closed: nothing can reach this instance any more; ending");
            emit quitRequested();
        });
    } else {
        Logger::warning("Session bus not available: no single-instance check and no command channel");
    }

    // This process is the running instance: only now is the engine built.
    monitor_ = makeMonitor_();
    commands_ = std::make_unique<CommandHandler>(
        config_, *monitor_,
        CommandHandler::Actions{[this] { emit quitRequested(); }, [this] { return openDashboard(); }});

    // 11
    config_.load();
    config_.logConfig();
    monitor_->configure(config_.config());
    // A managed file installed, changed or removed later takes effect at once.
    managedFile_ = std::make_unique<model::ManagedFileWatcher>(config_.defaults());
    connect(managedFile_.get(), &model::ManagedFileWatcher::forcedSetChanged, this,
            &AppDelegate::applyManagedSettings);

    // 12
    startInteractiveApp();
    return std::nullopt;
}

void AppDelegate::startInteractiveApp() {
    // Whether alerts can be shown is checked and logged once per launch; the
    // activation policy is only recorded (there is no Dock).
    if (env_.requestNotificationPermission) env_.requestNotificationPermission();
    Logger::debug("Activation policy: accessory (no Dock on Linux)");

    const model::MonitorConfig& cfg = config_.config();
    // Without a display there is nowhere to show a tray: headless by default.
    headless_ = cfg.headlessMode || !env_.displayAvailable || !hooks_.showStatusItem;
    commands_->setRunningHeadless(headless_);
    if (headless_) {
        Logger::info("Running in headless mode (no tray icon)");
    } else if (hooks_.showStatusItem) {
        hooks_.showStatusItem();
    }

    if (cfg.autoStart || headless_) autoStart();

    // A package upgrade replaced this program and the daemon now serves only
    // the new file: the window offers "Quit & Relaunch"; with nobody to
    // press it, a headless instance starts the new file itself.
    connect(&monitor_->status(), &engine::MonitorStatus::helperBannerStateChanged, this,
            [this](engine::HelperBannerState state) {
                // A daemon of another protocol alone does not call for a new start of the same file.
                if (state != engine::HelperBannerState::versionMismatch || !platform::ownExecutableReplaced()) return;
                if (!headless_ || relaunch_) return;
                Logger::warning("Tavro Endpoint was updated: starting the new version to get process lists back");
                requestRelaunch();
            });

    commands_->checkPendingCommand();
    registerForCommandNotifications();
}

void AppDelegate::applyManagedSettings() {
    if (terminated_) return;
    // Values, locks and banner together: the reload publishes the forced values
    // to every window, and the engine runs them from now on.
    Logger::info("Managed settings changed: reloading the settings");
    config_.load();
    monitor_->configure(commands_->monitorConfig());
}

bool AppDelegate::openDashboard() {
    if (!env_.displayAvailable) {
        Logger::warning("No display: the dashboard window cannot be shown");
        return false;
    }
    if (!hooks_.openDashboard) {
        Logger::warning("Dashboard is not available in this run");
        return false;
    }
    hooks_.openDashboard();
    return true;
}

void AppDelegate::autoStart() {
    if (monitor_->status().isRunning()) return;
    if (hasValidDestination(config_.config())) {
        monitor_->start();
        commands_->clearCLIOnlySettings();
    } else {
        Logger::warning(
            "Auto-start skipped: No valid destination configured. Enable local storage or configure Splunk "
            "upload.");
    }
}

void AppDelegate::runAsHeadless() {
    if (headless_ || terminated_ || !monitor_) return;
    headless_ = true;
    commands_->setRunningHeadless(true);
    Logger::info("Running in headless mode (no system tray)");
    autoStart();
}

void AppDelegate::registerForCommandNotifications() {
    if (!center_) return;
    connect(center_.get(), &platform::NotificationCenter::rejected, this,
            [](const QString& why) { Logger::warning("Refused command call: " + why.toStdString()); });
    center_->observe(QString::fromStdString(channel::commandName()), [this](const QVariantMap& info) {
        auto answer = replyFor(info, [this](const channel::CommandMessage& m) { return commands_->handle(m); });
        if (answer.errorName == platform::kErrorInvalidArgs)
            Logger::warning("Refused command call: " + answer.errorText.toStdString());
        return answer;
    });
    Logger::info("Listening for admin commands via distributed notifications");
}

void AppDelegate::requestRelaunch() {
    if (terminated_) return;
    Logger::info("Quit & Relaunch requested");
    relaunch_ = true;
    emit quitRequested();
}

void AppDelegate::relaunch(bool collecting) {
    // The name goes first: a new instance that finds it taken ends at once as a second instance.
    instance_.reset();
    center_.reset();
    // The new instance resumes collection through the pending command, as a command line's launch does.
    if (collecting) {
        if (auto error = config_.defaults().set(channel::commandName(), platform::PrefValue(std::string("start")));
            !error.empty())
            Logger::warning("Could not keep collection running across the relaunch: " + error);
    }
    std::string error;
    if (env_.launchNewInstance) {
        error = env_.launchNewInstance();
    } else {
        const std::string self = platform::ownExecutablePath();
        error = self.empty() ? "the application's own path cannot be read" : platform::launchDetached(self, {});
    }
    if (error.empty()) Logger::info("Relaunched Tavro Endpoint");
    else Logger::error("Could not relaunch Tavro Endpoint: " + error);
}

void AppDelegate::applicationWillTerminate() {
    if (terminated_) return;
    terminated_ = true;
    const bool collecting = monitor_ && monitor_->status().isRunning();
    if (monitor_) monitor_->shutdown();
    if (center_) {
        center_->stopObserving();
        // Replies already sent (the quit's own) leave before the process does.
        bus_.call(QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus.Peer", "Ping"),
                  QDBus::Block, 1000);
    }
    if (relaunch_) relaunch(collecting);
    Logger::info("Application shutdown complete");
    Logger::flush();
}

}  // namespace tavro::app
