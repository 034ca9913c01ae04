// The settings window driven through its widgets, offscreen, against the real
// configuration manager, preferences file, token file, login item file, alert
// manager (with a notification server on the test's session bus) and, where
// the engine matters, the real PerformanceMonitor with the collector stand-in.
#include "Tavro/app/login_item_manager.h"
#include "Tavro/engine/performance_monitor.h"
#include "Tavro/model/configuration_manager.h"
#include "Tavro/settings/settings_window.h"
#include "Tavro/storage/alert_manager.h"
#include "Tavro/storage/splunk_hec_client.h"
#include "Tavro/storage/support/hec_standin.h"
#include "platform/fs_util.h"
#include "platform/secret_store.h"
#include "platform/unified_log.h"
#include "support/log_capture.h"
#include "support/notification_server.h"
#include "support/qt_app.h"
#include "support/tavro_temp_dir.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <mutex>
#include <thread>

using namespace tavro;
using namespace tavro::settings;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = tavro::json::Json;

namespace {

QApplication& widgetApp() {
    static int argc = 1;
    static char name[] = "settings_window_test";
    static char* argv[] = {name, nullptr};
    static auto* app = new QApplication(argc, argv);
    return *app;
}

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
    return test::processEventsUntil(pred, limit.count());
}

void settle(std::chrono::milliseconds d = 50ms) { waitFor([] { return false; }, d); }

std::string allLog(const test::LogCapture& log) {
    std::string out;
    for (const auto& m : log.messages()) out += m + "\n";
    return out;
}

// The real token file, counting what reaches it.
class CountingSecrets : public platform::SecretStore {
public:
    explicit CountingSecrets(std::string path) : file_(std::move(path)) {}
    ReadResult read(const std::string& a) override { return file_.read(a); }
    std::string write(const std::string& a, const std::string& s) override {
        ++writes;
        return file_.write(a, s);
    }
    std::string remove(const std::string& a) override {
        ++removes;
        return file_.remove(a);
    }
    std::string description() const override { return file_.description(); }
    int writes = 0, removes = 0;

private:
    platform::FileSecretStore file_;
};

// An engine that records what the window asks of it.
class RecordingEngine : public SettingsEngine {
public:
    std::vector<model::MonitorConfig> configured;
    std::vector<std::string> calls;
    bool running = false;
    ConnectionStatus status;
    std::int64_t pending = 0;

    void configure(const model::MonitorConfig& c) override {
        configured.push_back(c);
        calls.push_back("configure");
    }
    bool isRunning() const override { return running; }
    void start() override {
        running = true;
        calls.push_back("start");
    }
    void stop() override {
        running = false;
        calls.push_back("stop");
    }
    void testConnection() override { calls.push_back("testConnection"); }
    void uploadNow() override { calls.push_back("uploadNow"); }
    ConnectionStatus connectionStatus() const override { return status; }
    bool isUploading() const override { return false; }
    std::int64_t pendingUploadCount() const override { return pending; }
    std::optional<TimePoint> lastUploadDate() const override { return std::nullopt; }
    void updateStorageStatus() override {}
    void clearStorage() override { calls.push_back("clearStorage"); }
    std::int64_t storedRecordsCount() const override { return 0; }
    double storageSizeMB() const override { return 0; }
    std::optional<storage::StorageHealth> storageHealth() const override { return std::nullopt; }
    std::string metricsFolder() const override { return "/nonexistent/metrics"; }
    std::string dataFolder() const override { return "/nonexistent"; }
};

// --- the real monitor over stand-in collectors --------------------------------------

struct QuietSource : engine::SampleSource {
    model::SystemMetrics collectAll(const model::MonitorConfig&, bool) override { return sample(); }
    model::SystemMetrics collectFastMetrics(const model::MonitorConfig&) override { return sample(); }
    std::vector<core::WatchedProcessMetrics> aggregateWatched(const std::vector<std::string>&,
                                                              const std::vector<std::string>&) override {
        return {};
    }
    std::vector<core::ProcessSearchResult> searchProcesses(const std::string&, std::int64_t, bool) override {
        return {};
    }
    void setMemoryUpdateInterval(std::int64_t) override {}
    static model::SystemMetrics sample() {
        model::SystemMetrics m;
        m.timestamp = "2026-12-14T10:00:00.000+00:00";
        m.hostname = "host-a";
        return m;
    }
};
struct NoAlerts : engine::AlertEvaluator {
    std::vector<storage::AlertEvent> checkAndAlert(const model::SystemMetrics&, const model::MonitorConfig&,
                                                   storage::MetricsStorage&) override {
        return {};
    }
};
struct Registered : engine::HelperRegistration {
    Outcome registerIfNeeded() override { return Outcome::enabled; }
    Status status() override { return Status::enabled; }
};
struct NoWake : engine::WakeSource {
    void setHandler(std::function<void()>) override {}
};
struct PathUp : engine::NetworkPathWaiter {
    void start(std::function<void()> ready) override { ready(); }
    void cancel() override {}
};

// The collector client the application builds, over the real HEC client.
struct HECUpload : engine::UploadClient {
    explicit HECUpload(std::shared_ptr<storage::SplunkHECClient> c) : client(std::move(c)) {}
    storage::BatchResult sendBatch(const storage::HECEvents& events) override {
        return client->sendBatch(events).result();
    }
    storage::ConnectionResult testConnection() override { return client->testConnection().result(); }
    std::shared_ptr<storage::SplunkHECClient> client;
};

