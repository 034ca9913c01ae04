// The settings pages driven through their widgets, offscreen: text fields and
// the token, the connection test against the collector stand-in, clearing the
// store, the login item and the alert sections.
#include "Tavro/settings/support/settings_window_fixture.h"

using namespace tavro;
using namespace tavro::settings;
using namespace tavro::settings::window_test;

// --- text fields and the token -------------------------------------------------------

TEST_F(SettingsWindowTest, TextFieldsSaveWhenEditingEndsAndTheTokenOnlyWhenItChanged) {
    ASSERT_EQ(secrets.write("hecToken", "old-token"), "");
    // The write that seeds the token is counted too, so the counter is reset and from here on
    // shows only what the window writes.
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
    // Typing alone must not reach the secret store; the Return key below is what commits the
    // field.
    EXPECT_EQ(secrets.writes, 0);
    QTest::keyClick(row("hecToken").lineEdit(), Qt::Key_Return);
    EXPECT_EQ(secrets.writes, 1);
    EXPECT_EQ(secrets.read("hecToken").secret, "new-token");
    // The file is searched as raw text, so the token would be found under whatever key it had been
    // saved.
    EXPECT_EQ(platform::readFile(dir / "config/prefs.json").value_or("").find("new-token"), std::string::npos);
    // Saving another row after the token has changed must not write it a second time.
    click(row("collectCPU").checkBox());
    EXPECT_EQ(secrets.writes, 1);

    // Text typed but not committed is kept when the window closes.
    type("sourcetype", "linux:tavro");
    // Closing has to commit the field still being edited, since no Return was pressed in it.
    window->close();
    EXPECT_EQ(prefsFile()["sourcetype"], "linux:tavro");
}

