// Per-process disk rates and network byte counts of the process collector.
#include "helper-core/package_log.h"
#include "helper-core/process_collector.h"

#include <algorithm>
#include <limits>

namespace tavro::core {

namespace {

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<std::int64_t>::max()
                                                       : std::numeric_limits<std::int64_t>::min();
    return r;
}

std::int64_t clampToSigned(std::uint64_t v) {
    return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(v);
}

size_t clampLimit(std::int64_t limit, std::int64_t factor) {
    if (limit <= 0) return 0;
    if (limit > std::numeric_limits<std::int64_t>::max() / factor) return std::numeric_limits<size_t>::max();
    return static_cast<size_t>(limit * factor);
}

}  // namespace

std::vector<ProcessDiskInfo> ProcessCollector::collectDiskStats(std::int64_t limit) {
    ioWanted_ = true;
    // The pass of a collect() just made serves its disk list too; otherwise this is the collection's pass.
    std::shared_ptr<const Pass> pass;
    {
        std::lock_guard lock(passLock_);
        const std::uint64_t now = source_.monotonicNs();
        if (passForDisk_ && now >= passForDisk_->atNs &&
            static_cast<double>(now - passForDisk_->atNs) < passReuseSeconds * 1e9)
            pass = passForDisk_;
        passForDisk_.reset();
    }
    // Without watched totals to follow, the collection reads io alone (the
    // application's lists come from the daemon; a search takes its own pass),
    // and names only for the processes listed.
    bool ioAlone = false;
    if (!pass) {
        ioAlone = !watchedAsked_.exchange(false);
        pass = ioAlone ? diskPass() : samplingPass(true, true);
    }
    diskPassesAlone_ = ioAlone;
    return diskStatsOf(pass, ioAlone, limit);
}

std::vector<ProcessDiskInfo> ProcessCollector::collectDiskStats(std::int64_t limit, const Snapshot& snapshot) {
    ioWanted_ = true;
    if (!snapshot.pass_) return {};
    return diskStatsOf(snapshot.pass_, false, limit);
}

std::vector<ProcessDiskInfo> ProcessCollector::diskStatsOf(const std::shared_ptr<const Pass>& pass, bool ioAlone,
                                                           std::int64_t limit) {
    const std::uint64_t now = pass->atNs;
    if (!pass->listed || pass->io.size() != pass->rows.size()) return {};

    struct Row {
        std::int32_t pid;
        const std::string* name;
        std::uint64_t read, written;
    };
    std::vector<Row> rows;
    rows.reserve(pass->rows.size());
    for (size_t i = 0; i < pass->rows.size(); ++i) {
        const auto& io = pass->io[i];
        if (!io) continue;  // gone, or not ours to read
        if (io->bytesRead == 0 && io->bytesWritten == 0) continue;
        rows.push_back({pass->rows[i].pid, &pass->rows[i].name, io->bytesRead, io->bytesWritten});
    }

    std::unordered_map<std::int32_t, DiskCounters> baseline;
    baseline.reserve(rows.size());
    for (const auto& r : rows) baseline[r.pid] = {r.read, r.written};

    std::unordered_map<std::int32_t, DiskCounters> old;
    std::optional<std::uint64_t> oldTime;
    {
        std::lock_guard lock(diskIOLock_);
        old.swap(diskIOBaseline_);
        diskIOBaseline_ = std::move(baseline);
        oldTime = diskIOBaselineTime_;
        diskIOBaselineTime_ = now;
    }
    if (!oldTime || now <= *oldTime) return {};
    const double elapsed = static_cast<double>(now - *oldTime) / 1e9;
    if (!(elapsed > 0.1)) return {};

    std::vector<ProcessDiskInfo> out;
    for (const auto& r : rows) {
        auto it = old.find(r.pid);
        if (it == old.end() || r.read < it->second.bytesRead || r.written < it->second.bytesWritten) continue;
        double readRate = static_cast<double>(r.read - it->second.bytesRead) / elapsed;
        double writeRate = static_cast<double>(r.written - it->second.bytesWritten) / elapsed;
        if (!(readRate > 0) && !(writeRate > 0)) continue;
        std::string name = ioAlone ? nameOf(r.pid, nullptr) : *r.name;
        if (name.empty()) continue;  // ended meanwhile, or nameless
        out.push_back({r.pid, std::move(name), roundOneDecimal(readRate), roundOneDecimal(writeRate)});
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.totalBytesPerSec() > b.totalBytesPerSec(); });
    {
        std::lock_guard lock(cachedStatsLock_);
        lastDiskStats_ = out;
    }
    out.resize(std::min(out.size(), clampLimit(limit, 4)));
    return out;
}

