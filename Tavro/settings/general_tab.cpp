/*
 * Combines table-driven rows with two parts that live outside the configuration: the login item
 * and the log file. The login switch is never trusted to hold the state itself. A click passes the
 * request on, and render() then reads the real registration back, as it also does when the login
 * item reports a change. The log button opens the file's place and reports through a caption under
 * it.
 */
#include "Tavro/settings/general_tab.h"

#include "Tavro/model/login_item_control.h"
#include "platform/fs_util.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QPushButton>

namespace tavro::settings {

GeneralTab::GeneralTab(SettingsController& controller, TabServices& services, QWidget* parent)
    : SettingsTab(controller, services, parent) {
    auto* startup = addSection(QStringLiteral("Startup"));
    auto* loginRow = new QWidget(startup);
    auto* loginLine = new QHBoxLayout(loginRow);
    loginLine->setContentsMargins(0, 0, 0, 0);
    loginLine->setSpacing(6);
    launchAtLogin_ = new QCheckBox(QStringLiteral("Launch at Login"), loginRow);
    launchAtLogin_->setObjectName("launchAtLogin");
    loginLine->addWidget(launchAtLogin_);
    auto* loginInfo =
        new InfoButton(QStringLiteral("Automatically start Tavro Endpoint when you log in to Linux."), loginRow);
    loginInfo->setAccessibleName(QStringLiteral("More information about Launch at Login"));
    loginLine->addWidget(loginInfo);
    loginLine->addStretch(1);
    startup->addRow(loginRow);
    // clicked is used rather than toggled because setChecked() in render() does not emit it; a
    // refresh therefore cannot send a change back to the login item.
    connect(launchAtLogin_, &QCheckBox::clicked, this, [this](bool on) {
        if (services_.loginItem) services_.loginItem->setEnabled(on);
        // Qt has already flipped the box by now. Redrawing puts it back if the request was refused
        // or there is no login item.
        render();
    });

    approval_ = new QWidget(startup);
    auto* approvalLine = new QHBoxLayout(approval_);
    approvalLine->setContentsMargins(0, 0, 0, 0);
    approvalLine->addWidget(iconLabel("warning", 12, approval_));
    auto* approvalText = captionLabel(QStringLiteral("Requires approval in System Settings"), approval_);
    setTextColor(approvalText, kOrange);
    approvalLine->addWidget(approvalText, 1);
    // Hidden until render() learns that approval is needed.
    approval_->setVisible(false);
    startup->addRow(approval_);
    addRow(startup, "autoStart");

    auto* appearance = addSection(QStringLiteral("Appearance"));
    for (auto key : {"minimalUI", "aggregateProcesses", "showPIDsInUI"}) addRow(appearance, key);
    appearance->addFooter(
        QStringLiteral("These settings only affect the tray icon popup. Logs always contain full process details."));

    auto* log = addSection(QStringLiteral("Application Log"));
    addRow(log, "logLevel");
    auto* buttonLine = new QHBoxLayout;
    showLog_ = new QPushButton(QStringLiteral("Show Log File in File Manager"), log);
    setSymbol(showLog_, "log-file");
    showLog_->setObjectName("showLogFile");
    buttonLine->addWidget(showLog_);
    buttonLine->addStretch(1);
    log->addLayout(buttonLine);
    showLogStatus_ = captionLabel(QString(), log);
    showLogStatus_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    showLogStatus_->setVisible(false);
    log->addRow(showLogStatus_);
    connect(showLog_, &QPushButton::clicked, this, &GeneralTab::revealLogFile);
    layout_->addStretch(1);

    // The login item is optional. When present it can also change without a click here, and this
    // keeps the switch and the approval line in step.
    if (services_.loginItem) connect(services_.loginItem, &LoginItemControl::changed, this, &GeneralTab::render);
}

void GeneralTab::render() {
    renderRows();
    // Without a login item the switch reads as off.
    const bool enabled = services_.loginItem && services_.loginItem->isEnabled();
    if (launchAtLogin_->isChecked() != enabled) launchAtLogin_->setChecked(enabled);
    approval_->setVisible(services_.loginItem && services_.loginItem->requiresApproval());
}

// Picks the target by what exists: the log file itself when it is there, otherwise the folder that
// would hold it, so the button has a use before the first log line is written.
void GeneralTab::revealLogFile() {
    const std::string& file = services_.logFile;
    if (fileExists(file, false)) reveal(showLogStatus_, true, file, "The log file");
    else reveal(showLogStatus_, false, platform::folderOf(file), "The log folder");
}

}  // namespace tavro::settings
