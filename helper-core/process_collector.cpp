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

// What the parents of a pass are told apart by, of every process read.
struct StatFacts {
    std::int32_t pid;
    std::int32_t ppid;
    std::uint64_t startTime;
    char state;
    bool stood;         // the kept reading was given
    std::int32_t row;   // its row in the pass; -1: none (nameless)
};

// Whether the parent in a kept stat reading may have ended since it was made:
// the process then has another parent though it has not run. The parent must
// be in this pass (`facts`, ascending by pid), not have ended, and be older
// than the child (a process that reused the parent's pid is younger), unless
// it is the kernel's thread starter, which never ends and starts many of its
// threads in the clock tick it started in.
bool parentMayHaveEnded(const StatFacts& child, const std::vector<StatFacts>& facts) {
    if (child.ppid <= 1) return false;  // none, or init, which never ends
    auto it = std::lower_bound(facts.begin(), facts.end(), child.ppid,
                               [](const StatFacts& f, std::int32_t pid) { return f.pid < pid; });
    if (it == facts.end() || it->pid != child.ppid) return true;
    if (it->state == 'Z' || it->state == 'X' || it->state == 'x') return true;
    if (it->pid == 2 && it->ppid == 0) return false;  // kthreadd
    return it->startTime >= child.startTime;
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

const ProcessCollector::Pass::Row* ProcessCollector::Pass::row(std::int32_t pid) const {
    auto it = std::lower_bound(rows.begin(), rows.end(), pid, [](const Row& r, std::int32_t p) { return r.pid < p; });
    return it != rows.end() && it->pid == pid ? &*it : nullptr;
}

std::shared_ptr<const ProcessCollector::Pass> ProcessCollector::samplingPass(bool updateBaseline, bool withIo) {
    {
        // A new pass replaces the last one: its room goes first, unless a caller still holds it.
        std::shared_ptr<const Pass> last;
        std::lock_guard lock(passLock_);
        last.swap(lastPass_);
    }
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
    files_->beginPass(pids.size());
    if (withIo) {
        // Not while a network call runs: its own tables then grow as they need.
        std::unique_lock run(networkLock_, std::try_to_lock);
        if (run.owns_lock()) traffic_.expect(pids.size());
    }

    // The listing is in ascending pid order, as the CPU baseline wants it.
    auto cpu = cpuBaseline_.begin(pass->atNs, pids.size());
    pass->rows.reserve(pids.size());
    pass->marks.reserve(pids.size());
    pass->kernelThreads.reserve(pids.size());
    std::vector<std::uint64_t> childFigures;
    std::vector<std::int32_t> threads;
    std::vector<std::optional<std::uint64_t>> ranNs;

    // A process that has not run since its last stat reading keeps it (see
    // KeptProcFiles), unless its parent may have ended meanwhile, which moves
    // it to another parent without its running: such readings are made again
    // once every process of the pass is known.
    std::vector<StatFacts> facts;
    facts.reserve(pids.size());
    for (std::int32_t pid : pids) {
        if (pid < 1) continue;
        platform::KeptProcFiles::Reading how;
        auto st = files_->stat(pid, &how);
        if (!st) continue;  // vanished or unreadable
        const platform::ProcessMark mark{st->startTimeTicks, how.clockNs.value_or(0)};
        // Measured first, so a process skipped for its name still gets a baseline.
        const double percent = cpu.percent(pid, st->startTimeTicks, st->cpuTimeNs);
        facts.push_back(StatFacts{pid, st->ppid, st->startTimeTicks, st->state, how.stood,
                                  st->name.empty() ? -1 : static_cast<std::int32_t>(pass->rows.size())});
        if (st->name.empty()) continue;

        // The owner is read only where it is shown (see userAt), or with the swap (see footprintMB).
        pass->rows.push_back(Pass::Row{pid, st->ppid, platform::repairedUtf8(processName(pid, mark, st->name)), percent});
        pass->marks.push_back(mark);
        pass->kernelThreads.push_back(isKernelThread(pid, st->ppid));
        if (withIo) {
            childFigures.push_back(st->childFigures);
            threads.push_back(st->threads);
            ranNs.push_back(how.clockNs);
        }
    }
    std::vector<size_t> gone;
    for (const auto& f : facts) {
        if (!f.stood || f.row < 0 || !parentMayHaveEnded(f, facts)) continue;
        const auto i = static_cast<size_t>(f.row);
        platform::KeptProcFiles::Reading how;
        how.mayStand = false;
        auto st = files_->stat(f.pid, &how);
        if (!st || st->startTimeTicks != f.startTime) {
            gone.push_back(i);  // ended meanwhile
            continue;
        }
        pass->rows[i].ppid = st->ppid;
        pass->marks[i].cpuClockNs = how.clockNs.value_or(0);
        pass->kernelThreads[i] = isKernelThread(f.pid, st->ppid);
        if (withIo) {
            childFigures[i] = st->childFigures;
            threads[i] = st->threads;
            ranNs[i] = how.clockNs;
        }
    }
    std::vector<StatFacts>().swap(facts);
    for (auto it = gone.rbegin(); it != gone.rend(); ++it) {
        const auto at = static_cast<std::ptrdiff_t>(*it);
        pass->rows.erase(pass->rows.begin() + at);
        pass->marks.erase(pass->marks.begin() + at);
        pass->kernelThreads.erase(pass->kernelThreads.begin() + at);
        if (withIo) {
            childFigures.erase(childFigures.begin() + at);
            threads.erase(threads.begin() + at);
            ranNs.erase(ranNs.begin() + at);
        }
    }
    // The CPU samples are done with: the previous ones go before the disk counters take their room.
    auto live = cpu.pids();
    {
        auto measured = std::move(cpu);
        if (updateBaseline) cpuBaseline_.keep(std::move(measured));
    }
    if (withIo) readDiskCounters(*pass, childFigures, threads, ranNs);

    // Processes that have ended since the listing leave it, and the kept readings.
    files_->keepOnly(live);
    identities_.keepOnly(live);
    listing_.keep(listing, std::move(live));
    std::lock_guard lock(passLock_);
    lastPass_ = pass;
    return pass;
}

void ProcessCollector::readDiskCounters(Pass& pass, const std::vector<std::uint64_t>& childFigures,
                                        const std::vector<std::int32_t>& threads,
                                        const std::vector<std::optional<std::uint64_t>>& ranNs) {
    // The parents of the pass, ascending (a sorted vector holds a tenth of a hash set's room).
    std::vector<std::int32_t> parents;
    parents.reserve(pass.rows.size());
    for (const auto& r : pass.rows) parents.push_back(r.ppid);
    std::sort(parents.begin(), parents.end());
    parents.erase(std::unique(parents.begin(), parents.end()), parents.end());
    pass.disk.reserve(pass.rows.size());
    for (size_t i = 0; i < pass.rows.size(); ++i) {
        const std::int32_t pid = pass.rows[i].pid;
        platform::KeptProcFiles::Reading how;
        how.ranNs = ranNs[i];
        auto io = files_->io(pid, &how);
        if (!io) continue;  // not ours to read (or ended meanwhile)
        // Counters of 0 are kept too: a process's first bytes count against them.
        DiskRates::Row d{pid, how.stood, pass.marks[i].startTime, &pass.rows[i].name, {io->readBytes, io->writeBytes},
                         childFigures[i], nullptr};
        // A process that has not run has reaped nothing, and its threads did nothing.
        if (!how.stood && diskRates_.threadsWanted(pid, pass.marks[i].startTime, childFigures[i], threads[i],
                                                   std::binary_search(parents.begin(), parents.end(), pid)))
            if (auto t = source_.threadIo(pid, threads[i] == 1)) {
                auto counters = std::make_unique<std::vector<DiskRates::ThreadCounters>>();
                counters->reserve(t->size());
                for (const auto& [tid, c] : *t) counters->push_back({tid, {c.readBytes, c.writeBytes}});
                d.threads = counters.get();
                pass.threadCounters.push_back(std::move(counters));
            }
        pass.disk.push_back(d);
    }
    pass.diskRead = true;
}

std::optional<std::string> ProcessCollector::userAt(const Pass& pass, size_t i) {
    const auto& row = pass.rows[i];
    return identities_.owner(row.pid, pass.marks[i], [&] { return files_->ownerUid(row.pid); });
}

std::optional<std::uint32_t> ProcessCollector::ownerUid(const Snapshot& snapshot, std::int32_t pid) {
    auto read = [&] { return files_->ownerUid(pid); };
    const Pass::Row* row = snapshot.pass_ ? snapshot.pass_->row(pid) : nullptr;
    if (!row) return read();
    const auto i = static_cast<size_t>(row - snapshot.pass_->rows.data());
    return identities_.ownerUid(pid, snapshot.pass_->marks[i], read);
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

CollectedProcessInfo ProcessCollector::infoOf(const Pass& pass, size_t i, double memoryMB) {
    const auto& row = pass.rows[i];
    return CollectedProcessInfo{row.pid, row.ppid, row.name, row.cpuPercent, memoryMB, std::string()};
}

std::vector<ProcessMetricInfo> ProcessCollector::topByFootprint(const Pass& pass, size_t k) {
    std::vector<std::pair<double, size_t>> order;
    order.reserve(pass.rows.size());
    for (size_t i = 0; i < pass.rows.size(); ++i)
        if (auto mb = footprintMB(pass, i)) order.emplace_back(*mb, i);
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<ProcessMetricInfo> list;
    for (const auto& [mb, i] : order) {
        if (list.size() >= k) break;
        // A process whose owner cannot be read has ended: the next one takes its place.
        const auto& row = pass.rows[i];
        if (auto user = userAt(pass, i))
            list.push_back(ProcessMetricInfo{row.pid, row.ppid, row.name, std::nullopt, mb, std::move(*user)});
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
    const Pass& pass = *snapshot.pass_;
    std::vector<CollectedProcessInfo> out;
    out.reserve(pass.rows.size());
    for (size_t i = 0; i < pass.rows.size(); ++i) {
        auto user = userAt(pass, i);
        if (!user) continue;  // ended meanwhile
        if (auto mb = footprintMB(pass, i)) {
            out.push_back(infoOf(pass, i, *mb));
            out.back().user = std::move(*user);
        }
    }
    return out;
}

ProcessMetrics ProcessCollector::collect() { return collect(snapshot()); }

ProcessMetrics ProcessCollector::collect(const Snapshot& snapshot) {
    if (!snapshot.pass_) return {};
    return listsOf(snapshot.pass_);
}

ProcessMetrics ProcessCollector::listsOf(const std::shared_ptr<const Pass>& pass) {
    const auto& rows = pass->rows;

    // Owners are read only for the rows listed, and a process whose owner cannot
    // be read (it has ended) is left out.
    std::vector<size_t> order(rows.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return rows[a].cpuPercent > rows[b].cpuPercent; });
    std::vector<ProcessMetricInfo> topCPU;
    for (size_t i : order) {
        if (topCPU.size() >= topLimit) break;
        if (auto user = userAt(*pass, i))
            topCPU.push_back(ProcessMetricInfo{rows[i].pid, rows[i].ppid, rows[i].name, rows[i].cpuPercent,
                                               std::nullopt, std::move(*user)});
    }
    std::vector<size_t>().swap(order);
    auto topMemory = topByFootprint(*pass, topLimit);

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
