// The tray presence of the interactive run: the tray icon (our artwork with
// the green running dot or the orange helper dot), the popover on a left
// click and the menu on a right click; the menu's first entry opens the
// popover too (GNOME's AppIndicator shows the menu on a left click). Where a
// StatusNotifierItem host runs, the icon is our own item on the session bus
// and the host draws the menu from our dbusmenu export; elsewhere it is a
// QSystemTrayIcon (XEmbed) with the menu set on it. The menu is filled afresh
// each time it is about to show (and whenever the state it shows changes). A
// tray host may start after the application at login, so the icon waits a
// bounded time for one; without a tray host the run goes on as headless runs do.
//
// The popover opens at the icon however it is opened (a click, the keyboard,
// a screen reader, the menu's first entry): under the icon's rectangle where
// the tray tells it (XEmbed); else against the panel's edge at the place the
// host gives with Activate when it lies on a panel, else at the icon's last
// known place (a host's place on a panel, or the pointer on a panel when the
// host opened the menu), else at the end of the panel where trays sit.
#pragma once

#include "Tavro/app/popover_window.h"
#include "Tavro/app/shell_actions.h"
#include "Tavro/app/tray_presenter.h"
#include "platform/qt/tray/status_notifier_item.h"

#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QMenu>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace tavro::app {

class StatusItemController : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kTrayWait{10'000};

    StatusItemController(engine::PerformanceMonitor& monitor, model::ConfigurationManager& config,
                         ShellActions actions, std::function<void()> noTrayHost,
                         QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);
    ~StatusItemController() override;

    // Shows the icon as soon as a tray host is there, waiting at most `wait`;
    // after that, `noTrayHost` runs once.
    void start(std::chrono::milliseconds wait = kTrayWait);

    // Left click: shows the popover when it is closed, else closes it. `at`
    // is the host's place for the click (none, or 0,0, when it gives none).
    void togglePopover(std::optional<QPoint> at = std::nullopt);
    void closePopover();
    // The menu's first entry: opens the popover (at the icon, else at the panel's edge).
    void showPopoverFromMenu();
    // Right click: closes the popover, then pops up the menu, filled afresh, at `at`.
    void showStatusItemMenu(const QPoint& at);
    // The menu as it would be shown now (the caller owns it).
    QMenu* buildMenu();
    // Brings the entries of `menu` to the state of the moment: same actions
    // updated in place (hosts keep their item ids), or made anew.
    void fillMenu(QMenu* menu);
    // The menu set on the icon; absent until the icon is made.
    QMenu* contextMenu() const { return menu_.get(); }

    // The icon: one of the two once shown, on a StatusNotifierItem host or on XEmbed.
    platform::StatusNotifierItem* statusNotifierItem() const { return item_.get(); }
    QSystemTrayIcon* trayIcon() const { return tray_.get(); }
    PopoverWindow* popover() const { return popover_.get(); }
    const TrayIconPresentation& iconPresentation() const { return shownIcon_; }
    // Where the popover would open now.
    PopoverPlace popoverPlace() const;
    // The icon's place as last learnt on a panel.
    std::optional<QPoint> knownIconPlace() const { return knownIconPlace_; }

private:
    enum class TrayHost { none, statusNotifier, xembed };
    // One look at the desktop: which host would show the icon now.
    TrayHost availableTrayHost() const;
    void pollForTray();
    void createStatusItem(TrayHost host);
    void setUpPopoverAndMenu();
    void makeXEmbedIcon();
    void makeStatusNotifierItem();
    void menuAboutToShow();
    // Where the host put the icon; empty when it does not say (StatusNotifierItem).
    QRect iconGeometry() const;
    // Keeps `at` as the icon's place when it lies on a panel.
    void learnIconPlace(const QPoint& at);
    void refreshStatusBarIcon();
    void onActivated(QSystemTrayIcon::ActivationReason reason);

private slots:
    // A StatusNotifierItem host came after the XEmbed tray the icon is in: the icon moves there.
    void preferStatusNotifierHost();

private:
    void runMenuAction(MenuAction action);

    engine::PerformanceMonitor& monitor_;
    model::ConfigurationManager& config_;
    ShellActions actions_;
    std::function<void()> noTrayHost_;
    QDBusConnection bus_;
    QDBusServiceWatcher sniWatcher_;
    std::unique_ptr<platform::StatusNotifierItem> item_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    std::unique_ptr<PopoverWindow> popover_;
    std::unique_ptr<QMenu> menu_;
    QTimer poll_;
    std::chrono::steady_clock::time_point deadline_;
    TrayIconPresentation shownIcon_;
    bool iconDrawn_ = false;
    std::optional<QPoint> knownIconPlace_;
};

}  // namespace tavro::app
