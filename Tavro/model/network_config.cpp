/*
 * Chooses the network wait from the power source; the overload without arguments asks a temporary
 * reader.
 */
#include "Tavro/model/network_config.h"

namespace tavro::model {

double NetworkConfig::networkWaitTimeout() { return networkWaitTimeout(platform::PowerSupplyReader()); }

double NetworkConfig::networkWaitTimeout(const platform::PowerSupplyReader& supplies) {
    return supplies.hasSystemPowerSource() ? 15.0 : 30.0;
}

}  // namespace tavro::model
