// The application's side of the channel to the root daemon: one cached socket
// connection, a handshake (version and the daemon's credentials) once per
// connection, and every round trip bounded by a time-out. Plain C++.
#pragma once

#include "Tavro/engine/helper_state_tracker.h"
#include "helper-core/process_records.h"
#include "helper-protocol/frame_socket.h"
#include "helper-protocol/helper_protocol.h"
#include "helper-protocol/helper_security.h"
#include "platform/unified_log.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::engine {

class TavroHelperClientError : public std::exception {
public:
    // refused: the daemon closed a new connection before any reply (it turns this program away).
    enum class Case { versionMismatch, transport, notConnected, signatureValidationFailed, timeout, decode, refused };

    static TavroHelperClientError versionMismatch(std::string expected, std::string actual) {
        return TavroHelperClientError(Case::versionMismatch, std::move(expected), std::move(actual), {});
    }
    static TavroHelperClientError transport(std::string text) { return TavroHelperClientError(Case::transport, {}, {}, std::move(text)); }
    static TavroHelperClientError notConnected() { return TavroHelperClientError(Case::notConnected, {}, {}, {}); }
    static TavroHelperClientError signatureValidationFailed() {
        return TavroHelperClientError(Case::signatureValidationFailed, {}, {}, {});
    }
    static TavroHelperClientError timeout() { return TavroHelperClientError(Case::timeout, {}, {}, {}); }
    static TavroHelperClientError decode() { return TavroHelperClientError(Case::decode, {}, {}, {}); }
    static TavroHelperClientError refused() { return TavroHelperClientError(Case::refused, {}, {}, {}); }

    Case kind() const { return case_; }
    const std::string& expected() const { return expected_; }
    const std::string& actual() const { return actual_; }
    const std::string& text() const { return text_; }

    // The default textual description, e.g. versionMismatch(expected: "1", actual: "2").
    const char* what() const noexcept override { return description_.c_str(); }

    // Same case and, for cases with text, equal texts.
    bool operator==(const TavroHelperClientError& o) const {
        return case_ == o.case_ && expected_ == o.expected_ && actual_ == o.actual_ && text_ == o.text_;
    }

private:
    TavroHelperClientError(Case c, std::string expected, std::string actual, std::string text);
    Case case_;
    std::string expected_, actual_, text_, description_;
};

// An error the daemon sent as its reply, passed on as it arrived.
class HelperRemoteError : public std::runtime_error {
public:
    explicit HelperRemoteError(helper::HelperErrorInfo info) : std::runtime_error(info.description), info_(std::move(info)) {}
    const helper::HelperErrorInfo& info() const { return info_; }

private:
    helper::HelperErrorInfo info_;
};

// A version mismatch and a refusal count as themselves; every other failure of a request as unavailable.
HelperFailure helperFailureFor(const std::exception& error);

// What the aggregator holds, so another client can be given to it.
class TavroHelperClientProtocol {
public:
    virtual ~TavroHelperClientProtocol() = default;
    virtual core::ProcessMetrics collectProcesses(std::int64_t limit) = 0;
    // The daemon's passes are shared by its callers: a reply's CPU shares cover
    // the window of the pass it comes from (none for the daemon's first pass:
    // every process at 0 %). Asked for `activity`, it adds the disk rates and
    // TCP bytes (the disk and network lists) since the pass of the previous
    // reply with activity: root and the console user get every process's, any
    // other user its own processes' and the other users' summed in one entry
    // (pid helper::kOtherUsersPid). A daemon that cannot see the host's sockets
    // sends no network list and says so; one that does not know the question
    // sends no lists.
    struct MeasuredProcesses {
        core::ProcessMetrics metrics;
        bool cpuMeasured = true;
        bool activityMeasured = false;
        bool networkMeasured = true;  // false: the daemon could not see the sockets (no network list)
        bool othersSummed = false;    // other users' processes are summed in one entry
        helper::UnmeasuredPids unmeasured;  // processes whose figures leave something out
    };
    virtual MeasuredProcesses collectMeasuredProcesses(std::int64_t limit, bool activity) {
        (void)activity;
        return {collectProcesses(limit), true, false};
    }
    // Physical footprints in bytes by process id. The application never calls it.
    virtual std::map<std::int32_t, std::uint64_t> memoryFootprint(const std::vector<std::int32_t>& pids) = 0;
};

class TavroHelperClient : public TavroHelperClientProtocol {
public:
    // The only client a production build makes: the fixed socket, the daemon
    // checked against the daemon requirement with the production trust policy.
    TavroHelperClient();
    ~TavroHelperClient() override;
    TavroHelperClient(const TavroHelperClient&) = delete;
    TavroHelperClient& operator=(const TavroHelperClient&) = delete;

    // Throws TavroHelperClientError, or HelperRemoteError when the daemon replied with an error.
    core::ProcessMetrics collectProcesses(std::int64_t limit) override;
    MeasuredProcesses collectMeasuredProcesses(std::int64_t limit, bool activity) override;
    std::map<std::int32_t, std::uint64_t> memoryFootprint(const std::vector<std::int32_t>& pids) override;
    // Runs the handshake now and returns the daemon's version text (for tavro-helperctl).
    std::string version();

    double timeout() const { return timeout_; }

    // 1 to 32 bytes, each an ASCII letter, digit, ".", "-" or "_".
    static bool isWellFormedVersion(std::string_view text);

private:
    struct Connection;
    struct RoundTrip {
        helper::HelperReply reply;
        std::shared_ptr<Connection> connection;
        std::optional<ucred> credentials;
    };

    TavroHelperClient(std::string socketPath, helper::TrustPolicy policy, bool checkDaemon, double timeoutSeconds);
    friend struct HelperClientTestAccess;

    std::string verifyVersionIfNeeded(bool force);
    RoundTrip callXPC(helper::HelperRequest request);
    std::shared_ptr<Connection> ensureConnection(helper::Deadline deadline);
    void dropDeadConnectionLocked();
    void validateDaemonSignature(const RoundTrip& trip);
    void dropConnection(const std::shared_ptr<Connection>& connection);
    [[noreturn]] void failTransport(const std::shared_ptr<Connection>& connection, const std::string& text, bool drop);

    platform::UnifiedLog log_{"com.menix.tavro", "xpc"};
    const double timeout_;
    std::mutex lock_;  // guards connection_, versionVerified_ and lastConnectFailure_; never held while a reply is awaited
    std::shared_ptr<Connection> connection_;
    bool versionVerified_ = false;
    std::string lastConnectFailure_;  // the last failed connect's error, told once until a connect succeeds
    // The pass of the last reply with activity (0: none), whichever connection
    // brought it: the next one's lists start there, also past a late reply or a
    // reconnection.
    std::atomic<std::uint64_t> lastActivityPass_{0};
    const std::string socketPath_;
    const helper::TrustPolicy policy_;
    const bool checkDaemon_;
};

}  // namespace tavro::engine
