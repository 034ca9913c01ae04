#include "helper-daemon/shared_passes.h"

#include <algorithm>
#include <unordered_map>

namespace tavro::helperd {

double ProcessPass::windowSeconds() const {
    if (!previousAtNs || atNs <= *previousAtNs) return 0;
    return static_cast<double>(atNs - *previousAtNs) / 1e9;
}

SharedPasses::SharedPasses(PassRunner runner, Limits limits) : runner_(std::move(runner)), limits_(limits) {
    thread_ = std::thread([this] { run(); });
}

SharedPasses::~SharedPasses() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    passWanted_.notify_all();
    thread_.join();
}

std::shared_ptr<const ProcessPass> SharedPasses::passAfter(std::uint64_t lastPass, bool activity,
                                                           std::chrono::milliseconds freshFor, helper::Deadline deadline) {
    std::unique_lock lock(mutex_);
    if (auto now = servingNewest(lastPass, activity, freshFor)) return now;
    auto serves = [&](const std::shared_ptr<const ProcessPass>& p) { return p && p->atNs > lastPass; };
    const auto& newest = activity ? newestActivity_ : newest_;

    // The next pass serves: every caller waiting now shares it.
    for (;;) {
        const auto before = newest;
        want(activity, freshFor);
        const std::uint64_t seen = generation_;
        // Told outside the lock, so the pass thread does not wake only to wait for it.
        lock.unlock();
        passWanted_.notify_one();
        lock.lock();
        if (!changed_.wait_until(lock, deadline, [&] { return stopping_ || generation_ > seen; })) return nullptr;
        if (newest != before && serves(newest)) return newest;
        if (stopping_) return nullptr;
        // The pass that came failed, or was asked for before this caller wanted
        // the counters read: the next one.
    }
}

// Under the lock: the next pass, for a caller taking one every `freshFor`.
// The caller then tells the pass thread (passWanted_), outside the lock.
void SharedPasses::want(bool activity, std::chrono::milliseconds freshFor) {
    wanted_ = true;
    activityWanted_ = activityWanted_ || activity;
    wantedEvery_ = std::min(wantedEvery_, std::max(freshFor, limits_.interval));
}

bool SharedPasses::askNext(std::uint64_t lastPass, bool activity, std::chrono::milliseconds freshFor) {
    {
        std::lock_guard lock(mutex_);
        if (servingNewest(lastPass, activity, freshFor)) return false;
        want(activity, freshFor);
    }
    passWanted_.notify_one();
    return true;
}

void SharedPasses::onPublished(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    published_ = std::move(hook);
}

std::shared_ptr<const ProcessPass> SharedPasses::newestFor(std::uint64_t lastPass, bool activity,
                                                           std::chrono::milliseconds freshFor) const {
    std::lock_guard lock(mutex_);
    return servingNewest(lastPass, activity, freshFor);
}

// Under the lock. A caller cannot hold a pass newer than the newest: a number
// past it means none (`lastPass` becomes 0).
std::shared_ptr<const ProcessPass> SharedPasses::servingNewest(std::uint64_t& lastPass, bool activity,
                                                               std::chrono::milliseconds freshFor) const {
    if (!newest_ || lastPass > newest_->atNs) lastPass = 0;
    const auto& newest = activity ? newestActivity_ : newest_;
    if (newest && newest->atNs > lastPass && helper::Clock::now() - newest->finishedAt < std::max(freshFor, limits_.interval))
        return newest;
    return nullptr;
}

