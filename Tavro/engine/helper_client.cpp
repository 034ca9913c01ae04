/*
 * Talks to the helper daemon over a Unix socket. A list or footprint request first runs the
 * version handshake unless the cached connection has passed it, then goes through callXPC, which
 * connects when needed, sends one frame and reads until the reply with its own id arrives. Two
 * kinds of lock divide the work: lock_ guards which connection is cached and whether it is
 * verified, and each connection's io lock guards its stream. A caller waiting for an answer
 * therefore does not stop others from looking up or dropping the connection. When both are needed,
 * io is taken first.
 */
#include "Tavro/engine/helper_client.h"

#include "Tavro/model/line_codec.h"
#include "platform/detached_launch.h"

#include "platform/json_codec.h"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

namespace tavro::engine {

using namespace tavro::helper;

namespace {

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

std::string describe(TavroHelperClientError::Case c, const std::string& expected, const std::string& actual,
                     const std::string& text) {
    using C = TavroHelperClientError::Case;
    switch (c) {
        case C::versionMismatch: return "versionMismatch(expected: " + quoted(expected) + ", actual: " + quoted(actual) + ")";
        case C::transport: return "transport(" + quoted(text) + ")";
        case C::notConnected: return "notConnected";
        case C::signatureValidationFailed: return "signatureValidationFailed";
        case C::timeout: return "timeout";
        case C::decode: return "decode";
        case C::refused: return "refused";
    }
    // Reached only for a value outside the enum. The switch has no default, so a compiler can warn
    // when a new case is not handled.
    return "transport";
}

// Counts UTF-8 characters by skipping continuation bytes, whose top two bits are 10. For the bytes
// C3 A9, A9 & C0 gives 80 and is skipped, so the result is 1.
std::size_t characterCount(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::string ioText(const IoResult& r) {
    // BackoffHelperClient's explanation compares against this exact text, so both must change
    // together.
    if (r.status == IoStatus::closed) return "connection interrupted";
    if (r.err == EMSGSIZE) return "reply frame length out of range";
    // A failure without an errno is shown as EIO, because strerror(0) would describe a success.
    return std::strerror(r.err ? r.err : EIO);
}

}  // namespace

// Members are initialised in the order of their declaration. description_ is declared last, so
// describe reads the members already filled, not the moved-from parameters.
TavroHelperClientError::TavroHelperClientError(Case c, std::string expected, std::string actual, std::string text)
    : case_(c),
      expected_(std::move(expected)),
      actual_(std::move(actual)),
      text_(std::move(text)),
      description_(describe(case_, expected_, actual_, text_)) {}

HelperFailure helperFailureFor(const std::exception& error) {
    if (auto e = dynamic_cast<const TavroHelperClientError*>(&error)) {
        if (e->kind() == TavroHelperClientError::Case::versionMismatch) return HelperFailure::versionMismatch;
        // The daemon serves only the file installed beside it: once a package
        // upgrade put a new one there, this process is an old version of it.
        if (e->kind() == TavroHelperClientError::Case::refused)
            return platform::ownExecutableReplaced() ? HelperFailure::versionMismatch : HelperFailure::refused;
    }
    return HelperFailure::unavailable;
}

// Held by shared_ptr: a call still working on a connection keeps its descriptor alive after
// another call has dropped it from the cache, so the number cannot be reused under it.
struct TavroHelperClient::Connection {
    explicit Connection(UniqueFd f) : fd(std::move(f)) {}
    UniqueFd fd;
    std::timed_mutex io;              // one round trip at a time on the stream
    FrameReader reader;               // guarded by io; keeps a frame begun before a time-out
    std::optional<ucred> credentials; // guarded by io; the daemon's, from its replies
    std::uint64_t nextId = 1;         // guarded by io
    std::atomic<bool> broken{false};
    bool replied = false;             // guarded by io; a reply has come on this connection
};

TavroHelperClient::TavroHelperClient()
    : TavroHelperClient(std::string(kHelperSocketPath), TrustPolicy::production(), true, 3.0) {}

TavroHelperClient::TavroHelperClient(std::string socketPath, TrustPolicy policy, bool checkDaemon, double timeoutSeconds)
    : timeout_(timeoutSeconds), socketPath_(std::move(socketPath)), policy_(std::move(policy)), checkDaemon_(checkDaemon) {}

TavroHelperClient::~TavroHelperClient() = default;

bool TavroHelperClient::isWellFormedVersion(std::string_view text) {
    if (text.empty() || text.size() > 32) return false;
    for (unsigned char c : text) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// A daemon that went away between calls (restart, idle drop) is noticed here, as the
// platform's interruption handler would have done, so the next call reconnects and
// repeats the handshake.
void TavroHelperClient::dropDeadConnectionLocked() {
    if (!connection_) return;
    if (!connection_->broken && !peerHasClosed(connection_->fd.get())) return;
    log_.error("XPC connection interrupted");
    connection_->broken = true;
    connection_.reset();
    // The handshake counts for one connection only; whatever listens after a reconnect has to pass
    // it again.
    versionVerified_ = false;
}

// Returns the cached connection or makes a new one. lock_ is released while connecting, so the
// cache has to be looked at again afterwards.
std::shared_ptr<TavroHelperClient::Connection> TavroHelperClient::ensureConnection(Deadline deadline) {
    {
        std::lock_guard lock(lock_);
        dropDeadConnectionLocked();
        if (connection_) return connection_;
    }
    // Connected without the lock: a full backlog or a restarting daemon is tried
    // again with a short pause until the call's deadline.
    UniqueFd fd = connectUnixSocketRetrying(socketPath_, deadline);
    if (!fd) {
        // Read at once, before another library call can overwrite errno.
        std::string text = std::strerror(errno);
        bool repeated;
        {
            // A daemon that stays away is retried with a back-off; its failure is told once.
            std::lock_guard lock(lock_);
            // Compared by text, so a different error is logged even while the daemon stays away.
            // The exception is thrown either way.
            repeated = lastConnectFailure_ == text;
            lastConnectFailure_ = text;
        }
        if (!repeated) {
            log_.error("XPC connection invalidated");
            log_.error("XPC proxy error: " + text);
        }
        throw TavroHelperClientError::transport(text);
    }
    // Asks the kernel to attach the sender's credentials to what is received. It is set before the
    // first request goes out, because validateDaemonSignature rejects a reply that came without
    // them.
    int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    std::lock_guard lock(lock_);
    lastConnectFailure_.clear();
    dropDeadConnectionLocked();
    if (connection_) return connection_;  // another call connected meanwhile; this socket closes unused
    connection_ = std::make_shared<Connection>(std::move(fd));
    log_.info("Resumed XPC connection to " + std::string(TavroHelperMachServiceName::name));
    return connection_;
}

void TavroHelperClient::dropConnection(const std::shared_ptr<Connection>& connection) {
    // Set before the cache is touched, so that a call waiting for this connection's io lock sees
    // it as soon as its turn comes.
    connection->broken = true;
    std::lock_guard lock(lock_);
    // Another call may have reconnected already; a late failure on the old connection must not
    // throw away the new one or its handshake.
    if (connection_ == connection) {
        log_.error("XPC connection interrupted");
        connection_.reset();
        versionVerified_ = false;
    }
}

void TavroHelperClient::failTransport(const std::shared_ptr<Connection>& connection, const std::string& text, bool drop) {
    log_.error("XPC proxy error: " + text);
    if (drop) dropConnection(connection);
    throw TavroHelperClientError::transport(text);
}

// One deadline covers connecting, waiting for the stream, sending and reading: with the default 3
// s, a connect that takes 1 s leaves 2 s for the rest. A handshake is a call of its own, so a list
// request that needs one can take up to about 6 s.
TavroHelperClient::RoundTrip TavroHelperClient::callXPC(HelperRequest request) {
    const Deadline deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout_));
    auto connection = ensureConnection(deadline);
    std::unique_lock io(connection->io, std::defer_lock);
    // Nothing has been sent yet, so giving up here leaves the connection usable for the call that
    // holds it.
    if (!io.try_lock_until(deadline)) throw TavroHelperClientError::timeout();
    // The call that held the stream before may have broken it while this one waited.
    if (connection->broken) failTransport(connection, "connection interrupted", true);

