// The daemon's passes over the machine's processes, shared by every caller.
//
// One thread runs a pass when a caller needs one, never more often than once
// per interval, so what the passes cost depends on the machine, not on how
// many callers ask or how often. A caller is given the newest pass when it is
// younger than the interval and newer than the one it already has; otherwise
// it waits for the next pass, which every caller waiting then shares. A caller
// asking faster than the interval is therefore answered once per pass. The
// next pass runs no sooner than the callers waiting for it take passes (their
// freshness), so callers content with older passes alone cause fewer passes.
//
// A pass reads the disk and socket counters (its activity) only when a caller
// waiting for it asked for them; a caller that did not is served by either kind.
// The CPU shares of a pass cover the time since the pass before it; its disk
// and TCP bytes the time since the pass before it that read them. The activity
// of the recent passes is kept, within bounds of time and entries, so that a
// caller's lists cover the time since the pass of its previous reply: the
// bytes of every pass in between, summed per process, and the disk rates over
// that window. No caller's figures depend on when another caller asked.
#pragma once

#include "helper-core/process_records.h"
#include "helper-protocol/frame_socket.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tavro::helperd {

// One process's disk and TCP bytes over a window.
struct ActivityEntry {
    std::int32_t pid = 0;
    std::optional<std::uint32_t> uid;  // its owner; none when it ended before that was read
    core::ProcessName name;
    double readBytes = 0;
    double writeBytes = 0;
    std::int64_t bytesIn = 0;
    std::int64_t bytesOut = 0;

    bool operator==(const ActivityEntry&) const = default;
};

// A process whose disk or network figures leave something out (its counters
// could not be read; it holds sockets no counter shows).
struct UnmeasuredProcess {
    std::int32_t pid = 0;
    std::optional<std::uint32_t> uid;  // its owner; none when it ended before that was read
    bool disk = false;
    bool network = false;

    bool operator==(const UnmeasuredProcess&) const = default;
};

// One pass: its lists by CPU and by memory, and the activity since the pass before.
struct ProcessPass {
    std::uint64_t atNs = 0;                     // when it was taken (monotonic clock): its id
    helper::Clock::time_point startedAt{};      // when it began (set by SharedPasses)
    helper::Clock::time_point finishedAt{};     // when it was done (set by SharedPasses)
    std::optional<std::uint64_t> previousAtNs;  // the pass before it (set by SharedPasses)
    core::ProcessMetrics lists;                 // top CPU and memory, process count
    bool withActivity = false;                  // it read the disk and socket counters
    bool activityMeasured = false;              // false while those counters only took their baselines
    std::optional<std::uint64_t> activityFromNs;  // the pass before it that read them (set by SharedPasses)
    bool networkMeasured = true;                // false where the host's sockets cannot be seen
    std::vector<ActivityEntry> activity;        // processes that moved, ascending pid
    std::vector<UnmeasuredProcess> unmeasured;  // ascending pid

    // The window the CPU shares cover, in seconds; 0 for the first pass.
    double windowSeconds() const;
};

// Runs one pass, reading the disk and socket counters when asked: stamps atNs
// and fills the lists and the activity.
using PassRunner = std::function<ProcessPass(bool withActivity)>;

// When the pass after one that began at `startedAt` is due for callers taking
// a pass every `every`: that long after, less a fiftieth. A caller asking at
// that pace asks a little before a whole interval has gone (its timer's
// jitter, the time its previous call took to reach the pass); it is given the
// next pass then, instead of being held back a few milliseconds, which would
// cost two more thread wake-ups a call. Callers asking back to back so cause
// a fiftieth more passes.
inline helper::Deadline passDueAfter(helper::Clock::time_point startedAt, std::chrono::milliseconds every) {
    return startedAt + every - every / 50;
}

// How often passes come, and how much of their activity is kept.
struct SharedPassLimits {
    std::chrono::milliseconds interval{500};  // at most one pass per interval (see passDueAfter)
    // Users other than root and the console user are given passes up to this
    // old, and one per this interval at most: an application at a 1 s
    // interval still gets a new pass each time.
    std::chrono::milliseconds otherUsersInterval{1000};
    // Activity of passes this recent is kept: the longest sampling interval
    // (10 s) with room to spare.
    std::chrono::seconds activityKept{15};
    std::size_t maxKeptEntries = 8192;  // activity entries kept over all passes
};

