// tavro-settings-preview: opens the settings window over a stand-in engine,
// for looking at it and for screenshots. Test builds only: the managed file
// can be put anywhere.
//
//   tavro-settings-preview [--managed FILE] [--set KEY=JSON]... [--dark | --kde-dark] [--grab DIR [--prefix NAME]]
//
// Preferences and the token file live under $XDG_CONFIG_HOME as usual; run it
// with a throw-away HOME. --grab writes one PNG per tab (the window at its
// size) plus one of each tab's whole form, then exits.
#include "Tavro/app/login_item_manager.h"
#include "Tavro/model/configuration_manager.h"
#include "Tavro/settings/settings_window.h"
#include "Tavro/settings/settings_widgets.h"
#include "Tavro/storage/alert_manager.h"
#include "Tavro/ui/secondary_text.h"
#include "platform/secret_store.h"
#include "support/dark_palette.h"

#include <QApplication>
#include <QDir>
#include <QPalette>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>

#include <cstdlib>
#include <iostream>
#include <unistd.h>

using namespace tavro;

namespace {

// Gives the window fixed figures, so that every run yields the same pictures, and touches no
// storage or network. Only the running state and the connection status can change.
class PreviewEngine : public settings::SettingsEngine {
public:
    bool running = true;
    engine::ConnectionStatus status;
    bool uploading = false;

    void configure(const model::MonitorConfig&) override {}
    bool isRunning() const override { return running; }
    void start() override { running = true; }
    void stop() override { running = false; }
    void testConnection() override {
        // Goes through `testing` before `connected`, with a signal for each, so the window can be
        // seen in the state between. Passing `this` as the timer's context drops the callback if
        // the engine is destroyed within the 800 ms.
        status = {engine::ConnectionStatus::State::testing, {}};
        emit changed();
        QTimer::singleShot(800, this, [this] {
            status = {engine::ConnectionStatus::State::connected, {}};
            emit changed();
        });
    }
    void uploadNow() override {}
    engine::ConnectionStatus connectionStatus() const override { return status; }
    bool isUploading() const override { return uploading; }
    std::int64_t pendingUploadCount() const override { return 42; }
    std::optional<TimePoint> lastUploadDate() const override {
        // Reckoned from the current time at each call, so an age shown from it stays at three
        // minutes however long the window is open.
        return std::chrono::system_clock::now() - std::chrono::minutes(3);
    }
    void updateStorageStatus() override {}
    void clearStorage() override {}
    std::int64_t storedRecordsCount() const override { return 12345; }
    double storageSizeMB() const override { return 12.3; }
    std::optional<storage::StorageHealth> storageHealth() const override {
        storage::StorageHealth h;
        h.totalFilesCount = 7;
        h.oldestRecordTimestamp = "2026-01-05T10:00:00.250+01:00";
        return h;
    }
    std::string metricsFolder() const override { return dataFolder() + "/metrics"; }
    std::string dataFolder() const override {
        // With XDG_DATA_HOME unset the result is "/tmp/Tavro Endpoint", and metricsFolder()
        // follows with "/metrics" added.
        const char* d = std::getenv("XDG_DATA_HOME");
        return std::string(d ? d : "/tmp") + "/Tavro Endpoint";
    }
};

void usage() {
    std::cerr << "usage: tavro-settings-preview [--managed FILE] [--set KEY=JSON]... [--failed TEXT] [--dark | --kde-dark] "
                 "[--grab DIR [--prefix NAME]]\n";
}

}  // namespace

