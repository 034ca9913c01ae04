// The popover's window: a frameless window of 380 x 580 placed under (or
// above) the tray icon and kept inside the screen's available area; at the
// panel's edge by the pointer when the tray gives no geometry. It behaves as
// a popup (it holds the pointer and the keyboard while open, so a click
// outside or Escape closes it) but is an ordinary tool window, which the
// accessibility bridge lists. Its content (MenuBarView) is built at each
// opening and dropped at close.
#pragma once

#include "Tavro/app/menu_bar_view.h"
#include "Tavro/app/shell_actions.h"

#include <QFrame>
#include <QPointer>
#include <QRect>

#include <chrono>
#include <functional>

namespace tavro::engine {
class PerformanceMonitor;
}
namespace tavro::model {
class ConfigurationManager;
}

namespace tavro::app {


inline constexpr QSize kPopoverSize{380, 580};

// Where the popover goes: centred under the icon (above it when there is no
// room below), shifted and, on a small screen, shortened to stay inside
// `available`. An empty icon rectangle places it at `pointer`; a pointer on a
// panel outside `available` puts it against that panel's edge.
QRect popoverGeometry(const QRect& icon, QSize size, const QRect& available, const QPoint& pointer);

// Where the popover opened from the tray menu is anchored when the host tells
// no icon geometry: the pointer as it is when it lies on a panel; else (it is
// on the host's menu) the pointer's column on the panel's edge: the edge the
// screen keeps for a panel (the nearer one when both do), or the nearer
// screen edge when none is kept.
QPoint panelAnchor(const QPoint& pointer, const QRect& screen, const QRect& available);

class PopoverWindow : public QFrame {
    Q_OBJECT
public:
    PopoverWindow(engine::PerformanceMonitor& monitor, model::ConfigurationManager& config, ShellActions actions,
                  QWidget* parent = nullptr);
    ~PopoverWindow() override;

    // Builds a fresh view and shows the window at `geometry`.
    void open(const QRect& geometry);
    bool isOpen() const { return isVisible(); }
    MenuBarView* view() const { return view_; }
    // When the last close happened (to tell a click on the icon that closed
    // the popover from one that should open it again).
    std::chrono::steady_clock::time_point closedAt() const { return closedAt_; }

signals:
    void closed();
    // A press outside closed the popover (the press goes nowhere else).
    void pressedOutside(const QPoint& global, Qt::MouseButton button);

protected:
    void keyPressEvent(QKeyEvent* e) override;
    void changeEvent(QEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void hideEvent(QHideEvent* e) override;

private:
    // Takes the pointer and the keyboard; tried again for a moment when
    // another client still holds them (the tray host's own click).
    void grabInput(int attempts);

    engine::PerformanceMonitor& monitor_;
    model::ConfigurationManager& config_;
    ShellActions actions_;
    QPointer<MenuBarView> view_;
    bool activated_ = false;
    std::chrono::steady_clock::time_point closedAt_{};
};

}  // namespace tavro::app
