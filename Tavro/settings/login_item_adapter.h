// The shell's LoginItemManager as a LoginItemControl. Header only: whoever
// builds the window (and links the shell) instantiates it.
#pragma once

#include "Tavro/app/login_item_manager.h"
#include "Tavro/settings/login_item_control.h"

namespace tavro::settings {

class LoginItemAdapter final : public LoginItemControl {
public:
    explicit LoginItemAdapter(app::LoginItemManager& manager, QObject* parent = nullptr)
        : LoginItemControl(parent), manager_(manager) {
        connect(&manager_, &app::LoginItemManager::isEnabledChanged, this, &LoginItemControl::changed);
    }
    bool isEnabled() const override { return manager_.isEnabled(); }
    bool requiresApproval() const override { return manager_.requiresApproval(); }
    void setEnabled(bool enabled) override {
        manager_.setEnabled(enabled);
        // The manager signals only a changed state; a refused change must still redraw the switch.
        emit changed();
    }

private:
    app::LoginItemManager& manager_;
};

}  // namespace tavro::settings
