#include "helper-core/process_collector.h"

#include "helper-core/package_log.h"
#include "platform/text.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include <unistd.h>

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

// kthreadd and the kernel threads it starts: they have no memory of their own.
bool isKernelThread(std::int32_t pid, std::int32_t ppid) { return pid == 2 || ppid == 2; }

// The descriptor tables the socket holders are found in: the test's reader, or /proc/<pid>/fd under the source.
SocketOwners::Reader descriptorsOf(SocketOwners::Reader given, const platform::ProcSource& source) {
    if (given.scan && given.socketAt) return given;
    auto reader = std::make_shared<platform::DescriptorReader>(source.root());
    return SocketOwners::Reader{
        [reader](std::int32_t pid, int fromFd, size_t maxLinks) { return reader->scan(pid, fromFd, maxLinks); },
        [reader](std::int32_t pid, int fd) { return reader->socketAt(pid, fd); }};
}

}  // namespace

std::shared_ptr<ProcessCollector> ProcessCollector::create(Options options) {
    return std::shared_ptr<ProcessCollector>(new ProcessCollector(std::move(options)));
}

ProcessCollector::ProcessCollector(Options options)
    : source_(std::move(options.source)),
      files_(options.files ? std::move(options.files) : std::make_shared<platform::KeptProcFiles>(source_)),
      kernelTable_(!options.socketTable),
      socketTable_(options.socketTable ? std::move(options.socketTable)
                                       : std::function<std::optional<platform::TcpSocketTable>()>(
                                             [] { return platform::readTcpSocketTable(); })),
      tcpSegments_(options.tcpSegments ? std::move(options.tcpSegments)
                   : !kernelTable_
                       ? std::function<std::optional<std::uint64_t>()>([] { return std::nullopt; })
                       : std::function<std::optional<std::uint64_t>()>(
                             [root = source_.root()] { return platform::tcpSegmentsReceived(root); })),
      closedSockets_(std::move(options.closedSockets)),
      uncountedSockets_(options.uncountedSockets
                            ? std::move(options.uncountedSockets)
                            : std::function<std::optional<std::unordered_set<std::uint64_t>>()>(
                                  [root = source_.root()] { return platform::readUncountedSocketInodes(root); })),
      descriptorReadsPerPass_(options.descriptorReadsPerPass),
      traffic_(descriptorsOf(std::move(options.descriptors), source_), ownPid()) {
    wait_ = options.wait ? std::move(options.wait)
                         : std::function<void(std::chrono::nanoseconds)>(
                               [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); });
}

std::optional<std::int32_t> ProcessCollector::ownPid() const {
    if (!source_.isProcFileSystem()) return std::nullopt;
    return static_cast<std::int32_t>(::getpid());
}

ProcessCollector::~ProcessCollector() = default;

const CollectedProcessInfo* ProcessCollector::Pass::row(std::int32_t pid) const {
    auto it = std::lower_bound(rows.begin(), rows.end(), pid,
                               [](const CollectedProcessInfo& r, std::int32_t p) { return r.pid < p; });
    return it != rows.end() && it->pid == pid ? &*it : nullptr;
}

