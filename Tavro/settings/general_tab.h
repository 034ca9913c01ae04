// The General page: start at login, start collecting at launch, the popup's
// appearance options, the log level and the log file.
#pragma once

#include "Tavro/settings/settings_tab.h"

class QCheckBox;
class QPushButton;

namespace tavro::settings {

class GeneralTab final : public SettingsTab {
    Q_OBJECT
public:
    GeneralTab(SettingsController& controller, TabServices& services, QWidget* parent = nullptr);
    void render() override;
    QCheckBox* launchAtLogin() const { return launchAtLogin_; }
    QPushButton* showLogButton() const { return showLog_; }

private:
    void revealLogFile();
    QCheckBox* launchAtLogin_;
    QWidget* approval_;
    QPushButton* showLog_;
    QLabel* showLogStatus_;
};

}  // namespace tavro::settings
