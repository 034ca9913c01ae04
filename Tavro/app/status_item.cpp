#include "Tavro/app/status_item.h"

#include "Tavro/app/app_icons.h"
#include "Tavro/app/command_handler.h"
#include "Tavro/engine/performance_monitor.h"
#include "Tavro/model/configuration_manager.h"
#include "Tavro/model/logger.h"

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

QRect availableAround(const QPoint& p) {
    QScreen* screen = QGuiApplication::screenAt(p);
    if (!screen) screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect(QPoint(0, 0), kPopoverSize);
}

}  // namespace

StatusItemController::StatusItemController(engine::PerformanceMonitor& monitor, model::ConfigurationManager& config,
                                           ShellActions actions, std::function<void()> noTrayHost, QObject* parent)
    : QObject(parent),
      monitor_(monitor),
      config_(config),
      actions_(std::move(actions)),
      noTrayHost_(std::move(noTrayHost)) {
    poll_.setInterval(250);
    connect(&poll_, &QTimer::timeout, this, &StatusItemController::pollForTray);
}

StatusItemController::~StatusItemController() {
    if (menu_) delete menu_.data();
}

void StatusItemController::start(std::chrono::milliseconds wait) {
    deadline_ = std::chrono::steady_clock::now() + wait;
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        createStatusItem();
        return;
    }
    Logger::info("Waiting for a system tray host");
    poll_.start();
}

void StatusItemController::pollForTray() {
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        poll_.stop();
        createStatusItem();
        return;
    }
    if (std::chrono::steady_clock::now() < deadline_) return;
    poll_.stop();
    Logger::warning("No system tray available: running as headless does (no menu bar icon)");
    if (noTrayHost_) noTrayHost_();
}

void StatusItemController::createStatusItem() {
    if (tray_) return;
    tray_ = std::make_unique<QSystemTrayIcon>();
    popover_ = std::make_unique<PopoverWindow>(monitor_, config_, actions_);
    // The popover takes the press that closes it: a right click on the icon still gets its menu.
    connect(popover_.get(), &PopoverWindow::pressedOutside, this, [this](const QPoint& at, Qt::MouseButton button) {
        if (button == Qt::RightButton && tray_ && tray_->geometry().contains(at))
            QTimer::singleShot(0, this, [this, at] { showStatusItemMenu(at); });
    });
    connect(tray_.get(), &QSystemTrayIcon::activated, this, &StatusItemController::onActivated);
    connect(&monitor_, &engine::PerformanceMonitor::runningChanged, this,
            &StatusItemController::refreshStatusBarIcon);
    connect(&monitor_, &engine::PerformanceMonitor::helperBannerStateChanged, this,
            &StatusItemController::refreshStatusBarIcon);
    refreshStatusBarIcon();
    tray_->show();
    Logger::info("Status icon shown in the system tray");
}

void StatusItemController::refreshStatusBarIcon() {
    if (!tray_) return;
    const TrayIconPresentation next = presentTrayIcon(monitor_.isRunning(), monitor_.helperBannerState());
    if (iconDrawn_ && next == shownIcon_) return;
    if (!iconDrawn_ || next.dot != shownIcon_.dot) tray_->setIcon(app::trayIcon(next.dot));
    tray_->setToolTip(QString::fromStdString(next.tooltip));
    shownIcon_ = next;
    iconDrawn_ = true;
}

void StatusItemController::onActivated(QSystemTrayIcon::ActivationReason reason) {
    switch (reason) {
    case QSystemTrayIcon::Trigger: togglePopover(); break;
    case QSystemTrayIcon::Context: showStatusItemMenu(QCursor::pos()); break;
    default: break;
    }
}

void StatusItemController::togglePopover() {
    if (!tray_ || !popover_) return;
    if (popover_->isOpen()) {
        closePopover();
        return;
    }
    if (std::chrono::steady_clock::now() - popover_->closedAt() < kReopenGuard) return;
    const QRect icon = tray_->geometry();
    const QPoint pointer = QCursor::pos();
    const QRect available = availableAround(icon.isEmpty() ? pointer : icon.center());
    popover_->open(popoverGeometry(icon, kPopoverSize, available, pointer));
}

void StatusItemController::closePopover() {
    if (popover_ && popover_->isOpen()) popover_->close();
}

QMenu* StatusItemController::buildMenu() {
    auto* menu = new QMenu();
    menu->setAccessibleName("Tavro Endpoint");
    const QColor text = QApplication::palette().color(QPalette::WindowText);
    for (const StatusMenuEntry& e : statusMenuEntries(monitor_.isRunning(), hasValidDestination(config_.config()))) {
        if (e.separator) {
            menu->addSeparator();
            continue;
        }
        QAction* a = menu->addAction(symbolIcon(e.symbol, text), QString::fromStdString(literalMnemonicText(e.title)));
        if (!e.shortcut.empty()) a->setShortcut(QKeySequence(QString::fromStdString(e.shortcut)));
        a->setEnabled(e.enabled);
        const MenuAction action = e.action;
        connect(a, &QAction::triggered, this, [this, action] {
            switch (action) {
            case MenuAction::toggleMonitoring: toggleMonitoring(); break;
            case MenuAction::openDashboard:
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
        });
    }
    return menu;
}

void StatusItemController::showStatusItemMenu(const QPoint& at) {
    closePopover();
    if (menu_) menu_->deleteLater();
    menu_ = buildMenu();
    connect(menu_.data(), &QMenu::aboutToHide, menu_.data(), &QObject::deleteLater, Qt::QueuedConnection);
    menu_->popup(at);
}

void StatusItemController::toggleMonitoring() {
    if (monitor_.isRunning()) {
        monitor_.stop();
        return;
    }
    // A start from the tray uses the settings as they stand now.
    config_.load();
    monitor_.configure(config_.config());
    monitor_.start();
}

}  // namespace tavro::app
