// Test-only construction of the helper client: its own socket, trust policy and
// time-out, and the form that skips the daemon check (scripted daemons).
#pragma once

#include "Tavro/engine/helper_client.h"

#include <memory>

namespace tavro::engine {

struct HelperClientTestAccess {
    static std::unique_ptr<TavroHelperClient> make(std::string socketPath, helper::TrustPolicy policy, double timeoutSeconds,
                                                   bool checkDaemon = true) {
        return std::unique_ptr<TavroHelperClient>(
            new TavroHelperClient(std::move(socketPath), std::move(policy), checkDaemon, timeoutSeconds));
    }
    // Skips the daemon check: only for scripted daemons inside the test process.
    static std::unique_ptr<TavroHelperClient> withoutDaemonCheck(std::string socketPath, double timeoutSeconds) {
        return std::unique_ptr<TavroHelperClient>(
            new TavroHelperClient(std::move(socketPath), helper::TrustPolicy::production(), false, timeoutSeconds));
    }
};

}  // namespace tavro::engine
