/*
 * Maps the collection and helper states to plain values: the icon's dot and tooltips, the list of
 * menu entries, and the helper banner's sentence with its optional button. The functions share no
 * state and work from their arguments alone, so equal input gives equal values. bannerContent is
 * the source of the helper sentences, and presentTrayIcon adds the same sentence to its tooltips,
 * so the icon and a banner agree.
 */
#include "Tavro/app/tray_presenter.h"

namespace tavro::app {

TrayIconPresentation presentTrayIcon(bool running, HelperBannerState helper) {
    TrayIconPresentation p;
    p.tooltip = running ? "Tavro Endpoint: collecting" : "Tavro Endpoint: stopped";
    p.tooltipTitle = "Tavro Endpoint";
    p.tooltipText = running ? "Collecting" : "Stopped";
    // The helper is tested before the collection, so orange wins. With running true and refused,
    // the tooltip still starts "Tavro Endpoint: collecting" and the banner sentence follows on a
    // second line.
    if (helper != HelperBannerState::ok) {
        p.dot = StatusDot::orange;
        if (auto banner = bannerContent(helper)) {
            p.tooltip += "\n" + banner->text;
            p.tooltipText += "\n" + banner->text;
        }
    } else if (running) {
        p.dot = StatusDot::green;
    }
    return p;
}

std::vector<StatusMenuEntry> statusMenuEntries(bool running, bool hasValidDestination) {
    StatusMenuEntry separator;
    // The other fields keep their defaults, among them the action toggleMonitoring, so readers
    // must test separator before using action.
    separator.separator = true;
    return {
        {false, "Show Live View", "", MenuAction::openPopover, Symbol::liveView, true},
        separator,
        {false, running ? "Stop Monitoring" : "Start Monitoring", "", MenuAction::toggleMonitoring,
         running ? Symbol::stop : Symbol::play, running || hasValidDestination},
        separator,
        {false, "Open Dashboard", "Ctrl+D", MenuAction::openDashboard, Symbol::chart, true},
        {false, "Settings…", "Ctrl+,", MenuAction::openSettings, Symbol::gear, true},
        separator,
        {false, "Show Metrics in File Manager", "", MenuAction::showMetricsFolder, Symbol::folder, true},
        separator,
        {false, "Quit Tavro", "Ctrl+Q", MenuAction::quit, Symbol::power, true},
    };
}

std::string literalMnemonicText(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        out += c;
        // "Quit & Relaunch" comes out as "Quit && Relaunch".
        if (c == '&') out += '&';
    }
    return out;
}

std::optional<BannerContent> bannerContent(HelperBannerState state) {
    switch (state) {
    case HelperBannerState::ok: return std::nullopt;
    case HelperBannerState::unavailable:
        return BannerContent{"Process collection temporarily unavailable — retrying…", std::nullopt};
    case HelperBannerState::requiresApproval:
        // The button asks systemd, through polkit, to enable the helper service.
        return BannerContent{"Admin approval needed to enable process collection.", "Approve as Administrator…"};
    case HelperBannerState::versionMismatch:
        return BannerContent{"Restart Tavro Endpoint to finish updating.", "Quit & Relaunch"};
    case HelperBannerState::notRegistered: return BannerContent{"Process collection disabled.", "Enable"};
    case HelperBannerState::refused:
        // Only installing or running the packaged program mends it: no button.
        return BannerContent{"Process collection off: the helper daemon refuses this program.", std::nullopt};
    }
    // Reached only by a value outside the enumerators; it then counts as no banner.
    return std::nullopt;
}

}  // namespace tavro::app
