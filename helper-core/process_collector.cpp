#include "helper-core/process_collector.h"

#include "helper-core/package_log.h"
#include "platform/text.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>

namespace tavro::core {

namespace {

constexpr double kBytesPerMB = 1048576.0;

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
    std::shared_ptr<ProcessCollector> c(new ProcessCollector(std::move(options)));
    c->memoryCollectionQueue_->async(platform::weakly(c, [](ProcessCollector& self) { self.startMemoryCollection(); }));
    return c;
}

ProcessCollector::ProcessCollector(Options options)
    : source_(std::move(options.source)),
      networkToolPath_(options.networkToolPath.empty() ? defaultNetworkToolPath() : std::move(options.networkToolPath)),
      networkToolArguments_(std::move(options.networkToolArguments)),
      networkToolTimeout_(options.networkToolTimeout),
      memoryCollectionQueue_(std::make_shared<platform::SerialQueue>(memoryQueueLabel)),
      memoryUpdateInterval_(options.memoryUpdateInterval) {}

ProcessCollector::~ProcessCollector() {
    if (memoryUpdateTimer_) memoryUpdateTimer_->cancel();
    memoryUpdateTimer_.reset();
    // The last owner may let go inside a block on the memory queue itself; the
    // queue then cannot be torn down from its own thread, so hand it over.
    if (memoryCollectionQueue_->isCurrent())
        platform::WorkerPool::shared().async([q = std::move(memoryCollectionQueue_)]() mutable { q.reset(); });
}

std::vector<CollectedProcessInfo> ProcessCollector::samplingPass(bool updateBaseline) {
    auto pids = source_.listPids();
    if (!pids || pids->empty()) {
        PackageLog::warning("proc_listpids returned no PIDs");
        return {};
    }

    std::unordered_map<std::int32_t, CPUSample> previous;
    {
        std::lock_guard lock(cpuSamplesLock_);
        previous = previousCPUSamples_;
    }
    std::unordered_map<std::int32_t, CPUSample> samples;
    samples.reserve(pids->size());
    std::unordered_map<std::uint32_t, std::string> users;
    std::vector<CollectedProcessInfo> rows;
    rows.reserve(pids->size());
    const std::uint64_t now = source_.monotonicNs();

    for (std::int32_t pid : *pids) {
        if (pid < 1) continue;
        auto st = source_.stat(pid);
        if (!st) continue;  // vanished or unreadable
        auto uid = source_.ownerUid(pid);
        if (!uid) continue;

        // Baseline first, so a process skipped for its name still gets one.
        samples[pid] = CPUSample{st->cpuTimeNs, now, st->startTimeTicks};

        double cpu = 0;
        auto prev = previous.find(pid);
        if (prev != previous.end() && prev->second.startTime == st->startTimeTicks &&
            now > prev->second.timestampNs && st->cpuTimeNs >= prev->second.totalNs) {
            double percent = static_cast<double>(st->cpuTimeNs - prev->second.totalNs) * 100.0 /
                             static_cast<double>(now - prev->second.timestampNs);
            cpu = roundOneDecimal(percent);
        }

        auto name = source_.name(pid);
        if (!name || name->empty()) continue;

        auto u = users.find(*uid);
        if (u == users.end()) u = users.emplace(*uid, userName(*uid)).first;

        rows.push_back(CollectedProcessInfo{pid, st->ppid, platform::repairedUtf8(*name), cpu,
                                            roundOneDecimal(static_cast<double>(st->rssBytes) / kBytesPerMB),
                                            u->second});
    }

    if (updateBaseline) {
        std::lock_guard lock(cpuSamplesLock_);
        previousCPUSamples_ = std::move(samples);
    }
    return rows;
}

std::vector<CollectedProcessInfo> ProcessCollector::collectProcessInfo(bool updateBaseline) {
    auto rows = samplingPass(updateBaseline);
    std::unordered_map<std::int32_t, double> cache;
    {
        std::lock_guard lock(memoryCacheLock_);
        cache = memoryCache_;
    }
    for (auto& r : rows) {
        auto it = cache.find(r.pid);
        if (it != cache.end()) r.memoryMB = it->second;
    }
    return rows;
}

ProcessMetrics ProcessCollector::collect() {
    auto rows = collectProcessInfo();
    {
        std::lock_guard lock(processInfoCacheLock_);
        lastCollectedProcessInfos_ = rows;
    }

    auto byCpu = rows;
    std::stable_sort(byCpu.begin(), byCpu.end(),
                     [](const auto& a, const auto& b) { return a.cpuPercent > b.cpuPercent; });
    std::vector<ProcessMetricInfo> topCPU;
    for (size_t i = 0; i < std::min(byCpu.size(), topLimit); ++i) {
        const auto& r = byCpu[i];
        topCPU.push_back({r.pid, r.ppid, r.name, r.cpuPercent, std::nullopt, r.user});
    }

    auto byMem = rows;
    std::stable_sort(byMem.begin(), byMem.end(), [](const auto& a, const auto& b) { return a.memoryMB > b.memoryMB; });
    std::vector<ProcessMetricInfo> topMemory;
    for (size_t i = 0; i < std::min(byMem.size(), topLimit); ++i) {
        const auto& r = byMem[i];
        topMemory.push_back({r.pid, r.ppid, r.name, std::nullopt, roundOneDecimal(r.memoryMB), r.user});
    }

    ProcessMetrics m;
    m.topCPU = std::move(topCPU);
    m.topMemory = std::move(topMemory);
    m.processCount = static_cast<std::int64_t>(rows.size());
    return m;
}

void ProcessCollector::setMemoryUpdateInterval(std::int64_t seconds) {
    double interval = std::max(static_cast<double>(seconds), 1.0);
    memoryCollectionQueue_->async(platform::weakly(shared_from_this(), [interval](ProcessCollector& self) {
        self.memoryUpdateInterval_ = interval;
        self.startMemoryCollection();
    }));
}

void ProcessCollector::startMemoryCollection() {
    if (memoryUpdateTimer_) memoryUpdateTimer_->cancel();
    memoryUpdateTimer_.reset();
    auto period = std::chrono::duration_cast<platform::RepeatingTimer::Clock::duration>(
        std::chrono::duration<double>(memoryUpdateInterval_));
    memoryUpdateTimer_ = std::make_unique<platform::RepeatingTimer>(
        *memoryCollectionQueue_, platform::RepeatingTimer::Clock::duration::zero(), period,
        platform::weakly(shared_from_this(), [](ProcessCollector& self) { self.collectMemoryAsync(); }));
}

void ProcessCollector::collectMemoryAsync() {
    {
        std::lock_guard lock(isCollectingMemoryLock_);
        if (isCollectingMemory_) return;
        isCollectingMemory_ = true;
    }
    auto map = collectMemoryFootprints();
    {
        std::lock_guard lock(memoryCacheLock_);
        memoryCache_ = std::move(map);
    }
    std::lock_guard lock(isCollectingMemoryLock_);
    isCollectingMemory_ = false;
}

std::unordered_map<std::int32_t, double> ProcessCollector::collectMemoryFootprints() {
    std::unordered_map<std::int32_t, double> out;
    auto pids = source_.listPids();
    if (!pids || pids->empty()) {
        PackageLog::warning("proc_listpids returned no PIDs");
        return out;
    }
    out.reserve(pids->size());
    for (std::int32_t pid : *pids) {
        if (pid < 1) continue;
        if (auto bytes = source_.footprintBytes(pid))
            out[pid] = roundOneDecimal(static_cast<double>(*bytes) / kBytesPerMB);
    }
    return out;
}

std::unordered_map<std::int32_t, double> ProcessCollector::memoryCacheSnapshot() const {
    std::lock_guard lock(memoryCacheLock_);
    return memoryCache_;
}

}  // namespace tavro::core