    // Taken under the io lock, so ids are unique on a connection and rise in the order the
    // requests are sent.
    request.id = connection->nextId++;
    std::string frame;
    try {
        frame = encodeFrame(request.encode(), kMaxRequestFrameBytes);
    } catch (const std::exception& e) {
        // Encoding fails before a byte is written, so the connection is kept.
        throw TavroHelperClientError::transport(std::string("request too large: ") + e.what());
    }
    std::size_t sent = 0;
    auto w = sendAll(connection->fd.get(), frame, deadline, false, &sent);
    if (w.status == IoStatus::timeout) {
        // Half a request on the stream would corrupt every later one.
        if (sent > 0) dropConnection(connection);
        throw TavroHelperClientError::timeout();
    }
    // A connection the daemon closes before any reply was turned away at its
    // caller check, whether the close shows on the write or on the read.
    auto refusedUnanswered = [&] {
        log_.error("The helper daemon closed the connection without answering: it refuses this program "
                   "(the daemon's log says why)");
        dropConnection(connection);
        throw TavroHelperClientError::refused();
    };
    if (w.status == IoStatus::closed && !connection->replied) refusedUnanswered();
    if (w.status != IoStatus::ok) failTransport(connection, ioText(w), true);

    // If request 7 timed out and its reply comes late, request 8 reads it first, sees the wrong id
    // and reads on. Skipped replies do not extend the deadline.
    for (;;) {
        std::string payload;
        auto r = receiveFrame(connection->fd.get(), connection->reader, payload, deadline, &connection->credentials);
        if (r.status == IoStatus::timeout) throw TavroHelperClientError::timeout();  // a late reply is skipped by id
        if (r.status == IoStatus::closed && !connection->replied) refusedUnanswered();
        if (r.status != IoStatus::ok) failTransport(connection, ioText(r), true);
        // Set for a whole frame even if it cannot be decoded: from here on, a close is an
        // interruption and no longer a refusal.
        connection->replied = true;
        HelperReply reply;
        try {
            reply = HelperReply::decode(payload);
        } catch (const ProtocolError& e) {
            failTransport(connection, std::string("malformed reply: ") + e.what(), true);
        }
        if (reply.id != request.id) continue;  // the reply of an earlier call that timed out
        // The connection goes along so that the handshake can mark exactly the one it checked. The
        // credentials are copied while the io lock is still held.
        return RoundTrip{std::move(reply), connection, connection->credentials};
    }
}

// What Linux lets us check: the daemon runs as root the helper executable of
// this installation, a root-owned file in root-owned folders.
void TavroHelperClient::validateDaemonSignature(const RoundTrip& trip) {
    if (!checkDaemon_) return;
    // Without credentials there is nothing to check, and that counts as a failed check.
    if (!trip.credentials) {
        log_.error("DR check: audit_token unavailable (" + TavroAuditTokenError().describe() + ")");
        throw TavroHelperClientError::signatureValidationFailed();
    }
    PeerToken token = peerTokenFromCredentials(*trip.credentials);
    // For the log only; the decision is made by validate below.
    log_.info(std::string("DR check: audit_token non-zero = ") + (token.uid != 0 || token.pid != 0 ? "true" : "false"));
    try {
        HelperSecurity::validate(token, HelperSecurity::daemonRequirement, policy_);
    } catch (const HelperSecurityError& e) {
        log_.error("DR check: " + e.describe());
        throw TavroHelperClientError::signatureValidationFailed();
    }
    log_.info("DR check: daemon executable path and ownership validated");
}

// Returns the version text after a handshake, or an empty string when the cached connection had
// already passed. lock_ is not held over the round trip, so two first calls may each run one.
std::string TavroHelperClient::verifyVersionIfNeeded(bool force) {
    if (!force) {
        std::lock_guard lock(lock_);
        dropDeadConnectionLocked();
        if (versionVerified_) return {};
    }
    log_.info("Calling version() to spawn daemon + handshake");
    HelperRequest request;
    request.call = HelperCall::version;
    RoundTrip trip = callXPC(request);
    std::string reply = trip.reply.version.value_or("");
    // A reply without a version arrives here as an empty text and is rejected too. The test comes
    // before the text is logged, so only its length is written when it is malformed.
    if (!isWellFormedVersion(reply)) {
        log_.error("version() reply rejected (length=" + std::to_string(characterCount(reply)) + ")");
        throw TavroHelperClientError::versionMismatch(std::string(tavroHelperProtocolVersion), "<malformed>");
    }
    log_.info("version() returned " + reply);
    // Checked before the versions are compared, so a foreign program with a well-formed but
    // different version is reported as untrusted and not as a version mismatch.
    validateDaemonSignature(trip);
    if (reply != tavroHelperProtocolVersion)
        throw TavroHelperClientError::versionMismatch(std::string(tavroHelperProtocolVersion), reply);
    std::lock_guard lock(lock_);
    // If the cache was dropped or replaced meanwhile, the flag stays as it is and the next request
    // repeats the handshake.
    if (connection_ == trip.connection) versionVerified_ = true;
    return reply;
}

std::string TavroHelperClient::version() { return verifyVersionIfNeeded(true); }

core::ProcessMetrics TavroHelperClient::collectProcesses(std::int64_t limit) {
    return collectMeasuredProcesses(limit, false).metrics;
}

TavroHelperClientProtocol::MeasuredProcesses TavroHelperClient::collectMeasuredProcesses(std::int64_t limit,
                                                                                         bool activity) {
    verifyVersionIfNeeded(false);
    HelperRequest request;
    request.call = HelperCall::collectProcesses;
    request.limit = limit;
    request.activity = activity;
    if (activity) {
        // 0 means no pass is known yet; `since` is then left unset.
        if (const auto since = lastActivityPass_.load()) request.since = since;
    }
    RoundTrip trip = callXPC(std::move(request));
    if (trip.reply.error) throw HelperRemoteError(*trip.reply.error);
    if (!trip.reply.data) throw TavroHelperClientError::decode();
    MeasuredProcesses out;
    auto metrics = model::lines::decodeProcessMetrics(*trip.reply.data);
    if (!metrics) {
        log_.error("decode failed: the data is not a process list");
        // The frame was read whole and the stream is still in step, so the connection is kept;
        // only this answer is lost.
        throw TavroHelperClientError::decode();
    }
    out.metrics = std::move(*metrics);
    // What the daemon says its lists were measured over.
    const HelperReply& reply = trip.reply;
    out.cpuMeasured = reply.cpuSeconds.has_value();
    // Both are needed: a daemon that does not report a measured time for the activity leaves this
    // false even though it was asked.
    out.activityMeasured = activity && reply.activitySeconds.has_value();
    out.networkMeasured = !reply.networkUnmeasured;
    out.othersSummed = reply.activityScope == ActivityScope::own;
    if (reply.unmeasured) out.unmeasured = *reply.unmeasured;
    if (activity && reply.pass) {
        // Newer passes only: a late reply never moves the start back.
        auto seen = lastActivityPass_.load();
        // A failed exchange reloads `seen`. With reply pass 10 and 8 stored, another thread may
        // store 9 first: the loop tries again and stores 10. Had it stored 12, the loop would end
        // and keep 12.
        while (*reply.pass > seen && !lastActivityPass_.compare_exchange_weak(seen, *reply.pass)) {
        }
    }
    return out;
}

std::map<std::int32_t, std::uint64_t> TavroHelperClient::memoryFootprint(const std::vector<std::int32_t>& pids) {
    verifyVersionIfNeeded(false);
    HelperRequest request;
    request.call = HelperCall::memoryFootprint;
    request.pids = pids;
    RoundTrip trip = callXPC(std::move(request));
    if (trip.reply.error) throw HelperRemoteError(*trip.reply.error);
    if (!trip.reply.data) throw TavroHelperClientError::decode();
    std::map<std::int32_t, std::uint64_t> out;
    try {
        json::Json j = json::parse(*trip.reply.data);
        // An empty object is valid and gives an empty map; an array or a plain value is refused.
        if (!j.is_object()) throw json::DecodeError("expected a JSON object");
        for (auto it = j.begin(); it != j.end(); ++it) {
            const std::string& key = it.key();
            std::int32_t pid = 0;
            auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), pid);
            // The whole key must be used up: "12x" parses as 12 but stops at the x. An empty key
            // or a number beyond 32 bits is caught by ec.
            if (ec != std::errc() || end != key.data() + key.size()) throw json::DecodeError("key is not a process id");
            out[pid] = json::Codec<std::uint64_t>::decode(it.value(), key);
        }
    } catch (const json::DecodeError& e) {
        log_.error(std::string("decode failed: ") + e.what());
        // The decode case makes BackoffHelperClient ask again at the next collection instead of
        // backing off.
        throw TavroHelperClientError::decode();
    }
    return out;
}

}  // namespace tavro::engine