std::shared_ptr<const ProcessCollector::Pass> ProcessCollector::samplingPass(bool updateBaseline, bool withIo) {
    auto pass = std::make_shared<Pass>();
    pass->atNs = source_.monotonicNs();
    auto listing = listing_.read(source_);
    if (!listing.pids || listing.pids->empty()) {
        PackageLog::warning("proc_listpids returned no PIDs");
        std::lock_guard lock(passLock_);
        lastPass_ = pass;
        return pass;
    }
    const auto& pids = *listing.pids;
    pass->listed = true;
    pass->swapInUse = source_.swapInUse();

    // The listing is in ascending pid order, as the CPU baseline wants it.
    auto cpu = cpuBaseline_.begin(pass->atNs, pids.size());
    pass->rows.reserve(pids.size());
    pass->marks.reserve(pids.size());
    pass->kernelThreads.reserve(pids.size());
    std::vector<std::uint64_t> childFigures;
    std::vector<std::int32_t> threads;
    std::vector<std::optional<std::uint64_t>> ranNs;

    // The stat readings first: a process that has not run since its last
    // reading keeps it (see KeptProcFiles), unless its parent may have ended
    // meanwhile, which moves it to another parent without its running.
    std::vector<StatRead> reads;
    reads.reserve(pids.size());
    for (std::int32_t pid : pids) {
        if (pid < 1) continue;
        platform::KeptProcFiles::Reading how;
        auto st = files_->stat(pid, &how);
        if (!st) continue;  // vanished or unreadable
        reads.push_back(StatRead{pid, std::move(*st), how.clockNs, how.stood});
    }
    for (auto& r : reads) {
        if (!r.stood || !parentMayHaveEnded(r.st, reads)) continue;
        platform::KeptProcFiles::Reading how;
        how.mayStand = false;
        auto st = files_->stat(r.pid, &how);
        if (st) {
            r.st = std::move(*st);
            r.ranNs = how.clockNs;
        } else {
            r.gone = true;  // ended meanwhile
        }
    }

    for (auto& read : reads) {
        const std::int32_t pid = read.pid;
        if (read.gone) continue;
        const platform::ProcStat& st = read.st;
        const platform::ProcessMark mark{st.startTimeTicks, read.ranNs.value_or(0)};

        // The owner is read from status only where it is shown (see userOf), or
        // with the swap (see footprintMB).
        std::string user = identities_.keptOwner(pid, mark).value_or(std::string());

        // Measured first, so a process skipped for its name still gets a baseline.
        const double percent = cpu.percent(pid, st.startTimeTicks, st.cpuTimeNs);
        if (st.name.empty()) continue;

        pass->rows.push_back(CollectedProcessInfo{pid, st.ppid, platform::repairedUtf8(processName(pid, mark, st.name)),
                                                  percent, 0, std::move(user)});
        pass->marks.push_back(mark);
        pass->kernelThreads.push_back(isKernelThread(pid, st.ppid));
        if (withIo) {
            childFigures.push_back(st.childFigures);
            threads.push_back(st.threads);
            ranNs.push_back(read.ranNs);
        }
    }
    if (withIo) readDiskCounters(*pass, childFigures, threads, ranNs);

    // Processes that have ended since the listing leave it, and the kept readings.
    auto live = cpu.pids();
    files_->keepOnly(live);
    identities_.keepOnly(live);
    listing_.keep(listing, std::move(live));
    if (updateBaseline) cpuBaseline_.keep(std::move(cpu));
    std::lock_guard lock(passLock_);
    lastPass_ = pass;
    return pass;
}

void ProcessCollector::readDiskCounters(Pass& pass, const std::vector<std::uint64_t>& childFigures,
                                        const std::vector<std::int32_t>& threads,
                                        const std::vector<std::optional<std::uint64_t>>& ranNs) {
    std::unordered_set<std::int32_t> parents;
    for (const auto& r : pass.rows) parents.insert(r.ppid);
    pass.io.reserve(pass.rows.size());
    for (size_t i = 0; i < pass.rows.size(); ++i) {
        const std::int32_t pid = pass.rows[i].pid;
        platform::KeptProcFiles::Reading how;
        how.ranNs = ranNs[i];
        auto io = files_->io(pid, &how);
        if (!io) {
            pass.io.emplace_back();
            continue;
        }
        DiskReading d{{io->readBytes, io->writeBytes}, childFigures[i], std::nullopt, how.stood};
        // A process that has not run has reaped nothing, and its threads did nothing.
        if (!how.stood && diskRates_.threadsWanted(pid, pass.marks[i].startTime, childFigures[i], threads[i],
                                                   parents.count(pid) != 0))
            if (auto t = source_.threadIo(pid, threads[i] == 1)) {
                d.threads.emplace();
                for (const auto& [tid, counters] : *t)
                    d.threads->push_back({tid, {counters.readBytes, counters.writeBytes}});
            }
        pass.io.push_back(std::move(d));
    }
}

bool ProcessCollector::userOf(CollectedProcessInfo& row, const platform::ProcessMark& mark) {
    if (!row.user.empty()) return true;
    auto owner = identities_.owner(row.pid, mark, [&] { return source_.ownerUid(row.pid); });
    if (!owner) return false;  // ended meanwhile
    row.user = std::move(*owner);
    return true;
}