std::unique_ptr<engine::PerformanceMonitor> realMonitor(const std::string& dataDir) {
    engine::MonitorServices s;
    s.sampleSource = std::make_shared<QuietSource>();
    s.storage = std::make_shared<storage::MetricsStorage>(model::MonitorConfig{},
                                                          storage::StorageLocation{dataDir, dataDir + "/logs"});
    s.alerts = std::make_shared<NoAlerts>();
    s.makeUploadClient =
        [](const model::MonitorConfig& c) -> std::variant<std::shared_ptr<engine::UploadClient>, storage::HECError> {
        auto made = storage::SplunkHECClient::create(c.hecEndpoint, c.hecToken, c.splunkIndex, c.sourcetype, c.verifySSL);
        if (auto* refused = std::get_if<storage::HECError>(&made)) return *refused;
        return std::make_shared<HECUpload>(std::get<std::shared_ptr<storage::SplunkHECClient>>(std::move(made)));
    };
    s.registration = std::make_shared<Registered>();
    s.wake = std::make_shared<NoWake>();
    s.makePathWaiter = [] { return std::make_unique<PathUp>(); };
    s.networkWaitTimeout = [] { return 200ms; };
    s.loadPinned = [] { return std::nullopt; };
    s.savePinned = [](const std::vector<std::string>&) {};
    s.terminateApplication = [] {};
    s.timing = {60'000ms, 60'000ms, 60'000ms, 1'000ms};
    auto m = std::make_unique<engine::PerformanceMonitor>(std::move(s));
    settle(50ms);  // pre-warm
    return m;
}

const test::TestCertificate& certificate() {
    static const test::TestCertificate cert = test::TestCertificate::generate();
    return cert;
}

// --- fixture -------------------------------------------------------------------------

class SettingsWindowTest : public ::testing::Test {
protected:
    SettingsWindowTest() {
        widgetApp();
        ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    }
    ~SettingsWindowTest() override {
        window.reset();
        alerts.waitForNotifications();
    }

    // Builds the window over `engine` (the recording one unless given).
    SettingsWindow& open(SettingsEngine* over = nullptr) {
        config.load();
        SettingsWindow::Services services;
        services.logFile = dir / "state/Tavro Endpoint/tavro.log";
        window = std::make_unique<SettingsWindow>(config, over ? *over : engine, alerts, loginItem, services);
        window->showAndRaise();
        settle();
        return *window;
    }
    void manage(const std::string& json) {
        ASSERT_EQ(platform::writeFileAtomic(dir / "managed.json", json, 0644), "");
    }
    void store(const std::string& key, const Json& value) { ASSERT_EQ(prefs.set(key, value), ""); }
    Json prefsFile() { return Json::parse(platform::readFile(dir / "config/prefs.json").value_or("{}")); }
    SettingRow& row(const std::string& key) {
        SettingRow* r = window->row(key);
        EXPECT_NE(r, nullptr) << key;
        return *r;
    }
    void click(QAbstractButton* button) {
        ASSERT_NE(button, nullptr);
        ASSERT_TRUE(button->isEnabled()) << button->text().toStdString();
        button->click();
        settle();
    }
    void type(const std::string& key, const QString& text) {
        QLineEdit* edit = row(key).lineEdit();
        edit->selectAll();
        QTest::keyClicks(edit, text);
    }
    void pick(const std::string& key, const QString& label) {
        QComboBox* combo = row(key).comboBox();
        const int i = combo->findText(label);
        ASSERT_GE(i, 0) << label.toStdString();
        combo->setCurrentIndex(i);
        emit combo->activated(i);
        settle();
    }

    test::TempDir dir;
    platform::Preferences prefs{dir / "config/prefs.json", dir / "managed.json", ::geteuid()};
    CountingSecrets secrets{dir / "config/secrets.json"};
    model::ConfigurationManager config{prefs, secrets};
    RecordingEngine engine;
    test::NotificationServer notifications;
    storage::AlertManager alerts{[] { return std::chrono::system_clock::now(); },
                                 platform::qt::DesktopNotifications(QDBusConnection::sessionBus(),
                                                                    notifications.service())};
    app::LoginItemManager loginItem{dir / "config/autostart", "/opt/tavro endpoint/tavro-endpoint"};
    std::unique_ptr<SettingsWindow> window;
};

}  // namespace

// --- the storage/upload coupling -----------------------------------------------------

