// The machine's power supplies from /sys/class/power_supply: batteries, UPSes,
// mains adapters and the batteries of peripherals (scope "Device").
#pragma once

#include "platform/fs_util.h"

#include <optional>
#include <string>
#include <vector>

namespace tavro::platform {

struct PowerSupply {
    std::string name;    // folder name, e.g. "BAT0", "AC", "hidpp_battery_0"
    std::string path;    // folder holding the attribute files
    std::string type;    // "Battery", "UPS", "Mains", "USB", "Wireless", ... ("" when unreadable)
    std::string scope;   // "System", "Device", or "" when the driver does not say
    std::optional<bool> online;
    std::optional<bool> present;
    std::optional<int> capacity;  // percent: "capacity", else from energy_now/energy_full or charge_now/charge_full
    std::string status;  // "Charging", "Discharging", "Full", "Not charging", "Unknown", or ""

    // A battery or UPS that powers this machine: not a peripheral's (scope "Device"),
    // and not reported absent.
    bool powersSystem() const;
};

class PowerSupplyReader {
public:
    // `root` holds the sys tree ("" for the real one); tests point it at fixtures.
    explicit PowerSupplyReader(SystemRoot root = SystemRoot());

    // Every supply, sorted by name; empty when the folder is missing.
    std::vector<PowerSupply> list() const;
    // Whether at least one supply powers the system (a battery or UPS).
    bool hasSystemPowerSource() const;
    // Another attribute file of a supply, trimmed ("energy_now", "charge_full", ...).
    std::optional<std::string> attribute(const PowerSupply& supply, const std::string& name) const;

private:
    std::optional<int> capacityFromCharge(const PowerSupply& supply) const;

    SystemRoot root_;
};

}  // namespace tavro::platform