TEST_F(SettingsWindowTest, BadTextIsRefusedWithAMessageAndNeverLogged) {
    ASSERT_EQ(secrets.write("hecToken", "old-token"), "");
    store("uploadEnabled", true);
    store("alertsEnabled", true);
    test::LogCapture log;
    open();
    // Taken after the window has opened, so a later difference can come only from the commits
    // below.
    const auto prefsBefore = prefsFile();

    // Puts a text into a field and commits it without key presses, which suits control characters.
    // setText clears Qt's modified flag, so it is set by hand to make the text count as edited by
    // the user.
    auto commit = [&](const std::string& key, const QString& text) {
        QLineEdit* edit = row(key).lineEdit();
        edit->setText(text);
        edit->setModified(true);
        row(key).commit();
        settle();
    };
    // The token is sent in the Authorization header, where a line break would end the header and
    // turn the rest into another one.
    commit("hecToken", "secret\nInjected: header");
    // isVisibleTo asks whether the label would show if its row did, so the check works whichever
    // page is in front.
    EXPECT_TRUE(row("hecToken").problemLabel()->isVisibleTo(&row("hecToken")));
    EXPECT_EQ(row("hecToken").problemLabel()->text(),
              "The token cannot contain line breaks or other control characters. It was not saved.");
    // The refused text replaces nothing: the old token stays in the secret store and in the loaded
    // configuration.
    EXPECT_EQ(secrets.read("hecToken").secret, "old-token");
    EXPECT_EQ(config.config().hecToken, "old-token");

    // The space after \x07 ends the hex escape; a hex digit there would be read as part of it.
    commit("alertMemoryNotificationBody", QString("Memory\x07 is low"));
    EXPECT_TRUE(row("alertMemoryNotificationBody").problemLabel()->isVisibleTo(&row("alertMemoryNotificationBody")));
    // Neither refused text has reached the preferences, which still equal the copy taken at the
    // start.
    EXPECT_EQ(prefsFile(), prefsBefore);

    // Markup is kept as typed (notifications escape it) and shown as plain text.
    commit("alertMemoryNotificationBody", "<b>Memory</b> & {level}");
    // A text that passes also takes away the message left by the refused one before it.
    EXPECT_FALSE(row("alertMemoryNotificationBody").problemLabel()->isVisibleTo(&row("alertMemoryNotificationBody")));
    EXPECT_EQ(prefsFile()["alertMemoryNotificationBody"], "<b>Memory</b> & {level}");

    // An endpoint the collector client would refuse is saved, with a hint under it.
    struct Endpoint {
        // The four bad addresses each break another rule: no scheme, a space inside, plain http,
        // and nothing but blanks. Each is stored exactly as typed, so the hint is advice and does
        // not block the save.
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
    // All rows run in the same window, so the good address at the end also shows that an earlier
    // hint is hidden again.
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
    // Both the refused text and the token it would have replaced must stay out of the log.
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
    // The checks on position mean something only at this size and with the banner taking its
    // share, so both are asserted before going on.
    ASSERT_EQ(window->size(), QSize(520, 480));
    ASSERT_TRUE(window->banner()->isVisibleTo(window.get()));
    window->pages()->setCurrentWidget(window->upload());
    settle();
    UploadTab& tab = *window->upload();
    // A maximum above 0 means the form does not fit its view. If it did fit, finding the buttons
    // in view would prove nothing about scrolling.
    EXPECT_GT(tab.verticalScrollBar()->maximum(), 0) << "the form itself is longer than the page";
    // Positions are mapped to the window's coordinates, because widgets with different parents
    // cannot be compared by their own.
    const int footerTop = window->doneButton()->mapTo(window.get(), QPoint(0, 0)).y();
    for (QWidget* action : std::initializer_list<QWidget*>{tab.testButton(), tab.uploadNowButton()}) {
        SCOPED_TRACE(static_cast<QPushButton*>(action)->text().toStdString());
        EXPECT_TRUE(action->isVisible());
        // widget() is the content the scroll area moves, so a button outside it keeps its place
        // however far the form is scrolled.
        EXPECT_FALSE(tab.widget()->isAncestorOf(action)) << "not in the scrolling form";
        const QRect at(action->mapTo(window.get(), QPoint(0, 0)), action->size());
        EXPECT_TRUE(window->rect().contains(at));
        // The button has to end above the Done button's row, since being inside the window would
        // still allow an overlap.
        EXPECT_LT(at.bottom(), footerTop);
    }
    // Shown with their page only, and only while upload is on.
    window->pages()->setCurrentWidget(window->general());
    settle();
    // isVisible, unlike isVisibleTo, is true only if the whole chain of parents is shown, so it
    // turns false when another page comes to the front.
    EXPECT_FALSE(tab.testButton()->isVisible());
    window->pages()->setCurrentWidget(window->upload());
    store("uploadEnabled", false);
    // The window is already open, so the changed preference is loaded again by hand before the
    // page is checked.
    config.load();
    settle();
    EXPECT_FALSE(tab.testButton()->isVisible());
    EXPECT_FALSE(tab.uploadNowButton()->isVisible());
}

TEST_F(SettingsWindowTest, TestConnectionShowsWhatTheCollectorSaid) {
    test::HecStandIn hec(&certificate());
    // Only a POST with another Authorization value gets the 403; every other request succeeds,
    // whatever token it carries.
    hec.setScript([](const test::RecordedRequest& r) {
        if (r.method == "POST" && r.header("Authorization") != "Splunk good-token")
            return test::ScriptedReply::json(403, R"({"text":"Invalid token","code":4})");
        return test::ScriptedReply::success();
    });
    const std::string https = hec.url("/services/collector/event");
    std::string http = https;
    // Swaps the five letters of "https" for "http" and leaves host, port and path alone, so the
    // scheme is the only difference between the two addresses.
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
    // With neither an endpoint nor a token there is nothing to test, so the button stays off while
    // the warning shows.
    EXPECT_FALSE(tab.testButton()->isEnabled());  // no endpoint, no token

    struct Case {
        // shown is only the start of the expected text, so the page may add details after it.
        std::string endpoint, token, shown;
        bool connected;
    } cases[] = {
        {https, "good-token", "Connected", true},
        {https, "wrong-token", "HTTP 403", false},
        {http, "good-token", "HEC not configured", false},
        {"   ", "good-token", "HEC not configured", false},
    };
    // The cases share one window and one monitor, so each must also replace the result left by the
    // one before. Plain http and a blank endpoint end as not configured even with a good token.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint + " " + c.token);
        type("hecEndpoint", QString::fromStdString(c.endpoint));
        type("hecToken", QString::fromStdString(c.token));
        EXPECT_FALSE(tab.warning()->isVisibleTo(&tab));  // at the keystroke, before any save
        click(tab.testButton());
        // The answer comes later, so the test waits until the state has left testing, and settle
        // then lets the page take it in before the label is read.
        ASSERT_TRUE(waitFor([&] {
            return monitor->uploads().connectionStatus().state != engine::ConnectionStatus::State::testing;
        }));
        settle();
        const std::string shown = tab.connectionText()->fullText().toStdString();
        // rfind with position 0 looks only at the very start, so a result of 0 means the text
        // begins with the expected words.
        EXPECT_EQ(shown.rfind(c.shown, 0), 0u) << shown;
        EXPECT_EQ(monitor->uploads().connectionStatus().state == engine::ConnectionStatus::State::connected, c.connected);
        // The button saved and applied what was shown.
        EXPECT_EQ(prefsFile()["hecEndpoint"], c.endpoint);
        // Seeing the token in the monitor's own configuration shows that the click applied the
        // edited fields and did not just save them.
        EXPECT_EQ(monitor->config().hecToken, c.token);
    }
    // An empty endpoint: the warning is back and the button cannot be pressed.
    type("hecEndpoint", "");
    QTest::keyClick(row("hecEndpoint").lineEdit(), Qt::Key_Backspace);
    EXPECT_TRUE(tab.warning()->isVisibleTo(&tab));
    EXPECT_FALSE(tab.testButton()->isEnabled());
    // Neither the accepted nor the refused token may appear in the log, even though both were sent
    // to the collector.
    for (const char* token : {"good-token", "wrong-token"}) EXPECT_EQ(allLog(log).find(token), std::string::npos);
}

