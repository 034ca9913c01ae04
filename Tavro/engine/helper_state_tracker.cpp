/*
 * Keeps two views of the helper's health under one mutex: the status for the current sample, which
 * changes with each recorded outcome, and the banner, which waits for repeated failures. Success
 * and the explicit failures (approval needed, version mismatch) set both at once and restart the
 * count. Unavailable and refused calls share that count, and only from the threshold on do they
 * choose a banner.
 */
#include "Tavro/engine/helper_state_tracker.h"

namespace tavro::engine {

using model::ProcessCollectionStatus;

model::ProcessCollectionStatus HelperStateTracker::recordSuccess() {
    std::lock_guard lock(mutex_);
    consecutiveUnavailableCount_ = 0;
    refused_ = false;
    setBannerLocked(HelperBannerState::ok);
    jsonlStatus_ = ProcessCollectionStatus::ok;
    return jsonlStatus_;
}

model::ProcessCollectionStatus HelperStateTracker::recordFailure(HelperFailure failure) {
    std::lock_guard lock(mutex_);
    switch (failure) {
    case HelperFailure::refused:
    case HelperFailure::unavailable: {
        if (failure == HelperFailure::refused) refused_ = true;
        ++consecutiveUnavailableCount_;
        jsonlStatus_ = ProcessCollectionStatus::helperUnavailable;
        // With a threshold of 3, failures one and two change only the sample status. The third and
        // those after it go on, so the callback below may be asked again on each of them.
        if (consecutiveUnavailableCount_ < bannerDebounceThreshold) break;
        // This program is older than the daemon (an upgrade replaced it): only a
        // restart mends that, whatever the calls held back or refused meanwhile say.
        if (bannerState_ == HelperBannerState::versionMismatch) break;
        // A daemon that answers the connection and turns it away is running:
        // its registration is not what is wrong.
        if (refused_) {
            setBannerLocked(HelperBannerState::refused);
            break;
        }
        std::optional<HelperBannerState> specific;
        if (onDebounceReached_) specific = onDebounceReached_();
        // No callback, nullopt or another state all fall through to the plain unavailable banner.
        if (specific == HelperBannerState::notRegistered) {
            setBannerLocked(HelperBannerState::notRegistered);
        } else if (specific == HelperBannerState::requiresApproval) {
            // Replaces the helperUnavailable set above, so this same call already returns the more
            // exact status.
            jsonlStatus_ = ProcessCollectionStatus::helperRequiresApproval;
            setBannerLocked(HelperBannerState::requiresApproval);
        } else {
            setBannerLocked(HelperBannerState::unavailable);
        }
        break;
    }
    case HelperFailure::requiresApproval:
        consecutiveUnavailableCount_ = 0;
        refused_ = false;
        jsonlStatus_ = ProcessCollectionStatus::helperRequiresApproval;
        setBannerLocked(HelperBannerState::requiresApproval);
        break;
    case HelperFailure::versionMismatch:
        consecutiveUnavailableCount_ = 0;
        refused_ = false;
        jsonlStatus_ = ProcessCollectionStatus::helperVersionMismatch;
        setBannerLocked(HelperBannerState::versionMismatch);
        break;
    }
    return jsonlStatus_;
}

// The caller must hold mutex_. The new state is stored before the callback runs, so a callback
// that reads bannerState() sees it; the mutex is recursive to allow that. Setting the same state
// again reports nothing.
void HelperStateTracker::setBannerLocked(HelperBannerState state) {
    HelperBannerState old = bannerState_;
    bannerState_ = state;
    if (old != state && onBannerChange_) onBannerChange_(state);
}

std::int64_t HelperStateTracker::consecutiveUnavailableCount() const {
    std::lock_guard lock(mutex_);
    return consecutiveUnavailableCount_;
}

HelperBannerState HelperStateTracker::bannerState() const {
    std::lock_guard lock(mutex_);
    return bannerState_;
}

model::ProcessCollectionStatus HelperStateTracker::jsonlStatus() const {
    std::lock_guard lock(mutex_);
    return jsonlStatus_;
}

void HelperStateTracker::setOnBannerChange(BannerChangeFn fn) {
    std::lock_guard lock(mutex_);
    onBannerChange_ = std::move(fn);
}

void HelperStateTracker::setOnDebounceReached(DebounceFn fn) {
    std::lock_guard lock(mutex_);
    onDebounceReached_ = std::move(fn);
}

}  // namespace tavro::engine
