// The base of every settings page: a scrolling grouped form whose setting
// rows come from the field table, and what the pages share. render() shows
// the live configuration, the forced keys and the engine's figures as they
// are now.
#pragma once

#include "Tavro/settings/settings_controller.h"
#include "Tavro/settings/settings_widgets.h"
#include "platform/host_system.h"
#include "platform/qt/file_manager.h"

#include <QScrollArea>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

class QFrame;
class QProgressBar;

namespace tavro::model {
class LoginItemControl;
}

namespace tavro::settings {

using model::LoginItemControl;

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

// Pieces several pages use.
inline QString qs(const std::string& s) { return QString::fromStdString(s); }
// A sunken horizontal line.
QFrame* divider(QWidget* parent);
// One of the library's symbols as a fixed-size picture.
QLabel* iconLabel(const QString& name, int size, QWidget* parent);
// A small bar that moves while something is under way.
QProgressBar* busyIndicator(QWidget* parent);
// A regular file (or, with `folder`, a folder) exists at `path`.
bool fileExists(const std::string& path, bool folder);

}  // namespace tavro::settings
