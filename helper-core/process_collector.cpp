#include "helper-core/process_collector.h"

#include "helper-core/package_log.h"
#include "platform/text.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <queue>
#include <thread>

namespace tavro::core {

namespace {

constexpr double kBytesPerMB = 1048576.0;

struct StatRead {
    std::int32_t pid;
    platform::ProcStat st;
    std::optional<std::uint64_t> ranNs;
    bool stood;
    bool gone = false;
};

// Whether the parent in a kept stat reading may have ended since it was made:
// the process then has another parent though it has not run. The parent must
// be in this pass (`reads`, ascending by pid), not have ended, and be older
// than the child (a process that reused the parent's pid is younger).
bool parentMayHaveEnded(const platform::ProcStat& child, const std::vector<StatRead>& reads) {
    if (child.ppid <= 1) return false;  // none, or init, which never ends
    auto it = std::lower_bound(reads.begin(), reads.end(), child.ppid,
                               [](const StatRead& r, std::int32_t pid) { return r.pid < pid; });
    if (it == reads.end() || it->pid != child.ppid || it->gone) return true;
    const auto& parent = it->st;
    if (parent.state == 'Z' || parent.state == 'X' || parent.state == 'x') return true;
    return parent.startTimeTicks >= child.startTimeTicks;
}

std::string userName(std::uint32_t uid) {
    passwd pw{};
    passwd* found = nullptr;
    char buf[4096];
    if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found && found->pw_name && *found->pw_name)
        return found->pw_name;
    return std::to_string(uid);
}

}  // namespace

std::shared_ptr<ProcessCollector> ProcessCollector::create(Options options) {
    return std::shared_ptr<ProcessCollector>(new ProcessCollector(std::move(options)));
}

namespace {

// The most the kernel's per-CPU batched resident and swap counters (read by
// stat) can lag the figures statm and status give, which sum them on newer
// kernels: three counters, each up to one batch of max(32, 2 x CPUs) pages on every CPU.
std::uint64_t kernelCounterSlackBytes() {
    const long cpus = std::max(1L, ::sysconf(_SC_NPROCESSORS_CONF));
    const long page = std::max(1L, ::sysconf(_SC_PAGESIZE));
    return 3ULL * static_cast<std::uint64_t>(cpus) * static_cast<std::uint64_t>(std::max(32L, 2 * cpus)) *
           static_cast<std::uint64_t>(page);
}

}  // namespace

ProcessCollector::ProcessCollector(Options options)
    : source_(std::move(options.source)),
      files_(options.files ? std::move(options.files) : std::make_shared<platform::KeptProcFiles>(source_)),
      socketTable_(options.socketTable ? std::move(options.socketTable)
                                       : std::function<std::optional<platform::TcpSocketTable>()>(
                                             [] { return platform::readTcpSocketTable(); })),
      tcpSegments_(options.tcpSegments ? std::move(options.tcpSegments)
                   : options.socketTable
                       ? std::function<std::optional<std::uint64_t>()>([] { return std::nullopt; })
                       : std::function<std::optional<std::uint64_t>()>(
                             [root = source_.root()] { return platform::tcpSegmentsReceived(root); })),
      boundSlackBytes_(options.footprintBoundSlackBytes < 0 ? kernelCounterSlackBytes()
                                                            : static_cast<std::uint64_t>(options.footprintBoundSlackBytes)) {
    wait_ = options.wait ? std::move(options.wait)
                         : std::function<void(std::chrono::nanoseconds)>(
                               [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); });
}

ProcessCollector::~ProcessCollector() = default;

std::optional<std::vector<std::int32_t>> ProcessCollector::processIds(std::optional<std::int64_t>& lastPid) {
    // Read before listing: a process started meanwhile makes the next pass list again.
    lastPid = source_.lastPid();
    {
        std::lock_guard lock(listingLock_);
        if (lastPid && listing_ && lastPidAtListing_ == lastPid) return listing_;
    }
    auto pids = source_.listPids();
    std::lock_guard lock(listingLock_);
    listing_ = pids;
    lastPidAtListing_ = pids ? lastPid : std::nullopt;
    return pids;
}

void ProcessCollector::keepListing(std::optional<std::int64_t> lastPid, std::vector<std::int32_t> live) {
    std::lock_guard lock(listingLock_);
    if (lastPid && lastPidAtListing_ == lastPid) listing_ = std::move(live);
}

