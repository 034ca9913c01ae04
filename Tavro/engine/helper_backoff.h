// Holds back requests to the helper daemon while it is gone. After a failure
// that says so (nothing listens, it turns this program away, the program on
// its socket is not the daemon), requests fail at once (notConnected) until a
// back-off has passed: 2 s after the first failure, doubling up to 60 s, so the
// client logs its connection errors at most once per back-off instead of on
// every collection. A slow answer is no absence: a call that times out (or
// whose reply cannot be read) holds nothing back, and the next collection asks
// again. The application's log gains one line per change between reachable
// and unavailable, saying why the process lists are missing.
// A call the daemon answers with an error (such as a refusal for this user's
// CPU share) holds nothing back either: the next collection asks again, and the
// error is logged once until the daemon serves a list again.
#pragma once

#include "Tavro/engine/helper_client.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tavro::engine {

// One line that says why a request to the helper daemon failed, for a person:
// `whyRefused` tells why the daemon would refuse this program (default:
// BackoffHelperClient::selfCheck).
std::string explainHelperFailure(const std::exception& error,
                                 const std::function<std::optional<std::string>()>& whyRefused = {});

class BackoffHelperClient : public TavroHelperClientProtocol {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds firstDelay{2};
    static constexpr std::chrono::seconds maxDelay{60};

    // `whyRefused` explains a daemon that closes the connection (the default
    // checks this program's own installation as the daemon would).
    explicit BackoffHelperClient(std::shared_ptr<TavroHelperClientProtocol> inner,
                                 std::function<Clock::time_point()> now = {},
                                 std::function<std::optional<std::string>()> whyRefused = {});

    core::ProcessMetrics collectProcesses(std::int64_t limit) override;
    MeasuredProcesses collectMeasuredProcesses(std::int64_t limit, bool activity) override;
    std::map<std::int32_t, std::uint64_t> memoryFootprint(const std::vector<std::int32_t>& pids) override;

    bool isBackingOff() const;
    // The one-line reason of the last failure ("" while the daemon answers).
    std::string reason() const;

    // Why this program would be refused by the daemon, or nothing when its
    // installation passes the daemon's check.
    static std::optional<std::string> selfCheck();

private:
    template <class Call>
    auto guarded(Call&& call) -> decltype(call());
    void recordFailure(const std::exception& error);
    static bool meansGone(const std::exception& error);
    // The daemon answered; `refusal` is the error it answered with, if any.
    void recordAnswer(const std::optional<helper::HelperErrorInfo>& refusal = std::nullopt);
    std::string explain(const std::exception& error) const;

    std::shared_ptr<TavroHelperClientProtocol> inner_;
    std::function<Clock::time_point()> now_;
    std::function<std::optional<std::string>()> whyRefused_;
    mutable std::mutex lock_;
    int failures_ = 0;  // in a row
    int absences_ = 0;  // of those, the ones that say the daemon is gone
    std::optional<Clock::time_point> retryAt_;
    std::string reason_;
    std::optional<helper::HelperErrorInfo> refusal_;  // the daemon's last error answer, logged once
};

}  // namespace tavro::engine