// A collector that refuses every event it is sent (here: the first of every
// request, as a proxy mangling bodies makes it answer): the page says so with
// the collector's answer until a run gets events through.
TEST_F(SettingsWindowTest, TheUploadPageSaysWhenTheCollectorRefusesEveryEvent) {
    test::HecStandIn hec(&certificate());
    std::atomic<bool> refusing{true};
    hec.setScript([&](const test::RecordedRequest& r) {
        if (r.method == "POST" && refusing)
            return test::ScriptedReply::json(400, R"({"text":"Invalid data format","code":6,"invalid-event-number":0})");
        return test::ScriptedReply::success();
    });
    auto monitor = realMonitor(dir / "store");
    MonitorSettingsEngine real(*monitor);
    store("uploadEnabled", true);
    store("verifySSL", false);  // the stand-in's certificate is self-signed
    store("hecEndpoint", hec.url("/services/collector/event"));
    store("hecToken", "token");
    config.load();
    // The test starts the upload on the monitor itself and not through the page, so the loaded
    // settings are handed over here first.
    monitor->configure(config.config());
    fs::create_directories(dir / "store/upload");
    {
        // The block closes the stream, and so flushes all five lines, before an upload can read
        // the file. Each line holds just the three keys a sample requires.
        std::ofstream queued(dir / "store/upload/uploading-100.jsonl");
        for (int i = 0; i < 5; ++i)
            queued << R"({"timestamp":"2026-12-14T10:00:0)" << i << R"(.000Z","hostname":"h","process_collection_status":"ok"})" << "\n";
    }
    open(&real);
    window->pages()->setCurrentWidget(window->upload());
    UploadTab& tab = *window->upload();
    // Nothing has been sent yet, so no refusal may be shown merely because lines are waiting.
    EXPECT_FALSE(tab.refusedText()->isVisibleTo(&tab));

    monitor->uploads().uploadNow();
    ASSERT_TRUE(waitFor([&] { return monitor->uploads().collectorRefusal().has_value(); }));
    settle();
    EXPECT_TRUE(tab.refusedText()->isVisibleTo(&tab));
    EXPECT_EQ(tab.refusedText()->text().toStdString(),
              R"(The collector refused every event of the last upload (HTTP 400: {"text":"Invalid data format","code":6,)"
              R"("invalid-event-number":0}); they stay queued until it takes them.)");

    // From here the collector accepts everything, and the next run has to send what the refused
    // one left in the queue.
    refusing = false;
    monitor->uploads().uploadNow();
    // Waits for both, since the count read below is final only when the run is over, not as soon
    // as the refusal is cleared.
    ASSERT_TRUE(waitFor([&] { return !monitor->uploads().collectorRefusal() && !monitor->uploads().isUploading(); }));
    settle();
    EXPECT_FALSE(tab.refusedText()->isVisibleTo(&tab));
    // All five lines are counted, so the refused run dropped none of them.
    EXPECT_EQ(monitor->uploads().lastUploadCount(), 5);
}

// --- storage -------------------------------------------------------------------------

