// Start at login: an XDG autostart entry for this executable in
// $XDG_CONFIG_HOME/autostart/. The flag always reflects the file as it is:
// enabled when the entry is a regular file of this user whose Exec starts this
// program's installed path and that is not switched off (Hidden=true).
#pragma once

#include "Tavro/model/login_item_control.h"

#include <optional>
#include <string>

namespace tavro::app {

// The Exec value for a program path with no arguments: quoted by the Desktop
// Entry rules when needed ('%' doubled), then escaped as a string value.
// Empty when the path cannot be written safely (control characters).
std::string desktopExecValue(const std::string& programPath);

// The program an Exec value starts (its first argument, unescaped and
// unquoted); nothing when the value does not read by the rules.
std::optional<std::string> desktopExecProgram(const std::string& execValue);

// The installed path behind a /proc/<pid>/exe link text: a program replaced
// on disk (a package upgrade) reads "<path> (deleted)".
std::string installedProgramPath(std::string exeLink);

// The settings window's start-at-login switch works on it (a LoginItemControl).
class LoginItemManager : public model::LoginItemControl {
    Q_OBJECT
public:
    static constexpr const char* kEntryFileName = "com.menix.tavro.desktop";

    // Over $XDG_CONFIG_HOME/autostart (or ~/.config/autostart) and /proc/self/exe.
    static LoginItemManager& shared();
    // Test builds give their own folder and program.
    LoginItemManager(std::string autostartFolder, std::string programPath, QObject* parent = nullptr);

    bool isEnabled() const override { return enabled_; }
    // Linux never holds an autostart entry for approval.
    bool requiresApproval() const override { return false; }
    // changed() follows each call, also a refused one, so the switch is redrawn.
    void setEnabled(bool enabled) override;
    // changed() when the entry's state differs from the last one read.
    void updateStatus();

    std::string entryPath() const { return folder_ + "/" + kEntryFileName; }

private:
    std::string folder_;
    std::string program_;
    bool enabled_ = false;
};

}  // namespace tavro::app
