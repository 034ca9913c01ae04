// The popover's window: a frameless window 380 wide placed under (or above)
// the tray icon and kept inside the screen's available area; against the
// panel's edge at the icon's place when the tray gives no geometry. It is
// 580 high when it shows process lists, else as high as its content, growing
// and shrinking from the panel's edge. It behaves as a popup (a press
// outside closes it and still reaches what it was aimed at, so a right
// click on the tray icon gets the tray's own menu; it holds the keyboard, so
// Escape closes it) but is an ordinary tool window, which the accessibility
// bridge lists. Its content (MenuBarView) is built at each opening, again
// when the desktop's colours change, and dropped at close.
#pragma once

#include "Tavro/app/menu_bar_view.h"
#include "Tavro/app/shell_actions.h"
#include "platform/qt/tray/outside_clicks.h"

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

// A point on the panel's edge for a point of the screen: the point as it is
// when it lies on a panel; else its column on the panel's edge: the edge the
// screen keeps for a panel (the nearer one when both do), or the nearer
// screen edge when none is kept.
QPoint panelAnchor(const QPoint& pointer, const QRect& screen, const QRect& available);

// A point of the screen that lies on a panel (outside the available area).
bool onPanel(const QPoint& point, const QRect& screen, const QRect& available);

// Where trays sit when nothing tells where the icon is: the right end of the
// panel's edge.
QPoint trayCorner(const QRect& screen, const QRect& available);

// Where the popover opens: under the icon when its rectangle is known, else
// against the panel's edge at `anchor`, inside `available`.
struct PopoverPlace {
    QRect icon;
    QPoint anchor;
    QRect available;
    QRect geometry(int height) const;
};

class PopoverWindow : public QFrame {
    Q_OBJECT
public:
    PopoverWindow(engine::PerformanceMonitor& monitor, model::ConfigurationManager& config, ShellActions actions,
                  QWidget* parent = nullptr);
    ~PopoverWindow() override;

    // Builds a fresh view and shows the window at `place`.
    void open(const PopoverPlace& place);
    bool isOpen() const { return isVisible(); }
    // The height the content asks for: the whole popover with process lists, else the content's own.
    int wantedHeight() const;
    MenuBarView* view() const { return view_; }
    // When the last close happened (to tell a click on the icon that closed
    // the popover from one that should open it again).
    std::chrono::steady_clock::time_point closedAt() const { return closedAt_; }

signals:
    void closed();
    // A press outside closed the popover. Seen as it went on to what it was
    // aimed at; where the display does not allow that, the popover held the
    // pointer and the press goes nowhere else (`swallowed`).
    void pressedOutside(const QPoint& global, Qt::MouseButton button, bool swallowed);

protected:
    bool event(QEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void changeEvent(QEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void hideEvent(QHideEvent* e) override;

private:
    void buildView();
    // The window at its place for the content's height.
    void fitToContent();
    // Takes the keyboard, and watches the pointer's presses (or holds the
    // pointer where they cannot be watched); tried again for a moment when
    // another client still holds them (the tray host's own click).
    void grabInput(int attempts);

    engine::PerformanceMonitor& monitor_;
    model::ConfigurationManager& config_;
    ShellActions actions_;
    QPointer<MenuBarView> view_;
    PopoverPlace place_;
    platform::OutsideClicks outside_;
    bool holdsPointer_ = false;
    bool activated_ = false;
    std::chrono::steady_clock::time_point closedAt_{};
};

}  // namespace tavro::app
