// How long to wait for the network after wake from sleep.
#pragma once

#include "platform/power_supply.h"

namespace tavro::model {

struct NetworkConfig {
    // 15 s on a machine with a battery or UPS powering it, else 30 s; worked out at every call.
    static double networkWaitTimeout();
    static double networkWaitTimeout(const platform::PowerSupplyReader& supplies);
};

}  // namespace tavro::model
