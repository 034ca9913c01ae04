// tray-preview: the real tray icon, menu, popover and dashboard window over a
// scripted monitor, so every state can be looked at (and screenshot) on a
// desktop or under Xvfb with a tray host:
//   tray-preview [--running] [--banner unavailable|requiresApproval|versionMismatch|notRegistered]
//                [--pin NAME]... [--search TEXT] [--upload] [--upload-error] [--no-destination]
//                [--aggregate] [--minimal] [--dark] [--kde-dark] [--log]
// --log writes every log line, debug ones too, to standard error.
#include "Tavro/app/app_icons.h"
#include "Tavro/app/status_item.h"
#include "Tavro/app/window_host.h"
#include "Tavro/ui/desktop_palette.h"
#include "Tavro/ui/secondary_text.h"
#include "platform/unified_log.h"
#include "support/dark_palette.h"
#include "support/gui_fixture.h"

#include <QLineEdit>
#include <QPalette>
#include <QStyle>
#include <QTimer>

#include <cstring>
#include <fstream>
#include <iostream>

using namespace tavro;
using namespace tavro::app;

int main(int argc, char** argv) {
    int qtArgc = 1;
    char name[] = "tray-preview";
    char* qtArgv[] = {name, nullptr};
    QApplication app(qtArgc, qtArgv);
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(applicationIcon());
    test::GuiFixture f;
    model::MonitorConfig c;
    bool running = false;
    std::optional<engine::HelperBannerState> banner;
    std::vector<std::string> pins;
    std::string search;
    bool uploadError = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const std::string next = i + 1 < argc ? argv[i + 1] : "";
        if (a == "--running") running = true;
        else if (a == "--banner") {
            ++i;
            if (next == "unavailable") banner = engine::HelperBannerState::unavailable;
            else if (next == "requiresApproval") banner = engine::HelperBannerState::requiresApproval;
            else if (next == "versionMismatch") banner = engine::HelperBannerState::versionMismatch;
            else if (next == "notRegistered") banner = engine::HelperBannerState::notRegistered;
        } else if (a == "--pin") {
            pins.push_back(next);
            ++i;
        } else if (a == "--search") {
            search = next;
            ++i;
        } else if (a == "--upload") {
            c.uploadEnabled = true;
            c.hecEndpoint = "https://splunk.example.com:8088/services/collector/event";
            c.hecToken = "preview";
        } else if (a == "--upload-error") {
            uploadError = true;
        } else if (a == "--no-destination") {
            c.storageEnabled = false;
        } else if (a == "--aggregate") {
            c.aggregateProcesses = true;
        } else if (a == "--minimal") {
            c.minimalUI = true;
        } else if (a == "--dark") {
            tavro::test::useDarkPalette();
        } else if (a == "--log") {
            platform::setLogSink([](const platform::LogRecord& r) {
                std::cerr << "[" << r.category << "] " << r.message << std::endl;
            });
        } else if (a == "--kde-dark") {
            tavro::test::useKdeDarkPalette();
        } else {
            std::cerr << "unknown option " << a << "\n";
            return 1;
        }
    }
    // What the popover's start reads back.
    f.prefs.set("storageEnabled", c.storageEnabled);
    f.config.setConfig(c);
    f.monitor->configure(c);
    for (const auto& p : pins) f.monitor->pins().pinProcess(p);
    if (c.uploadEnabled) {
        std::filesystem::create_directories(f.dir / "data/upload");
        std::ofstream(f.dir / "data/upload/pending.jsonl") << std::string(5000, 'x') << "\n";
        f.monitor->updateStorageStatus();
    }
    // This monitor has no collector client: an upload run fails as an unconfigured one does.
    if (uploadError) f.monitor->uploads().uploadNow();
    if (running) f.monitor->start();
    if (banner) f.monitor.setHelperState(*banner);

    ShellActions actions;
    actions.openDashboard = [&] { DashboardLauncher::openDashboard(*f.monitor); };
    actions.openSettings = [&] { openSettingsWindow(*f.monitor, f.config); };
    actions.showMetricsFolder = [&] { showMetricsFolder(f.monitor->storage().metricsDirectory()); };
    actions.quit = [] { QCoreApplication::quit(); };
    StatusItemController item(*f.monitor, f.config, actions, [] {
        std::cerr << "tray-preview: no tray host\n";
        QCoreApplication::exit(2);
    });
    item.start();

    // With --search, the opened popover expands its search and types the text.
    QTimer typer;
    QObject::connect(&typer, &QTimer::timeout, [&] {
        auto* popover = item.popover();
        if (search.empty() || !popover || !popover->view()) return;
        auto* s = popover->view()->metrics()->search();
        if (s->expanded()) return;
        s->expand();
        s->field()->setText(QString::fromStdString(search));
    });
    typer.start(100);
    ui::keepSecondaryTextReadable(app);
    std::unique_ptr<ui::DesktopPaletteWatch> desktopColours;
    if (ui::onKdeDesktop()) desktopColours = std::make_unique<ui::DesktopPaletteWatch>(QDBusConnection::sessionBus());
    std::cout << "tray-preview ready" << std::endl;
    return QApplication::exec();
}
