/*
 * Builds the alert settings page once, in the constructor; after that the code only shows, hides,
 * recolours and relabels what was built. Two refresh paths run side by side. render() follows the
 * configuration and decides which rows and sections apply. renderPermission() follows two flags
 * that an asynchronous query to the alert manager sets. That query starts when the page is shown
 * and when the application becomes active again with the page visible, so the status line shows a
 * busy state until the answer arrives.
 */
#include "Tavro/settings/alerts_tab.h"

#include "Tavro/ui/secondary_text.h"

#include "Tavro/storage/alert_manager.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>

namespace tavro::settings {

AlertsTab::AlertsTab(SettingsController& controller, TabServices& services, QWidget* parent)
    : SettingsTab(controller, services, parent) {
    alerting_ = addSection(QStringLiteral("Alerting"));
    addRow(alerting_, "alertsEnabled");
    addRow(alerting_, "alertInBackground");
    alerting_->addFooter(
        QStringLiteral("Alert on high CPU usage or critical memory pressure. Alerts are logged for upload to Splunk."));

    thresholds_ = addSection(QStringLiteral("Thresholds"));
    // The order of the keys is the order of the rows; each key must exist in the field table,
    // because settingField() throws for an unknown one.
    for (auto key : {"alertCPUThreshold", "alertSustainedSeconds", "alertMemoryPressureLevel",
                     "alertMemorySustainedSeconds"})
        addRow(thresholds_, key);
    thresholds_->addFooter(QStringLiteral(
        "CPU alerts fire when usage exceeds the threshold for the sustained duration. Memory alerts fire when Linux "
        "reports the selected pressure level. Set duration to 0 for immediate alerts."));

    behavior_ = addSection(QStringLiteral("Behavior"));
    for (auto key : {"alertCooldownMinutes", "alertShowNotification", "alertLogEvents"}) addRow(behavior_, key);
    // This row belongs to no setting, so renderRows() has no key for it and render() sets its
    // visibility by hand.
    storageWarning_ = new QWidget(behavior_);
    auto* warningLine = new QHBoxLayout(storageWarning_);
    warningLine->setContentsMargins(0, 0, 0, 0);
    warningLine->addWidget(iconLabel("warning", 12, storageWarning_), 0, Qt::AlignTop);
    auto* warningText =
        captionLabel(QStringLiteral("Storage is disabled. Alert events will not be saved or uploaded."), storageWarning_);
    setTextColor(warningText, kOrange);
    warningLine->addWidget(warningText, 1);
    behavior_->addRow(storageWarning_);
    behavior_->addFooter(QStringLiteral("Cooldown prevents repeated alerts for the same condition."));
    behavior_->addFooter(QStringLiteral("When logging is off, alerts trigger notifications only (not uploaded to Splunk)."));

    messages_ = addSection(QStringLiteral("Custom Messages"));
    for (auto key : {"alertCPUNotificationTitle", "alertCPUNotificationBody", "alertMemoryNotificationTitle",
                     "alertMemoryNotificationBody"})
        addRow(messages_, key);
    messages_->addFooter(QStringLiteral("Leave blank to use default messages."));
    messages_->addFooter(QStringLiteral("CPU placeholders: {value}, {threshold}"));
    messages_->addFooter(QStringLiteral("Memory placeholders: {value}, {threshold}, {level}"));

    status_ = addSection(QStringLiteral("Notification Status"));
    auto* statusLine = new QHBoxLayout;
    statusLine->setSpacing(6);
    permissionIcon_ = iconLabel("check", 14, status_);
    permissionBusy_ = busyIndicator(status_);
    permissionText_ = plainLabel(QString(), status_);
    permissionText_->setObjectName("permissionText");
    statusLine->addWidget(permissionBusy_);
    statusLine->addWidget(permissionIcon_);
    statusLine->addWidget(permissionText_, 1);
    status_->addLayout(statusLine);
    // Here notifications are shown whenever a notification service runs (or the bus starts one):
    // "not enabled" means none does, and there is no settings pane to send the user to.
    permissionHelp_ = captionLabel(QStringLiteral("No notification service is running on this desktop."), status_);
    permissionHelp_->setObjectName("permissionHelp");
    status_->addRow(permissionHelp_);
    auto* testLine = new QHBoxLayout;
    testAlert_ = new QPushButton(QStringLiteral("Send Test Alert"), status_);
    testAlert_->setObjectName("sendTestAlert");
    testLine->addWidget(testAlert_);
    testLine->addStretch(1);
    status_->addLayout(testLine);
    layout_->addStretch(1);
    // Must come after the icon, busy indicator, text and help label exist, since it touches all
    // four. checkingPermission_ starts true, so the page opens in the busy state.
    renderPermission();

    connect(testAlert_, &QPushButton::clicked, this, [this] { controller_.alerts().sendTestAlert(); });
    // The cast gives null when the process runs a plain QCoreApplication; the page then rechecks
    // only when it is shown.
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        connect(app, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            // A notification service can start or stop while another window has the focus, so
            // coming back asks again. A hidden page skips this, as showEvent() asks when it next
            // appears.
            if (state == Qt::ApplicationActive && isVisible()) checkNotificationPermission();
        });
}

