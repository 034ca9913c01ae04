// Test-only construction of the daemon's server with its own policy and limits.
#pragma once

#include "helper-daemon/helper_server.h"

#include <memory>

namespace tavro::helperd {

struct HelperServerTestAccess {
    static std::unique_ptr<HelperServer> make(ServiceFactory factory, helper::TrustPolicy policy, ServerLimits limits = {}) {
        return std::unique_ptr<HelperServer>(new HelperServer(std::move(factory), std::move(policy), limits));
    }
};

}  // namespace tavro::helperd
