// The start-at-login switch as the settings window's General tab sees it. The
// application hands its login item (LoginItemManager) to the window through
// this interface, so the window does not reach up into the application, and
// the application does not need the window's code (its module) to have one.
#pragma once

#include <QObject>

namespace tavro::model {

class LoginItemControl : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // The registration as it really is, read back after each change.
    virtual bool isEnabled() const = 0;
    virtual bool requiresApproval() const = 0;
    // changed() follows, also when the change was refused.
    virtual void setEnabled(bool enabled) = 0;

signals:
    void changed();
};

}  // namespace tavro::model
