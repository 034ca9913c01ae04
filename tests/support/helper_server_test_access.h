// Test-only construction of the daemon's server with its own policy and limits.
#pragma once

#include "helper-daemon/helper_server.h"
#include "helper-daemon/helper_server_context.h"

#include <cerrno>

#include <memory>

namespace tavro::helperd {

struct HelperServerTestAccess {
    // `consoleUid` stands in for logind; by default nobody is at the console.
    static std::unique_ptr<HelperServer> make(std::shared_ptr<HelperCalls> service, helper::TrustPolicy policy,
                                              ServerLimits limits = {},
                                              ConsoleUidSource consoleUid = [] { return std::optional<uid_t>(); }) {
        return std::unique_ptr<HelperServer>(
            new HelperServer(std::move(service), std::move(policy), limits, std::move(consoleUid)));
    }
    // The thread that watches admitted connections finds no descriptor left for its watch.
    static void failConnectionWatch(HelperServer& server) {
        server.context_->makeEpoll = [](int) {
            errno = EMFILE;
            return -1;
        };
    }
};

}  // namespace tavro::helperd
