// The Upload page: the collector's settings, the interval, and below the
// form the connection test and an upload at once.
#pragma once

#include "Tavro/settings/settings_tab.h"

#include <QTimer>

#include <chrono>
#include <vector>

class QPushButton;

namespace tavro::settings {

class UploadTab final : public SettingsTab {
    Q_OBJECT
public:
    UploadTab(SettingsController& controller, TabServices& services, QWidget* parent = nullptr);
    void render() override;
    QPushButton* testButton() const { return test_; }
    QPushButton* uploadNowButton() const { return uploadNow_; }
    ElidedLabel* connectionText() const { return connectionText_; }
    QWidget* warning() const { return warning_; }
    // Said while the collector refuses every event it is sent.
    QLabel* refusedText() const { return refused_; }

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
    ElidedLabel* connectionText_;
    QPushButton* uploadNow_;
    QWidget* uploading_;
    QLabel* lastUpload_;
    QLabel* setAside_;
    QLabel* refused_;
    QTimer clock_;
};

// "Last: " + elapsed + " ago" pieces: "5 sec", "3 min", "2 hr, 5 min", "3 days".
QString elapsedText(std::chrono::seconds elapsed);

}  // namespace tavro::settings
