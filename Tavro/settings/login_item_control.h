// The start-at-login switch as the General tab sees it. The application hands
// its login item (LoginItemManager) to the window through this interface, so
// this library does not reach up into the application.
#pragma once

#include <QObject>

namespace tavro::settings {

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

}  // namespace tavro::settings
