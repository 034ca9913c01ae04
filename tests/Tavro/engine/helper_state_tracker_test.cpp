#include "Tavro/engine/helper_state_tracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

using namespace tavro::engine;
using tavro::model::ProcessCollectionStatus;
using Banner = HelperBannerState;
using Status = ProcessCollectionStatus;

namespace {

// A tracker with both callbacks installed; the debounce answer can be changed.
struct Tracked {
    HelperStateTracker tracker;
    std::vector<Banner> changes;
    int debounceAsks = 0;
    std::optional<Banner> debounceAnswer;

    Tracked() {
        tracker.setOnBannerChange([this](Banner b) { changes.push_back(b); });
        tracker.setOnDebounceReached([this] {
            ++debounceAsks;
            return debounceAnswer;
        });
    }
};

}  // namespace

TEST(HelperStateTracker, UnavailableShowsTheBannerOnlyFromTheThirdFailureInARow) {
    Tracked t;
    EXPECT_EQ(t.tracker.recordFailure(HelperFailure::unavailable), Status::helperUnavailable);
    EXPECT_EQ(t.tracker.recordFailure(HelperFailure::unavailable), Status::helperUnavailable);
    EXPECT_EQ(t.tracker.bannerState(), Banner::ok);
    EXPECT_EQ(t.debounceAsks, 0);
    EXPECT_TRUE(t.changes.empty());

    // Third: asked; enabled service (no answer) gives the plain unavailable banner.
    EXPECT_EQ(t.tracker.recordFailure(HelperFailure::unavailable), Status::helperUnavailable);
    EXPECT_EQ(t.debounceAsks, 1);
    EXPECT_EQ(t.tracker.bannerState(), Banner::unavailable);
    EXPECT_EQ(t.changes, std::vector<Banner>{Banner::unavailable});

    // Fourth: asked again, but no second callback for the same state.
    t.tracker.recordFailure(HelperFailure::unavailable);
    EXPECT_EQ(t.debounceAsks, 2);
    EXPECT_EQ(t.changes.size(), 1u);
    EXPECT_EQ(t.tracker.consecutiveUnavailableCount(), 4);

    // Success clears everything and reports the change once.
    EXPECT_EQ(t.tracker.recordSuccess(), Status::ok);
    EXPECT_EQ(t.tracker.bannerState(), Banner::ok);
    EXPECT_EQ(t.tracker.consecutiveUnavailableCount(), 0);
    EXPECT_EQ(t.changes, (std::vector<Banner>{Banner::unavailable, Banner::ok}));
    t.tracker.recordSuccess();  // already ok: no callback
    EXPECT_EQ(t.changes.size(), 2u);
}

TEST(HelperStateTracker, ASuccessRestartsTheCount) {
    Tracked t;
    t.tracker.recordFailure(HelperFailure::unavailable);
    t.tracker.recordFailure(HelperFailure::unavailable);
    t.tracker.recordSuccess();
    t.tracker.recordFailure(HelperFailure::unavailable);
    t.tracker.recordFailure(HelperFailure::unavailable);
    EXPECT_EQ(t.tracker.bannerState(), Banner::ok);
    EXPECT_EQ(t.debounceAsks, 0);
    EXPECT_TRUE(t.changes.empty());
}

TEST(HelperStateTracker, DebounceAnswerDecidesBannerAndStatus) {
    struct Case {
        std::optional<Banner> answer;
        Banner banner;
        Status status;
    };
    const Case cases[] = {
        {std::nullopt, Banner::unavailable, Status::helperUnavailable},
        {Banner::ok, Banner::unavailable, Status::helperUnavailable},
        {Banner::unavailable, Banner::unavailable, Status::helperUnavailable},
        {Banner::versionMismatch, Banner::unavailable, Status::helperUnavailable},
        {Banner::notRegistered, Banner::notRegistered, Status::helperUnavailable},
        {Banner::requiresApproval, Banner::requiresApproval, Status::helperRequiresApproval},
    };
    for (const auto& c : cases) {
        Tracked t;
        t.debounceAnswer = c.answer;
        t.tracker.recordFailure(HelperFailure::unavailable);
        t.tracker.recordFailure(HelperFailure::unavailable);
        EXPECT_EQ(t.tracker.recordFailure(HelperFailure::unavailable), c.status);
        EXPECT_EQ(t.tracker.jsonlStatus(), c.status);
        EXPECT_EQ(t.tracker.bannerState(), c.banner);
        EXPECT_EQ(t.changes, std::vector<Banner>{c.banner});
    }
    // Without a debounce callback the banner is the plain unavailable one.
    HelperStateTracker bare;
    for (int i = 0; i < 3; ++i) bare.recordFailure(HelperFailure::unavailable);
    EXPECT_EQ(bare.bannerState(), Banner::unavailable);
}