void AlertsTab::showEvent(QShowEvent* event) {
    SettingsTab::showEvent(event);
    checkNotificationPermission();
}

// Values are refreshed first, then visibility is worked out from the same configuration. With
// alerts on but notifications off, for example, the custom messages disappear while thresholds,
// behaviour and status stay.
void AlertsTab::render() {
    renderRows();
    const MonitorConfig& c = controller_.configuration().config();
    row("alertInBackground")->setVisible(c.alertsEnabled);
    thresholds_->setVisible(c.alertsEnabled);
    behavior_->setVisible(c.alertsEnabled);
    status_->setVisible(c.alertsEnabled);
    messages_->setVisible(c.alertsEnabled && c.alertShowNotification);
    // Level 0 is the "Disabled" choice, for which a duration means nothing; levels 2 and 4 bring
    // the row back.
    row("alertMemorySustainedSeconds")->setVisible(c.alertMemoryPressureLevel > 0);
    // Events can only be lost when logging is on and storage is off. The row sits inside
    // behavior_, so it is also hidden while alerts are off.
    storageWarning_->setVisible(c.alertLogEvents && !c.storageEnabled);
}

AlertsTab::Permission AlertsTab::permission() const {
    // A running check outranks the last answer, so an old result is not shown as current.
    if (checkingPermission_) return Permission::checking;
    return notificationPermissionGranted_ ? Permission::enabled : Permission::notEnabled;
}

void AlertsTab::checkNotificationPermission() {
    // Set before the query starts, so that an answer delivered at once still leaves the flag false
    // at the end.
    checkingPermission_ = true;
    renderPermission();
    // The answer may come after the page is destroyed. The callback holds this guarded pointer
    // instead of a bare this, and does nothing once it has become null.
    QPointer<AlertsTab> self(this);
    controller_.alerts().checkPermissionStatus([self](bool granted) {
        if (!self) return;
        self->notificationPermissionGranted_ = granted;
        self->checkingPermission_ = false;
        self->renderPermission();
    });
}

void AlertsTab::renderPermission() {
    const Permission p = permission();
    permissionBusy_->setVisible(p == Permission::checking);
    permissionIcon_->setVisible(p != Permission::checking);
    permissionHelp_->setVisible(p == Permission::notEnabled);
    // Drops the label's own palette first, so a colour set for an earlier state does not carry
    // over into the new one.
    permissionText_->setPalette(QPalette());
    if (p == Permission::checking) ui::setSecondaryText(permissionText_);
    else permissionText_->setForegroundRole(QPalette::WindowText);
    switch (p) {
    case Permission::checking: permissionText_->setText(QStringLiteral("Checking notification permission...")); break;
    case Permission::enabled:
        permissionIcon_->setPixmap(settingsPixmap("check", 14));
        permissionText_->setText(QStringLiteral("Notifications enabled"));
        break;
    case Permission::notEnabled:
        permissionIcon_->setPixmap(settingsPixmap("warning", 14));
        permissionText_->setText(QStringLiteral("Notifications not enabled"));
        break;
    }
}

}  // namespace tavro::settings