std::optional<double> ProcessCollector::footprintMB(const Pass& pass, size_t i) {
    if (pass.kernelThreads[i]) return 0.0;
    std::lock_guard lock(pass.footprintLock);
    if (pass.footprints.empty()) pass.footprints.assign(pass.rows.size(), std::nan(""));
    double& mb = pass.footprints[i];
    if (std::isnan(mb)) {
        // Read afresh in every pass that shows it: memory moves while a process
        // does not run (written from outside, reclaimed, swapped).
        footprintReads_.fetch_add(1, std::memory_order_relaxed);
        const auto pid = pass.rows[i].pid;
        auto m = files_->footprint(pid, pass.marks[i], pass.swapInUse);
        if (m && m->uid) identities_.ownerRead(pid, pass.marks[i], *m->uid);
        mb = m ? roundOneDecimal(static_cast<double>(m->statm.anonymousBytes() + m->swapBytes) / kBytesPerMB) : -1.0;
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
    std::vector<size_t> all(rows.size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = i;
    auto order = applyFootprints(rows, pass, all);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return rows[a].memoryMB > rows[b].memoryMB; });
    std::vector<ProcessMetricInfo> list;
    for (size_t i : order) {
        if (list.size() >= k) break;
        // A process whose owner cannot be read has ended: the next one takes its place.
        if (userOf(rows[i], pass.marks[i]))
            list.push_back(ProcessMetricInfo{rows[i].pid, rows[i].ppid, rows[i].name, std::nullopt, rows[i].memoryMB,
                                             rows[i].user});
    }
    return list;
}

ProcessCollector::Snapshot ProcessCollector::snapshot(bool withIo) {
    baselineMovesWithCollections_ = true;
    return Snapshot(samplingPass(true, withIo));
}

ProcessCollector::Snapshot ProcessCollector::collectionSnapshot() {
    baselineMovesWithCollections_ = true;
    {
        std::lock_guard lock(passLock_);
        const std::uint64_t now = source_.monotonicNs();
        if (lastPass_ && now >= lastPass_->atNs && static_cast<double>(now - lastPass_->atNs) < passReuseSeconds * 1e9)
            return Snapshot(lastPass_);
    }
    return Snapshot(samplingPass(true, false));
}

ProcessCollector::Snapshot ProcessCollector::searchSnapshot() {
    const auto baselineAt = cpuBaseline_.takenAtNs();
    const std::uint64_t now = source_.monotonicNs();
    const bool old = !baselineAt || now < *baselineAt ||
                     static_cast<double>(now - *baselineAt) >= searchBaselineSeconds * 1e9;
    if (baselineAt && !(old && !baselineMovesWithCollections_.load())) {
        {
            std::lock_guard lock(passLock_);
            if (lastPass_ && now >= lastPass_->atNs &&
                static_cast<double>(now - lastPass_->atNs) < passReuseSeconds * 1e9)
                return Snapshot(lastPass_);
        }
        return Snapshot(samplingPass(false, false));
    }
    // Nothing keeps the CPU baseline moving: measure over a short window of its own
    // rather than since a pass long ago (or none).
    samplingPass(true, false);
    wait_(searchWindow);
    return Snapshot(samplingPass(true, false));
}

std::vector<CollectedProcessInfo> ProcessCollector::collectProcessInfo(const Snapshot& snapshot) {
    if (!snapshot.pass_) return {};
    const auto& pass = snapshot.pass_;
    auto rows = pass->rows;
    std::vector<size_t> all;
    all.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); ++i)
        if (userOf(rows[i], pass->marks[i])) all.push_back(i);
    all = applyFootprints(rows, *pass, all);
    std::vector<CollectedProcessInfo> out;
    out.reserve(all.size());
    for (size_t i : all) out.push_back(std::move(rows[i]));
    return out;
}

ProcessMetrics ProcessCollector::collect() { return collect(snapshot()); }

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
        if (userOf(rows[i], pass->marks[i]))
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

std::string ProcessCollector::processName(std::int32_t pid, const platform::ProcessMark& mark, const std::string& comm) {
    return identities_.name(pid, mark, comm, [&] { return source_.untruncatedName(pid, comm); });
}


}  // namespace tavro::core
