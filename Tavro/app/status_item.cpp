/*
 * Puts the application's icon on the desktop and routes clicks on it to the popover and the menu.
 * start() looks for a tray host and, finding none, polls until one comes or the deadline passes.
 * createStatusItem() prefers a StatusNotifierItem (item_) and falls back to an XEmbed icon
 * (tray_), which preferStatusNotifierHost() may later swap for the first kind. Both kinds share
 * menu_ and popover_, which are built before either icon. Changes of the running state refill the
 * menu and redraw the icon; changes of the configuration refill the menu.
 */
#include "Tavro/app/status_item.h"

#include "Tavro/app/app_icons.h"
#include "Tavro/app/command_handler.h"
#include "Tavro/engine/performance_monitor.h"
#include "Tavro/engine/monitor_status.h"
#include "Tavro/model/configuration_manager.h"
#include "Tavro/model/logger.h"
#include "Tavro/ui/window_activation.h"

#include <QApplication>
#include <QCursor>
#include <QMenu>
#include <QScreen>

namespace tavro::app {
namespace {

using model::Logger;
using namespace std::chrono_literals;

// A click on the icon that closed the popover (as a click outside it) must
// not open it again at once.
constexpr auto kReopenGuard = 300ms;

// A point on no screen, such as a gap beside monitors of unequal height, falls back to the primary
// screen; the result is null only when there is no screen at all.
QScreen* screenAround(const QPoint& p) {
    QScreen* screen = QGuiApplication::screenAt(p);
    return screen ? screen : QGuiApplication::primaryScreen();
}

QRect availableAround(const QPoint& p) {
    QScreen* screen = screenAround(p);
    return screen ? screen->availableGeometry() : QRect(QPoint(0, 0), kPopoverSize);
}

}  // namespace

StatusItemController::StatusItemController(engine::PerformanceMonitor& monitor, model::ConfigurationManager& config,
                                           ShellActions actions, std::function<void()> noTrayHost,
                                           QDBusConnection bus, QObject* parent)
    : QObject(parent),
      monitor_(monitor),
      config_(config),
      actions_(std::move(actions)),
      noTrayHost_(std::move(noTrayHost)),
      bus_(std::move(bus)),
      sniWatcher_(QString::fromLatin1(platform::kStatusNotifierWatcher), bus_,
                  QDBusServiceWatcher::WatchForRegistration) {
    poll_.setInterval(250);
    connect(&poll_, &QTimer::timeout, this, &StatusItemController::pollForTray);
}

StatusItemController::~StatusItemController() {
    // The icon lets go of the menu before the menu goes.
    tray_.reset();
    item_.reset();
}

StatusItemController::TrayHost StatusItemController::availableTrayHost() const {
    if (platform::StatusNotifierItem::hostAvailable(bus_)) return TrayHost::statusNotifier;
    return QSystemTrayIcon::isSystemTrayAvailable() ? TrayHost::xembed : TrayHost::none;
}

// Null while the icon is a StatusNotifierItem; callers take an empty rectangle as a place not
// known.
QRect StatusItemController::iconGeometry() const { return tray_ ? tray_->geometry() : QRect(); }

void StatusItemController::start(std::chrono::milliseconds wait) {
    deadline_ = std::chrono::steady_clock::now() + wait;
    if (const TrayHost host = availableTrayHost(); host != TrayHost::none) {
        createStatusItem(host);
        return;
    }
    Logger::info("Waiting for a system tray host");
    poll_.start();
}

void StatusItemController::pollForTray() {
    if (const TrayHost host = availableTrayHost(); host != TrayHost::none) {
        poll_.stop();
        createStatusItem(host);
        return;
    }
    // Checked after the look for a host: even with a wait of 0 ms the first tick, at 250 ms, still
    // looks once before giving up.
    if (std::chrono::steady_clock::now() < deadline_) return;
    poll_.stop();
    Logger::warning("No system tray available: running as headless does (no tray icon)");
    if (noTrayHost_) noTrayHost_();
}

void StatusItemController::createStatusItem(TrayHost host) {
    if (tray_ || item_) return;
    if (!popover_) setUpPopoverAndMenu();
    if (host == TrayHost::statusNotifier) {
        makeStatusNotifierItem();
        if (item_->show()) {
            Logger::info("Status icon shown on the StatusNotifierItem host");
            return;
        }
        Logger::warning("The session bus refused the status icon: showing it on XEmbed");
        // item_ must be null from here on, or preferStatusNotifierHost() and the retry timer would
        // take the move as done.
        item_.reset();
    }
    makeXEmbedIcon();
    Logger::info("Status icon shown in the system tray");
    // The desktop may offer its StatusNotifierItem host a moment after its XEmbed tray (Plasma
    // starts its watcher on demand, and shows XEmbed icons through a proxy): the icon moves there.
    connect(&sniWatcher_, &QDBusServiceWatcher::serviceRegistered, this,
            &StatusItemController::preferStatusNotifierHost, Qt::UniqueConnection);
    // The watcher's name on the bus does not yet mean a host to draw the icon, so the registration
    // of a host is listened for as well.
    bus_.connect(QString::fromLatin1(platform::kStatusNotifierWatcher), QStringLiteral("/StatusNotifierWatcher"),
                 QString::fromLatin1(platform::kStatusNotifierWatcher), QStringLiteral("StatusNotifierHostRegistered"),
                 this, SLOT(preferStatusNotifierHost()));
    // A watcher busy starting may not have answered the first look: a few more in the first half minute.
    auto* again = new QTimer(this);
    again->setInterval(2000);
    connect(again, &QTimer::timeout, this, [this, again, until = std::chrono::steady_clock::now() + 30s] {
        preferStatusNotifierHost();
        // At 2 s apart this gives about 15 looks. deleteLater() is used because the timer is
        // deleted from within its own timeout.
        if (item_ || std::chrono::steady_clock::now() > until) again->deleteLater();
    });
    again->start();
}

// Reached from the watcher, the bus signal and the retry timer, in no fixed order and perhaps more
// than once; the first test turns a call after the move into a no-op.
void StatusItemController::preferStatusNotifierHost() {
    if (!tray_ || item_) return;
    if (!platform::StatusNotifierItem::hostAvailable(bus_)) {
        Logger::debug("A StatusNotifierWatcher came, still without a host", Logger::Category::ui);
        return;
    }
    makeStatusNotifierItem();
    if (!item_->show()) {
        // tray_ is untouched until the new icon has been shown, so a refusal leaves the old one in
        // place.
        item_.reset();
        return;
    }
    closePopover();
    tray_.reset();
    iconDrawn_ = false;
    refreshStatusBarIcon();
    Logger::info("Status icon moved to the StatusNotifierItem host that came after the system tray");
}

void StatusItemController::setUpPopoverAndMenu() {
    popover_ = std::make_unique<PopoverWindow>(monitor_, config_, actions_);
    // A press that closed the popover went on to the tray (its own menu on a right click), except
    // where the popover had to hold the pointer: then a right click on our XEmbed icon gets its menu here.
    connect(popover_.get(), &PopoverWindow::pressedOutside, this,
            [this](const QPoint& at, Qt::MouseButton button, bool swallowed) {
                // iconGeometry() is null without an XEmbed icon, so contains() then fails. The
                // menu waits for the next turn of the event loop, when the handling of this press
                // is over.
                if (swallowed && button == Qt::RightButton && iconGeometry().contains(at))
                    QTimer::singleShot(0, this, [this, at] { showStatusItemMenu(at); });
            });
    menu_ = std::make_unique<QMenu>();
    fillMenu(menu_.get());
    connect(menu_.get(), &QMenu::aboutToShow, this, &StatusItemController::menuAboutToShow);
    // A host may show what it last fetched: the entries follow the state as it changes too.
    connect(&monitor_.status(), &engine::MonitorStatus::runningChanged, this, [this] { fillMenu(menu_.get()); });
    connect(&config_, &model::ConfigurationManager::configChanged, this, [this] { fillMenu(menu_.get()); });
    connect(&monitor_.status(), &engine::MonitorStatus::runningChanged, this,
            &StatusItemController::refreshStatusBarIcon);
    connect(&monitor_.status(), &engine::MonitorStatus::helperBannerStateChanged, this,
            &StatusItemController::refreshStatusBarIcon);
}

void StatusItemController::menuAboutToShow() {
    // A menu over the open popover: the popover goes first.
    closePopover();
    fillMenu(menu_.get());
}

void StatusItemController::makeXEmbedIcon() {
    tray_ = std::make_unique<QSystemTrayIcon>();
    connect(tray_.get(), &QSystemTrayIcon::activated, this, &StatusItemController::onActivated);
    tray_->setContextMenu(menu_.get());
    iconDrawn_ = false;
    refreshStatusBarIcon();
    tray_->show();
}

void StatusItemController::makeStatusNotifierItem() {
    item_ = std::make_unique<platform::StatusNotifierItem>(bus_, QStringLiteral("tavro-endpoint"),
                                                           QStringLiteral("Tavro Endpoint"), menu_.get());
    connect(item_.get(), &platform::StatusNotifierItem::activated, this,
            [this](const QPoint& at) { togglePopover(at); });
    connect(item_.get(), &platform::StatusNotifierItem::contextMenuRequested, this, [this](const QPoint& at) {
        // A host without a menu of its own asks for ours.
        learnIconPlace(at);
        if (!menu_->isVisible()) showStatusItemMenu(at.isNull() ? QCursor::pos() : at);
    });
    connect(item_.get(), &platform::StatusNotifierItem::menuAboutToShow, this, [this] {
        // The host opens our menu: by the mouse, the pointer is on the icon.
        learnIconPlace(QCursor::pos());
        menuAboutToShow();
    });
    connect(item_.get(), &platform::StatusNotifierItem::activationTokenProvided, this,
            [](const QString& token) { ui::keepActivationToken(token); });
    iconDrawn_ = false;
    refreshStatusBarIcon();
}

void StatusItemController::refreshStatusBarIcon() {
    if (!tray_ && !item_) return;
    const auto& status = monitor_.status();
    const TrayIconPresentation next = presentTrayIcon(status.isRunning(), status.helperBannerState());
    // Runs at changes of state that may not alter the icon; an equal presentation is not sent
    // again unless iconDrawn_ was cleared for a new icon object.
    if (iconDrawn_ && next == shownIcon_) return;
    const QString tip = QString::fromStdString(next.tooltip);
    // The picture depends on the dot alone, so a change of text sends only the tooltip.
    if (!iconDrawn_ || next.dot != shownIcon_.dot) {
        const QIcon icon = app::trayIcon(next.dot);
        if (tray_) tray_->setIcon(icon);
        if (item_) item_->setIcon(icon);
    }
    if (tray_) tray_->setToolTip(tip);
    if (item_) item_->setToolTip(QString::fromStdString(next.tooltipTitle), QString::fromStdString(next.tooltipText));
    shownIcon_ = next;
    iconDrawn_ = true;
}

void StatusItemController::onActivated(QSystemTrayIcon::ActivationReason reason) {
    switch (reason) {
    case QSystemTrayIcon::Trigger: togglePopover(); break;
    // The tray on XEmbed pops the icon's menu up itself; a host asking without a menu of its own gets it here.
    case QSystemTrayIcon::Context:
        if (menu_ && !menu_->isVisible()) showStatusItemMenu(QCursor::pos());
        break;
    default: break;
    }
}

// Keeps a point only if it is on a screen and onPanel() accepts it, because the keyboard can open
// the menu with the pointer anywhere. QPoint(0, 0) counts as null and is dropped. A rejected point
// leaves the place learned earlier in force.
void StatusItemController::learnIconPlace(const QPoint& at) {
    QScreen* screen = QGuiApplication::screenAt(at);
    if (at.isNull() || !screen || !onPanel(at, screen->geometry(), screen->availableGeometry())) return;
    if (knownIconPlace_ != at)
        Logger::debug("The tray icon is at " + std::to_string(at.x()) + "," + std::to_string(at.y()), Logger::Category::ui);
    knownIconPlace_ = at;
}

// Three sources, best first: the XEmbed icon's own rectangle, the place learned from an earlier
// click, and the corner trayCorner() picks. The first gives a rectangle and no anchor, the other
// two an anchor and no rectangle.
PopoverPlace StatusItemController::popoverPlace() const {
    const QRect icon = iconGeometry();
    if (!icon.isEmpty()) return {icon, {}, availableAround(icon.center())};
    QScreen* screen = knownIconPlace_ ? screenAround(*knownIconPlace_) : QGuiApplication::primaryScreen();
    const QRect whole = screen ? screen->geometry() : QRect(QPoint(0, 0), kPopoverSize);
    const QRect available = screen ? screen->availableGeometry() : whole;
    const QPoint place = knownIconPlace_ ? *knownIconPlace_ : trayCorner(whole, available);
    return {{}, panelAnchor(place, whole, available), available};
}

void StatusItemController::togglePopover(std::optional<QPoint> at) {
    if (!popover_) return;
    if (popover_->isOpen()) {
        closePopover();
        return;
    }
    // With a close at 0 ms, a click arriving at 100 ms is dropped and one at 400 ms opens the
    // popover.
    if (std::chrono::steady_clock::now() - popover_->closedAt() < kReopenGuard) return;
    if (at) learnIconPlace(*at);
    popover_->open(popoverPlace());
}

// Opens without the kReopenGuard test: menuAboutToShow() closes an open popover, and a quick
// choice of the entry would otherwise fall inside the 300 ms.
void StatusItemController::showPopoverFromMenu() {
    if (!popover_ || popover_->isOpen()) return;
    // The pointer is on the menu's entry (or anywhere, when the keyboard chose it), not on the icon.
    popover_->open(popoverPlace());
}

void StatusItemController::closePopover() {
    if (popover_ && popover_->isOpen()) popover_->close();
}

// The caller owns the menu. Later changes of state refill menu_ alone, so this one keeps the
// entries of the moment it was built.
QMenu* StatusItemController::buildMenu() {
    auto* menu = new QMenu();
    fillMenu(menu);
    return menu;
}

void StatusItemController::fillMenu(QMenu* menu) {
    if (!menu) return;
    const std::vector<StatusMenuEntry> entries =
        statusMenuEntries(monitor_.status().isRunning(), hasValidDestination(config_.config()));
    QList<QAction*> actions = menu->actions();
    // Actions are reused when count and separator positions match, which lets a menu being shown
    // keep its entries. Three actions with a separator in the middle fit any three entries of that
    // shape; a fourth entry rebuilds the menu.
    bool same = actions.size() == static_cast<qsizetype>(entries.size());
    for (qsizetype i = 0; same && i < actions.size(); ++i) same = actions[i]->isSeparator() == entries[i].separator;
    if (!same) {
        menu->clear();
        menu->setAccessibleName("Tavro Endpoint");
        // clear() deletes the menu's own actions, so the old pointers must go.
        actions.clear();
        for (const StatusMenuEntry& e : entries) actions.append(e.separator ? menu->addSeparator() : menu->addAction(QString()));
    }
    // The property marks a menu already connected: a second connection would run each choice
    // twice, and toggleMonitoring would undo itself.
    if (!menu->property("tavroFilled").toBool()) {
        menu->setProperty("tavroFilled", true);
        connect(menu, &QMenu::triggered, this,
                [this](QAction* a) { runMenuAction(static_cast<MenuAction>(a->data().toInt())); });
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const StatusMenuEntry& e = entries[i];
        QAction* a = actions[static_cast<qsizetype>(i)];
        if (e.separator) continue;
        a->setText(QString::fromStdString(literalMnemonicText(e.title)));
        // A new icon is sent to the host as a change: only when the symbol changed.
        if (a->property("symbol") != static_cast<int>(e.symbol)) {
            a->setIcon(menuIcon(e.symbol));
            a->setProperty("symbol", static_cast<int>(e.symbol));
            // An empty array is set for symbols with a theme name, which also removes the picture
            // left by the symbol before.
            a->setProperty(platform::kDBusMenuIconDataProperty,
                           symbolicThemeName(e.symbol).isEmpty() ? hostMenuSymbolPng(e.symbol) : QByteArray());
        }
        // Set in both cases, since a reused action may still carry the shortcut of an earlier
        // entry.
        a->setShortcut(e.shortcut.empty() ? QKeySequence() : QKeySequence(QString::fromStdString(e.shortcut)));
        a->setEnabled(e.enabled);
        // Read back by the triggered handler, so a reused action runs the entry it shows now.
        a->setData(static_cast<int>(e.action));
    }
}

void StatusItemController::runMenuAction(MenuAction action) {
    switch (action) {
    case MenuAction::openPopover: showPopoverFromMenu(); break;
    case MenuAction::toggleMonitoring: app::toggleMonitoring(monitor_, config_); break;
    case MenuAction::openDashboard:
        // A std::function left empty throws when called, so each of the callbacks is tested first.
        if (actions_.openDashboard) actions_.openDashboard();
        break;
    case MenuAction::openSettings:
        if (actions_.openSettings) actions_.openSettings();
        break;
    case MenuAction::showMetricsFolder:
        if (actions_.showMetricsFolder) actions_.showMetricsFolder();
        break;
    case MenuAction::quit:
        if (actions_.quit) actions_.quit();
        break;
    }
}

void StatusItemController::showStatusItemMenu(const QPoint& at) {
    if (!menu_) return;
    closePopover();
    menu_->popup(at);  // filled as it is about to show
}


}  // namespace tavro::app
