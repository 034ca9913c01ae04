// tavro-endpoint: the application and its own administrative command line.
#include "Tavro/app/app_delegate.h"
#include "Tavro/app/engine_monitor.h"
#include "Tavro/model/configuration_manager.h"
#include "Tavro/storage/alert_manager.h"
#include "platform/qt/secret_service.h"

#include <QApplication>
#include <QDBusConnection>
#include <QSocketNotifier>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <iostream>
#include <unistd.h>

namespace {

int signalPipe[2] = {-1, -1};

void onTerminationSignal(int) {
    char c = 1;
    (void)!::write(signalPipe[1], &c, 1);
}

bool hasEnv(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

}  // namespace

int main(int argc, char** argv) {
    // The arguments are ours alone: Qt is given none of them to interpret.
    std::vector<std::string> arguments(argv, argv + argc);

    bool display = hasEnv("DISPLAY") || hasEnv("WAYLAND_DISPLAY");
    if (!display && !hasEnv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);

    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};
    QApplication app(qtArgc, qtArgv);
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName("Tavro Endpoint");

    tavro::app::EngineMonitor monitor;
#ifdef TAVRO_TEST_BUILD
    // The test build's managed file lies beside its preferences and belongs to the test's user.
    namespace tp = tavro::platform;
    tp::Preferences prefs(tp::Preferences::standardFolder() + "/" + tp::Preferences::kFileName,
                          tp::Preferences::standardFolder() + "/managed-test.json", ::geteuid());
    tavro::model::ConfigurationManager config(prefs, tp::qt::standardSecretStore());
#else
    tavro::model::ConfigurationManager config;
#endif

    tavro::app::LaunchEnvironment env;
    env.displayAvailable = display;
    env.stdinIsTerminal = ::isatty(STDIN_FILENO) == 1;
    env.requestNotificationPermission = [] { tavro::storage::AlertManager::shared().requestPermission(); };
    tavro::app::AppDelegate delegate(monitor, config, QDBusConnection::sessionBus(), env, std::cout);
    QObject::connect(&delegate, &tavro::app::AppDelegate::quitRequested, &app, &QCoreApplication::quit,
                     Qt::QueuedConnection);

    if (auto status = delegate.applicationDidFinishLaunching(arguments)) {
        std::cout.flush();
        // Command-line runs end here, without the termination sequence.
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
