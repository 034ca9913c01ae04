// Turns the outcome of every request to the helper daemon into the status a
// sample carries and the debounced banner state the monitor publishes. A
// version mismatch (an upgrade waiting for the restart) stays on the banner
// until the daemon serves this program again: the failures that follow it
// (calls held back by the back-off, refusals) change only the sample status.
//
// Collections overlap, so every record call runs under one mutex, and the
// status a sample carries is returned by the record call itself: it is read in
// the same critical section that recorded the outcome, so an overlapping
// collection cannot slip its own result in between.
#pragma once

#include "Tavro/model/metrics_device.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace tavro::engine {

// refused: the daemon runs but turns this program away (its caller check
// failed); nothing the program can do mends that.
enum class HelperBannerState { ok, unavailable, requiresApproval, versionMismatch, notRegistered, refused };

// The kinds of a failed helper request or registration. refused: the daemon
// closed a new connection without answering (its log says why).
enum class HelperFailure { unavailable, requiresApproval, versionMismatch, refused };

class HelperStateTracker {
public:
    using BannerChangeFn = std::function<void(HelperBannerState)>;
    using DebounceFn = std::function<std::optional<HelperBannerState>()>;

    // Consecutive unavailable failures before the banner may change.
    static constexpr std::int64_t bannerDebounceThreshold = 3;

    // Both return the status to write into the sample, as left by this call.
    model::ProcessCollectionStatus recordSuccess();
    model::ProcessCollectionStatus recordFailure(HelperFailure failure);

    std::int64_t consecutiveUnavailableCount() const;
    HelperBannerState bannerState() const;
    model::ProcessCollectionStatus jsonlStatus() const;

    // The callbacks run on the recording thread, inside the record call (so
    // banner changes are reported in the order they happened). They may read
    // the tracker but must not record into it.
    void setOnBannerChange(BannerChangeFn fn);
    void setOnDebounceReached(DebounceFn fn);

private:
    void setBannerLocked(HelperBannerState state);

    mutable std::recursive_mutex mutex_;
    std::int64_t consecutiveUnavailableCount_ = 0;
    HelperBannerState bannerState_ = HelperBannerState::ok;
    // The last failure that reached the daemon was a refusal; failures that
    // never reached it (a back-off) leave it as it is.
    bool refused_ = false;
    model::ProcessCollectionStatus jsonlStatus_ = model::ProcessCollectionStatus::ok;
    BannerChangeFn onBannerChange_;
    DebounceFn onDebounceReached_;
};

}  // namespace tavro::engine
