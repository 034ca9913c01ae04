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
    // The pass of the client's last reply with activity (0: none).
    static std::uint64_t lastActivityPass(const TavroHelperClient& client) { return client.lastActivityPass_.load(); }
    // Skips the daemon check: only for scripted daemons inside the test process.
    static std::unique_ptr<TavroHelperClient> withoutDaemonCheck(std::string socketPath, double timeoutSeconds) {
        return std::unique_ptr<TavroHelperClient>(
            new TavroHelperClient(std::move(socketPath), helper::TrustPolicy::production(), false, timeoutSeconds));
    }
};

}  // namespace tavro::engine