// Runs in a fixed order: arguments, palette, stored settings, engine and window, then either the
// event loop or the pictures. Arguments are read before QApplication exists, so a wrong one ends
// with status 2 without a display. Qt's own options, such as -platform, are refused as unknown;
// use the environment, for instance QT_QPA_PLATFORM.
int main(int argc, char** argv) {
    std::string managed, grab, prefix = "settings", failed;
    bool dark = false, kdeDark = false;
    std::vector<std::pair<std::string, std::string>> sets;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Returns the argument after the option and moves `i` on to it, so the loop does not take
        // the value for an option. A missing value prints the usage and exits with status 2.
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--managed") managed = next();
        else if (a == "--grab") grab = next();
        else if (a == "--prefix") prefix = next();
        else if (a == "--failed") failed = next();
        else if (a == "--dark") dark = true;
        else if (a == "--kde-dark") kdeDark = true;
        else if (a == "--set") {
            std::string kv = next();
            // Splits at the first '=', so the value may contain more of them: a=b=c gives the key
            // a and the value b=c.
            auto eq = kv.find('=');
            if (eq == std::string::npos) return usage(), 2;
            sets.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
        } else return usage(), 2;
    }

    QApplication app(argc, argv);
    if (dark) {
        // A dark desktop theme, for looking at the symbols on it.
        QPalette p;
        // setColor() without a colour group sets the active, inactive and disabled groups alike,
        // so in this palette disabled text has the same colour as enabled text.
        p.setColor(QPalette::Window, QColor(0x2b, 0x2d, 0x31));
        p.setColor(QPalette::Base, QColor(0x1f, 0x21, 0x24));
        p.setColor(QPalette::Button, QColor(0x3a, 0x3d, 0x42));
        for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
            p.setColor(role, QColor(0xe8, 0xea, 0xed));
        p.setColor(QPalette::PlaceholderText, QColor(0x9a, 0xa0, 0xa6));
        p.setColor(QPalette::Midlight, QColor(0x45, 0x48, 0x4d));
        QApplication::setPalette(p);
    }
    if (kdeDark) tavro::test::useKdeDarkPalette();
    tavro::ui::keepSecondaryTextReadable(app);
    namespace tp = tavro::platform;
    const std::string folder = tp::Preferences::standardFolder();
    tp::Preferences prefs(folder + "/" + tp::Preferences::kFileName, managed, ::geteuid());
    // Stored before config.load(), so the loaded configuration has them. They are saved in the
    // preferences file and are still there on the next run with the same folder. Values are JSON,
    // so text needs its quotes: key="text". A refused value is reported and the rest go on.
    for (const auto& [key, value] : sets) {
        if (key == "hecToken") continue;  // never a preference
        if (auto err = prefs.set(key, tavro::json::Json::parse(value)); !err.empty()) std::cerr << err << "\n";
    }
    tp::FileSecretStore secrets(tp::FileSecretStore::standardPath());
    model::ConfigurationManager config(prefs, secrets);
    config.load();
    // The token goes through the configuration manager, which was given the token store, and not
    // through `prefs`. It is set after load(), so it changes the loaded configuration. The value
    // has to be a JSON string.
    for (const auto& [key, value] : sets)
        if (key == "hecToken") config.modifyConfig([&](model::MonitorConfig& c) { c.hecToken = tavro::json::Json::parse(value).get<std::string>(); });

    PreviewEngine engine;
    // Set before the window is built, so the failure text is there from its first display. A
    // connection test in the window then replaces it.
    if (!failed.empty()) engine.status = engine::ConnectionStatus::failed(failed);
    storage::AlertManager alerts([] { return std::chrono::system_clock::now(); }, tp::qt::DesktopNotifications());
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // With XDG_CONFIG_HOME unset the login item goes below /tmp, and so does not end up in the
    // user's own autostart folder.
    app::LoginItemManager loginItem(std::string(xdg ? xdg : "/tmp") + "/autostart", "/usr/bin/tavro-endpoint");
    // The window refers to the objects above, so it is declared after them and destroyed before
    // them.
    settings::SettingsWindow window(config, engine, alerts, loginItem);

    if (grab.empty()) {
        window.showAndRaise();
        return app.exec();
    }
    QDir().mkpath(QString::fromStdString(grab));
    window.show();
    // Used by tab index for the file names, so the order must follow the window's tabs. A tab
    // added to the window needs its name here at the same place.
    const char* names[] = {"general", "collection", "storage", "upload", "alerts", "about"};
    for (int i = 0; i < window.pages()->count(); ++i) {
        window.pages()->setCurrentIndex(i);
        // Let permission checks and layouts settle.
        for (int k = 0; k < 20; ++k) {
            // Each round handles events for up to 20 ms and then sleeps 10 ms. Twenty rounds give
            // a tab at least 200 ms, enough turns for timers and replies that a single call would
            // miss.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            ::usleep(10'000);
        }
        const QString base = QString::fromStdString(grab + "/" + prefix + "-" + names[i]);
        window.grab().save(base + ".png");
        auto* tab = window.tab(i);
        QWidget* content = tab->widget();
        // A second picture is taken only when the form is taller than the visible part of its
        // scroll area; otherwise the first one shows all of it.
        if (content->sizeHint().height() > tab->viewport()->height()) {
            const QSize old = content->size();
            // The width stays that of the viewport, so lines wrap as they do in the window.
            // heightForWidth() gives -1 for a widget whose height does not depend on its width,
            // and the size hint is used then.
            content->resize(tab->viewport()->width(), content->heightForWidth(tab->viewport()->width()) > 0
                                                          ? content->heightForWidth(tab->viewport()->width())
                                                          : content->sizeHint().height());
            content->grab().save(base + "-full.png");
            // Gives the scroll area its content back at the size it had before the picture.
            content->resize(old);
        }
    }
    // The longest help text, in its popup.
    window.pages()->setCurrentIndex(0);
    // The popup is a top-level widget of its own, so a grab of the window would not contain it; it
    // is looked for among the application's top-level widgets instead.
    if (auto* row = window.row("minimalUI")) {
        row->infoButton()->togglePopover();
        QCoreApplication::processEvents();
        // Qt::Popup contains the bit of Qt::Window, so the whole value is compared. A test for any
        // common bit would match the settings window too.
        for (auto* w : QApplication::topLevelWidgets())
            if (w->isVisible() && (w->windowFlags() & Qt::Popup) == Qt::Popup)
                w->grab().save(QString::fromStdString(grab + "/" + prefix + "-popover.png"));
    }
    return 0;
}