void SharedPasses::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        passWanted_.wait(lock, [&] { return stopping_ || wanted_; });
        if (stopping_) return;
        // Never more often than once per interval, nor sooner than the callers
        // waiting take a pass: other users' callers alone are served once per
        // their interval, however many connections ask. A caller wanting
        // passes sooner that comes meanwhile moves the pass forward.
        while (newest_) {
            const auto every = wantedEvery_;
            const auto due = passDueAfter(newest_->startedAt, every);
            if (helper::Clock::now() >= due) break;
            if (!passWanted_.wait_until(lock, due, [&] { return stopping_ || wantedEvery_ < every; })) break;
            if (stopping_) return;
        }
        const bool withActivity = activityWanted_;
        wanted_ = activityWanted_ = false;
        wantedEvery_ = kNoneWaiting;
        lock.unlock();
        const auto started = helper::Clock::now();
        std::shared_ptr<ProcessPass> pass;
        try {
            pass = std::make_shared<ProcessPass>(runner_(withActivity));
        } catch (const std::exception&) {
        }
        lock.lock();
        if (!pass || (newest_ && pass->atNs <= newest_->atNs)) {
            // No pass (out of memory): the callers waiting hear of it now; the next one tries again.
            ++generation_;
            changed_.notify_all();
            tell(lock);
            continue;
        }
        if (newest_) pass->previousAtNs = newest_->atNs;
        if (newestActivity_) pass->activityFromNs = newestActivity_->atNs;
        pass->startedAt = started;
        pass->finishedAt = helper::Clock::now();
        pass->withActivity = withActivity;
        std::shared_ptr<const ProcessPass> done = pass;
        newest_ = done;
        if (withActivity) newestActivity_ = done;
        ++generation_;
        if (done->activityMeasured) {
            kept_.push_back(done);
            keptEntries_ += done->activity.size();
        }
        // Kept activity within its bounds: the recent passes, and not too many entries.
        const std::uint64_t keptNs = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(limits_.activityKept).count());
        while (!kept_.empty() && kept_.front() != done &&
               (done->atNs - kept_.front()->atNs > keptNs || keptEntries_ > limits_.maxKeptEntries)) {
            keptEntries_ -= kept_.front()->activity.size();
            kept_.pop_front();
        }
        changed_.notify_all();
        tell(lock);
    }
}

// Runs the hook outside the lock.
void SharedPasses::tell(std::unique_lock<std::mutex>& lock) {
    if (!published_) return;
    auto hook = published_;
    lock.unlock();
    hook();
    lock.lock();
}

SharedPasses::Activity SharedPasses::activitySince(std::uint64_t since, const ProcessPass& upTo) const {
    Activity out;
    if (since >= upTo.atNs) return out;  // nothing after what the caller has
    std::vector<std::shared_ptr<const ProcessPass>> window;
    {
        std::lock_guard lock(mutex_);
        out.generation = generation_;
        for (const auto& p : kept_)
            if (p->atNs <= upTo.atNs && (since == 0 ? p->atNs == upTo.atNs : p->atNs > since)) window.push_back(p);
    }
    if (window.empty() || window.back()->atNs != upTo.atNs) {
        // The pass itself measured nothing (it took the baselines), or is no longer kept.
        if (!upTo.activityMeasured) return out;
        window.clear();
        window.push_back(std::shared_ptr<const ProcessPass>(std::shared_ptr<const ProcessPass>(), &upTo));
    }
    out.measured = true;
    const std::uint64_t start = window.front()->activityFromNs.value_or(window.front()->atNs);
    out.seconds = upTo.atNs > start ? static_cast<double>(upTo.atNs - start) / 1e9 : 0;
    if (window.size() == 1) {
        out.networkMeasured = window.front()->networkMeasured;
        out.entries = window.front()->activity;
        out.unmeasured = window.front()->unmeasured;
        return out;
    }
    std::unordered_map<std::int32_t, UnmeasuredProcess> unread;
    for (const auto& p : window)
        for (const auto& u : p->unmeasured) {
            auto [it, fresh] = unread.try_emplace(u.pid, u);
            it->second.disk = it->second.disk || u.disk;
            it->second.network = it->second.network || u.network;
            if (u.uid) it->second.uid = u.uid;
        }
    for (auto& [pid, u] : unread) out.unmeasured.push_back(u);
    std::sort(out.unmeasured.begin(), out.unmeasured.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    std::unordered_map<std::int32_t, ActivityEntry> byPid;
    for (const auto& p : window) {
        out.networkMeasured = out.networkMeasured && p->networkMeasured;
        for (const auto& e : p->activity) {
            auto [it, fresh] = byPid.try_emplace(e.pid, e);
            if (fresh) continue;
            ActivityEntry& sum = it->second;
            sum.readBytes += e.readBytes;
            sum.writeBytes += e.writeBytes;
            sum.bytesIn += e.bytesIn;
            sum.bytesOut += e.bytesOut;
            sum.name = e.name;  // the newest pass's
            if (e.uid) sum.uid = e.uid;
        }
    }
    out.entries.reserve(byPid.size());
    for (auto& [pid, e] : byPid) out.entries.push_back(std::move(e));
    std::sort(out.entries.begin(), out.entries.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    return out;
}

std::uint64_t SharedPasses::passCount() const {
    std::lock_guard lock(mutex_);
    return generation_;
}

std::size_t SharedPasses::keptPasses() const {
    std::lock_guard lock(mutex_);
    return kept_.size();
}

}  // namespace tavro::helperd
