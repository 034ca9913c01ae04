// The six tabs of the settings window. Each is a scrolling grouped form whose
// setting rows come from the field table; render() shows the live
// configuration, the forced keys and the engine's figures as they are now.
#pragma once

#include "Tavro/settings/settings_controller.h"
#include "Tavro/settings/settings_widgets.h"
#include "platform/host_system.h"
#include "platform/qt/file_manager.h"

#include <QMessageBox>
#include <QScrollArea>
#include <QTimer>

#include <memory>
#include <string_view>
#include <vector>

class QPushButton;
class QProgressBar;

namespace tavro::settings {

class LoginItemControl;

// What the tabs share besides the controller.
struct TabServices {
    LoginItemControl* loginItem = nullptr;
    std::shared_ptr<platform::SystemInfoSource> systemInfo;
    platform::qt::FileManager fileManager;
    std::string logFile;  // the file log the General tab shows
};

class SettingsTab : public QScrollArea {
    Q_OBJECT
public:
    SettingsTab(SettingsController& controller, TabServices& services, QWidget* parent = nullptr);

    // Shows the live values, the locks (asked afresh) and everything else the tab shows.
    virtual void render();
    void commitEdits();
    const std::vector<SettingRow*>& rows() const { return rows_; }
    SettingRow* row(std::string_view key) const;
    // The page's actions that stay in view below the scrolling form (the
    // window places them there); none for most pages.
    QWidget* pageActions() const { return pageActions_; }

protected:
    FormSection* addSection(const QString& header);
    SettingRow* addRow(FormSection* section, std::string_view key);
    SettingRow* makeRow(std::string_view key, QWidget* parent);
    void renderRows();
    // A caption line under a button that reports a file manager failure.
    void reveal(QLabel* status, bool file, const std::string& path, const std::string& describe);

    SettingsController& controller_;
    TabServices& services_;
    QWidget* content_;
    QVBoxLayout* layout_;
    QWidget* pageActions_ = nullptr;
    std::vector<SettingRow*> rows_;
};

class GeneralTab final : public SettingsTab {
    Q_OBJECT
public:
    GeneralTab(SettingsController& controller, TabServices& services, QWidget* parent = nullptr);
    void render() override;
    QCheckBox* launchAtLogin() const { return launchAtLogin_; }
    QPushButton* showLogButton() const { return showLog_; }
    QLabel* showLogStatus() const { return showLogStatus_; }

private:
    void revealLogFile();
    QCheckBox* launchAtLogin_;
    QWidget* approval_;
    QPushButton* showLog_;
    QLabel* showLogStatus_;
};

class CollectionTab final : public SettingsTab {
    Q_OBJECT
public:
    CollectionTab(SettingsController& controller, TabServices& services, QWidget* parent = nullptr);
};

class StorageTab final : public SettingsTab {
    Q_OBJECT
public:
    StorageTab(SettingsController& controller, TabServices& services, QWidget* parent = nullptr);
    void render() override;
    QPushButton* clearButton() const { return clear_; }
    QPushButton* refreshButton() const { return refresh_; }
    QMessageBox* clearConfirmation() const { return confirmation_; }
    QLabel* statusValue(const QString& label) const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void askToClear();
    void revealMetricsFolder();
    FormSection* retention_;
    FormSection* status_;
    QLabel* statusFooter_;
    std::vector<std::pair<QLabel*, QLabel*>> lines_;  // records, disk usage, files, oldest
    QPushButton* refresh_;
    QPushButton* clear_;
    QPushButton* showMetrics_;
    QLabel* showMetricsStatus_;
    QPointer<QMessageBox> confirmation_;
};

class UploadTab final : public SettingsTab {
    Q_OBJECT
public:
    UploadTab(SettingsController& controller, TabServices& services, QWidget* parent = nullptr);
    void render() override;
    QPushButton* testButton() const { return test_; }
    QPushButton* uploadNowButton() const { return uploadNow_; }
    ElidingLabel* connectionText() const { return connectionText_; }
    QWidget* warning() const { return warning_; }
    QLabel* lastUpload() const { return lastUpload_; }
    QLabel* setAsideText() const { return setAside_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void renderLive();
    void renderStatus();
    std::vector<QWidget*> uploadSections_;
    QWidget* warning_;
    QPushButton* test_;
    QLabel* connectionIcon_;
    QProgressBar* connectionBusy_;
    ElidingLabel* connectionText_;
    QPushButton* uploadNow_;
    QWidget* uploading_;
    QLabel* lastUpload_;
    QLabel* setAside_;
    QTimer clock_;
};

class AlertsTab final : public SettingsTab {
    Q_OBJECT
public:
    AlertsTab(SettingsController& controller, TabServices& services, QWidget* parent = nullptr);
    void render() override;
    void checkNotificationPermission();
    enum class Permission { checking, enabled, notEnabled };
    Permission permission() const;
    QPushButton* testAlertButton() const { return testAlert_; }
    QLabel* permissionText() const { return permissionText_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void renderPermission();
    FormSection* alerting_;
    FormSection* thresholds_;
    FormSection* behavior_;
    FormSection* messages_;
    FormSection* status_;
    QWidget* storageWarning_;
    QLabel* permissionIcon_;
    QProgressBar* permissionBusy_;
    QLabel* permissionText_;
    QLabel* permissionHelp_;
    QPushButton* testAlert_;
    bool notificationPermissionGranted_ = false;
    bool checkingPermission_ = true;
};

class AboutTab final : public SettingsTab {
    Q_OBJECT
public:
    AboutTab(SettingsController& controller, TabServices& services, QWidget* parent = nullptr);
    void render() override;
    QLabel* value(const QString& label) const;
    QWidget* managedNote() const { return managed_; }
    QPushButton* dashboardButton() const { return dashboard_; }

signals:
    void openDashboardRequested();

private:
    std::vector<std::pair<QString, QLabel*>> facts_;
    QWidget* managed_;
    QPushButton* dashboard_;
};

// "Last: " + elapsed + " ago" pieces: "5 sec", "3 min", "2 hr, 5 min", "3 days".
QString elapsedText(std::chrono::seconds elapsed);
// The oldest record's time in the locale's short date and time, or the text as
// it is when it is not ISO 8601 with a fraction of a second.
QString oldestRecordText(const std::string& timestamp);

}  // namespace tavro::settings
