// The effective configuration as text for administrators: every setting with
// its value and whether a managed file forces it, the forced keys and whether
// the machine counts as managed. The collector token is shown only as set or not.
#pragma once

#include "Tavro/model/configuration_manager.h"

#include <string>

namespace tavro::model {

// `manager` must be loaded.
std::string describeConfiguration(const ConfigurationManager& manager);

}  // namespace tavro::model
