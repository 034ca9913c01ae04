// The daemon's socket server: admits only a caller that passes the caller
// requirement, gives each admitted connection its own service object, and
// answers that connection's calls one at a time on a thread of its own.
// Connections are capped overall and per user id; idle ones are dropped.
#pragma once

#include "helper-protocol/frame_socket.h"
#include "helper-protocol/helper_protocol.h"
#include "helper-protocol/helper_security.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tavro::helperd {

// The three calls, answered for one admitted connection.
class HelperCalls {
public:
    // Exactly one of the two is present.
    struct Result {
        std::optional<std::string> data;
        std::optional<helper::HelperErrorInfo> error;
    };

    virtual ~HelperCalls() = default;
    virtual std::string version() = 0;
    virtual Result collectProcesses(std::int64_t limit) = 0;
    // `pids` holds the valid ids of the request, `count` the number of elements sent.
    virtual Result memoryFootprint(const std::vector<std::int32_t>& pids, std::size_t count) = 0;
};

// Makes the service object of a newly admitted connection.
using ServiceFactory = std::function<std::unique_ptr<HelperCalls>()>;

struct ServerLimits {
    std::size_t maxConnections = 32;
    std::size_t maxConnectionsPerUid = 8;
    std::chrono::milliseconds firstRequestTimeout{10'000};  // connected, nothing sent yet
    std::chrono::milliseconds idleTimeout{120'000};         // between two requests
    std::chrono::milliseconds frameTimeout{10'000};         // rest of a frame once it has begun
    std::chrono::milliseconds writeTimeout{10'000};         // one reply
};

class HelperServer {
public:
    // The daemon as shipped: the production trust policy and the default limits.
    explicit HelperServer(ServiceFactory factory);
    ~HelperServer();
    HelperServer(const HelperServer&) = delete;
    HelperServer& operator=(const HelperServer&) = delete;

    // Accepts and serves connections on a listening socket until stop(). Returns
    // after every connection has ended.
    void serve(int listenFd);
    // Stops serve() from another thread; open connections are shut down.
    void stop();

private:
    struct Context;
    HelperServer(ServiceFactory factory, helper::TrustPolicy policy, ServerLimits limits);
    friend struct HelperServerTestAccess;

    std::shared_ptr<Context> context_;
};

// The socket systemd passed (socket activation), else nothing.
helper::UniqueFd activatedSocket();

// Binds and listens at `path` (mode 0666; the peer check decides who is served),
// creating its folder (0755) when missing and replacing a stale socket of an
// earlier run. Returns an invalid fd and an error text when that fails, also
// when another daemon already serves the path.
helper::UniqueFd bindListeningSocket(const std::string& path, std::string& error);

}  // namespace tavro::helperd