TEST_F(SettingsWindowTest, ClearAllAsksFirstAndOnlyConfirmRemovesTheStore) {
    const std::string data = dir / "store";
    fs::create_directories(data + "/metrics");
    fs::create_directories(data + "/upload");
    const std::string day = data + "/metrics/metrics-2026-12-14.jsonl";
    const std::string queue = data + "/upload/pending.jsonl";
    // One stored day and one upload queue of 50 records each, so that clearing has something to
    // remove in both places.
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
    // statusValue gives null for a row that is not there, so it is asserted before the text is
    // read.
    ASSERT_NE(tab.statusValue("Storage files:"), nullptr);
    // Only the day's file is counted; the upload queue is not part of this number.
    EXPECT_EQ(tab.statusValue("Storage files:")->text(), "1");

    // Opens the confirmation, checks its wording and presses the button with the given object
    // name. An ASSERT in here leaves only the lambda, so the test goes on to its file checks after
    // one fails.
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
    // Cancel must leave both the stored day and the queue in place.
    EXPECT_TRUE(fs::exists(day));
    EXPECT_TRUE(fs::exists(queue));

    answer("confirmClearAll");
    EXPECT_FALSE(fs::exists(day));
    // Confirming removes the lines still waiting for upload as well, not just the stored metrics.
    EXPECT_FALSE(fs::exists(queue));
    EXPECT_EQ(tab.statusValue("Records:")->text(), "0");
    // With no records left the row goes away altogether, so the lookup gives null and not an empty
    // text.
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
    // The program's path contains a space, so the Exec line has to quote it; unquoted, the part
    // after the space would be read as an argument.
    EXPECT_NE(platform::readFile(entry).value_or("").find("Exec=\"/opt/tavro endpoint/tavro-endpoint\""),
              std::string::npos);
    EXPECT_TRUE(box->isChecked());
    click(box);
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(box->isChecked());

    // A registration that fails (the folder is a file) leaves the switch showing the real state.
    fs::remove_all(dir / "config/autostart");
    // An ordinary file now has the name of the folder, so the entry cannot be created in it,
    // whatever rights the user has.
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
    // The permission is found out in the background, so the test waits until the state is no
    // longer checking.
    ASSERT_TRUE(waitFor([&] { return tab.permission() != AlertsTab::Permission::checking; }));
    EXPECT_EQ(tab.permission(), AlertsTab::Permission::enabled);
    EXPECT_EQ(tab.permissionText()->text(), "Notifications enabled");

    click(tab.testAlertButton());
    // Posting is not finished when the click returns, so the test allows up to five seconds for it
    // before reading the first entry.
    ASSERT_TRUE(notifications.waitForPosts(1, 5s));
    EXPECT_EQ(notifications.posted()[0].summary, "Tavro Test Alert");
    EXPECT_EQ(notifications.posted()[0].body, "This is a test notification. Alerts are working correctly.");
    EXPECT_EQ(tab.permission(), AlertsTab::Permission::enabled);  // the test alert does not re-check
}

TEST_F(SettingsWindowTest, NotificationsWithoutAServerAreShownAsNotEnabled) {
    // This manager talks to a bus name that no service is meant to own, which stands for a desktop
    // without notifications.
    storage::AlertManager none([] { return std::chrono::system_clock::now(); },
                               platform::qt::DesktopNotifications(QDBusConnection::sessionBus(),
                                                                  "com.menix.tavro.test.nobody"));
    store("alertsEnabled", true);
    config.load();
    // The window is built by hand because it needs this alert manager, so the configuration had to
    // be loaded here as well.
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
    // The test button stays on offer even though notifications are not enabled.
    EXPECT_TRUE(tab.testAlertButton()->isVisibleTo(&tab));
    none.waitForNotifications();
}

TEST_F(SettingsWindowTest, AlertSectionsFollowTheirSwitches) {
    store("storageEnabled", false);
    open();
    AlertsTab& tab = *window->alertsTab();
    // Visibility is asked relative to the tab, so a hidden section counts as hidden while it does
    // not matter that another page may be in front.
    auto shown = [&](const char* key) { return row(key).isVisibleTo(&tab); };
    EXPECT_FALSE(shown("alertInBackground"));
    EXPECT_FALSE(shown("alertCPUThreshold"));
    click(row("alertsEnabled").checkBox());
    EXPECT_TRUE(shown("alertInBackground"));
    EXPECT_TRUE(shown("alertCPUNotificationTitle"));
    EXPECT_TRUE(shown("alertMemorySustainedSeconds"));
    // "Disabled" is stored as level 0, as the last check shows, and a duration has no meaning
    // without a level, so its row goes away.
    pick("alertMemoryPressureLevel", "Disabled");
    EXPECT_FALSE(shown("alertMemorySustainedSeconds"));
    // With notifications off, the custom title has nothing to appear in, so its row is hidden
    // while alerts as such stay on.
    click(row("alertShowNotification").checkBox());
    EXPECT_FALSE(shown("alertCPUNotificationTitle"));
    // Hidden rows keep their values.
    EXPECT_EQ(config.config().alertMemorySustainedSeconds, 0);
    click(row("alertsEnabled").checkBox());
    EXPECT_FALSE(shown("alertCPUThreshold"));
    // Switching alerts off hides the section but leaves the level picked earlier as it was.
    EXPECT_EQ(config.config().alertMemoryPressureLevel, 0);
}
