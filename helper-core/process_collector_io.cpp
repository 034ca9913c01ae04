// Per-process disk rates and network byte counts of the process collector.
#include "helper-core/package_log.h"

#include "helper-core/process_collector.h"
#include "platform/saturating.h"

#include <algorithm>
#include <limits>

namespace tavro::core {

namespace {

using platform::saturatingAdd;

size_t clampLimit(std::int64_t limit, std::int64_t factor) {
    if (limit <= 0) return 0;
    if (limit > std::numeric_limits<std::int64_t>::max() / factor) return std::numeric_limits<size_t>::max();
    return static_cast<size_t>(limit * factor);
}

std::vector<ProcessNetworkInfo> busiestFirst(std::vector<ProcessNetworkInfo> list, std::int64_t limit) {
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
        return saturatingAdd(a.bytesIn, a.bytesOut) > saturatingAdd(b.bytesIn, b.bytesOut);
    });
    list.resize(std::min(list.size(), clampLimit(limit, 1)));
    return list;
}

}  // namespace

std::vector<ProcessDiskInfo> ProcessCollector::collectDiskStats(std::int64_t limit, const Snapshot& snapshot) {
    if (!snapshot.pass_) return {};
    const Pass& pass = *snapshot.pass_;
    if (!pass.listed || !pass.diskRead) return {};

    // The pass's disk rows are what DiskRates measures; of the rows without
    // counters it is told apart (pid and start time), since the others' rows tell them.
    std::vector<std::pair<std::int32_t, std::uint64_t>> unreadListed;
    std::unordered_set<std::int64_t> unread;
    auto disk = pass.disk.begin();
    for (size_t i = 0; i < pass.rows.size(); ++i) {
        const std::int32_t pid = pass.rows[i].pid;
        if (disk != pass.disk.end() && disk->pid == pid) {
            ++disk;
            continue;
        }
        unreadListed.emplace_back(pid, pass.marks[i].startTime);
        unread.insert(pid);  // not ours to read (or ended meanwhile)
    }
    auto measured = diskRates_.measure(pass.disk, std::move(unreadListed), pass.atNs);
    if (measured.kind == DiskRates::Measured::Kind::first) {
        std::lock_guard lock(cachedStatsLock_);
        activity_.disk.reset();  // a baseline measures nothing
        return {};
    }
    if (measured.kind == DiskRates::Measured::Kind::tooClose) return {};
    auto& out = measured.rates;
    unread.merge(measured.unknown);
    {
        std::lock_guard lock(cachedStatsLock_);
        activity_.disk = out;
        activity_.diskUnread = std::move(unread);
    }
    out.resize(std::min(out.size(), clampLimit(limit, 4)));
    return out;
}

// Each socket's bytes since the previous table, credited to the process that
// holds it (see SocketTraffic).
std::optional<std::vector<ProcessNetworkInfo>> ProcessCollector::collectNetworkStats(std::int64_t limit,
                                                                                     const Snapshot& snapshot) {
    if (!snapshot.pass_) return std::nullopt;
    const Pass& pass = *snapshot.pass_;
    auto lastFigures = [&]() -> std::optional<std::vector<ProcessNetworkInfo>> {
        std::lock_guard lock(cachedStatsLock_);
        if (!lastNetworkStats_) return std::nullopt;
        return busiestFirst(*lastNetworkStats_, limit);
    };
    std::unique_lock run(networkLock_, std::try_to_lock);
    if (!run.owns_lock()) return lastFigures();  // another call is measuring

    auto notMeasured = [&]() -> std::optional<std::vector<ProcessNetworkInfo>> {
        std::lock_guard lock(cachedStatsLock_);
        lastNetworkStats_.reset();
        activity_.network.reset();
        activity_.networkUnread.clear();
        return std::nullopt;
    };
    if (kernelTable_) {
        // The table of another network namespace than the host's holds none of its sockets.
        if (!seesHostSockets_) seesHostSockets_ = platform::seesHostSockets(source_.root());
        if (!*seesHostSockets_) return notMeasured();
        if (!closedSockets_) {
            closes_ = std::make_unique<platform::TcpSocketCloses>();
            closedSockets_ = [closes = closes_.get()] { return closes->take(); };
        }
    }

    SocketTraffic::Tables tables;
    // Read before the table: a segment that arrives in between makes the next call read it again.
    const auto segments = tcpSegments_();
    if (!(segments && traffic_.hasBaseline() && segmentsAtBaseline_ == segments)) {
        tables.tcp = socketTable_();
        if (!tables.tcp) return notMeasured();  // the kernel could not be asked
        segmentsAtBaseline_ = segments;
    }
    // Otherwise no segment has arrived since the last table: no socket's counters have moved.
    if (closedSockets_) tables.closed = closedSockets_();
    if (auto uncounted = uncountedSockets_()) tables.uncounted = std::move(*uncounted);

    std::vector<SocketTraffic::Process> processes;
    processes.reserve(pass.rows.size());
    for (size_t i = 0; i < pass.rows.size(); ++i)
        if (!pass.kernelThreads[i]) processes.push_back({pass.rows[i].pid, pass.marks[i], &pass.rows[i].name});
    auto result = traffic_.measure(tables, processes, descriptorReadsPerPass_);
    descriptorReads_ += result.links;
    if (result.baseline) {
        std::lock_guard lock(cachedStatsLock_);
        lastNetworkStats_.emplace();
        activity_.network.reset();
        activity_.networkUnread.clear();
        return std::vector<ProcessNetworkInfo>{};
    }
    std::vector<ProcessNetworkInfo> figures;
    figures.reserve(result.moved.size());
    for (auto& m : result.moved) figures.push_back({m.pid, std::move(m.name), m.bytesIn, m.bytesOut});
    {
        std::lock_guard lock(cachedStatsLock_);
        lastNetworkStats_ = figures;
        activity_.network = figures;
        activity_.networkUnread = std::unordered_set<std::int64_t>(result.unmeasured.begin(), result.unmeasured.end());
    }
    return busiestFirst(std::move(figures), limit);
}

ProcessCollector::Unmeasured ProcessCollector::unmeasured() const {
    std::lock_guard lock(cachedStatsLock_);
    Unmeasured out{{activity_.diskUnread.begin(), activity_.diskUnread.end()},
                   {activity_.networkUnread.begin(), activity_.networkUnread.end()}};
    std::sort(out.disk.begin(), out.disk.end());
    std::sort(out.network.begin(), out.network.end());
    return out;
}

void ProcessCollector::clearActivity() {
    std::lock_guard lock(cachedStatsLock_);
    activity_ = Activity{};
}

void ProcessCollector::takeActivity(std::optional<std::vector<ProcessDiskInfo>> disk,
                                    std::optional<std::vector<ProcessNetworkInfo>> network, Unmeasured unmeasured) {
    baselineMovesWithCollections_ = false;
    // This collector's own figures, should it measure again, start from a new
    // baseline rather than measure over the time it did not.
    diskRates_.forget();
    {
        std::lock_guard run(networkLock_);
        traffic_.forgetBaseline();
        segmentsAtBaseline_.reset();
    }
    std::lock_guard lock(cachedStatsLock_);
    activity_ = Activity{std::move(disk),
                         {unmeasured.disk.begin(), unmeasured.disk.end()},
                         std::move(network),
                         {unmeasured.network.begin(), unmeasured.network.end()}};
    lastNetworkStats_ = activity_.network;
}

}  // namespace tavro::core
