// The settings window driven through its widgets, offscreen: the storage and
// upload coupling, what each edit saves and applies, symbols, managed
// settings, texts, and the keyboard and screen-reader walk.
#include "Tavro/settings/support/settings_window_fixture.h"

using namespace tavro;
using namespace tavro::settings;
using namespace tavro::settings::window_test;

// --- the storage/upload coupling -----------------------------------------------------

TEST_F(SettingsWindowTest, StorageAndUploadSwitchesCoupleExceptForAForcedKey) {
    // Each case flips one switch once and checks three places: the preferences file, the live
    // config, and what reached the engine. A forced key is expected to be absent from the file
    // while still holding its forced value live. Only the upload switch reaches the engine at
    // once; flipping storage just saves, even in the second case, where it turns upload off as
    // well.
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
        // Drops the managed file of the case before, so a case without managed text starts with
        // nothing forced. The error_code overload reports a failure in ec and does not throw.
        std::error_code ec;
        fs::remove(dir / "managed.json", ec);
        if (c.managed) manage(c.managed);
        // Cleared before open(), so the count checked below also covers the opening itself: a case
        // that expects no apply fails if merely opening the window configured the engine.
        engine.configured.clear();
        open();
        // A locked switch would ignore the click and the case would test nothing, so the flipped
        // key must be free even when its partner is forced.
        ASSERT_FALSE(row(c.toggle).isLocked());
        click(row(c.toggle).checkBox());

        Json file = prefsFile();
        // Keeps "absent" apart from "saved as false". With storage forced off, a false in the file
        // would be an error, and an optional holding false does not compare equal to nullopt.
        auto saved = [&](const char* key) -> std::optional<bool> {
            if (!file.contains(key)) return std::nullopt;
            return file[key].get<bool>();
        };
        EXPECT_EQ(saved("storageEnabled"), c.storageSaved);
        EXPECT_EQ(saved("uploadEnabled"), c.uploadSaved);
        EXPECT_EQ(config.config().storageEnabled, c.liveStorage);
        EXPECT_EQ(config.config().uploadEnabled, c.liveUpload);
        // An ASSERT, because the back() calls below need an element to read.
        ASSERT_EQ(engine.configured.size(), c.applied ? 1u : 0u);
        if (c.applied) {
            // The engine is handed the effective values, forced ones included: in the third case
            // it gets storage off together with upload on, although the file holds only the upload
            // key.
            EXPECT_EQ(engine.configured.back().storageEnabled, c.liveStorage);
            EXPECT_EQ(engine.configured.back().uploadEnabled, c.liveUpload);
        }
        window.reset();
    }
}

// --- change actions ------------------------------------------------------------------

TEST_F(SettingsWindowTest, EachEditSavesAtOnceAndTheEngineTakesOnlyTheApplyRows) {
    open();
    // The edits run in this order on one open window, so each adds to the ones before. The saved
    // values are what the choices stand for, not their labels: "1 hour" becomes 60 and "Errors
    // Only" becomes 3. One press of the down button takes the default 500 MB to 490.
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
        // The recorder is not cleared between edits, so each one is judged by how much the count
        // grows.
        const size_t before = engine.configured.size();
        c.edit();
        EXPECT_EQ(prefsFile()[c.key], c.saved);
        EXPECT_EQ(engine.configured.size(), before + (c.applied ? 1 : 0));
        if (c.applied) {
            // Compares the whole config and not just the edited key, so an apply that passed on a
            // single changed value would fail.
            EXPECT_EQ(config.config(), engine.configured.back());
        }
    }
}