// Each process's TCP bytes are the counters of the sockets it holds now, summed;
// its figure is the growth of that sum since the previous call. Which process
// holds a socket is looked up in the descriptors only when a socket with
// traffic has no known holder; known holders are kept while their sockets live.
std::vector<ProcessNetworkInfo> ProcessCollector::collectNetworkStats(std::int64_t limit) {
    auto sortedCopy = [&] {
        std::vector<ProcessNetworkInfo> copy;
        {
            std::lock_guard lock(cachedStatsLock_);
            copy = lastNetworkStats_;
        }
        std::stable_sort(copy.begin(), copy.end(), [](const auto& a, const auto& b) {
            return saturatingAdd(a.bytesIn, a.bytesOut) > saturatingAdd(b.bytesIn, b.bytesOut);
        });
        copy.resize(std::min(copy.size(), clampLimit(limit, 1)));
        return copy;
    };
    std::unique_lock run(networkLock_, std::try_to_lock);
    if (!run.owns_lock()) return sortedCopy();  // another call is measuring

    // Read before the table: a segment that arrives in between makes the next call read it again.
    const auto segments = tcpSegments_();
    if (segments && networkBaseline_ && segmentsAtBaseline_ == segments) {
        // No segment has arrived since the baseline's table: no socket's counters have moved.
        std::lock_guard lock(cachedStatsLock_);
        lastNetworkStats_.clear();
        return {};
    }
    auto table = socketTable_();
    if (!table) return sortedCopy();  // the kernel could not be asked: everything stays
    segmentsAtBaseline_ = segments;

    // Sockets that carry traffic; a socket without any counts for no one.
    std::vector<std::uint64_t> active;
    active.reserve(table->size());
    bool unknown = false;
    for (const auto& [inode, bytes] : *table) {
        if (bytes.received == 0 && bytes.acked == 0) continue;
        active.push_back(inode);
        if (!socketHolders_.count(inode)) unknown = true;
    }
    if (unknown) {
        auto found = platform::socketHolders(source_.root(), [&](std::uint64_t inode) {
            auto it = table->find(inode);
            return it != table->end() && (it->second.received != 0 || it->second.acked != 0);
        });
        socketHolders_.clear();
        // A socket nobody we can read holds is remembered as such, so it is not searched for again.
        for (auto inode : active) socketHolders_[inode] = std::move(found[inode]);
    } else {
        std::unordered_map<std::uint64_t, std::vector<pid_t>> kept;
        kept.reserve(active.size());
        for (auto inode : active) kept[inode] = std::move(socketHolders_[inode]);
        socketHolders_ = std::move(kept);
    }

    std::unordered_map<std::int64_t, NetworkCounters> sums;
    for (auto inode : active) {
        const auto& bytes = table->at(inode);
        for (pid_t pid : socketHolders_[inode]) {
            auto& s = sums[pid];
            s.bytesIn = saturatingAdd(s.bytesIn, clampToSigned(bytes.received));
            s.bytesOut = saturatingAdd(s.bytesOut, clampToSigned(bytes.acked));
        }
    }

    std::vector<ProcessNetworkInfo> result;
    if (networkBaseline_) {
        std::shared_ptr<const Pass> pass;
        {
            std::lock_guard lock(passLock_);
            pass = lastPass_;
        }
        for (const auto& [pid, now] : sums) {
            auto it = networkBaseline_->find(pid);
            if (it == networkBaseline_->end()) continue;
            std::int64_t dIn = 0, dOut = 0;
            if (__builtin_sub_overflow(now.bytesIn, it->second.bytesIn, &dIn) || dIn < 0) dIn = 0;
            if (__builtin_sub_overflow(now.bytesOut, it->second.bytesOut, &dOut) || dOut < 0) dOut = 0;
            if (dIn == 0 && dOut == 0) continue;
            std::string name = nameOf(static_cast<std::int32_t>(pid), pass.get());
            if (name.empty()) continue;  // ended meanwhile
            result.push_back({pid, std::move(name), dIn, dOut});
        }
        std::sort(result.begin(), result.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    }
    networkBaseline_ = std::move(sums);
    {
        std::lock_guard lock(cachedStatsLock_);
        lastNetworkStats_ = std::move(result);
    }
    return sortedCopy();
}

}  // namespace tavro::core