std::shared_ptr<const ProcessCollector::Pass> ProcessCollector::samplingPass(bool updateBaseline, bool withIo) {
    auto pass = std::make_shared<Pass>();
    pass->atNs = source_.monotonicNs();
    std::optional<std::int64_t> lastPid;
    auto pids = processIds(lastPid);
    if (!pids || pids->empty()) {
        PackageLog::warning("proc_listpids returned no PIDs");
        std::lock_guard lock(passLock_);
        lastPass_ = pass;
        return pass;
    }
    pass->listed = true;
    withIo = withIo || ioWanted_.load();
    const bool readSwap = source_.swapInUse();

    std::shared_ptr<const std::vector<CPUSample>> previous;
    {
        std::lock_guard lock(cpuSamplesLock_);
        previous = previousCPUSamples_;
    }
    // The listing is in ascending pid order, so the samples are too and the
    // previous ones are looked up by bisection, with no per-process allocation.
    if (!std::is_sorted(pids->begin(), pids->end())) std::sort(pids->begin(), pids->end());
    auto samples = std::make_shared<std::vector<CPUSample>>();
    samples->reserve(pids->size());
    auto previousOf = [&](std::int32_t pid) -> const CPUSample* {
        if (!previous) return nullptr;
        auto it = std::lower_bound(previous->begin(), previous->end(), pid,
                                   [](const CPUSample& s, std::int32_t p) { return s.pid < p; });
        return it != previous->end() && it->pid == pid ? &*it : nullptr;
    };
    pass->rows.reserve(pids->size());
    pass->startTimes.reserve(pids->size());
    pass->boundBytes.reserve(pids->size());
    pass->swapBytes.reserve(pids->size());
    pass->marks.reserve(pids->size());
    if (withIo) pass->io.reserve(pids->size());
    std::unordered_set<std::int32_t> seen;
    seen.reserve(pids->size());
    const std::uint64_t now = pass->atNs;

    // The stat readings first: a process that has not run since its last
    // reading keeps it (see KeptProcFiles), unless its parent may have ended
    // meanwhile, which moves it to another parent without its running.
    std::vector<StatRead> reads;
    reads.reserve(pids->size());
    for (std::int32_t pid : *pids) {
        if (pid < 1) continue;
        platform::KeptProcFiles::Reading how;
        if (withIo) how.ranNs = files_->cpuClockNs(pid);
        auto st = files_->stat(pid, &how);
        if (!st) continue;  // vanished or unreadable
        reads.push_back(StatRead{pid, std::move(*st), how.ranNs, how.stood});
    }
    for (auto& r : reads) {
        if (!r.stood || !parentMayHaveEnded(r.st, reads)) continue;
        platform::KeptProcFiles::Reading how;
        how.mayStand = false;
        auto st = files_->stat(r.pid, &how);
        if (st) r.st = std::move(*st);
        else r.gone = true;  // ended meanwhile
    }

    for (auto& read : reads) {
        const std::int32_t pid = read.pid;
        if (read.gone) continue;
        platform::ProcStat* st = &read.st;
        seen.insert(pid);

        // The owner is read from status once per process life, and only where it
        // is shown (see userOf); while the machine swaps, status is read every
        // pass for the swap, and gives the owner with it.
        std::string user;
        {
            std::lock_guard lock(identityLock_);
            auto it = identities_.find(pid);
            if (it != identities_.end() && it->second.startTime == st->startTimeTicks) user = it->second.user;
        }
        std::uint64_t swap = 0;
        if (readSwap) {
            auto status = source_.status(pid);
            if (!status) continue;
            swap = status->swapBytes;
            if (user.empty()) user = rememberOwner(pid, st->startTimeTicks, status->uid);
        }

        // Baseline first, so a process skipped for its name still gets one.
        if (samples->empty() || samples->back().pid < pid)
            samples->push_back(CPUSample{pid, st->cpuTimeNs, now, st->startTimeTicks});

        double cpu = 0;
        const CPUSample* prev = previousOf(pid);
        if (prev && prev->startTime == st->startTimeTicks && now > prev->timestampNs && st->cpuTimeNs >= prev->totalNs) {
            double percent = static_cast<double>(st->cpuTimeNs - prev->totalNs) * 100.0 /
                             static_cast<double>(now - prev->timestampNs);
            cpu = roundOneDecimal(percent);
        }

        if (st->name.empty()) continue;

        pass->rows.push_back(CollectedProcessInfo{pid, st->ppid,
                                                  platform::repairedUtf8(processName(pid, st->startTimeTicks, st->name)),
                                                  cpu, 0, std::move(user)});
        pass->startTimes.push_back(st->startTimeTicks);
        // Nothing resident and nothing swapped (kernel threads, zombies): no footprint to read.
        pass->boundBytes.push_back(st->rssBytes + swap == 0 ? 0 : st->rssBytes + swap + boundSlackBytes_);
        pass->swapBytes.push_back(swap);
        pass->marks.push_back(StatMark{st->cpuTimeNs, st->pageFaults, st->rssBytes, swap});
        if (withIo) {
            platform::KeptProcFiles::Reading how;
            how.ranNs = read.ranNs;
            auto io = files_->io(pid, &how);
            pass->io.push_back(io ? std::optional<DiskCounters>(DiskCounters{io->readBytes, io->writeBytes})
                                  : std::nullopt);
        }
    }

    // Processes that have ended since the listing leave it.
    std::vector<std::int32_t> live;
    live.reserve(samples->size());
    for (const auto& s : *samples) live.push_back(s.pid);
    keepListing(lastPid, std::move(live));
    if (updateBaseline) {
        std::lock_guard lock(cpuSamplesLock_);
        previousCPUSamples_ = std::move(samples);
        baselineAtNs_ = now;
    }
    // Ended processes leave the caches.
    files_->keepOnly(seen);
    {
        std::lock_guard lock(identityLock_);
        std::erase_if(identities_, [&](const auto& e) { return !seen.count(e.first); });
        std::erase_if(fullNames_, [&](const auto& e) { return !seen.count(e.first); });
    }
    {
        std::lock_guard lock(keptFootprintsLock_);
        std::erase_if(keptFootprints_, [&](const auto& e) { return !seen.count(e.first); });
    }
    std::lock_guard lock(passLock_);
    lastPass_ = pass;
    return pass;
}