// Uses a real monitor in place of the recording engine, because a restart can only be seen in its
// running signals and state. Done has to hand over the pending edit in both passes, but may touch
// collection only where it was already running.
TEST_F(SettingsWindowTest, DoneSavesAppliesAndRestartsOnlyARunningCollection) {
    for (bool running : {true, false}) {
        SCOPED_TRACE(running ? "running" : "stopped");
        // Each pass gets a store directory of its own. The bool is promoted to int, so the names
        // are "store-1" for the running pass and "store-0" for the stopped one.
        auto monitor = realMonitor(dir / ("store-" + std::to_string(running)));
        MonitorSettingsEngine real(*monitor);
        if (running) monitor->start();
        std::vector<bool> runningChanges;
        // Connected after start(), so the first start is not recorded and the list holds only what
        // happens from here on.
        QObject::connect(&monitor->status(), &engine::MonitorStatus::runningChanged,
                         [&](bool r) { runningChanges.push_back(r); });
        open(&real);
        // An edit that only saves: the engine has not got it yet.
        const bool gpu = !config.config().collectGPU;
        // The expected value is the opposite of the current config and not a fixed one, because
        // both passes share one fixture and the first has already flipped and saved this setting.
        click(row("collectGPU").checkBox());
        EXPECT_EQ(monitor->config().collectGPU, true);

        click(window->doneButton());
        EXPECT_FALSE(window->isVisible());
        EXPECT_EQ(monitor->config().collectGPU, gpu);
        EXPECT_EQ(prefsFile()["collectGPU"], gpu);
        EXPECT_EQ(monitor->status().isRunning(), running);
        // A restart shows as exactly one stop followed by one start, so a second restart would
        // make the list longer and fail. A stopped monitor must signal nothing.
        const std::vector<bool> expected = running ? std::vector<bool>{false, true} : std::vector<bool>{};
        EXPECT_EQ(runningChanges, expected);
        // The window belongs to the fixture and outlives this pass, while the engine it was opened
        // with is a local, so the window has to go first.
        window.reset();
        // Stopped while runningChanges still exists. The vector was declared after the monitor and
        // is therefore destroyed before it, and the connected lambda holds a reference to it: a
        // signal sent later would write into a dead object.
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
        // Setting the palette on the window passes it down to the child widgets. The second colour
        // is set while the symbols of the first are already on show, which tests redrawing as well
        // as the first drawing.
        window->setPalette(palette);
        for (QAbstractButton* button : buttons) {
            SCOPED_TRACE(button->text().toStdString());
            ASSERT_NE(button, nullptr);
            // ARGB32 keeps colour separate from alpha, so a partly transparent edge pixel can
            // still be compared with the text colour directly.
            const QImage image = button->icon().pixmap(22, 22).toImage().convertToFormat(QImage::Format_ARGB32);
            int inked = 0, other = 0;  // mostly opaque pixels in the text colour, and in a quite different one
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x) {
                    const QColor c = image.pixelColor(x, y);
                    if (c.alpha() < 128) continue;
                    // Sums the differences of the three channels. Against the light text (238,
                    // 238, 238), a pixel of (234, 234, 234) is 12 off and counts as inked, while
                    // one of (233, 233, 233) is 15 off and counts as other. A symbol left in the
                    // light colour under the dark text (34, 36, 40) would be 604 off.
                    const int off = std::abs(c.red() - text.red()) + std::abs(c.green() - text.green()) +
                                    std::abs(c.blue() - text.blue());
                    ++(off <= 12 ? inked : other);
                }
            // Without a minimum of inked pixels, an empty icon would pass, since it has no pixels
            // of another colour either.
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
        // These rows sit on different pages and only one page shows at a time, so isVisible()
        // would be false for a lock on a hidden page. Asking relative to the row tells whether the
        // lock itself is shown.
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
    // The click on an unlocked row makes the window write the file. Had it written the live config
    // as a whole, the forced 1024 and true would have ended up among the user's own preferences
    // and stayed there after the management was lifted.
    EXPECT_FALSE(prefsFile().contains("maxStorageMB"));
    EXPECT_FALSE(prefsFile().contains("storageEnabled"));
}

TEST_F(SettingsWindowTest, TheManagedFileIsAskedAfreshAtEachRender) {
    open();
    EXPECT_FALSE(window->banner()->isVisibleTo(window.get()));
    EXPECT_FALSE(row("collectDisk").isLocked());

    // Forcing only a key outside the banner's five: a lock, no banner.
    manage(R"({"collectDisk": false})");
    // Nothing is reopened or edited in between: render() alone must pick up the changed file.
    window->render();
    EXPECT_TRUE(row("collectDisk").isLocked());
    EXPECT_FALSE(window->banner()->isVisibleTo(window.get()));
    EXPECT_FALSE(window->about()->managedNote()->isVisibleTo(window->about()));

    manage(R"({"intervalSeconds": 5})");
    window->render();
    // The new managed text no longer names collectDisk, so its lock must go. Locks have to be
    // worked out anew from the file and not just added to those already shown.
    EXPECT_FALSE(row("collectDisk").isLocked());
    EXPECT_TRUE(row("intervalSeconds").isLocked());
    EXPECT_TRUE(window->banner()->isVisibleTo(window.get()));
    // The banner has just appeared, and it must not make the window grow.
    EXPECT_EQ(window->size(), QSize(520, 480));
}

TEST_F(SettingsWindowTest, BadManagedFilesLeaveTheWindowUsable) {
    {
        SCOPED_TRACE("a value of the wrong type is locked at the loaded value");
        manage(R"({"maxStorageMB": "lots", "alertCPUThreshold": 900})");
        open();
        // Being named in the managed file is enough to lock a row, even if the value cannot be
        // used. "lots" is no number, so the stepper stays at 500; 900 is a number, but the row
        // reads ">90%".
        EXPECT_TRUE(row("maxStorageMB").isLocked());
        EXPECT_EQ(row("maxStorageMB").stepper()->label()->text(), "Max Storage: 500 MB");
        EXPECT_TRUE(row("alertCPUThreshold").isLocked());
        EXPECT_EQ(row("alertCPUThreshold").comboBox()->currentText(), ">90%");
        window.reset();
    }
    {
        SCOPED_TRACE("a managed file others may write is refused: nothing is forced");
        manage(R"({"storageEnabled": false})");
        // The mode is set afterwards with chmod because, unlike the mode given when a file is
        // created, it is not reduced by the umask.
        ASSERT_EQ(::chmod((dir / "managed.json").c_str(), 0666), 0);
        open();
        EXPECT_FALSE(window->banner()->isVisibleTo(window.get()));
        EXPECT_FALSE(row("storageEnabled").isLocked());
        // The refused file says false, so a checked box shows that the value was dropped along
        // with the lock.
        EXPECT_TRUE(row("storageEnabled").checkBox()->isChecked());
        window.reset();
    }
    {
        SCOPED_TRACE("a managed file that is not JSON");
        manage("storageEnabled = false");
        open();
        // Unlike the wrong type in the first block, text that does not parse yields no keys at
        // all, so no row is locked.
        EXPECT_FALSE(row("storageEnabled").isLocked());
    }
}

// --- texts ---------------------------------------------------------------------------

TEST(SettingsTexts, ChoiceLabelsAndTimes) {
    // From 60 minutes on, the text counts whole hours and drops the rest: 90 gives 1 hour and 150
    // gives 2. Zero takes the plural.
    struct Minutes {
        std::int64_t m;
        const char* text;
    } minutes[] = {{1, "1 minute"}, {45, "45 minutes"}, {0, "0 minutes"}, {60, "1 hour"},
                   {90, "1 hour"},  {120, "2 hours"},   {150, "2 hours"}};
    for (const auto& c : minutes) EXPECT_EQ(formatMinutes(c.m), c.text);
    EXPECT_EQ(formatSeconds(1), "1 second");
    EXPECT_EQ(formatSeconds(10), "10 seconds");
    // 1024 lies above the stepper's 500, and the text still shows it unclamped; forced values
    // depend on this.
    EXPECT_EQ(stepperText(settingField("maxStorageMB"), 1024), "Max Storage: 1024 MB");
    EXPECT_EQ(stepperText(settingField("alertSustainedSeconds"), 30), "CPU Sustained Duration: 30s");

    // A UTC time without a fraction and a text that is no time both come back as given. The one
    // with a fraction and an offset must be changed, though the test does not fix the result.
    EXPECT_EQ(oldestRecordText("2026-01-05T10:00:00Z"), "2026-01-05T10:00:00Z");
    EXPECT_EQ(oldestRecordText("not a time"), "not a time");
    EXPECT_NE(oldestRecordText("2026-01-05T10:00:00.250+01:00"), "2026-01-05T10:00:00.250+01:00");
    EXPECT_EQ(elapsedText(5s), "5 sec");
    // 185 s is 3 min 5 s, and the seconds are dropped. Hours keep their minutes, and 48 hours turn
    // into days with no zero hours after them.
    EXPECT_EQ(elapsedText(185s), "3 min");
    EXPECT_EQ(elapsedText(3h + 5min), "3 hr, 5 min");
    EXPECT_EQ(elapsedText(48h), "2 days");
}

TEST(SettingsFields, TheWindowEditsEverySettingButTheThreeOfTheCommandLine) {
    std::set<std::string_view> edited;
    // insert() reports false for a key already in the set, so a setting listed in two fields fails
    // here.
    for (const auto& f : settingFields()) EXPECT_TRUE(edited.insert(f.key).second) << f.key;
    // Checks both ways: a config key that has no field in the window fails, and so does a
    // command-line key that has gained one. A new config key therefore needs either a field or a
    // place in this exception.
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
    // Hidden and disabled controls are left out of the checks below, so both switches are on to
    // let any rows that depend on them take part.
    store("alertsEnabled", true);
    store("uploadEnabled", true);
    open();
    EXPECT_EQ(window->focusWidget(), window->general()->launchAtLogin()) << "the first page's first control";
    for (int page = 0; page < window->pages()->count(); ++page) {
        QAbstractButton* pageButton = window->pageButton(page);
        SCOPED_TRACE(pageButton->text().toStdString());
        pageButton->setFocus(Qt::TabFocusReason);
        // The page is changed with the keyboard, as the test's user would do it. The button keeps
        // the focus, so it serves as both the start and the end of the walk.
        QTest::keyClick(pageButton, Qt::Key_Space);
        settle();
        ASSERT_EQ(window->pages()->currentIndex(), page);
        std::vector<QWidget*> walk;
        // The limit keeps a focus trap from hanging the test. If Tab never returns to the page
        // button, the loop runs out and the assertion after it prints the path taken.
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
        // A widget that was never reached gets walk.size(), one past the last index. It then
        // counts as later than Done, which makes the "before Done" check fail for it.
        auto at = [&](const QWidget* w) { return std::find(walk.begin(), walk.end(), w) - walk.begin(); };
        std::set<QWidget*> seen;
        for (QWidget* w : walk) {
            EXPECT_TRUE(w->isVisible() && w->isEnabled()) << w->metaObject()->className();
            EXPECT_TRUE(seen.insert(w).second) << "visited twice: " << w->accessibleName().toStdString();
        }
        // Done, then the page buttons from the first.
        const auto done = at(window->doneButton());
        ASSERT_LT(done, static_cast<long>(walk.size()));
        // The walk began at this page's own button, so the ones before it come last. On page 2,
        // buttons 0 and 1 must follow directly after Done; on page 0 there are none to check.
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
            // Starting values that no real position can have: if nothing in the row was visited,
            // last stays -1 and the assertion below fails. A stepper has two buttons, so a row can
            // span several stops; its info button must come after the last of them, and rows are
            // sorted by the first.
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
                // The order among accessible children is separate from the Tab order, so either
                // could be wrong while the other is right.
                EXPECT_LT(row->indexOfChild(QAccessible::queryAccessibleInterface(r->control())),
                          row->indexOfChild(QAccessible::queryAccessibleInterface(r->infoButton())))
                    << r->field().key << ": read after its info button";
            }
            rows.emplace_back(first, r);
        }
        std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (std::size_t i = 1; i < rows.size(); ++i) {
            // Rows may be nested in different blocks, so their own positions are not comparable;
            // both are mapped to the page widget first.
            const QPoint a = rows[i - 1].second->mapTo(tab->widget(), QPoint(0, 0));
            const QPoint b = rows[i].second->mapTo(tab->widget(), QPoint(0, 0));
            // A row at (0, 40) followed by one at (260, 40) passes, being level and further right.
            // (260, 40) followed by (0, 40) fails, and so does any step upwards.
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
    // Uses the accessibility action and no mouse or key event, so the button has to answer to that
    // interface as well. Index 4 is "Alerts" in the list of titles above.
    alertsTab->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    settle();
    EXPECT_EQ(window->pages()->currentWidget(), window->alertsTab());
    EXPECT_TRUE(alertsTab->state().selected);

    Stepper* sustained = row("alertSustainedSeconds").stepper();
    EXPECT_EQ(sustained->downButton()->accessibleName(), "Decrease CPU Sustained Duration");
    EXPECT_EQ(sustained->upButton()->accessibleName(), "Increase CPU Sustained Duration");
    // The button's name says what it does, and its description carries the label's current text,
    // so the value can be heard without leaving the button.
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
    // A few pixels are allowed because centres are whole numbers: a width of 520 starting at 0
    // runs to 519, and its centre comes out as 259. The frame is measured, so a title bar counts
    // as part of the window.
    EXPECT_LE(std::abs(centre.x() - area.center().x()), 3);
    EXPECT_LE(std::abs(centre.y() - area.center().y()), 3);
}
