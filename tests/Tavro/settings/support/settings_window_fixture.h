// The settings window's test fixture: the window offscreen against the real
// configuration manager, preferences file, token file, login item file, alert
// manager (with a notification server on the test's session bus) and, where
// the engine matters, the real PerformanceMonitor with the collector stand-in.
#pragma once

#include "Tavro/app/login_item_manager.h"
#include "Tavro/engine/performance_monitor.h"
#include "Tavro/storage/metrics_storage.h"
#include "Tavro/engine/monitor_status.h"
#include "Tavro/engine/process_pins.h"
#include "Tavro/engine/upload_bookkeeping.h"
#include "Tavro/engine/monitor_services.h"
#include "Tavro/model/configuration_manager.h"
#include "Tavro/settings/settings_window.h"
#include "Tavro/storage/alert_manager.h"
#include "Tavro/storage/hec/splunk_hec_client.h"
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

namespace tavro::settings::window_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = tavro::json::Json;

// QApplication takes argc by reference and keeps argv, so both are static and outlive it. The
// object is made on the first call and never deleted, so neither a test's teardown nor the end of
// the process takes it away while a widget still exists.
inline QApplication& widgetApp() {
    static int argc = 1;
    static char name[] = "settings_window_test";
    static char* argv[] = {name, nullptr};
    static auto* app = new QApplication(argc, argv);
    return *app;
}

// Runs the event loop while it waits, so timers, queued signals and replies that the predicate
// depends on can arrive. The helper's result is handed on, so a caller to whom a timeout matters
// has to look at it.
inline bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
    return test::processEventsUntil(pred, limit.count());
}

// The predicate is never true, so the event loop runs for the whole of `d`. This is for places
// with no condition to wait for, such as layout after a click; where there is one, waitFor() ends
// as soon as it holds.
inline void settle(std::chrono::milliseconds d = 50ms) { waitFor([] { return false; }, d); }

inline std::string allLog(const test::LogCapture& log) {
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
        // Counted before the file is touched, so the number tells attempts and includes a write
        // that returns an error. The same goes for `removes`; reads are not counted.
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
    // Grows by one entry for each configure() call, in order, so back() is the latest
    // configuration the window handed over.
    std::vector<model::MonitorConfig> configured;
    // Method names in call order, which lets a test check a sequence such as stop, clearStorage,
    // start as well as a single call.
    std::vector<std::string> calls;
    bool running = false;
    // Plain values that a test sets and the getters return as they are. Assigning to one emits no
    // signal.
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
    // Leaves no trace in `calls`, so a test that compares the whole list need not allow for status
    // refreshes.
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
    // Full and fast collections both return this one sample. Only the stamp and the host name are
    // filled in, so nothing depends on the load of the machine that runs the tests.
    static model::SystemMetrics sample() {
        model::SystemMetrics m;
        m.timestamp = "2026-12-14T10:00:00.000+00:00";
        m.hostname = "host-a";
        return m;
    }
};
// Returns no events whatever the sample holds, so the monitor's own collections cannot add alerts
// to those a window test causes through the fixture's AlertManager.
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
// Drops the handler, so no wake event ever reaches the monitor.
struct NoWake : engine::WakeSource {
    void setHandler(std::function<void()>) override {}
};
struct PathUp : engine::NetworkPathWaiter {
    // Calls `ready` before start() returns, so the network counts as up at once and cancel() has
    // nothing left to stop.
    void start(std::function<void()> ready) override { ready(); }
    void cancel() override {}
};

// The collector client the application builds, over the real HEC client.
struct HECUpload : engine::UploadClient {
    explicit HECUpload(std::shared_ptr<storage::SplunkHECClient> c) : client(std::move(c)) {}
    storage::BatchResult sendBatch(const storage::HECEvents& events) override {
        // Takes result() on the spot, because the interface wants the plain value and not the
        // object the client returns.
        return client->sendBatch(events).result();
    }
    storage::ConnectionResult testConnection() override { return client->testConnection().result(); }
    std::shared_ptr<storage::SplunkHECClient> client;
};

// Builds a monitor whose storage and upload client are the real ones, with everything else
// replaced by the quiet types above. Storage goes to `dataDir` and its logs to the folder below
// it, so give each test its own folder. The event loop runs during the call, for at most the 10 s
// of waitFor().
inline std::unique_ptr<engine::PerformanceMonitor> realMonitor(const std::string& dataDir) {
    engine::MonitorServices s;
    s.sampleSource = std::make_shared<QuietSource>();
    s.storage = std::make_shared<storage::MetricsStorage>(model::MonitorConfig{},
                                                          storage::StorageLocation{dataDir, dataDir + "/logs"});
    s.alerts = std::make_shared<NoAlerts>();
    s.makeUploadClient =
        [](const model::MonitorConfig& c) -> std::variant<std::shared_ptr<engine::UploadClient>, storage::HECError> {
        auto made = storage::SplunkHECClient::create(c.hecEndpoint, c.hecToken, c.splunkIndex, c.sourcetype, c.verifySSL);
        // create() yields either an error or a client. The error is handed on unchanged so the
        // monitor has the reason; past this line `made` holds the client, so std::get cannot
        // throw.
        if (auto* refused = std::get_if<storage::HECError>(&made)) return *refused;
        return std::make_shared<HECUpload>(std::get<std::shared_ptr<storage::SplunkHECClient>>(std::move(made)));
    };
    s.registration = std::make_shared<Registered>();
    s.wake = std::make_shared<NoWake>();
    s.makePathWaiter = [] { return std::make_unique<PathUp>(); };
    s.networkWaitTimeout = [] { return 200ms; };
    // Pinned processes are neither loaded nor saved, so no list carries over from one test to
    // another.
    s.loadPinned = [] { return std::nullopt; };
    s.savePinned = [](const std::vector<std::string>&) {};
    // Does nothing, since really ending the application would end the test run with it.
    s.terminateApplication = [] {};
    s.timing = {60'000ms, 60'000ms, 60'000ms, 1'000ms};
    auto m = std::make_unique<engine::PerformanceMonitor>(std::move(s));
    waitFor([&] { return m->collectionsEnded() >= 2; });  // the pre-warm's two samples
    return m;
}