std::shared_ptr<const ProcessCollector::Pass> ProcessCollector::diskPass() {
    auto pass = std::make_shared<Pass>();
    pass->atNs = source_.monotonicNs();
    std::optional<std::int64_t> lastPid;
    auto pids = processIds(lastPid);
    if (!pids || pids->empty()) {
        PackageLog::warning("proc_listpids returned no PIDs");
        return pass;
    }
    pass->listed = true;
    std::unordered_set<std::int32_t> listed;
    listed.reserve(pids->size());
    for (std::int32_t pid : *pids) {
        if (pid < 1) continue;
        listed.insert(pid);
        auto io = files_->io(pid);
        if (!io || (io->readBytes == 0 && io->writeBytes == 0)) continue;  // no traffic: nothing to measure
        CollectedProcessInfo row;
        row.pid = pid;
        pass->rows.push_back(std::move(row));
        pass->io.push_back(DiskCounters{io->readBytes, io->writeBytes});
    }
    // Ended processes leave the caches.
    files_->keepOnly(listed);
    {
        std::lock_guard lock(identityLock_);
        std::erase_if(identities_, [&](const auto& e) { return !listed.count(e.first); });
        std::erase_if(fullNames_, [&](const auto& e) { return !listed.count(e.first); });
    }
    {
        std::lock_guard lock(keptFootprintsLock_);
        std::erase_if(keptFootprints_, [&](const auto& e) { return !listed.count(e.first); });
    }
    return pass;
}

std::shared_ptr<const ProcessCollector::Pass> ProcessCollector::searchPass() {
    bool ownWindow = false;
    if (diskPassesAlone_.load()) {
        std::lock_guard lock(cpuSamplesLock_);
        const std::uint64_t now = source_.monotonicNs();
        ownWindow = !baselineAtNs_ || now < *baselineAtNs_ ||
                    static_cast<double>(now - *baselineAtNs_) >= searchBaselineSeconds * 1e9;
    }
    if (!ownWindow) return recentPass(false);
    // Nothing keeps the CPU baseline moving: measure over a short window of its own
    // rather than since a pass long ago (or none).
    samplingPass(true, false);
    wait_(searchWindow);
    return samplingPass(true, false);
}

