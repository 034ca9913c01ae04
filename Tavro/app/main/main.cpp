// tavro-endpoint: the application and its own administrative command line.
#include "Tavro/app/app_delegate.h"
#include "Tavro/app/app_icons.h"
#include "Tavro/app/command_transport.h"
#include "Tavro/app/dashboard_source.h"
#include "Tavro/app/settings_source.h"
#include "Tavro/app/status_item.h"
#include "Tavro/app/window_host.h"
#include "Tavro/engine/monitor_services.h"
#include "Tavro/engine/upload_source.h"
#include "Tavro/model/configuration_manager.h"
#include "Tavro/storage/alert_manager.h"
#include "Tavro/ui/desktop_palette.h"
#include "Tavro/ui/secondary_text.h"
#include "platform/qt/secret_service.h"
#include "platform/unified_log.h"

#include <QApplication>
#include <QDBusConnection>
#include <QSocketNotifier>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <malloc.h>
#include <iostream>
#include <unistd.h>

namespace {

namespace tp = tavro::platform;

int signalPipe[2] = {-1, -1};

void onTerminationSignal(int) {
    char c = 1;
    (void)!::write(signalPipe[1], &c, 1);
}

bool hasEnv(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

tp::Preferences& preferences() {
#ifdef TAVRO_TEST_BUILD
    // The test build's managed file lies beside its preferences and belongs to the test's user.
    static tp::Preferences prefs(tp::Preferences::standardFolder() + "/" + tp::Preferences::kFileName,
                                 tp::Preferences::standardFolder() + "/managed-test.json", ::geteuid());
    return prefs;
#else
    return tp::Preferences::standard();
#endif
}

// A command-line run: only what talking to the running instance needs, and
// nothing on standard error (Qt's own messages go to the journal or nowhere).
int commandLineRun(const tavro::app::CLIArguments& arguments) {
    tp::setStandardErrorFallback(false);
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
        tp::UnifiedLog("com.menix.tavro", "general").debug(text.toStdString());
    });
    int qtArgc = 1;
    char name[] = "tavro-endpoint";
    char* qtArgv[] = {name, nullptr};
    QCoreApplication app(qtArgc, qtArgv);
    tavro::app::BusInstanceLink link(QDBusConnection::sessionBus());
    return tavro::app::runCommandLine(arguments, preferences(), link, std::cout);
}

}  // namespace

int main(int argc, char** argv) {
    // One malloc arena: the threads that collect work once a second and
    // rarely at the same time as the interface, so a second arena only keeps
    // its own free memory. Fixed thresholds: a large block (a pass over
    // thousands of processes) is mapped and given back when freed, and free
    // memory at the top of the heap beyond 512 KiB is given back, where glibc's
    // sliding thresholds would keep twice the largest block ever freed.
    ::mallopt(M_ARENA_MAX, 1);
    ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 512 * 1024);
    // The arguments are ours alone: Qt is given none of them to interpret.
    std::vector<std::string> arguments(argv, argv + argc);

    bool display = hasEnv("DISPLAY") || hasEnv("WAYLAND_DISPLAY");
    tavro::app::LaunchEnvironment env;
    env.displayAvailable = display;
    env.stdinIsTerminal = ::isatty(STDIN_FILENO) == 1;

    // The decision comes before anything is built.
    auto decision = tavro::app::decideLaunch(arguments, env, std::cout);
    if (decision.exitStatus) {
        std::cout.flush();
        return *decision.exitStatus;
    }
    if (decision.command) {
        int status = commandLineRun(*decision.command);
        std::cout.flush();
        // Command-line runs end here, without the termination sequence.
        std::_Exit(status);
    }

    // The dashboard, the settings window and the collector client come with
    // this run's installation, whenever they are first needed.
    tavro::app::prepareDashboardSource();
    tavro::app::prepareSettingsSource();
    tavro::engine::prepareUploadSource();
    if (!display && !hasEnv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};
    QApplication app(qtArgc, qtArgv);
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName("Tavro Endpoint");
    // Captions and hints read on every desktop's colours, also after a change of them; on KDE
    // Plasma a change of its colour scheme reaches every window while the application runs.
    tavro::ui::keepSecondaryTextReadable(app);
    std::unique_ptr<tavro::ui::DesktopPaletteWatch> desktopColours;
    if (display && tavro::ui::onKdeDesktop())
        desktopColours = std::make_unique<tavro::ui::DesktopPaletteWatch>(QDBusConnection::sessionBus());

#ifdef TAVRO_TEST_BUILD
    tavro::model::ConfigurationManager config(preferences(), tp::qt::standardSecretStore());
#else
    tavro::model::ConfigurationManager config;
#endif

    env.requestNotificationPermission = [] { tavro::storage::AlertManager::shared().requestPermission(); };
    // Built by the delegate only once this process holds the instance's name.
    tavro::engine::PerformanceMonitor* engine = nullptr;
    tavro::app::AppDelegate delegate(
        [&engine, &delegate] {
            tavro::engine::MonitorServices services = tavro::engine::standardMonitorServices();
            // The helper banner's "Quit & Relaunch" starts the application again.
            services.terminateApplication = [&delegate] { delegate.requestRelaunch(); };
            auto made = std::make_unique<tavro::engine::PerformanceMonitor>(std::move(services));
            engine = made.get();
            return made;
        },
        config, QDBusConnection::sessionBus(), env);
    QObject::connect(&delegate, &tavro::app::AppDelegate::quitRequested, &app, &QCoreApplication::quit,
                     Qt::QueuedConnection);

    // The tray icon, its menu and popover, and the windows: made by the
    // interactive run with a display, once the engine exists.
    // Without a display no window is ever seen: no icon is drawn for one.
    if (display) QApplication::setWindowIcon(tavro::app::applicationIcon());
    std::unique_ptr<tavro::app::StatusItemController> statusItem;
    delegate.setInterfaceHooks(
        {[&] {
             const tavro::app::ShellActions actions =
                 tavro::app::standardShellActions(*engine, config, [] {
                     QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
                 });
             statusItem = std::make_unique<tavro::app::StatusItemController>(*engine, config, actions,
                                                                             [&] { delegate.runAsHeadless(); });
             statusItem->start();
         },
         [&] { tavro::app::DashboardLauncher::openDashboard(*engine); }});

    if (auto status = delegate.applicationDidFinishLaunching()) {
        std::cout.flush();
        // A second instance ends here, without the termination sequence.
        std::_Exit(*status);
    }

    // SIGTERM and SIGINT end the run through the normal termination.
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        QSocketNotifier* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
            char buf[16];
            while (::read(signalPipe[0], buf, sizeof buf) > 0) {
            }
            QCoreApplication::quit();
        });
        struct sigaction sa{};
        sa.sa_handler = onTerminationSignal;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGTERM, &sa, nullptr);
        ::sigaction(SIGINT, &sa, nullptr);
    }
    QObject::connect(&app, &QCoreApplication::aboutToQuit, [&] { delegate.applicationWillTerminate(); });
    return app.exec();
}
