// Shortcuts and labels as dbusmenu hosts read them: GTK hosts look keys up by
// their X names, and mark mnemonics with "_".
#include "platform/qt/tray/dbus_menu_exporter.h"

#include <gtest/gtest.h>

using tavro::platform::DBusMenuShortcut;
using tavro::platform::dbusMenuLabel;
using tavro::platform::dbusMenuShortcut;

TEST(DBusMenuText, ShortcutsNameEveryKeyAsHostsLookItUp) {
    const struct {
        const char* keys;
        // One inner list per chord, modifiers before the key: "Ctrl+K, Ctrl+/" gives two lists,
        // while the comma in "Ctrl+," is itself the key. An empty sequence gives no chords.
        DBusMenuShortcut expected;
    } cases[] = {
        {"Ctrl+,", {{"Control", "comma"}}},
        {"Ctrl+D", {{"Control", "D"}}},
        {"Ctrl+Shift+.", {{"Control", "Shift", "period"}}},
        {"Alt+F4", {{"Alt", "F4"}}},
        {"Meta+Del", {{"Super", "Delete"}}},
        {"Ctrl++", {{"Control", "plus"}}},
        {"Ctrl+K, Ctrl+/", {{"Control", "K"}, {"Control", "slash"}}},
        {"", {}},
    };
    // PortableText makes Qt read names such as "Ctrl" and "Del" the same way in every locale.
    for (const auto& c : cases)
        EXPECT_EQ(dbusMenuShortcut(QKeySequence(QString::fromUtf8(c.keys), QKeySequence::PortableText)), c.expected)
            << c.keys;
}

// A single "&" marks the mnemonic and "&&" is a literal ampersand. A literal "_" is doubled so the
// host doesn't take it for a marker, and a final "&" marks nothing, so it is dropped.
TEST(DBusMenuText, MnemonicsBecomeUnderscoresAndLiteralsStay) {
    const struct {
        const char* qt;
        const char* host;
    } cases[] = {
        {"Settings…", "Settings…"},
        {"&File", "_File"},
        {"Find && Pin", "Find & Pin"},
        {"snake_case", "snake__case"},
        {"trailing&", "trailing"},
    };
    for (const auto& c : cases) EXPECT_EQ(dbusMenuLabel(QString::fromUtf8(c.qt)), QString::fromUtf8(c.host)) << c.qt;
}