std::string ProcessCollector::rememberOwner(std::int32_t pid, std::uint64_t startTime, std::uint32_t uid) {
    std::lock_guard lock(identityLock_);
    auto u = userNames_.find(uid);
    if (u == userNames_.end()) {
        if (userNames_.size() >= 4096) userNames_.clear();
        u = userNames_.emplace(uid, userName(uid)).first;
    }
    identities_[pid] = Identity{startTime, u->second};
    return u->second;
}

bool ProcessCollector::userOf(CollectedProcessInfo& row, std::uint64_t startTime) {
    if (!row.user.empty()) return true;
    {
        std::lock_guard lock(identityLock_);
        auto it = identities_.find(row.pid);
        if (it != identities_.end() && it->second.startTime == startTime) {
            row.user = it->second.user;
            return true;
        }
    }
    auto uid = source_.ownerUid(row.pid);
    if (!uid) return false;  // ended meanwhile
    row.user = rememberOwner(row.pid, startTime, *uid);
    return true;
}

std::shared_ptr<const ProcessCollector::Pass> ProcessCollector::recentPass(bool updateBaseline) {
    {
        std::lock_guard lock(passLock_);
        const std::uint64_t now = source_.monotonicNs();
        if (lastPass_ && now >= lastPass_->atNs &&
            static_cast<double>(now - lastPass_->atNs) < passReuseSeconds * 1e9)
            return lastPass_;
    }
    return samplingPass(updateBaseline, false);
}

std::optional<double> ProcessCollector::footprintMB(const Pass& pass, size_t i) {
    // Nothing resident and nothing swapped (kernel threads, zombies): nothing to read.
    if (pass.boundBytes[i] == 0) return 0.0;
    std::lock_guard lock(pass.footprintLock);
    if (pass.footprints.empty()) pass.footprints.assign(pass.rows.size(), std::nan(""));
    double& mb = pass.footprints[i];
    if (std::isnan(mb)) {
        const std::int32_t pid = pass.rows[i].pid;
        std::optional<std::uint64_t> anonymous;
        {
            std::lock_guard lock(keptFootprintsLock_);
            auto it = keptFootprints_.find(pid);
            // Up to a fifth less, by pid, so the readings of processes first seen together spread out.
            const double keepNs = footprintKeepSeconds * 1e9 * (1.0 - 0.02 * static_cast<double>(pid % 11));
            if (it != keptFootprints_.end() && it->second.startTime == pass.startTimes[i] &&
                it->second.mark == pass.marks[i] && pass.atNs >= it->second.readAtNs &&
                static_cast<double>(pass.atNs - it->second.readAtNs) < keepNs)
                anonymous = it->second.anonymousBytes;
        }
        if (!anonymous) {
            footprintReads_.fetch_add(1, std::memory_order_relaxed);
            if (auto m = files_->statm(pid)) {
                anonymous = m->anonymousBytes();
                std::lock_guard lock(keptFootprintsLock_);
                keptFootprints_[pid] = KeptFootprint{pass.startTimes[i], pass.marks[i], *anonymous, pass.atNs};
            }
        }
        mb = anonymous ? roundOneDecimal(static_cast<double>(*anonymous + pass.swapBytes[i]) / kBytesPerMB) : -1.0;
    }
    return mb < 0 ? std::nullopt : std::optional<double>(mb);
}

std::vector<size_t> ProcessCollector::applyFootprints(std::vector<CollectedProcessInfo>& rows, const Pass& pass,
                                                      const std::vector<size_t>& indexes) {
    std::vector<size_t> read;
    read.reserve(indexes.size());
    for (size_t i : indexes)
        if (auto mb = footprintMB(pass, i)) {
            rows[i].memoryMB = *mb;
            read.push_back(i);
        }
    return read;
}

