#include "helper-daemon/helper_service.h"

#include "helper-daemon/log_throttle.h"
#include "platform/json_codec.h"
#include "platform/json_writer.h"

#include <algorithm>
#include <limits>
#include <map>
#include <unordered_map>
#include <unordered_set>

namespace tavro::helperd {

using namespace tavro::helper;

namespace {

// Lines any caller can cause, once per second each for the whole daemon.
LogThrottle& rejectedLines() {
    static const platform::UnifiedLog log(std::string(TavroHelperMachServiceName::name), "rpc");
    static LogThrottle throttle(log, platform::LogType::Error, "memoryFootprint rejected");
    return throttle;
}

LogThrottle& stoppedLines() {
    static const platform::UnifiedLog log(std::string(TavroHelperMachServiceName::name), "rpc");
    static LogThrottle throttle(log, platform::LogType::Warning, "memoryFootprint stopped");
    return throttle;
}

std::string encoded(const core::ProcessMetrics& metrics) {
    std::string out;
    json::Writer w(out);
    core::writeValue(w, metrics);
    w.finish();
    return out;
}

template <class List>
void cut(std::optional<List>& list, std::size_t n) {
    if (list && list->size() > n) list->resize(n);
}

// The caller's lists of the activity: disk rates over the window, TCP bytes,
// busiest first; other users' processes summed in one entry unless the caller
// sees everyone.
struct Lists {
    std::vector<core::ProcessDiskInfo> disk;
    std::vector<core::ProcessNetworkInfo> network;
};

Lists listsOf(const SharedPasses::Activity& activity, const Caller& caller) {
    Lists out;
    ActivityEntry others;
    others.pid = static_cast<std::int32_t>(kOtherUsersPid);
    others.name = core::ProcessName(std::string(kOtherUsersName));
    bool anyOthers = false;
    const double seconds = activity.seconds;
    auto add = [&](const ActivityEntry& e) {
        if (seconds > 0 && (e.readBytes > 0 || e.writeBytes > 0)) {
            core::ProcessDiskInfo d{e.pid, e.name, core::roundOneDecimal(e.readBytes / seconds),
                                    core::roundOneDecimal(e.writeBytes / seconds)};
            if (d.readBytesPerSec > 0 || d.writeBytesPerSec > 0) out.disk.push_back(std::move(d));
        }
        if (e.bytesIn > 0 || e.bytesOut > 0) out.network.push_back({e.pid, e.name, e.bytesIn, e.bytesOut});
    };
    for (const auto& e : activity.entries) {
        if (caller.seesEveryone || (e.uid && *e.uid == caller.uid)) {
            add(e);
            continue;
        }
        anyOthers = true;
        others.readBytes += e.readBytes;
        others.writeBytes += e.writeBytes;
        others.bytesIn += e.bytesIn;
        others.bytesOut += e.bytesOut;
    }
    if (anyOthers) add(others);
    std::stable_sort(out.disk.begin(), out.disk.end(),
                     [](const auto& a, const auto& b) { return a.totalBytesPerSec() > b.totalBytesPerSec(); });
    std::stable_sort(out.network.begin(), out.network.end(),
                     [](const auto& a, const auto& b) { return a.totalBytes() > b.totalBytes(); });
    return out;
}

}  // namespace

TavroHelperService::TavroHelperService() : TavroHelperService(core::ProcessCollector::Options{}) {}

TavroHelperService::TavroHelperService(core::ProcessCollector::Options options, SharedPassLimits limits)
    : logger_(std::string(TavroHelperMachServiceName::name), "rpc"),
      source_(options.source),
      collector_(core::ProcessCollector::create(std::move(options))),
      passes_(std::make_unique<SharedPasses>([this](bool withActivity) { return runPass(withActivity); }, limits)) {}

TavroHelperService::~TavroHelperService() { passes_.reset(); }

std::string TavroHelperService::version() { return std::string(tavroHelperProtocolVersion); }

// One pass of the collector: its lists and, with activity, the disk and TCP
// bytes of every process that moved since the previous such pass.
ProcessPass TavroHelperService::runPass(bool withActivity) {
    ProcessPass pass;
    pass.atNs = source_.monotonicNs();
    const auto snapshot = collector_->snapshot(withActivity);
    pass.lists = collector_->collect(snapshot);
    // What the collector keeps grows with the machine's processes; once they
    // are far fewer than at their most, the memory that kept them goes back.
    heap_.afterPass(pass.lists.processCount.value_or(0));
    if (!withActivity) return pass;
    constexpr auto all = std::numeric_limits<std::int64_t>::max() / 8;
    const auto disk = collector_->collectDiskStats(all, snapshot);
    const auto network = collector_->collectNetworkStats(all, snapshot);
    // The first pass takes the counters' baselines.
    pass.activityMeasured = lastRunNs_.has_value();
    const double seconds = lastRunNs_ && pass.atNs > *lastRunNs_ ? static_cast<double>(pass.atNs - *lastRunNs_) / 1e9 : 0;
    lastRunNs_ = pass.atNs;

    std::unordered_map<std::int32_t, ActivityEntry> byPid;
    auto entry = [&](std::int64_t pid, const core::ProcessName& name) -> ActivityEntry& {
        auto [it, fresh] = byPid.try_emplace(static_cast<std::int32_t>(pid));
        if (fresh) {
            it->second.pid = static_cast<std::int32_t>(pid);
            it->second.name = name;
        }
        return it->second;
    };
    for (const auto& d : disk) {
        auto& e = entry(d.pid, d.name);
        e.readBytes = d.readBytesPerSec * seconds;
        e.writeBytes = d.writeBytesPerSec * seconds;
    }
    // Absent where the host's sockets cannot be seen.
    pass.networkMeasured = network.has_value();
    for (const auto& n : network.value_or(std::vector<core::ProcessNetworkInfo>{})) {
        auto& e = entry(n.pid, n.name);
        e.bytesIn = n.bytesIn;
        e.bytesOut = n.bytesOut;
    }
    pass.activity.reserve(byPid.size());
    for (auto& [pid, e] : byPid) {
        // Who may see it: read now, as only processes that moved are listed.
        e.uid = collector_->ownerUid(snapshot, pid);
        pass.activity.push_back(std::move(e));
    }
    std::sort(pass.activity.begin(), pass.activity.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    // And the processes whose figures leave something out, with theirs.
    const auto unmeasured = collector_->unmeasured();
    std::map<std::int32_t, UnmeasuredProcess> unread;
    for (auto pid : unmeasured.disk) unread[static_cast<std::int32_t>(pid)].disk = true;
    for (auto pid : unmeasured.network) unread[static_cast<std::int32_t>(pid)].network = true;
    for (auto& [pid, u] : unread) {
        u.pid = pid;
        u.uid = collector_->ownerUid(snapshot, pid);
        pass.unmeasured.push_back(u);
    }
    return pass;
}

HelperReply TavroHelperService::collectProcesses(const HelperRequest& request, const Caller& caller,
                                                 ConnectionState& state, const CallControl& control) {
    const auto pass = passes_->passAfter(state.lastPass, request.activity, freshFor(caller), control.deadline());
    if (!pass) {
        HelperReply reply;
        reply.error = timeBudgetExceededError();
        return reply;
    }
    MadeReply ask = askFor(request, caller, state, *pass);
    if (auto made = lookUp(ask)) return *made;
    auto reply = std::make_shared<HelperReply>(makeReply(request, caller, *pass, ask.since, ask.generation));
    if (reply->error) return *reply;
    ask.bytes = reply->data.value_or("").size() + (reply->body ? reply->body->size() : 0);
    ask.reply = reply;
    keep(std::move(ask));
    return *reply;
}

std::shared_ptr<const HelperReply> TavroHelperService::madeProcesses(const HelperRequest& request, const Caller& caller,
                                                                     ConnectionState& state) {
    const auto pass = passes_->newestFor(state.lastPass, request.activity, freshFor(caller));
    if (!pass) return nullptr;
    ConnectionState after = state;
    auto made = lookUp(askFor(request, caller, after, *pass));
    if (made) state = after;
    return made;
}

bool TavroHelperService::askPass(const HelperRequest& request, const Caller& caller, const ConnectionState& state) {
    return passes_->askNext(state.lastPass, request.activity, freshFor(caller));
}

void TavroHelperService::whenPassDone(std::function<void()> done) { passes_->onPublished(std::move(done)); }

// Root and the console user are given passes up to the interval old; the
// other users up to a second, and at most one a second.
std::chrono::milliseconds TavroHelperService::freshFor(const Caller& caller) const {
    return caller.seesEveryone ? passes_->limits().interval : passes_->limits().otherUsersInterval;
}

// What a caller given `pass` asks for, and the connection's state once it has it.
TavroHelperService::MadeReply TavroHelperService::askFor(const HelperRequest& request, const Caller& caller,
                                                         ConnectionState& state, const ProcessPass& pass) const {
    state.lastPass = pass.atNs;
    state.nextPassDue = passDueAfter(pass.startedAt, std::max(freshFor(caller), passes_->limits().interval));
    MadeReply ask;
    ask.pass = pass.atNs;
    ask.activity = request.activity;
    ask.since = request.activity ? request.since.value_or(state.lastActivityPass) : 0;
    ask.view = !request.activity ? 0 : caller.seesEveryone ? -1 : static_cast<std::int64_t>(caller.uid);
    ask.limit = std::max<std::int64_t>(request.limit, 0);
    if (request.activity) state.lastActivityPass = pass.atNs;
    ask.generation = passes_->passCount();
    return ask;
}

std::shared_ptr<const HelperReply> TavroHelperService::lookUp(const MadeReply& ask) {
    std::lock_guard lock(madeLock_);
    for (const auto& m : made_)
        if (m.generation == ask.generation && m.sameAsk(ask)) return m.reply;
    return nullptr;
}

// Kept within a bound: a few typical replies, of the newest generation only;
// larger ones are made for each caller.
void TavroHelperService::keep(MadeReply made) {
    constexpr std::size_t kMadeBytes = 512 * 1024;
    if (made.bytes > kMadeBytes) return;
    std::lock_guard lock(madeLock_);
    std::erase_if(made_, [&](const MadeReply& m) { return m.generation < made.generation; });
    if (std::any_of(made_.begin(), made_.end(), [&](const MadeReply& m) { return m.generation > made.generation; })) return;
    std::size_t bytes = made.bytes;
    for (const auto& m : made_) bytes += m.bytes;
    for (auto it = made_.begin(); it != made_.end() && bytes > kMadeBytes;) {
        bytes -= it->bytes;
        it = made_.erase(it);
    }
    made_.push_back(std::move(made));
}

// The reply of a pass for a caller: its lists cut to the request's limit, and
// with activity the window after pass `since`. `generation` becomes that of
// the kept passes the activity was summed from.
HelperReply TavroHelperService::makeReply(const HelperRequest& request, const Caller& caller, const ProcessPass& pass,
                                          std::uint64_t since, std::uint64_t& generation) {
    HelperReply reply;
    reply.pass = pass.atNs;
    if (pass.previousAtNs) reply.cpuSeconds = pass.windowSeconds();

    core::ProcessMetrics metrics = pass.lists;
    const std::size_t limit = request.limit >= 1 ? static_cast<std::size_t>(std::min<std::int64_t>(request.limit, 1 << 30))
                                                 : std::numeric_limits<std::size_t>::max();
    cut(metrics.topCPU, limit);
    cut(metrics.topMemory, limit);
    if (request.activity) {
        const auto activity = passes_->activitySince(since, pass);
        generation = activity.generation;
        reply.activityScope = caller.seesEveryone ? ActivityScope::everyone : ActivityScope::own;
        if (activity.measured) {
            reply.activitySeconds = activity.seconds;
            auto lists = listsOf(activity, caller);
            const std::size_t bound = std::min(limit, kMaxActivityEntries);
            if (lists.disk.size() > bound) lists.disk.resize(bound);
            if (lists.network.size() > bound) lists.network.resize(bound);
            metrics.topDisk.emplace(lists.disk.begin(), lists.disk.end());
            if (activity.networkMeasured) metrics.topNetwork.emplace(lists.network.begin(), lists.network.end());
            else reply.networkUnmeasured = true;
            // The caller's own processes (or, for root and the console user, any).
            UnmeasuredPids unread;
            for (const auto& u : activity.unmeasured) {
                if (!caller.seesEveryone && !(u.uid && *u.uid == caller.uid)) continue;
                if (u.disk) unread.disk.push_back(u.pid);
                if (u.network) unread.network.push_back(u.pid);
            }
            if (!unread.disk.empty() || !unread.network.empty()) reply.unmeasured = std::move(unread);
        }
    }
    try {
        std::string data = encoded(metrics);
        // Names can be long: the busiest entries that fit in a frame (the reply
        // carries the data as one escaped string).
        while (data.size() * 2 + 1024 > kMaxFrameBytes &&
               ((metrics.topDisk && metrics.topDisk->size() > 1) || (metrics.topNetwork && metrics.topNetwork->size() > 1))) {
            if (metrics.topDisk) metrics.topDisk->resize(metrics.topDisk->size() / 2);
            if (metrics.topNetwork) metrics.topNetwork->resize(metrics.topNetwork->size() / 2);
            data = encoded(metrics);
        }
        reply.data = std::move(data);
        reply.body = std::make_shared<const std::string>(reply.encodeBody());
    } catch (const std::exception& e) {
        logger_.error(std::string("collectProcesses failed: ") + e.what());
        reply = HelperReply{};
        reply.error = HelperErrorInfo{std::string(kHelperErrorDomain), -2, e.what()};
    }
    return reply;
}

HelperReply TavroHelperService::memoryFootprint(const std::vector<std::int32_t>& pids, std::size_t count,
                                                const CallControl& control) {
    HelperReply reply;
    if (count > kMaxFootprintPids) {
        rejectedLines().log("memoryFootprint rejected: " + std::to_string(count) + " PIDs exceeds cap");
        reply.error = pidArrayTooLargeError();
        return reply;
    }
    json::Json out = json::Json::object();
    std::unordered_set<std::int32_t> seen;
    std::size_t measured = 0;
    const bool withSwap = source_.swapInUse();
    for (std::int32_t pid : pids) {
        if (pid < 1 || !seen.insert(pid).second) continue;  // a repeated id would only overwrite its own entry
        if (control.budgetExceeded()) {
            stoppedLines().log("memoryFootprint stopped: time budget exceeded after " + std::to_string(measured) + " of " +
                               std::to_string(count) + " PIDs");
            reply.error = timeBudgetExceededError();
            return reply;
        }
        if (control.callerGone()) {  // nobody waits for the rest
            reply.error = timeBudgetExceededError();
            return reply;
        }
        ++measured;
        if (auto bytes = source_.footprintBytes(pid, withSwap)) out[std::to_string(pid)] = *bytes;
    }
    try {
        reply.data = json::dump(out);
    } catch (const std::exception& e) {
        logger_.error(std::string("memoryFootprint failed: ") + e.what());
        reply.error = HelperErrorInfo{std::string(kHelperErrorDomain), -2, e.what()};
    }
    return reply;
}

}  // namespace tavro::helperd