class SharedPasses {
public:
    using Limits = SharedPassLimits;

    // Passes are timed for freshness on the steady clock; their windows are the
    // runner's own stamps.
    explicit SharedPasses(PassRunner runner, Limits limits = {});
    ~SharedPasses();
    SharedPasses(const SharedPasses&) = delete;
    SharedPasses& operator=(const SharedPasses&) = delete;

    // The pass for a caller whose newest pass so far is `lastPass` (0: none),
    // one that read the disk and socket counters when it wants `activity`: the
    // newest such when it is newer than that and was done less than `freshFor`
    // (at least the interval) ago, else the next one, which runs no sooner than
    // `freshFor` after the newest began (passDueAfter) unless a caller waiting
    // wants it sooner.
    // nullptr when `deadline` passes first.
    std::shared_ptr<const ProcessPass> passAfter(std::uint64_t lastPass, bool activity,
                                                 std::chrono::milliseconds freshFor, helper::Deadline deadline);
    // For a caller that passAfter would have wait: asks for the next pass as
    // passAfter does, without waiting; false when the newest serves it (nothing asked).
    bool askNext(std::uint64_t lastPass, bool activity, std::chrono::milliseconds freshFor);
    // Called on the pass thread after each pass is published or has failed,
    // outside the lock: the callers asking with askNext take it up then.
    void onPublished(std::function<void()> hook);

    // What passAfter gives at once, without waiting: the newest pass when it
    // serves that caller, else nullptr.
    std::shared_ptr<const ProcessPass> newestFor(std::uint64_t lastPass, bool activity,
                                                 std::chrono::milliseconds freshFor) const;

    // The activity after pass `since` up to and with pass `upTo`, summed per
    // process (ascending pid). `since` 0 (or a pass not kept) gives `upTo`'s
    // own window, resp. the window of what is kept.
    struct Activity {
        bool measured = false;         // false: no pass in the window measured anything
        bool networkMeasured = true;   // false when a pass of the window could not see the sockets
        double seconds = 0;            // the window
        std::vector<ActivityEntry> entries;
        std::vector<UnmeasuredProcess> unmeasured;  // in any pass of the window, ascending pid
        std::uint64_t generation = 0;  // passCount() when the kept passes were looked at
    };
    Activity activitySince(std::uint64_t since, const ProcessPass& upTo) const;

    const Limits& limits() const { return limits_; }
    // Passes run so far, and passes whose activity is kept now.
    std::uint64_t passCount() const;
    std::size_t keptPasses() const;

private:
    void run();
    void want(bool activity, std::chrono::milliseconds freshFor);
    void tell(std::unique_lock<std::mutex>& lock);
    std::shared_ptr<const ProcessPass> servingNewest(std::uint64_t& lastPass, bool activity,
                                                     std::chrono::milliseconds freshFor) const;

    PassRunner runner_;
    const Limits limits_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;     // a pass was published (or failed): for the callers waiting
    std::condition_variable passWanted_;  // a caller wants the next pass: for the pass thread alone
    std::shared_ptr<const ProcessPass> newest_;
    std::shared_ptr<const ProcessPass> newestActivity_;  // the newest that read the counters
    std::deque<std::shared_ptr<const ProcessPass>> kept_;  // with activity, oldest first
    std::size_t keptEntries_ = 0;
    std::uint64_t generation_ = 0;  // passes published
    bool wanted_ = false;
    bool activityWanted_ = false;
    // How often the callers waiting for the next pass take passes: the least
    // of their freshness (at least the interval).
    static constexpr std::chrono::milliseconds kNoneWaiting{std::chrono::hours(24)};
    std::chrono::milliseconds wantedEvery_ = kNoneWaiting;
    bool stopping_ = false;
    std::function<void()> published_;
    std::thread thread_;
};

}  // namespace tavro::helperd
