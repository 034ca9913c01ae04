// The Alerts page: thresholds, behaviour, the notification texts and
// whether notifications can be shown, with a test alert.
#pragma once

#include "Tavro/settings/settings_tab.h"

// A page whose visible state comes from two sources: the configuration, through render(), and the
// notification check, through permission(). The widget pointers are set once in the constructor
// and reused by each refresh.
class QPushButton;

namespace tavro::settings {

class AlertsTab final : public SettingsTab {
    Q_OBJECT
public:
    AlertsTab(SettingsController& controller, TabServices& services, QWidget* parent = nullptr);
    void render() override;
    // Returns at once; the result arrives through a callback, and permission() reports checking
    // until then.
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
    // The last answer received; it counts only while checkingPermission_ is false.
    bool notificationPermissionGranted_ = false;
    bool checkingPermission_ = true;
};

}  // namespace tavro::settings
