// The start-at-login switch as the General tab sees it. The application's
// LoginItemManager is handed over through LoginItemAdapter
// (login_item_adapter.h), so this library does not link the shell.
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
    virtual void setEnabled(bool enabled) = 0;

signals:
    void changed();
};

}  // namespace tavro::settings