TEST(HelperStateTracker, ARefusingDaemonIsToldAsSuchNotAsAMissingRegistration) {
    Tracked t;
    t.debounceAnswer = Banner::notRegistered;  // what a machine without the service unit answers
    t.tracker.recordFailure(HelperFailure::refused);
    t.tracker.recordFailure(HelperFailure::refused);
    EXPECT_EQ(t.tracker.bannerState(), Banner::ok);  // debounced like any unreachable daemon
    // A back-off in between never reaches the daemon: the refusal stands.
    EXPECT_EQ(t.tracker.recordFailure(HelperFailure::unavailable), Status::helperUnavailable);
    EXPECT_EQ(t.tracker.bannerState(), Banner::refused);
    EXPECT_EQ(t.debounceAsks, 0);
    EXPECT_EQ(t.changes, std::vector<Banner>{Banner::refused});
    t.tracker.recordSuccess();
    for (int i = 0; i < 3; ++i) t.tracker.recordFailure(HelperFailure::unavailable);
    EXPECT_EQ(t.tracker.bannerState(), Banner::notRegistered);  // a success forgets the refusal
}

TEST(HelperStateTracker, TheAnswerIsAskedAnewAtEveryFailurePastTheThreshold) {
    Tracked t;
    t.debounceAnswer = Banner::requiresApproval;
    for (int i = 0; i < 3; ++i) t.tracker.recordFailure(HelperFailure::unavailable);
    EXPECT_EQ(t.tracker.bannerState(), Banner::requiresApproval);
    t.debounceAnswer = Banner::notRegistered;
    EXPECT_EQ(t.tracker.recordFailure(HelperFailure::unavailable), Status::helperUnavailable);
    EXPECT_EQ(t.tracker.bannerState(), Banner::notRegistered);
    EXPECT_EQ(t.changes, (std::vector<Banner>{Banner::requiresApproval, Banner::notRegistered}));
}

TEST(HelperStateTracker, MismatchAndApprovalShowAtOnceAndOutliveTwoUnavailableFailures) {
    struct Case {
        HelperFailure failure;
        Banner banner;
        Status status;
    };
    for (const Case& c : {Case{HelperFailure::versionMismatch, Banner::versionMismatch, Status::helperVersionMismatch},
                          Case{HelperFailure::requiresApproval, Banner::requiresApproval,
                               Status::helperRequiresApproval}}) {
        Tracked t;
        t.tracker.recordFailure(HelperFailure::unavailable);
        t.tracker.recordFailure(HelperFailure::unavailable);
        EXPECT_EQ(t.tracker.recordFailure(c.failure), c.status);
        EXPECT_EQ(t.tracker.bannerState(), c.banner);
        EXPECT_EQ(t.tracker.consecutiveUnavailableCount(), 0);  // reset by the other kind
        t.tracker.recordFailure(c.failure);                     // same kind again: no second callback
        EXPECT_EQ(t.changes, std::vector<Banner>{c.banner});

        // The banner stays, the sample says unavailable.
        EXPECT_EQ(t.tracker.recordFailure(HelperFailure::unavailable), Status::helperUnavailable);
        EXPECT_EQ(t.tracker.recordFailure(HelperFailure::unavailable), Status::helperUnavailable);
        EXPECT_EQ(t.tracker.bannerState(), c.banner);
        EXPECT_EQ(t.debounceAsks, 0);
    }
}

