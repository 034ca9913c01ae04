/*
 * Wraps another helper client and decides, from how each request ends, whether the next one is
 * sent at all. The three requests run through guarded, which tests the back-off first and then
 * hands the outcome to recordAnswer or recordFailure. Those two keep the counters, retry time and
 * reason under lock_, while the wrapped call and the log writes run outside it. Errors reach the
 * caller unchanged; explainHelperFailure turns them into one line for a person.
 */
#include "Tavro/engine/helper_backoff.h"

#include "Tavro/model/logger.h"
#include "helper-protocol/helper_protocol.h"
#include "helper-protocol/helper_security.h"

#include <unistd.h>

#include <algorithm>

namespace tavro::engine {

using LogCategory = model::Logger::Category;
using model::Logger;

BackoffHelperClient::BackoffHelperClient(std::shared_ptr<TavroHelperClientProtocol> inner,
                                         std::function<Clock::time_point()> now,
                                         std::function<std::optional<std::string>()> whyRefused)
    : inner_(std::move(inner)),
      now_(now ? std::move(now) : [] { return Clock::now(); }),
      whyRefused_(whyRefused ? std::move(whyRefused) : [] { return selfCheck(); }) {}

std::optional<std::string> BackoffHelperClient::selfCheck() {
    try {
        helper::PeerToken self{::getpid(), ::geteuid(), ::getegid(), nullptr};
        helper::HelperSecurity::validate(self, helper::HelperSecurity::callerRequirement,
                                         helper::TrustPolicy::production());
        return std::nullopt;
    } catch (const helper::HelperSecurityError& e) {
        // This status gets its own ending because the advice below, about where the program is
        // installed, would not help here: what is missing is root.
        if (e.status() == helper::HelperSecurityStatus::operatorToolNotRoot)
            return e.detail() + "; it serves this tool only when root runs it";
        return (e.detail().empty() ? e.describe() : e.detail()) +
               "; it serves only tavro-endpoint installed beside it in a folder that root owns and nobody else can "
               "write to (for example /opt/tavro-endpoint/bin)";
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
}

std::string explainHelperFailure(const std::exception& error,
                                 const std::function<std::optional<std::string>()>& whyRefused) {
    const auto* client = dynamic_cast<const TavroHelperClientError*>(&error);
    using C = TavroHelperClientError::Case;
    // "connection interrupted" is the exact text that ioText and callXPC in helper_client.cpp give
    // a closed stream. Change it there and such a failure falls through to "cannot be reached".
    const bool closed = client && (client->kind() == C::refused ||
                                   (client->kind() == C::transport && client->text() == "connection interrupted"));
    if (closed) {
        // A closed socket carries no reason, so it is worked out on this side. An empty result
        // means the check found nothing wrong, and the general sentence below is used.
        if (auto refused = whyRefused ? whyRefused() : BackoffHelperClient::selfCheck())
            return "the helper daemon refused this program: " + *refused;
        return "the helper daemon closed the connection without answering: it turns this program away (its log "
               "says why)";
    }
    if (client && client->kind() == C::transport) {
        const std::string& text = client->text();
        // These are the strerror texts of ENOENT and ECONNREFUSED, as ensureConnection stores
        // them; the error carries no errno to compare instead.
        if (text == "No such file or directory" || text == "Connection refused")
            return "the helper daemon is not running (nothing listens on " + std::string(helper::kHelperSocketPath) +
                   "; start it as root)";
        return "the helper daemon cannot be reached (" + text + ")";
    }
    if (client && client->kind() == C::timeout) return "the helper daemon did not answer in time";
    if (client && client->kind() == C::signatureValidationFailed)
        return "the program on the helper socket is not the trusted helper daemon";
    if (client && client->kind() == C::versionMismatch)
        return "the helper daemon speaks protocol " + client->actual() + ", this program " + client->expected();
    if (const auto* remote = dynamic_cast<const HelperRemoteError*>(&error))
        return "the helper daemon answered: " + remote->info().description;
    return std::string("the helper daemon failed (") + error.what() + ")";
}

std::string BackoffHelperClient::explain(const std::exception& error) const {
    return explainHelperFailure(error, whyRefused_);
}

bool BackoffHelperClient::isBackingOff() const {
    std::lock_guard lock(lock_);
    // The comparison is strict, so a request made exactly at the retry time goes through.
    return retryAt_ && now_() < *retryAt_;
}

std::string BackoffHelperClient::reason() const {
    std::lock_guard lock(lock_);
    return reason_;
}

// A daemon that is gone (nothing listens, it turns this program away, the
// program on its socket is not the daemon) is asked again after a back-off; one
// that answers late, or with what cannot be read, at the next collection.
bool BackoffHelperClient::meansGone(const std::exception& error) {
    const auto* client = dynamic_cast<const TavroHelperClientError*>(&error);
    // An exception of a type unknown here tells nothing about a living daemon, so it counts as
    // gone.
    if (!client) return true;
    using C = TavroHelperClientError::Case;
    return client->kind() != C::timeout && client->kind() != C::decode;
}

void BackoffHelperClient::recordFailure(const std::exception& error) {
    // Done before the lock is taken, since explaining may run the whole self-check.
    std::string why = explain(error);
    const bool gone = meansGone(error);
    bool changed;
    {
        std::lock_guard lock(lock_);
        // Logged at the first failure of a row and again when the reason changes; the same reason
        // repeated stays silent.
        changed = failures_ == 0 || why != reason_;
        ++failures_;
        if (gone) {
            ++absences_;
            // With absences_ at 1, 2 and 5 the delay is 2, 4 and 32 s; at 6 it would be 64 s and
            // is cut to 60. Limiting the shift to 10 keeps a long row of failures from overflowing
            // the product before the cap applies.
            const auto delay = std::min<std::chrono::seconds>(firstDelay * (1LL << std::min(absences_ - 1, 10)), maxDelay);
            retryAt_ = now_() + delay;
        } else {
            // Something did respond, so the next absence starts again at 2 s. failures_ keeps
            // counting, which lets recordAnswer report the recovery.
            absences_ = 0;
            retryAt_.reset();
        }
        reason_ = why;
    }
    if (changed && gone)
        Logger::warning("Process lists unavailable: " + why + "; retrying with a back-off of up to " +
                            std::to_string(maxDelay.count()) + " s",
                        LogCategory::collection);
    else if (changed)
        Logger::warning("Process lists missing from a sample: " + why + "; asking again at every collection",
                        LogCategory::collection);
}

// Ends any row of failures, even when the answer is an error. What to log is decided under the
// lock from the old state and written after it is released.
void BackoffHelperClient::recordAnswer(const std::optional<helper::HelperErrorInfo>& refusal) {
    bool was, refusedBefore, newRefusal;
    {
        std::lock_guard lock(lock_);
        was = failures_ > 0;
        failures_ = 0;
        absences_ = 0;
        retryAt_.reset();
        reason_.clear();
        refusedBefore = refusal_.has_value();
        // Only code and domain are compared: the same refusal with a differently worded
        // description is not logged again.
        newRefusal = refusal && (!refusal_ || refusal_->code != refusal->code || refusal_->domain != refusal->domain);
        refusal_ = refusal;
    }
    if (was) Logger::info("Helper daemon reachable again: process lists restored", LogCategory::collection);
    if (newRefusal)
        Logger::warning("Process lists refused by the helper daemon: " + refusal->description + " (" + refusal->domain +
                            " " + std::to_string(refusal->code) + "); asking again at every collection",
                        LogCategory::collection);
    else if (refusedBefore && !refusal)
        Logger::info("Helper daemon serves process lists again", LogCategory::collection);
}

template <class Call>
auto BackoffHelperClient::guarded(Call&& call) -> decltype(call()) {
    // Thrown outside the try block, so a request held back here is not itself counted as a failure
    // and does not lengthen the back-off.
    if (isBackingOff()) throw TavroHelperClientError::notConnected();
    try {
        auto result = call();
        recordAnswer();
        return result;
    } catch (const HelperRemoteError& e) {
        recordAnswer(e.info());  // the daemon answered: nothing to hold back
        throw;
    } catch (const TavroHelperClientError& e) {
        // A version mismatch leaves counters, retry time and reason as they were: the daemon is
        // there, so neither an absence nor a recovery is recorded.
        if (e.kind() != TavroHelperClientError::Case::versionMismatch) recordFailure(e);
        // The handlers for the two specific types must stay above the std::exception one, which
        // would otherwise catch both and treat a daemon's error answer as an absence.
        throw;
    } catch (const std::exception& e) {
        recordFailure(e);
        throw;
    }
}

core::ProcessMetrics BackoffHelperClient::collectProcesses(std::int64_t limit) {
    return guarded([&] { return inner_->collectProcesses(limit); });
}

// Overridden although the base class has a default, because that default goes through
// collectProcesses and would lose `activity`.
TavroHelperClientProtocol::MeasuredProcesses BackoffHelperClient::collectMeasuredProcesses(std::int64_t limit,
                                                                                           bool activity) {
    return guarded([&] { return inner_->collectMeasuredProcesses(limit, activity); });
}

std::map<std::int32_t, std::uint64_t> BackoffHelperClient::memoryFootprint(const std::vector<std::int32_t>& pids) {
    return guarded([&] { return inner_->memoryFootprint(pids); });
}

}  // namespace tavro::engine
