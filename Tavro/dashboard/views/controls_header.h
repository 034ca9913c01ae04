// ControlsHeader: the toolbar row above the dashboard's page. Left to right:
// refresh, the data-source menu (open files or a folder of JSON lines, back
// to the stored data), a busy indicator while the charts are rebuilt, the
// picked source's chip, the Raw/Normalized CPU switch, the zoom chip, and at
// the trailing edge the stored days (older, day menu, newer).
//
// It keeps no data: render() reads the model (it runs on each change the
// model announces) and every control calls one model operation. Day
// navigation is disabled while a load runs.
#pragma once

#include "Tavro/dashboard/data/dashboard_view_model.h"
#include "Tavro/dashboard/views/dashboard_widgets.h"

#include <QPointer>
#include <QToolButton>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QMenu;
class QPushButton;

namespace tavro::ui {
class ElidedLabel;
class InfoButton;
}

namespace tavro::dashboard::views {

class ControlsHeader : public QWidget {
    Q_OBJECT
public:
    // The open panels: the chosen paths, or none when the user cancels.
    struct FileDialogs {
        std::function<std::optional<std::vector<std::string>>(QWidget* parent)> chooseFiles;      // several .jsonl files
        std::function<std::optional<std::vector<std::string>>(QWidget* parent)> chooseDirectory;  // one folder
    };
    // QFileDialog: "Select Metrics Files" (files of the extension "jsonl",
    // several) and "Select Metrics Directory" (one folder).
    static FileDialogs systemFileDialogs();

    static const QString kNormalizeHelp;

    explicit ControlsHeader(DashboardViewModel& model, FileDialogs dialogs = systemFileDialogs(), QWidget* parent = nullptr);

    // Replaces the open panels (tests answer them without a dialog).
    void setFileDialogs(FileDialogs dialogs) { dialogs_ = std::move(dialogs); }

    // Shows the model's current state.
    void render();

    // The menu entries' actions and the arrows' steps (positive: older days).
    void openFiles();
    void openDirectory();
    void navigateDay(int offset);
    bool canNavigateDay(int offset) const;
    // A load runs: a first load, a pick, a day reload or a rebuild.
    bool isLoadRunning() const;

    QPushButton* refreshButton() const { return refresh_; }
    QToolButton* sourceMenuButton() const { return sourceButton_; }
    QMenu* sourceMenu() const { return sourceMenu_; }
    BusySpinner* busyIndicator() const { return busy_; }
    QWidget* externalChip() const { return externalChip_; }
    QString externalChipText() const;
    QAbstractButton* externalChipClose() const { return externalClose_; }
    QAbstractButton* rawButton() const { return raw_; }
    QAbstractButton* normalizedButton() const { return normalized_; }
    ui::InfoButton* infoButton() const { return info_; }
    QWidget* zoomChip() const { return zoomChip_; }
    QString zoomChipText() const;
    QAbstractButton* zoomClear() const { return zoomClear_; }
    QWidget* dayNavigation() const { return dayNav_; }
    QToolButton* olderButton() const { return older_; }
    QToolButton* newerButton() const { return newer_; }
    QToolButton* dayMenuButton() const { return dayButton_; }
    QMenu* dayMenu() const { return dayMenu_; }

private:
    void rebuildSourceMenu();
    void rebuildDayMenu();
    void setArrow(QToolButton* arrow, const QString& symbol, bool enabled);

    DashboardViewModel& model_;
    FileDialogs dialogs_;
    QPushButton* refresh_;
    QToolButton* sourceButton_;
    QMenu* sourceMenu_;
    BusySpinner* busy_;
    RoundedSurface* externalChip_;
    ui::ElidedLabel* externalLabel_;
    QToolButton* externalClose_;
    QToolButton* raw_;
    QToolButton* normalized_;
    ui::InfoButton* info_;
    RoundedSurface* zoomChip_;
    ui::ElidedLabel* zoomLabel_;
    QToolButton* zoomClear_;
    QWidget* dayNav_;
    QToolButton* older_;
    QToolButton* newer_;
    QToolButton* dayButton_;
    QMenu* dayMenu_;
    std::vector<std::string> menuDays_;
    std::optional<std::string> menuSelected_;
    bool menuHasReturn_ = false;
    bool dayMenuBuilt_ = false;
    QPointer<QWidget> parkedFocus_;  // the control whose focus the header holds while it is disabled
};

}  // namespace tavro::dashboard::views