// After an upgrade the daemon turns the old program away (a version mismatch), and the
// back-off then holds the next calls back for up to a minute: those failures, however many,
// and the refusals after them say nothing new, so the update's banner stays until a restart.
TEST(HelperStateTracker, AnUpdateKeepsItsBannerThroughTheBackOffUntilTheDaemonServesAgain) {
    Tracked t;
    t.debounceAnswer = Banner::notRegistered;
    EXPECT_EQ(t.tracker.recordFailure(HelperFailure::versionMismatch), Status::helperVersionMismatch);
    for (int minute = 0; minute < 3; ++minute) {
        for (int i = 0; i < 30; ++i)
            EXPECT_EQ(t.tracker.recordFailure(HelperFailure::unavailable), Status::helperUnavailable);
        t.tracker.recordFailure(HelperFailure::refused);
        EXPECT_EQ(t.tracker.bannerState(), Banner::versionMismatch) << "minute " << minute;
    }
    EXPECT_EQ(t.debounceAsks, 0);
    EXPECT_EQ(t.changes, std::vector<Banner>{Banner::versionMismatch});
    // A daemon that serves this program again (its own downgrade): the banner goes.
    t.tracker.recordSuccess();
    EXPECT_EQ(t.changes, (std::vector<Banner>{Banner::versionMismatch, Banner::ok}));
}

TEST(HelperStateTracker, CallbacksMayReadTheTracker) {
    HelperStateTracker tracker;
    Banner seen = Banner::ok;
    tracker.setOnBannerChange([&](Banner) { seen = tracker.bannerState(); });
    tracker.setOnDebounceReached([&]() -> std::optional<Banner> {
        EXPECT_EQ(tracker.consecutiveUnavailableCount(), 3);
        return std::nullopt;
    });
    for (int i = 0; i < 3; ++i) tracker.recordFailure(HelperFailure::unavailable);
    EXPECT_EQ(seen, Banner::unavailable);
}

// Overlapping collections record at the same time. Each record call must
// count every failure, hand back the status its own outcome produced, and
// report banner changes in the order they happened (never the same state
// twice in a row, the last one being the state left behind).
TEST(HelperStateTracker, OverlappingRecordsStayConsistent) {
    HelperStateTracker tracker;
    std::mutex changesMutex;
    std::vector<Banner> changes;
    tracker.setOnBannerChange([&](Banner b) {
        std::lock_guard lock(changesMutex);
        changes.push_back(b);
    });
    tracker.setOnDebounceReached([] { return std::optional<Banner>(); });

    constexpr int kThreads = 6;
    constexpr int kRounds = 2000;
    std::atomic<int> wrongStatus{0};
    std::atomic<bool> go{false};

    // First only failures: none may be lost.
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&] {
                while (!go) std::this_thread::yield();
                for (int i = 0; i < kRounds; ++i)
                    if (tracker.recordFailure(HelperFailure::unavailable) != Status::helperUnavailable) ++wrongStatus;
            });
        go = true;
        for (auto& th : threads) th.join();
    }
    EXPECT_EQ(tracker.consecutiveUnavailableCount(), kThreads * kRounds);
    EXPECT_EQ(changes, std::vector<Banner>{Banner::unavailable});

    // Then every kind mixed.
    go = false;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < kRounds; ++i) {
                switch ((t + i) % 3) {
                case 0:
                    if (tracker.recordSuccess() != Status::ok) ++wrongStatus;
                    break;
                case 1:
                    if (tracker.recordFailure(HelperFailure::versionMismatch) != Status::helperVersionMismatch)
                        ++wrongStatus;
                    break;
                default:
                    if (tracker.recordFailure(HelperFailure::unavailable) != Status::helperUnavailable) ++wrongStatus;
                }
            }
        });
    go = true;
    for (auto& th : threads) th.join();

    EXPECT_EQ(wrongStatus, 0);
    std::lock_guard lock(changesMutex);
    ASSERT_FALSE(changes.empty());
    for (size_t i = 1; i < changes.size(); ++i) ASSERT_NE(changes[i], changes[i - 1]) << "at change " << i;
    EXPECT_EQ(changes.back(), tracker.bannerState());
}
