// The Storage page: local storage on or off, its limits, what the store
// holds, clearing it and showing its folder.
#pragma once

#include "Tavro/settings/settings_tab.h"

#include <QMessageBox>
#include <QPointer>

#include <string>
#include <utility>

class QPushButton;

namespace tavro::settings {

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

// The oldest record's time in the locale's short date and time, or the text as
// it is when it is not ISO 8601 with a fraction of a second.
QString oldestRecordText(const std::string& timestamp);

}  // namespace tavro::settings
