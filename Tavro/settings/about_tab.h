// The About page: the application, its version, the dashboard button and
// facts about this machine.
#pragma once

#include "Tavro/settings/settings_tab.h"

#include <utility>
#include <vector>

class QPushButton;

namespace tavro::settings {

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

}  // namespace tavro::settings
