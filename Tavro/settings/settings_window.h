// The settings window: the managed-settings banner, six tabs (General,
// Collection, Storage, Upload, Alerts, About) and a footer whose Done button
// saves, applies to the engine, restarts a running collection and closes.
// Every edit is saved at once and, for the settings the engine takes at once,
// applied (settings_fields.h says which).
//
// Tab walks the page buttons, the page's controls row by row (each control
// before its info button) and Done, in that order; screen readers meet a
// window, a list of page tabs and controls named after their setting.
//
// Built by the window host with the application's configuration manager, the
// engine (MonitorSettingsEngine over the PerformanceMonitor), the alert manager
// and the login item (the application's, through LoginItemControl);
// settings_window_factory.h does that in one call. The window only hides when
// closed; the host decides how long it lives.
#pragma once

#include "Tavro/settings/settings_controller.h"
#include "Tavro/settings/about_tab.h"
#include "Tavro/settings/alerts_tab.h"
#include "Tavro/settings/collection_tab.h"
#include "Tavro/settings/general_tab.h"
#include "Tavro/settings/storage_tab.h"
#include "Tavro/settings/upload_tab.h"

#include <QWidget>

#include <memory>
#include <vector>

class QStackedWidget;
class QPushButton;
class QAbstractButton;

namespace tavro::model {
class LoginItemControl;
}

namespace tavro::settings {

using model::LoginItemControl;
class ManagedBanner;

class SettingsWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 520;
    static constexpr int kHeight = 480;

    SettingsWindow(model::ConfigurationManager& config, SettingsEngine& engine, storage::AlertManager& alerts,
                   LoginItemControl& loginItem, QWidget* parent = nullptr);
    // Test builds: the machine facts of the About tab, the file manager and the log file shown.
    struct Services {
        std::shared_ptr<platform::SystemInfoSource> systemInfo;
        std::optional<platform::qt::FileManager> fileManager;
        std::string logFile;
    };
    SettingsWindow(model::ConfigurationManager& config, SettingsEngine& engine, storage::AlertManager& alerts,
                   LoginItemControl& loginItem, Services services, QWidget* parent = nullptr);
    ~SettingsWindow() override;

    // Shows the window (General first and centred on the screen when it was
    // closed), brings it to the front and re-reads the forced keys. The
    // keyboard starts on the page's first control.
    void showAndRaise();
    // Done: saves, applies, restarts a running collection, closes.
    void done();
    // Shows everything as it is now: values, locks, banner, engine figures.
    void render();

    // The pages, one shown at a time; the page buttons above them choose.
    QStackedWidget* pages() const { return pages_; }
    // The button that shows page `index`.
    QAbstractButton* pageButton(int index) const { return pageButtons_.at(static_cast<std::size_t>(index)); }
    SettingsTab* tab(int index) const;
    GeneralTab* general() const { return general_; }
    CollectionTab* collection() const { return collection_; }
    StorageTab* storage() const { return storage_; }
    UploadTab* upload() const { return upload_; }
    AlertsTab* alertsTab() const { return alerts_; }
    AboutTab* about() const { return about_; }
    ManagedBanner* banner() const { return banner_; }
    QPushButton* doneButton() const { return done_; }
    // The editor of a setting, whichever tab holds it.
    SettingRow* row(std::string_view key) const;
    SettingsController& controller() { return controller_; }

signals:
    // "Open Dashboard" on the About tab; the host opens or re-shows the dashboard.
    void openDashboardRequested();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void commitEdits();
    void showPage(int index);
    void stylePageButtons();
    void checkPageButton(int index);
    void focusFirstControl();

    SettingsController controller_;
    LoginItemControl& loginItem_;
    TabServices services_;
    ManagedBanner* banner_;
    QWidget* bannerHolder_;
    QStackedWidget* pages_;
    std::vector<QAbstractButton*> pageButtons_;
    GeneralTab* general_;
    CollectionTab* collection_;
    StorageTab* storage_;
    UploadTab* upload_;
    AlertsTab* alerts_;
    AboutTab* about_;
    QPushButton* done_;
    bool wasClosed_ = true;
};

}  // namespace tavro::settings