std::vector<ProcessMetricInfo> ProcessCollector::topByFootprint(std::vector<CollectedProcessInfo>& rows,
                                                                const Pass& pass, size_t k) {
    std::vector<size_t> order(rows.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return pass.boundBytes[a] > pass.boundBytes[b]; });
    // Footprints read and not yet listed, largest first; equal figures in listing order.
    auto listsAfter = [&](size_t a, size_t b) {
        return rows[a].memoryMB < rows[b].memoryMB || (rows[a].memoryMB == rows[b].memoryMB && a > b);
    };
    std::priority_queue<size_t, std::vector<size_t>, decltype(listsAfter)> read(listsAfter);
    auto mbOf = [](std::uint64_t bytes) { return roundOneDecimal(static_cast<double>(bytes) / kBytesPerMB); };
    size_t next = 0;
    std::vector<ProcessMetricInfo> list;
    while (list.size() < k) {
        // A footprint never exceeds its bound, and rounding keeps that order: once
        // the next bound is below the largest footprint waiting, no unread row can
        // come before it.
        while (next < order.size() && (read.empty() || mbOf(pass.boundBytes[order[next]]) >= rows[read.top()].memoryMB)) {
            const size_t i = order[next++];
            if (auto mb = footprintMB(pass, i)) {
                rows[i].memoryMB = *mb;
                read.push(i);
            }
        }
        if (read.empty()) break;
        const size_t i = read.top();
        read.pop();
        if (userOf(rows[i], pass.startTimes[i]))
            list.push_back(ProcessMetricInfo{rows[i].pid, rows[i].ppid, rows[i].name, std::nullopt, rows[i].memoryMB,
                                             rows[i].user});
    }
    return list;
}

std::vector<CollectedProcessInfo> ProcessCollector::collectProcessInfo(bool updateBaseline) {
    auto pass = samplingPass(updateBaseline, false);
    auto rows = pass->rows;
    std::vector<size_t> all;
    all.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); ++i)
        if (userOf(rows[i], pass->startTimes[i])) all.push_back(i);
    all = applyFootprints(rows, *pass, all);
    std::vector<CollectedProcessInfo> out;
    out.reserve(all.size());
    for (size_t i : all) out.push_back(std::move(rows[i]));
    return out;
}

ProcessMetrics ProcessCollector::collect() {
    auto pass = samplingPass(true, false);
    if (ioWanted_.load()) {
        std::lock_guard lock(passLock_);
        passForDisk_ = pass;
    }
    return listsOf(pass);
}

ProcessCollector::Snapshot ProcessCollector::snapshot(bool withIo) { return Snapshot(samplingPass(true, withIo)); }

ProcessMetrics ProcessCollector::collect(const Snapshot& snapshot) {
    if (!snapshot.pass_) return {};
    return listsOf(snapshot.pass_);
}

ProcessMetrics ProcessCollector::listsOf(const std::shared_ptr<const Pass>& pass) {
    auto rows = pass->rows;

    // Owners are read only for the rows listed, and a process whose owner cannot
    // be read (it has ended) is left out.
    std::vector<size_t> order(rows.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return rows[a].cpuPercent > rows[b].cpuPercent; });
    std::vector<ProcessMetricInfo> topCPU;
    for (size_t i : order) {
        if (topCPU.size() >= topLimit) break;
        if (userOf(rows[i], pass->startTimes[i]))
            topCPU.push_back(ProcessMetricInfo{rows[i].pid, rows[i].ppid, rows[i].name, rows[i].cpuPercent,
                                               std::nullopt, rows[i].user});
    }
    auto topMemory = topByFootprint(rows, *pass, topLimit);

    ProcessMetrics m;
    m.topCPU = std::move(topCPU);
    m.topMemory = std::move(topMemory);
    m.processCount = static_cast<std::int64_t>(pass->rows.size());
    return m;
}

std::string ProcessCollector::nameOf(std::int32_t pid, const Pass* pass) {
    if (pass)
        for (const auto& r : pass->rows)
            if (r.pid == pid) return r.name;
    auto st = files_->stat(pid);
    return st ? platform::repairedUtf8(processName(pid, st->startTimeTicks, st->name)) : std::string();
}

std::string ProcessCollector::processName(std::int32_t pid, std::uint64_t startTime, const std::string& comm) {
    if (comm.size() != platform::ProcSource::commBytes) return comm;
    {
        std::lock_guard lock(identityLock_);
        auto it = fullNames_.find(pid);
        if (it != fullNames_.end() && it->second.startTime == startTime && it->second.comm == comm) return it->second.name;
    }
    std::string name = source_.untruncatedName(pid, comm);
    std::lock_guard lock(identityLock_);
    fullNames_[pid] = FullName{startTime, comm, name};
    return name;
}

}  // namespace tavro::core