TEST_F(SettingsWindowTest, StorageAndUploadSwitchesCoupleExceptForAForcedKey) {
    struct Case {
        const char* name;
        const char* managed;
        Json stored;                 // preferences before the window opens
        const char* toggle;          // the switch the user flips
        std::optional<bool> storageSaved, uploadSaved;  // nothing: not in the file
        bool liveStorage, liveUpload;
        bool applied;                // the engine took the change at once
    } cases[] = {
        {"upload on while storage is off turns storage on", nullptr, {{"storageEnabled", false}}, "uploadEnabled",
         true, true, true, true, true},
        {"storage off while upload is on turns upload off", nullptr,
         {{"storageEnabled", true}, {"uploadEnabled", true}}, "storageEnabled", false, false, false, false, false},
        {"storage forced off: upload on leaves it off", R"({"storageEnabled": false})", Json::object(),
         "uploadEnabled", std::nullopt, true, false, true, true},
        {"upload forced on: storage off leaves it on", R"({"uploadEnabled": true})", {{"storageEnabled", true}},
         "storageEnabled", false, std::nullopt, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(dir / "config");
        ASSERT_EQ(platform::writeFileAtomic(dir / "config/prefs.json", c.stored.dump(), 0600), "");
        std::error_code ec;
        fs::remove(dir / "managed.json", ec);
        if (c.managed) manage(c.managed);
        engine.configured.clear();
        open();
        ASSERT_FALSE(row(c.toggle).isLocked());
        click(row(c.toggle).checkBox());

        Json file = prefsFile();
        auto saved = [&](const char* key) -> std::optional<bool> {
            if (!file.contains(key)) return std::nullopt;
            return file[key].get<bool>();
        };
        EXPECT_EQ(saved("storageEnabled"), c.storageSaved);
        EXPECT_EQ(saved("uploadEnabled"), c.uploadSaved);
        EXPECT_EQ(config.config().storageEnabled, c.liveStorage);
        EXPECT_EQ(config.config().uploadEnabled, c.liveUpload);
        ASSERT_EQ(engine.configured.size(), c.applied ? 1u : 0u);
        if (c.applied) {
            EXPECT_EQ(engine.configured.back().storageEnabled, c.liveStorage);
            EXPECT_EQ(engine.configured.back().uploadEnabled, c.liveUpload);
        }
        window.reset();
    }
}

// --- change actions ------------------------------------------------------------------

TEST_F(SettingsWindowTest, EachEditSavesAtOnceAndTheEngineTakesOnlyTheApplyRows) {
    open();
    struct Case {
        const char* key;
        std::function<void()> edit;
        Json saved;
        bool applied;
    } cases[] = {
        {"intervalSeconds", [&] { pick("intervalSeconds", "5 seconds"); }, 5, true},
        {"collectGPU", [&] { click(row("collectGPU").checkBox()); }, false, false},
        {"logLevel", [&] { pick("logLevel", "Errors Only"); }, 3, false},
        {"maxStorageMB", [&] { click(row("maxStorageMB").stepper()->downButton()); }, 490, false},
        {"retentionDays", [&] { pick("retentionDays", "30 days"); }, 30, false},
        {"rotationPolicy", [&] { pick("rotationPolicy", "Hourly"); }, "hourly", false},
        {"alertsEnabled", [&] { click(row("alertsEnabled").checkBox()); }, true, true},
        {"alertSustainedSeconds", [&] { click(row("alertSustainedSeconds").stepper()->upButton()); }, 5, true},
        {"alertCooldownMinutes", [&] { pick("alertCooldownMinutes", "1 minute"); }, 1, true},
        {"uploadIntervalMinutes", [&] { pick("uploadIntervalMinutes", "1 hour"); }, 60, true},
        {"verifySSL", [&] { click(row("verifySSL").checkBox()); }, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const size_t before = engine.configured.size();
        c.edit();
        EXPECT_EQ(prefsFile()[c.key], c.saved);
        EXPECT_EQ(engine.configured.size(), before + (c.applied ? 1 : 0));
        if (c.applied) {
            EXPECT_EQ(config.config(), engine.configured.back());
        }
    }
}

TEST_F(SettingsWindowTest, DoneSavesAppliesAndRestartsOnlyARunningCollection) {
    for (bool running : {true, false}) {
        SCOPED_TRACE(running ? "running" : "stopped");
        auto monitor = realMonitor(dir / ("store-" + std::to_string(running)));
        MonitorSettingsEngine real(*monitor);
        if (running) monitor->start();
        std::vector<bool> runningChanges;
        QObject::connect(monitor.get(), &engine::PerformanceMonitor::runningChanged,
                         [&](bool r) { runningChanges.push_back(r); });
        open(&real);
        // An edit that only saves: the engine has not got it yet.
        const bool gpu = !config.config().collectGPU;
        click(row("collectGPU").checkBox());
        EXPECT_EQ(monitor->config().collectGPU, true);

        click(window->doneButton());
        EXPECT_FALSE(window->isVisible());
        EXPECT_EQ(monitor->config().collectGPU, gpu);
        EXPECT_EQ(prefsFile()["collectGPU"], gpu);
        EXPECT_EQ(monitor->isRunning(), running);
        const std::vector<bool> expected = running ? std::vector<bool>{false, true} : std::vector<bool>{};
        EXPECT_EQ(runningChanges, expected);
        window.reset();
        monitor->stop();
    }
}

// --- symbols -------------------------------------------------------------------------

// The page symbols and the file-manager buttons' symbols follow the palette:
// light on a dark one, dark on a light one (also when it changes while open).
TEST_F(SettingsWindowTest, SymbolsAreDrawnInThePalettesTextColour) {
    open();
    std::vector<QAbstractButton*> buttons;
    for (int i = 0; i < window->pages()->count(); ++i) buttons.push_back(window->pageButton(i));
    buttons.push_back(window->general()->showLogButton());
    buttons.push_back(window->storage()->findChild<QPushButton*>("showMetrics"));
    for (const QColor& text : {QColor(0xee, 0xee, 0xee), QColor(0x22, 0x24, 0x28)}) {
        SCOPED_TRACE(text.name().toStdString());
        QPalette palette = window->palette();
        palette.setColor(QPalette::ButtonText, text);
        palette.setColor(QPalette::WindowText, text);
        window->setPalette(palette);
        for (QAbstractButton* button : buttons) {
            SCOPED_TRACE(button->text().toStdString());
            ASSERT_NE(button, nullptr);
            const QImage image = button->icon().pixmap(22, 22).toImage().convertToFormat(QImage::Format_ARGB32);
            int inked = 0, other = 0;  // mostly opaque pixels in the text colour, and in a quite different one
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x) {
                    const QColor c = image.pixelColor(x, y);
                    if (c.alpha() < 128) continue;
                    const int off = std::abs(c.red() - text.red()) + std::abs(c.green() - text.green()) +
                                    std::abs(c.blue() - text.blue());
                    ++(off <= 12 ? inked : other);
                }
            EXPECT_GT(inked, 8);
            if (button->text() != "Alerts") {
                EXPECT_EQ(other, 0);  // the bell's red dot is its own colour
            }
        }
    }
}

// --- managed settings ----------------------------------------------------------------

TEST_F(SettingsWindowTest, AForcedRowIsDisabledLockedAndShowsItsValueAsItIs) {
    manage(R"({"storageEnabled": true, "maxStorageMB": 1024, "uploadIntervalMinutes": 10})");
    store("retentionDays", 5);  // not forced, not a choice
    open();
    EXPECT_TRUE(window->banner()->isVisibleTo(window.get()));
    for (const char* key : {"storageEnabled", "maxStorageMB", "uploadIntervalMinutes"}) {
        SCOPED_TRACE(key);
        EXPECT_TRUE(row(key).isLocked());
        EXPECT_FALSE(row(key).control()->isEnabled());
        EXPECT_TRUE(row(key).lock()->isVisibleTo(&row(key)));
        EXPECT_EQ(row(key).lock()->toolTip(), "This setting is managed by MDM and cannot be changed");
    }
    // Shown as forced, not clamped to the stepper's 10..500 nor hidden for lying outside the choices.
    EXPECT_EQ(row("maxStorageMB").stepper()->label()->text(), "Max Storage: 1024 MB");
    EXPECT_EQ(row("uploadIntervalMinutes").comboBox()->currentText(), "10 minutes");
    // An editable value outside the choices shows no choice and stays as stored.
    EXPECT_EQ(row("retentionDays").comboBox()->currentIndex(), -1);
    EXPECT_EQ(config.config().retentionDays, 5);
    // Other rows stay editable.
    EXPECT_FALSE(row("retentionDays").isLocked());
    EXPECT_TRUE(row("rotationPolicy").control()->isEnabled());
    EXPECT_FALSE(row("retentionDays").lock()->isVisibleTo(&row("retentionDays")));
    // The About tab names the managed configuration.
    EXPECT_TRUE(window->about()->managedNote()->isVisibleTo(window->about()));

    // Saving never writes a forced key.
    click(row("verifySSL").checkBox());
    EXPECT_FALSE(prefsFile().contains("maxStorageMB"));
    EXPECT_FALSE(prefsFile().contains("storageEnabled"));
}

TEST_F(SettingsWindowTest, TheManagedFileIsAskedAfreshAtEachRender) {
    open();
    EXPECT_FALSE(window->banner()->isVisibleTo(window.get()));
    EXPECT_FALSE(row("collectDisk").isLocked());

    // Forcing only a key outside the banner's five: a lock, no banner.
    manage(R"({"collectDisk": false})");
    window->render();
    EXPECT_TRUE(row("collectDisk").isLocked());
    EXPECT_FALSE(window->banner()->isVisibleTo(window.get()));
    EXPECT_FALSE(window->about()->managedNote()->isVisibleTo(window->about()));

    manage(R"({"intervalSeconds": 5})");
    window->render();
    EXPECT_FALSE(row("collectDisk").isLocked());
    EXPECT_TRUE(row("intervalSeconds").isLocked());
    EXPECT_TRUE(window->banner()->isVisibleTo(window.get()));
    EXPECT_EQ(window->size(), QSize(520, 480));
}

TEST_F(SettingsWindowTest, BadManagedFilesLeaveTheWindowUsable) {
    {
        SCOPED_TRACE("a value of the wrong type is locked at the loaded value");
        manage(R"({"maxStorageMB": "lots", "alertCPUThreshold": 900})");
        open();
        EXPECT_TRUE(row("maxStorageMB").isLocked());
        EXPECT_EQ(row("maxStorageMB").stepper()->label()->text(), "Max Storage: 500 MB");
        EXPECT_TRUE(row("alertCPUThreshold").isLocked());
        EXPECT_EQ(row("alertCPUThreshold").comboBox()->currentText(), ">90%");
        window.reset();
    }
    {
        SCOPED_TRACE("a managed file others may write is refused: nothing is forced");
        manage(R"({"storageEnabled": false})");
        ASSERT_EQ(::chmod((dir / "managed.json").c_str(), 0666), 0);
        open();
        EXPECT_FALSE(window->banner()->isVisibleTo(window.get()));
        EXPECT_FALSE(row("storageEnabled").isLocked());
        EXPECT_TRUE(row("storageEnabled").checkBox()->isChecked());
        window.reset();
    }
    {
        SCOPED_TRACE("a managed file that is not JSON");
        manage("storageEnabled = false");
        open();
        EXPECT_FALSE(row("storageEnabled").isLocked());
    }
}

// --- text fields and the token -------------------------------------------------------

TEST_F(SettingsWindowTest, TextFieldsSaveWhenEditingEndsAndTheTokenOnlyWhenItChanged) {
    ASSERT_EQ(secrets.write("hecToken", "old-token"), "");
    secrets.writes = 0;
    store("uploadEnabled", true);
    open();
    EXPECT_EQ(row("hecToken").lineEdit()->echoMode(), QLineEdit::Password);

    type("alertCPUNotificationTitle", "CPU is busy");
    EXPECT_FALSE(prefsFile().contains("alertCPUNotificationTitle"));  // nothing per keystroke
    QTest::keyClick(row("alertCPUNotificationTitle").lineEdit(), Qt::Key_Return);
    EXPECT_EQ(prefsFile()["alertCPUNotificationTitle"], "CPU is busy");
    EXPECT_TRUE(window->isVisible());  // Return in a field ends editing there, not Done
    EXPECT_TRUE(engine.configured.empty());  // a text only saves

    // Other rows' saves leave the secret store alone.
    click(row("collectGPU").checkBox());
    type("splunkIndex", "endpoint-metrics");
    QTest::keyClick(row("splunkIndex").lineEdit(), Qt::Key_Return);
    EXPECT_EQ(secrets.writes, 0);

    type("hecToken", "new-token");
    EXPECT_EQ(secrets.writes, 0);
    QTest::keyClick(row("hecToken").lineEdit(), Qt::Key_Return);
    EXPECT_EQ(secrets.writes, 1);
    EXPECT_EQ(secrets.read("hecToken").secret, "new-token");
    EXPECT_EQ(platform::readFile(dir / "config/prefs.json").value_or("").find("new-token"), std::string::npos);
    click(row("collectCPU").checkBox());
    EXPECT_EQ(secrets.writes, 1);

    // Text typed but not committed is kept when the window closes.
    type("sourcetype", "linux:tavro");
    window->close();
    EXPECT_EQ(prefsFile()["sourcetype"], "linux:tavro");
}

TEST_F(SettingsWindowTest, BadTextIsRefusedWithAMessageAndNeverLogged) {
    ASSERT_EQ(secrets.write("hecToken", "old-token"), "");
    store("uploadEnabled", true);
    store("alertsEnabled", true);
    test::LogCapture log;
    open();
    const auto prefsBefore = prefsFile();

    auto commit = [&](const std::string& key, const QString& text) {
        QLineEdit* edit = row(key).lineEdit();
        edit->setText(text);
        edit->setModified(true);
        row(key).commit();
        settle();
    };
    commit("hecToken", "secret\nInjected: header");
    EXPECT_TRUE(row("hecToken").problemLabel()->isVisibleTo(&row("hecToken")));
    EXPECT_EQ(row("hecToken").problemLabel()->text(),
              "The token cannot contain line breaks or other control characters. It was not saved.");
    EXPECT_EQ(secrets.read("hecToken").secret, "old-token");
    EXPECT_EQ(config.config().hecToken, "old-token");

    commit("alertMemoryNotificationBody", QString("Memory\x07 is low"));
    EXPECT_TRUE(row("alertMemoryNotificationBody").problemLabel()->isVisibleTo(&row("alertMemoryNotificationBody")));
    EXPECT_EQ(prefsFile(), prefsBefore);

    // Markup is kept as typed (notifications escape it) and shown as plain text.
    commit("alertMemoryNotificationBody", "<b>Memory</b> & {level}");
    EXPECT_FALSE(row("alertMemoryNotificationBody").problemLabel()->isVisibleTo(&row("alertMemoryNotificationBody")));
    EXPECT_EQ(prefsFile()["alertMemoryNotificationBody"], "<b>Memory</b> & {level}");

    // An endpoint the collector client would refuse is saved, with a hint under it.
    struct Endpoint {
        const char* text;
        const char* hint;  // nullptr: none
    } endpoints[] = {
        {"splunk.example.com:8088/services/collector",
         "Enter a full address, for example https://splunk.example.com:8088/services/collector/event"},
        {"https://splunk example.com/services/collector", "The endpoint cannot contain spaces."},
        {"http://splunk.example.com:8088/services/collector", "The endpoint must use https://"},
        {"   ", "The endpoint is blank. Enter the collector's https:// address."},
        {"https://splunk.example.com:8088/services/collector/event", nullptr},
    };
    for (const auto& e : endpoints) {
        SCOPED_TRACE(e.text);
        commit("hecEndpoint", e.text);
        EXPECT_EQ(prefsFile()["hecEndpoint"], e.text);
        QLabel* hint = row("hecEndpoint").hintLabel();
        EXPECT_EQ(hint->isVisibleTo(&row("hecEndpoint")), e.hint != nullptr);
        if (e.hint) {
            EXPECT_EQ(hint->text().toStdString(), e.hint);
        }
    }
    EXPECT_EQ(allLog(log).find("Injected"), std::string::npos);
    EXPECT_EQ(allLog(log).find("old-token"), std::string::npos);
}

// --- connection test against the collector stand-in ----------------------------------

// The upload page's actions stay below its scrolling form: at 520×480, with the
// managed banner taking room too, nothing has to be scrolled to reach them.
TEST_F(SettingsWindowTest, TestConnectionAndUploadNowAreInViewWithoutScrolling) {
    manage(R"({"storageEnabled": true})");
    store("uploadEnabled", true);
    open();
    ASSERT_EQ(window->size(), QSize(520, 480));
    ASSERT_TRUE(window->banner()->isVisibleTo(window.get()));
    window->pages()->setCurrentWidget(window->upload());
    settle();
    UploadTab& tab = *window->upload();
    EXPECT_GT(tab.verticalScrollBar()->maximum(), 0) << "the form itself is longer than the page";
    const int footerTop = window->doneButton()->mapTo(window.get(), QPoint(0, 0)).y();
    for (QWidget* action : std::initializer_list<QWidget*>{tab.testButton(), tab.uploadNowButton()}) {
        SCOPED_TRACE(static_cast<QPushButton*>(action)->text().toStdString());
        EXPECT_TRUE(action->isVisible());
        EXPECT_FALSE(tab.widget()->isAncestorOf(action)) << "not in the scrolling form";
        const QRect at(action->mapTo(window.get(), QPoint(0, 0)), action->size());
        EXPECT_TRUE(window->rect().contains(at));
        EXPECT_LT(at.bottom(), footerTop);
    }
    // Shown with their page only, and only while upload is on.
    window->pages()->setCurrentWidget(window->general());
    settle();
    EXPECT_FALSE(tab.testButton()->isVisible());
    window->pages()->setCurrentWidget(window->upload());
    store("uploadEnabled", false);
    config.load();
    settle();
    EXPECT_FALSE(tab.testButton()->isVisible());
    EXPECT_FALSE(tab.uploadNowButton()->isVisible());
}

TEST_F(SettingsWindowTest, TestConnectionShowsWhatTheCollectorSaid) {
    test::HecStandIn hec(&certificate());
    hec.setScript([](const test::RecordedRequest& r) {
        if (r.method == "POST" && r.header("Authorization") != "Splunk good-token")
            return test::ScriptedReply::json(403, R"({"text":"Invalid token","code":4})");
        return test::ScriptedReply::success();
    });
    const std::string https = hec.url("/services/collector/event");
    std::string http = https;
    http.replace(0, 5, "http");

    auto monitor = realMonitor(dir / "store");
    MonitorSettingsEngine real(*monitor);
    store("uploadEnabled", true);
    store("verifySSL", false);  // the stand-in's certificate is self-signed
    test::LogCapture log;
    open(&real);
    window->pages()->setCurrentWidget(window->upload());
    UploadTab& tab = *window->upload();
    EXPECT_EQ(tab.connectionText()->fullText(), "Not tested");
    EXPECT_TRUE(tab.warning()->isVisibleTo(&tab));
    EXPECT_FALSE(tab.testButton()->isEnabled());  // no endpoint, no token

    struct Case {
        std::string endpoint, token, shown;
        bool connected;
    } cases[] = {
        {https, "good-token", "Connected", true},
        {https, "wrong-token", "HTTP 403", false},
        {http, "good-token", "HEC not configured", false},
        {"   ", "good-token", "HEC not configured", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint + " " + c.token);
        type("hecEndpoint", QString::fromStdString(c.endpoint));
        type("hecToken", QString::fromStdString(c.token));
        EXPECT_FALSE(tab.warning()->isVisibleTo(&tab));  // at the keystroke, before any save
        click(tab.testButton());
        ASSERT_TRUE(waitFor([&] {
            return monitor->connectionStatus().state != engine::ConnectionStatus::State::testing;
        }));
        settle();
        const std::string shown = tab.connectionText()->fullText().toStdString();
        EXPECT_EQ(shown.rfind(c.shown, 0), 0u) << shown;
        EXPECT_EQ(monitor->connectionStatus().state == engine::ConnectionStatus::State::connected, c.connected);
        // The button saved and applied what was shown.
        EXPECT_EQ(prefsFile()["hecEndpoint"], c.endpoint);
        EXPECT_EQ(monitor->config().hecToken, c.token);
    }
    // An empty endpoint: the warning is back and the button cannot be pressed.
    type("hecEndpoint", "");
    QTest::keyClick(row("hecEndpoint").lineEdit(), Qt::Key_Backspace);
    EXPECT_TRUE(tab.warning()->isVisibleTo(&tab));
    EXPECT_FALSE(tab.testButton()->isEnabled());
    for (const char* token : {"good-token", "wrong-token"}) EXPECT_EQ(allLog(log).find(token), std::string::npos);
}

// --- storage -------------------------------------------------------------------------

TEST_F(SettingsWindowTest, ClearAllAsksFirstAndOnlyConfirmRemovesTheStore) {
    const std::string data = dir / "store";
    fs::create_directories(data + "/metrics");
    fs::create_directories(data + "/upload");
    const std::string day = data + "/metrics/metrics-2026-12-14.jsonl";
    const std::string queue = data + "/upload/pending.jsonl";
    for (const auto& f : {day, queue}) {
        std::ofstream out(f);
        for (int i = 0; i < 50; ++i) out << Json{{"timestamp", "2026-12-14T10:00:00.000Z"}}.dump() << "\n";
    }
    // Made after the files, so its first storage summary already counts them.
    auto monitor = realMonitor(data);
    MonitorSettingsEngine real(*monitor);
    open(&real);
    window->pages()->setCurrentWidget(window->storage());
    settle();
    StorageTab& tab = *window->storage();
    ASSERT_NE(tab.statusValue("Storage files:"), nullptr);
    EXPECT_EQ(tab.statusValue("Storage files:")->text(), "1");

    auto answer = [&](const char* button) {
        click(tab.clearButton());
        ASSERT_TRUE(waitFor([&] { return tab.clearConfirmation() && tab.clearConfirmation()->isVisible(); }));
        QMessageBox* box = tab.clearConfirmation();
        EXPECT_EQ(box->windowTitle(), "Clear All Data");
        EXPECT_EQ(box->text(), "This will permanently delete all stored metrics data.");
        auto* b = box->findChild<QAbstractButton*>(button);
        ASSERT_NE(b, nullptr);
        b->click();
        settle();
    };
    answer("cancelClearAll");
    EXPECT_TRUE(fs::exists(day));
    EXPECT_TRUE(fs::exists(queue));

    answer("confirmClearAll");
    EXPECT_FALSE(fs::exists(day));
    EXPECT_FALSE(fs::exists(queue));
    EXPECT_EQ(tab.statusValue("Records:")->text(), "0");
    EXPECT_EQ(tab.statusValue("Oldest record:"), nullptr);
}

// --- login item ----------------------------------------------------------------------

TEST_F(SettingsWindowTest, LaunchAtLoginCreatesAndRemovesTheAutostartEntry) {
    open();
    const std::string entry = dir / "config/autostart/com.menix.tavro.desktop";
    QCheckBox* box = window->general()->launchAtLogin();
    EXPECT_FALSE(box->isChecked());
    click(box);
    ASSERT_TRUE(fs::exists(entry));
    EXPECT_NE(platform::readFile(entry).value_or("").find("Exec=\"/opt/tavro endpoint/tavro-endpoint\""),
              std::string::npos);
    EXPECT_TRUE(box->isChecked());
    click(box);
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(box->isChecked());

    // A registration that fails (the folder is a file) leaves the switch showing the real state.
    fs::remove_all(dir / "config/autostart");
    ASSERT_EQ(platform::writeFileAtomic(dir / "config/autostart", "not a folder", 0600), "");
    click(box);
    EXPECT_FALSE(box->isChecked());
}

// --- alerts --------------------------------------------------------------------------

TEST_F(SettingsWindowTest, NotificationStatusAndTestAlert) {
    store("alertsEnabled", true);
    open();
    window->pages()->setCurrentWidget(window->alertsTab());
    AlertsTab& tab = *window->alertsTab();
    ASSERT_TRUE(waitFor([&] { return tab.permission() != AlertsTab::Permission::checking; }));
    EXPECT_EQ(tab.permission(), AlertsTab::Permission::enabled);
    EXPECT_EQ(tab.permissionText()->text(), "Notifications enabled");

    click(tab.testAlertButton());
    ASSERT_TRUE(notifications.waitForPosts(1, 5s));
    EXPECT_EQ(notifications.posted()[0].summary, "Tavro Test Alert");
    EXPECT_EQ(notifications.posted()[0].body, "This is a test notification. Alerts are working correctly.");
    EXPECT_EQ(tab.permission(), AlertsTab::Permission::enabled);  // the test alert does not re-check
}

TEST_F(SettingsWindowTest, NotificationsWithoutAServerAreShownAsNotEnabled) {
    storage::AlertManager none([] { return std::chrono::system_clock::now(); },
                               platform::qt::DesktopNotifications(QDBusConnection::sessionBus(),
                                                                  "com.menix.tavro.test.nobody"));
    store("alertsEnabled", true);
    config.load();
    SettingsWindow w(config, engine, none, loginItem);
    w.show();
    w.pages()->setCurrentWidget(w.alertsTab());
    AlertsTab& tab = *w.alertsTab();
    ASSERT_TRUE(waitFor([&] { return tab.permission() != AlertsTab::Permission::checking; }));
    EXPECT_EQ(tab.permissionText()->text(), "Notifications not enabled");
    // Why, in this desktop's terms: there is no settings pane to send the user to.
    auto* help = tab.findChild<QLabel*>("permissionHelp");
    ASSERT_NE(help, nullptr);
    EXPECT_TRUE(help->isVisibleTo(&tab));
    EXPECT_EQ(help->text(), "No notification service is running on this desktop.");
    EXPECT_TRUE(tab.testAlertButton()->isVisibleTo(&tab));
    none.waitForNotifications();
}

TEST_F(SettingsWindowTest, AlertSectionsFollowTheirSwitches) {
    store("storageEnabled", false);
    open();
    AlertsTab& tab = *window->alertsTab();
    auto shown = [&](const char* key) { return row(key).isVisibleTo(&tab); };
    EXPECT_FALSE(shown("alertInBackground"));
    EXPECT_FALSE(shown("alertCPUThreshold"));
    click(row("alertsEnabled").checkBox());
    EXPECT_TRUE(shown("alertInBackground"));
    EXPECT_TRUE(shown("alertCPUNotificationTitle"));
    EXPECT_TRUE(shown("alertMemorySustainedSeconds"));
    pick("alertMemoryPressureLevel", "Disabled");
    EXPECT_FALSE(shown("alertMemorySustainedSeconds"));
    click(row("alertShowNotification").checkBox());
    EXPECT_FALSE(shown("alertCPUNotificationTitle"));
    // Hidden rows keep their values.
    EXPECT_EQ(config.config().alertMemorySustainedSeconds, 0);
    click(row("alertsEnabled").checkBox());
    EXPECT_FALSE(shown("alertCPUThreshold"));
    EXPECT_EQ(config.config().alertMemoryPressureLevel, 0);
}

// --- texts ---------------------------------------------------------------------------

TEST(SettingsTexts, ChoiceLabelsAndTimes) {
    struct Minutes {
        std::int64_t m;
        const char* text;
    } minutes[] = {{1, "1 minute"}, {45, "45 minutes"}, {0, "0 minutes"}, {60, "1 hour"},
                   {90, "1 hour"},  {120, "2 hours"},   {150, "2 hours"}};
    for (const auto& c : minutes) EXPECT_EQ(formatMinutes(c.m), c.text);
    EXPECT_EQ(formatSeconds(1), "1 second");
    EXPECT_EQ(formatSeconds(10), "10 seconds");
    EXPECT_EQ(stepperText(settingField("maxStorageMB"), 1024), "Max Storage: 1024 MB");
    EXPECT_EQ(stepperText(settingField("alertSustainedSeconds"), 30), "CPU Sustained Duration: 30s");

    EXPECT_EQ(oldestRecordText("2026-01-05T10:00:00Z"), "2026-01-05T10:00:00Z");
    EXPECT_EQ(oldestRecordText("not a time"), "not a time");
    EXPECT_NE(oldestRecordText("2026-01-05T10:00:00.250+01:00"), "2026-01-05T10:00:00.250+01:00");
    EXPECT_EQ(elapsedText(5s), "5 sec");
    EXPECT_EQ(elapsedText(185s), "3 min");
    EXPECT_EQ(elapsedText(3h + 5min), "3 hr, 5 min");
    EXPECT_EQ(elapsedText(48h), "2 days");
}

TEST(SettingsFields, TheWindowEditsEverySettingButTheThreeOfTheCommandLine) {
    std::set<std::string_view> edited;
    for (const auto& f : settingFields()) EXPECT_TRUE(edited.insert(f.key).second) << f.key;
    for (auto key : model::monitorConfigKeys()) {
        const bool commandLineOnly =
            key == "headlessMode" || key == "captureDurationMinutes" || key == "watchedProcesses";
        EXPECT_EQ(edited.contains(key), !commandLineOnly) << key;
    }
}

// --- keyboard and screen reader ------------------------------------------------------

// Keyboard alone: the window opens on the first page's first control; on every page Tab
// walks the page buttons, the page's controls row by row (top to bottom, blocks side by
// side left first; each control before its info button), Done, and comes round, never
// stopping where nothing shows.
TEST_F(SettingsWindowTest, TabWalksEveryPageInReadingOrder) {
    store("alertsEnabled", true);
    store("uploadEnabled", true);
    open();
    EXPECT_EQ(window->focusWidget(), window->general()->launchAtLogin()) << "the first page's first control";
    for (int page = 0; page < window->pages()->count(); ++page) {
        QAbstractButton* pageButton = window->pageButton(page);
        SCOPED_TRACE(pageButton->text().toStdString());
        pageButton->setFocus(Qt::TabFocusReason);
        QTest::keyClick(pageButton, Qt::Key_Space);
        settle();
        ASSERT_EQ(window->pages()->currentIndex(), page);
        std::vector<QWidget*> walk;
        for (int n = 0; n < 200; ++n) {
            QTest::keyClick(window->focusWidget(), Qt::Key_Tab);
            QWidget* now = window->focusWidget();
            ASSERT_NE(now, nullptr);
            if (now == pageButton) break;
            walk.push_back(now);
        }
        ASSERT_EQ(window->focusWidget(), pageButton) << "Tab comes round; it went: " << [&] {
            std::string names;
            for (QWidget* w : walk) names += w->accessibleName().toStdString() + "/" + w->objectName().toStdString() + "; ";
            return names;
        }();
        auto at = [&](const QWidget* w) { return std::find(walk.begin(), walk.end(), w) - walk.begin(); };
        std::set<QWidget*> seen;
        for (QWidget* w : walk) {
            EXPECT_TRUE(w->isVisible() && w->isEnabled()) << w->metaObject()->className();
            EXPECT_TRUE(seen.insert(w).second) << "visited twice: " << w->accessibleName().toStdString();
        }
        // Done, then the page buttons from the first.
        const auto done = at(window->doneButton());
        ASSERT_LT(done, static_cast<long>(walk.size()));
        for (int b = 0; b < page; ++b) EXPECT_EQ(at(window->pageButton(b)), done + 1 + b);
        // Every control the page shows is reached, before Done.
        SettingsTab* tab = window->tab(page);
        for (QWidget* w : tab->widget()->findChildren<QWidget*>()) {
            if (!w->isVisible() || !w->isEnabled() || !(w->focusPolicy() & Qt::TabFocus)) continue;
            EXPECT_LT(at(w), done) << "not reached before Done: " << w->metaObject()->className() << " "
                                   << w->accessibleName().toStdString();
        }
        // Rows in reading order; within a row the control comes before its info button.
        std::vector<std::pair<long, SettingRow*>> rows;
        for (SettingRow* r : tab->rows()) {
            if (!r->isVisible() || !r->control()->isEnabled()) continue;
            long first = static_cast<long>(walk.size()), last = -1;
            for (QWidget* w : walk)
                if (r->control() == w || r->control()->isAncestorOf(w)) {
                    first = std::min<long>(first, at(w));
                    last = std::max<long>(last, at(w));
                }
            ASSERT_GE(last, 0) << r->field().key;
            if (r->infoButton() && !r->lineEdit()) {
                EXPECT_GT(at(r->infoButton()), last) << r->field().key << ": the info button before its control";
                // A screen reader's review reads the row in the same order.
                QAccessibleInterface* row = QAccessible::queryAccessibleInterface(r);
                EXPECT_LT(row->indexOfChild(QAccessible::queryAccessibleInterface(r->control())),
                          row->indexOfChild(QAccessible::queryAccessibleInterface(r->infoButton())))
                    << r->field().key << ": read after its info button";
            }
            rows.emplace_back(first, r);
        }
        std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (std::size_t i = 1; i < rows.size(); ++i) {
            const QPoint a = rows[i - 1].second->mapTo(tab->widget(), QPoint(0, 0));
            const QPoint b = rows[i].second->mapTo(tab->widget(), QPoint(0, 0));
            EXPECT_TRUE(b.y() > a.y() || (b.y() == a.y() && b.x() > a.x()))
                << rows[i - 1].second->field().key << " then " << rows[i].second->field().key;
        }
    }
}

// What a screen reader is told: the window is a window, the page buttons are page tabs
// (the shown one selected) in a page tab list, and the controls say which setting they
// change.
TEST_F(SettingsWindowTest, ControlsAreReadAsWhatTheyAre) {
    store("alertsEnabled", true);
    open();
    QAccessibleInterface* w = QAccessible::queryAccessibleInterface(window.get());
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->role(), QAccessible::Window);
    EXPECT_EQ(w->text(QAccessible::Name), "Tavro Endpoint Settings");
    const std::vector<std::string> titles{"General", "Collection", "Storage", "Upload", "Alerts", "About"};
    for (int i = 0; i < static_cast<int>(titles.size()); ++i) {
        QAbstractButton* b = window->pageButton(i);
        QAccessibleInterface* tab = QAccessible::queryAccessibleInterface(b);
        EXPECT_EQ(tab->role(), QAccessible::PageTab) << titles[i];
        EXPECT_EQ(tab->text(QAccessible::Name).toStdString(), titles[i]);
        EXPECT_EQ(tab->state().selected, i == 0) << titles[i];
        EXPECT_EQ(tab->parent()->role(), QAccessible::PageTabList);
    }
    // A page tab pressed by a screen reader's action shows its page.
    QAccessibleInterface* alertsTab = QAccessible::queryAccessibleInterface(window->pageButton(4));
    alertsTab->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    settle();
    EXPECT_EQ(window->pages()->currentWidget(), window->alertsTab());
    EXPECT_TRUE(alertsTab->state().selected);

    Stepper* sustained = row("alertSustainedSeconds").stepper();
    EXPECT_EQ(sustained->downButton()->accessibleName(), "Decrease CPU Sustained Duration");
    EXPECT_EQ(sustained->upButton()->accessibleName(), "Increase CPU Sustained Duration");
    EXPECT_EQ(sustained->upButton()->accessibleDescription(), sustained->label()->text());
    EXPECT_EQ(row("maxStorageMB").stepper()->upButton()->accessibleName(), "Increase Max Storage");
    EXPECT_EQ(row("alertCPUThreshold").infoButton()->accessibleName(), "More information about CPU Alert Threshold");
    EXPECT_EQ(row("intervalSeconds").comboBox()->accessibleName(), "Collection Interval");
}

// The window opens centred in the screen's available area (a window manager that
// places windows itself would otherwise put it in a corner).
TEST_F(SettingsWindowTest, OpensCentred) {
    open();
    const QRect area = window->screen()->availableGeometry();
    const QPoint centre = window->frameGeometry().center();
    EXPECT_LE(std::abs(centre.x() - area.center().x()), 3);
    EXPECT_LE(std::abs(centre.y() - area.center().y()), 3);
}
