// What the tray shows, as plain values: the icon's dot and tooltip for the
// collection and helper states, the entries of the tray menu, and the helper
// banner's sentence and button. No widgets here; the tray and the popover set
// these values on theirs.
#pragma once

#include "Tavro/engine/helper_state_tracker.h"

#include <optional>
#include <string>
#include <vector>

namespace tavro::app {

using engine::HelperBannerState;

// The dot in the bottom-right corner of the tray icon.
enum class StatusDot { none, green, orange };

struct TrayIconPresentation {
    StatusDot dot = StatusDot::none;
    // One text, for trays that show one ("Tavro Endpoint: collecting").
    std::string tooltip;
    // The same as a title and the text under it, for hosts that show both.
    std::string tooltipTitle;
    std::string tooltipText;
    bool operator==(const TrayIconPresentation&) const = default;
};

// Orange whenever the helper needs attention (it wins over a running
// collection), green while collecting, none otherwise.
TrayIconPresentation presentTrayIcon(bool running, HelperBannerState helper);

// The symbols the shell draws (our own SVG files).
enum class Symbol {
    liveView,
    play,
    stop,
    chart,
    gear,
    folder,
    power,
    pin,
    pinFill,
    closeCircle,
    magnifier,
    warning,
    upload,
};

enum class MenuAction { openPopover, toggleMonitoring, openDashboard, openSettings, showMetricsFolder, quit };

struct StatusMenuEntry {
    bool separator = false;
    std::string title;     // as shown (no mnemonic marks)
    std::string shortcut;  // key sequence in portable text, e.g. "Ctrl+D"; empty for none
    MenuAction action = MenuAction::toggleMonitoring;
    Symbol symbol = Symbol::play;
    bool enabled = true;
    bool operator==(const StatusMenuEntry&) const = default;
};

// The tray menu, built anew at each showing. Its first entry opens the
// popover: hosts that show the menu on a left click (GNOME's AppIndicator)
// leave no other way to it. The start entry is offered only while collecting
// or with a destination.
std::vector<StatusMenuEntry> statusMenuEntries(bool running, bool hasValidDestination);

// A text for a menu entry or button label: "&" doubled so Qt shows it instead
// of making a mnemonic of the next letter.
std::string literalMnemonicText(const std::string& text);

struct BannerContent {
    std::string text;
    std::optional<std::string> button;
    bool operator==(const BannerContent&) const = default;
};

// None for ok: the banner then takes no space.
std::optional<BannerContent> bannerContent(HelperBannerState state);

}  // namespace tavro::app
