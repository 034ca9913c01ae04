// Test-only construction of the helper's trust policy, server and client.
// Production code has no other way to replace them.
#pragma once

#include "helper-protocol/helper_security.h"

#include <sys/types.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

namespace tavro::helper {

struct TrustPolicyTestAccess {
    // installDir and trustRoot are made canonical; files there must belong to `owner`.
    // Operator tools are admitted for `operatorUid` (by default the test user).
    static TrustPolicy make(const std::string& installDir, uid_t owner, uid_t daemonUid, const std::string& trustRoot,
                            uid_t operatorUid = ::geteuid()) {
        return TrustPolicy(canonical(installDir), owner, daemonUid, canonical(trustRoot), operatorUid);
    }
    // The test user owns everything and is the daemon's user.
    static TrustPolicy forTestUser(const std::string& installDir, const std::string& trustRoot) {
        return make(installDir, ::geteuid(), ::geteuid(), trustRoot);
    }

private:
    static std::string canonical(const std::string& path) {
        char buf[PATH_MAX];
        return ::realpath(path.c_str(), buf) ? std::string(buf) : path;
    }
};

}  // namespace tavro::helper
