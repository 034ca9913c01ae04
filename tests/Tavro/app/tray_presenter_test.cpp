/*
 * Checks the pure functions that turn monitoring and helper state into what the user sees: the
 * tray icon's dot and texts, the tray menu, escaped labels and the helper banner. No window, tray
 * or helper process is involved; each test passes plain values in and compares the returned ones.
 * The tests share no state, so they can run in any order. The banner sentences appear both in the
 * tooltip cases and in the banner cases, so a change of wording has to be made in both.
 */
#include "Tavro/app/tray_presenter.h"

#include <gtest/gtest.h>

using namespace tavro::app;
using State = tavro::engine::HelperBannerState;

// The dot is orange for each helper state here other than ok, running or not; only with ok does
// running decide between green and none. The banner's sentence follows the state on a second
// tooltip line.
TEST(TrayPresenter, DotAndTooltipFollowCollectionAndHelper) {
    struct Case {
        bool running;
        State helper;
        StatusDot dot;
        std::string tooltip;
    };
    const Case cases[] = {
        {false, State::ok, StatusDot::none, "Tavro Endpoint: stopped"},
        {true, State::ok, StatusDot::green, "Tavro Endpoint: collecting"},
        // The helper's attention wins over a running collection.
        {true, State::requiresApproval, StatusDot::orange,
         "Tavro Endpoint: collecting\nAdmin approval needed to enable process collection."},
        {false, State::unavailable, StatusDot::orange,
         "Tavro Endpoint: stopped\nProcess collection temporarily unavailable — retrying…"},
        {true, State::versionMismatch, StatusDot::orange,
         "Tavro Endpoint: collecting\nRestart Tavro Endpoint to finish updating."},
        {false, State::notRegistered, StatusDot::orange, "Tavro Endpoint: stopped\nProcess collection disabled."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tooltip);
        const auto p = presentTrayIcon(c.running, c.helper);
        EXPECT_EQ(p.dot, c.dot);
        EXPECT_EQ(p.tooltip, c.tooltip);
        // Hosts that show a title and a text under it: the name, then the state and the banner.
        EXPECT_EQ(p.tooltipTitle, "Tavro Endpoint");
        // The expected text is derived from the tooltip: "Tavro Endpoint: stopped" loses its
        // 16-character prefix and becomes "Stopped". A banner line after the newline stays
        // unchanged.
        std::string text = c.tooltip.substr(std::string("Tavro Endpoint: ").size());
        // std::toupper is undefined for negative values other than EOF, hence the cast to unsigned
        // char first.
        text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
        EXPECT_EQ(p.tooltipText, text);
    }
}

TEST(TrayPresenter, MenuOffersStartOnlyWithADestinationAndStopAlways) {
    struct Case {
        bool running, destination;
        std::string first;
        Symbol symbol;
        bool enabled;
    };
    // The first entry is enabled when running or destination is true, so a running collection can
    // be stopped even without a destination.
    const Case cases[] = {
        {false, true, "Start Monitoring", Symbol::play, true},
        {false, false, "Start Monitoring", Symbol::play, false},
        {true, false, "Stop Monitoring", Symbol::stop, true},
        {true, true, "Stop Monitoring", Symbol::stop, true},
    };
    for (const auto& c : cases) {
        auto entries = statusMenuEntries(c.running, c.destination);
        // An assertion, not an expectation: a wrong size ends the test before entries[2] is
        // indexed.
        ASSERT_EQ(entries.size(), 10u);
        EXPECT_EQ(entries[2].title, c.first);
        EXPECT_EQ(entries[2].symbol, c.symbol);
        EXPECT_EQ(entries[2].enabled, c.enabled);
    }
    // The rest of the menu in order, always enabled; first the popover, which GNOME's
    // AppIndicator (a menu on a left click) offers no other way to.
    auto entries = statusMenuEntries(false, true);
    std::vector<std::tuple<bool, std::string, std::string, MenuAction>> rest;
    for (size_t i = 0; i < entries.size(); ++i)
        if (i != 2) rest.emplace_back(entries[i].separator, entries[i].title, entries[i].shortcut, entries[i].action);
    using T = std::tuple<bool, std::string, std::string, MenuAction>;
    // The action is compared for separators too, so they must carry toggleMonitoring.
    const auto sep = T{true, "", "", MenuAction::toggleMonitoring};
    // Two separators stand side by side because the start/stop entry between them, index 2, was
    // skipped.
    EXPECT_EQ(rest, (std::vector<T>{{false, "Show Live View", "", MenuAction::openPopover},
                                    sep,
                                    sep,
                                    {false, "Open Dashboard", "Ctrl+D", MenuAction::openDashboard},
                                    {false, "Settings…", "Ctrl+,", MenuAction::openSettings},
                                    sep,
                                    {false, "Show Metrics in File Manager", "", MenuAction::showMetricsFolder},
                                    sep,
                                    {false, "Quit Tavro", "Ctrl+Q", MenuAction::quit}}));
    // Entry 2 is included here, and passes because this menu was built with a destination.
    for (const auto& e : entries) EXPECT_TRUE(e.enabled);
}

TEST(TrayPresenter, AmpersandsAreShownNotTakenAsMnemonics) {
    EXPECT_EQ(literalMnemonicText("Quit & Relaunch"), "Quit && Relaunch");
    // Each ampersand is doubled on its own, even in an existing pair: three become six.
    EXPECT_EQ(literalMnemonicText("a&&b&"), "a&&&&b&&");
    EXPECT_EQ(literalMnemonicText("Settings…"), "Settings…");
}

TEST(HealthBanner, TextAndButtonPerState) {
    // No content at all means no banner, unlike a banner whose button is nullopt.
    EXPECT_EQ(bannerContent(State::ok), std::nullopt);
    const std::pair<State, BannerContent> cases[] = {
        {State::unavailable, {"Process collection temporarily unavailable — retrying…", std::nullopt}},
        {State::requiresApproval,
         {"Admin approval needed to enable process collection.", "Approve as Administrator…"}},
        {State::versionMismatch, {"Restart Tavro Endpoint to finish updating.", "Quit & Relaunch"}},
        {State::notRegistered, {"Process collection disabled.", "Enable"}},
        // Nothing the program can press mends a refusal: no button.
        {State::refused, {"Process collection off: the helper daemon refuses this program.", std::nullopt}},
    };
    for (const auto& [state, content] : cases) EXPECT_EQ(bannerContent(state), content) << content.text;
}
