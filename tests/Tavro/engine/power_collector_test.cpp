#include "Tavro/engine/power_collector.h"
#include "support/line_json.h"

#include <gtest/gtest.h>

using namespace tavro;
using engine::PowerCollector;

namespace {

struct FakeSupplies : engine::PowerSupplySource {
    std::vector<platform::PowerSupply> supplies;
    std::vector<platform::PowerSupply> list() override { return supplies; }
};

struct FakeInhibitors : platform::SleepInhibitorSource {
    std::optional<std::vector<platform::Inhibitor>> locks;
    std::optional<std::vector<platform::Inhibitor>> inhibitors() override { return locks; }
};

platform::PowerSupply supply(std::string name, std::string type, std::optional<bool> online,
                             std::optional<int> capacity, std::string status, std::string scope = "") {
    platform::PowerSupply s;
    s.name = std::move(name);
    s.type = std::move(type);
    s.scope = std::move(scope);
    s.online = online;
    s.capacity = capacity;
    s.status = std::move(status);
    return s;
}

}  // namespace

TEST(PowerCollector, BatteryAndPowerSource) {
    struct Case {
        const char* name;
        std::vector<platform::PowerSupply> supplies;
        std::optional<bool> onAC;
        std::optional<int64_t> percent;
        std::optional<std::string> state;
    } cases[] = {
        {"laptop on its battery",
         {supply("AC", "Mains", false, {}, ""), supply("BAT0", "Battery", {}, 57, "Discharging")}, false, 57,
         "discharging"},
        {"laptop charging",
         {supply("AC", "Mains", true, {}, ""), supply("BAT0", "Battery", {}, 74, "Charging")}, true, 74, "charging"},
        {"full", {supply("AC", "Mains", true, {}, ""), supply("BAT0", "Battery", {}, 100, "Full")}, true, 100,
         "charged"},
        {"held below full on AC", {supply("AC", "Mains", true, {}, ""), supply("BAT0", "Battery", {}, 80, "Not charging")},
         true, 80, "discharging"},
        {"no adapter reported: battery status decides", {supply("BAT0", "Battery", {}, 40, "Discharging")}, false, 40,
         "discharging"},
        {"unknown status", {supply("BAT0", "Battery", {}, 40, "Unknown")}, std::nullopt, 40, std::nullopt},
        {"a UPS", {supply("ups", "UPS", true, 99, "Full")}, true, 99, "charged"},
        {"a mouse battery is not the machine's",
         {supply("hidpp_battery_0", "Battery", {}, 5, "Discharging", "Device")}, std::nullopt, std::nullopt,
         std::nullopt},
        {"out-of-range capacity", {supply("BAT0", "Battery", {}, 140, "Charging")}, true, 100, "charging"},
    };
    for (const auto& k : cases) {
        auto supplies = std::make_shared<FakeSupplies>();
        supplies->supplies = k.supplies;
        auto inhibitors = std::make_shared<FakeInhibitors>();
        auto m = PowerCollector(supplies, inhibitors).collect();
        EXPECT_EQ(m.onAC, k.onAC) << k.name;
        EXPECT_EQ(m.onBattery, k.onAC ? std::optional<bool>(!*k.onAC) : std::nullopt) << k.name;
        EXPECT_EQ(m.batteryPercent, k.percent) << k.name;
        EXPECT_EQ(m.batteryState, k.state) << k.name;
    }
}

TEST(PowerCollector, DesktopWithoutBatteryHasOnlyTheSleepAssertions) {
    auto supplies = std::make_shared<FakeSupplies>();
    auto inhibitors = std::make_shared<FakeInhibitors>();
    inhibitors->locks = std::vector<platform::Inhibitor>{{"sleep", "a", "", "block"}, {"idle", "b", "", "block"},
                                                         {"sleep", "c", "", "delay"}};
    auto m = PowerCollector(supplies, inhibitors).collect();
    EXPECT_EQ(m.preventSleepAssertions, 2);
    EXPECT_FALSE(m.onAC || m.onBattery || m.batteryPercent || m.batteryState);

    inhibitors->locks = std::vector<platform::Inhibitor>{};
    EXPECT_EQ(PowerCollector(supplies, inhibitors).collect().preventSleepAssertions, 0);

    inhibitors->locks.reset();  // no logind
    EXPECT_EQ(tavro::test::lineJson(PowerCollector(supplies, inhibitors).collect()).dump(), "{}");
}