// Generated on the first call and then shared by the whole process, so tests do not each pay for a
// new certificate.
inline const test::TestCertificate& certificate() {
    static const test::TestCertificate cert = test::TestCertificate::generate();
    return cert;
}

// --- fixture -------------------------------------------------------------------------

class SettingsWindowTest : public ::testing::Test {
protected:
    // The members below are built before this body runs, and take their paths straight from `dir`.
    // The variables set here serve code that looks up the XDG folders later. No widget exists yet:
    // the window is made in open(), after widgetApp() has run.
    SettingsWindowTest() {
        widgetApp();
        ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    }
    // The window refers to the configuration, the engine, the alert manager and the login item, so
    // it goes first. Only then is the wait complete, as nothing from the window can post any more,
    // and the notification server is still there to answer.
    ~SettingsWindowTest() override {
        window.reset();
        alerts.waitForNotifications();
    }

    // Builds the window over `engine` (the recording one unless given).
    SettingsWindow& open(SettingsEngine* over = nullptr) {
        // Loading comes before the window is built, so values written with store() or manage()
        // before open() are what the window first shows. On a second call the new window is built
        // before the old one is destroyed.
        config.load();
        SettingsWindow::Services services;
        // Spelled out from `dir`, below the same folder that the constructor sets as
        // XDG_STATE_HOME.
        services.logFile = dir / "state/Tavro Endpoint/tavro.log";
        window = std::make_unique<SettingsWindow>(config, over ? *over : engine, alerts, loginItem, services);
        window->showAndRaise();
        settle();
        return *window;
    }
    // Writes the file that `prefs` was given as its managed file. It belongs to the test's own
    // user, whose id `prefs` was given too.
    void manage(const std::string& json) {
        ASSERT_EQ(platform::writeFileAtomic(dir / "managed.json", json, 0644), "");
    }
    void store(const std::string& key, const Json& value) { ASSERT_EQ(prefs.set(key, value), ""); }
    // Reads the disk again on each call, so it shows what was really saved and not what `prefs`
    // holds in memory. A file not written yet counts as an empty object.
    Json prefsFile() { return Json::parse(platform::readFile(dir / "config/prefs.json").value_or("{}")); }
    // Needs open() first, as do type() and pick(), which go through it.
    SettingRow& row(const std::string& key) {
        SettingRow* r = window->row(key);
        EXPECT_NE(r, nullptr) << key;
        return *r;
    }
    // An ASSERT leaves only this helper; the calling test goes on, unless it checks
    // HasFatalFailure() itself.
    void click(QAbstractButton* button) {
        ASSERT_NE(button, nullptr);
        // Qt ignores click() on a disabled button, so without this check the test would fail later
        // and far from the cause.
        ASSERT_TRUE(button->isEnabled()) << button->text().toStdString();
        button->click();
        settle();
    }
    void type(const std::string& key, const QString& text) {
        QLineEdit* edit = row(key).lineEdit();
        // With everything selected, the first key replaces the old text. No Enter is sent, the
        // focus is not moved and the event loop is not settled afterwards; a test that needs the
        // edit committed does that itself.
        edit->selectAll();
        QTest::keyClicks(edit, text);
    }
    void pick(const std::string& key, const QString& label) {
        QComboBox* combo = row(key).comboBox();
        const int i = combo->findText(label);
        ASSERT_GE(i, 0) << label.toStdString();
        combo->setCurrentIndex(i);
        // setCurrentIndex() does not emit activated(), which Qt keeps for choices by the user, so
        // it is sent by hand. It goes out even when the label was already the current one.
        emit combo->activated(i);
        settle();
    }

    // The order of these members matters: `dir` supplies the paths, `config` refers to `prefs` and
    // `secrets`, and `alerts` asks `notifications` for its service name. Destruction runs the
    // other way round, starting with the window.
    test::TempDir dir;
    platform::Preferences prefs{dir / "config/prefs.json", dir / "managed.json", ::geteuid()};
    CountingSecrets secrets{dir / "config/secrets.json"};
    model::ConfigurationManager config{prefs, secrets};
    RecordingEngine engine;
    test::NotificationServer notifications;
    storage::AlertManager alerts{[] { return std::chrono::system_clock::now(); },
                                 platform::qt::DesktopNotifications(QDBusConnection::sessionBus(),
                                                                    notifications.service())};
    // The program path contains a space, so a login item written from it has to cope with one.
    app::LoginItemManager loginItem{dir / "config/autostart", "/opt/tavro endpoint/tavro-endpoint"};
    std::unique_ptr<SettingsWindow> window;
};

}  // namespace tavro::settings::window_test
