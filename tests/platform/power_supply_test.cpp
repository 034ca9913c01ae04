/*
 * These tests build a small sysfs-like tree under a temporary root and check what
 * PowerSupplyReader makes of it. Each case gets a fresh TempDir, fills it through addSupply and
 * points the reader at it through SystemRoot, so the host's own supplies do not affect the
 * results. The checks cover listing and raw attributes, the decision whether the system has its
 * own power source, and the percentage worked out when no capacity file exists.
 */
#include "platform/power_supply.h"

#include "support/tavro_temp_dir.h"

#include <gtest/gtest.h>

#include <map>
#include <unistd.h>

using namespace tavro::platform;
using tavro::test::TempDir;

namespace {

// Writes one supply the way the kernel shows it: class entries are links to device folders.
void addSupply(const TempDir& root, const std::string& name, const std::map<std::string, std::string>& attributes) {
    const std::string device = root / ("sys/devices/platform/" + name + "/power_supply/" + name);
    ASSERT_EQ(ensureDirectory(device), "");
    // The added newline copies how sysfs ends a value, so the reader has to strip it before values
    // compare equal or parse.
    for (const auto& [file, value] : attributes) ASSERT_EQ(writeFileAtomic(device + "/" + file, value + "\n", 0444), "");
    ASSERT_EQ(ensureDirectory(root / "sys/class/power_supply"), "");
    // The link target is absolute and inside the temporary root. A name can be added only once per
    // root, since symlink fails when the entry exists.
    ASSERT_EQ(::symlink(device.c_str(), (root / ("sys/class/power_supply/" + name)).c_str()), 0);
}

}  // namespace

TEST(PowerSupplyReader, ReadsEverySupplyWithItsAttributes) {
    TempDir root;
    addSupply(root, "BAT0",
              {{"type", "Battery"}, {"scope", "System"}, {"present", "1"}, {"capacity", "87"},
               {"status", "Discharging"}, {"energy_now", "41230000"}});
    addSupply(root, "AC", {{"type", "Mains"}, {"online", "0"}});
    addSupply(root, "hidpp_battery_0", {{"type", "Battery"}, {"scope", "Device"}, {"capacity", "40"}});
    PowerSupplyReader reader{SystemRoot(root.path())};
    auto all = reader.list();
    ASSERT_EQ(all.size(), 3u);
    // The order expected is by name, not by creation: AC was added after BAT0 but comes first.
    EXPECT_EQ(all[0].name, "AC");
    EXPECT_EQ(all[0].type, "Mains");
    EXPECT_EQ(all[0].online, false);
    EXPECT_FALSE(all[0].capacity);
    EXPECT_EQ(all[1].name, "BAT0");
    EXPECT_EQ(all[1].capacity, 87);
    EXPECT_EQ(all[1].present, true);
    EXPECT_EQ(all[1].status, "Discharging");
    EXPECT_EQ(all[1].scope, "System");
    EXPECT_EQ(reader.attribute(all[1], "energy_now"), "41230000");
    EXPECT_FALSE(reader.attribute(all[1], "voltage_now"));
    EXPECT_FALSE(reader.attribute(all[1], "../../../etc/passwd"));
    EXPECT_EQ(all[2].scope, "Device");
}

// A battery or UPS counts unless its scope is Device or present is 0; a missing scope or present
// file does not rule it out. Mains and USB supplies do not count even when online.
TEST(PowerSupplyReader, WhatCountsAsPoweringTheSystem) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::map<std::string, std::string>>> supplies;
        bool expected;
    } cases[] = {
        {"no folder at all", {}, false},
        {"desktop with mains only", {{"AC", {{"type", "Mains"}, {"online", "1"}}}}, false},
        {"laptop battery", {{"BAT0", {{"type", "Battery"}, {"present", "1"}}}}, true},
        {"battery without scope or present", {{"BAT1", {{"type", "Battery"}}}}, true},
        {"UPS", {{"ups0", {{"type", "UPS"}, {"scope", "System"}}}}, true},
        {"mouse battery", {{"hidpp_battery_0", {{"type", "Battery"}, {"scope", "Device"}}}}, false},
        {"empty battery bay", {{"BAT0", {{"type", "Battery"}, {"present", "0"}}}}, false},
        {"USB charger", {{"ucsi-source-psy", {{"type", "USB"}, {"online", "1"}}}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        // With no supplies this loop does nothing, so the first case runs without a
        // sys/class/power_supply folder.
        for (const auto& [name, attrs] : c.supplies) addSupply(root, name, attrs);
        EXPECT_EQ(PowerSupplyReader(SystemRoot(root.path())).hasSystemPowerSource(), c.expected);
    }
}

// The fallback is now * 100 / full, rounded down: 41230000 of 50000000 is 82.46 and gives 82, and
// 1999 of 2000 gives 99.
TEST(PowerSupplyReader, PercentFromEnergyOrChargeWhenNoCapacityFile) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> attributes;
        std::optional<int> percent;
    } cases[] = {
        {"capacity file wins", {{"capacity", "87"}, {"energy_now", "10"}, {"energy_full", "100"}}, 87},
        {"energy only, truncated", {{"energy_now", "41230000"}, {"energy_full", "50000000"}}, 82},
        {"charge only, truncated", {{"charge_now", "1999"}, {"charge_full", "2000"}}, 99},
        {"energy before charge", {{"energy_now", "1"}, {"energy_full", "4"}, {"charge_now", "3"}, {"charge_full", "4"}},
         25},
        {"a full of zero is no figure", {{"energy_now", "5"}, {"energy_full", "0"}}, std::nullopt},
        {"now without full", {{"charge_now", "5"}}, std::nullopt},
        {"over full is left to the collector's clamp", {{"energy_now", "105"}, {"energy_full", "100"}}, 105},
    };
    for (const auto& k : cases) {
        TempDir root;
        auto attributes = k.attributes;
        attributes["type"] = "Battery";
        addSupply(root, "BAT0", attributes);
        auto all = PowerSupplyReader{SystemRoot(root.path())}.list();
        ASSERT_EQ(all.size(), 1u) << k.name;
        // A case without a usable figure expects an empty capacity, while the supply itself stays
        // listed.
        EXPECT_EQ(all[0].capacity, k.percent) << k.name;
    }
}
