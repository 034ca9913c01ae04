#include "Tavro/app/app_delegate.h"

#include "Tavro/app/cli_arguments.h"
#include "Tavro/app/command_line.h"
#include "Tavro/app/command_transport.h"
#include "Tavro/model/logger.h"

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

AppDelegate::AppDelegate(Monitor& monitor, model::ConfigurationManager& config, QDBusConnection bus,
                         LaunchEnvironment environment, std::ostream& out, QObject* parent)
    : QObject(parent),
      monitor_(monitor),
      config_(config),
      bus_(bus),
      env_(std::move(environment)),
      out_(out),
      commands_(config, monitor, [this] { emit quitRequested(); }) {}

AppDelegate::~AppDelegate() = default;

std::optional<int> AppDelegate::applicationDidFinishLaunching(const std::vector<std::string>& argv) {
    // The command line: help, errors, status and commands for a running instance end here.
    auto parsed = CLIArguments::parse(argv);
    if (!parsed.arguments) {
        for (const auto& line : parsed.errorLines) out_ << line << "\n";
        out_.flush();
        return 1;
    }
    const CLIArguments& args = *parsed.arguments;
    switch (dispatchFor(args)) {
        case Dispatch::help:
            out_ << helpText() << "\n" << std::flush;
            return 0;
        case Dispatch::status:
        case Dispatch::command: {
            BusInstanceLink link(bus_);
            CommandLine cli(config_.defaults(), link, out_);
            return dispatchFor(args) == Dispatch::status ? cli.requestAndPrintStatus() : cli.executeCommand(args);
        }
        case Dispatch::sessionFlagsError:
            out_ << args.sessionFlagsError() << "\n" << std::flush;
            return 1;
        case Dispatch::none:
            break;
    }
    // Started by hand from a terminal without options: the help.
    if (env_.stdinIsTerminal) {
        out_ << helpText() << "\n" << std::flush;
        return 0;
    }

    // The log file, and the launch line as its first entry.
    Logger::initializeLogFile();
    Logger::info(launchLine());

    // One interactive instance per session, held by the bus name.
    if (bus_.isConnected()) {
        instance_ = std::make_unique<platform::SingleInstance>(QString::fromStdString(env_.busName), bus_);
        if (!instance_->claim()) {
            auto owner = platform::SingleInstance::ownerPid(bus_, QString::fromStdString(env_.busName));
            Logger::info("Another Tavro Endpoint instance (PID " + (owner ? std::to_string(*owner) : "unknown") +
                         ") is already running — activating it and exiting");
            platform::SingleInstance::activate(bus_, QString::fromStdString(env_.busName));
            Logger::flush();
            return 0;
        }
        connect(instance_.get(), &platform::SingleInstance::activationRequested, this,
                [] { Logger::info("Activation requested by another launch"); });
    } else {
        Logger::warning("Session bus not available: no single-instance check and no command channel");
    }

    // The settings: loaded, logged and handed to the engine.
    config_.load();
    config_.logConfig();
    monitor_.configure(config_.config());

    // The interactive side: headless or tray, auto-start, the command channel.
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
    headless_ = cfg.headlessMode || !env_.displayAvailable;
    commands_.setRunningHeadless(headless_);
    if (headless_) {
        Logger::info("Running in headless mode (no menu bar icon)");
    } else {
        Logger::info("No tray is available yet; running as headless does");
    }

    if (cfg.autoStart || headless_) {
        if (hasValidDestination(cfg)) {
            monitor_.start();
            commands_.clearCLIOnlySettings();
        } else {
            Logger::warning(
                "Auto-start skipped: No valid destination configured. Enable local storage or configure Splunk "
                "upload.");
        }
    }

    commands_.checkPendingCommand();
    registerForCommandNotifications();
}

void AppDelegate::registerForCommandNotifications() {
    if (!bus_.isConnected()) return;
    center_ = std::make_unique<platform::NotificationCenter>(bus_);
    connect(center_.get(), &platform::NotificationCenter::received, this,
            [this](const QString&, const QVariantMap& info) {
                std::string why;
                auto message = fromUserInfo(info, why);
                if (!message) {
                    Logger::warning("Ignored command signal: " + why);
                    return;
                }
                commands_.handle(*message);
            });
    connect(center_.get(), &platform::NotificationCenter::rejected, this,
            [](const QString& why) { Logger::warning("Ignored command signal: " + why.toStdString()); });
    if (center_->observe(QString::fromStdString(channel::commandName())))
        Logger::info("Listening for admin commands via distributed notifications");
    else
        Logger::error("Could not listen for admin commands on the session bus");
}

void AppDelegate::applicationWillTerminate() {
    if (terminated_) return;
    terminated_ = true;
    monitor_.shutdown();
    if (center_) center_->stopObserving();
    Logger::info("Application shutdown complete");
    Logger::flush();
}

}  // namespace tavro::app
