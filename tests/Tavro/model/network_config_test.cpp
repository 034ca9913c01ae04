/*
 * Checks that the network wait is 30 without a power source for the machine and 15 with one,
 * reading a made-up sysfs tree in a temporary directory.
 */
#include "Tavro/model/network_config.h"

#include "platform/fs_util.h"
#include "support/tavro_temp_dir.h"

#include <gtest/gtest.h>

using namespace tavro::model;
using namespace tavro::platform;

TEST(NetworkConfig, WaitsLongerWithoutAPowerSource) {
    tavro::test::TempDir root;
    PowerSupplyReader reader{SystemRoot(root.path())};
    EXPECT_EQ(NetworkConfig::networkWaitTimeout(reader), 30.0);
    ASSERT_EQ(ensureDirectory(root / "sys/class/power_supply/hid-mouse-battery"), "");
    ASSERT_EQ(writeFileAtomic(root / "sys/class/power_supply/hid-mouse-battery/type", "Battery\n"), "");
    // The scope "Device" marks a battery that feeds a peripheral, so the wait stays at 30. BAT0
    // below has no scope file and counts.
    ASSERT_EQ(writeFileAtomic(root / "sys/class/power_supply/hid-mouse-battery/scope", "Device\n"), "");
    EXPECT_EQ(NetworkConfig::networkWaitTimeout(reader), 30.0);
    ASSERT_EQ(ensureDirectory(root / "sys/class/power_supply/BAT0"), "");
    ASSERT_EQ(writeFileAtomic(root / "sys/class/power_supply/BAT0/type", "Battery\n"), "");
    // Worked out anew at every call.
    EXPECT_EQ(NetworkConfig::networkWaitTimeout(reader), 15.0);
}
