#include "Tavro/engine/disk_collector.h"

#include "Tavro/model/logger.h"

#include <cmath>

namespace tavro::engine {

using model::Logger;
using Category = model::Logger::Category;

DiskCollector::DiskCollector(std::shared_ptr<platform::DiskSource> source, NowFn now)
    : source_(std::move(source)), now_(now ? std::move(now) : NowFn([] { return Clock::now(); })) {
    seed();
}

void DiskCollector::seed() {
    auto totals = readDiskIOStats();
    if (!totals) {
        Logger::debug("Failed to seed disk I/O stats", Category::collection);
        return;
    }
    lastIOSample_ = Sample{*totals, now_()};
}

std::optional<DiskCollector::IOTotals> DiskCollector::readDiskIOStats() {
    {
        std::lock_guard lock(cacheLock_);
        if (cachedIOStats_ &&
            std::chrono::duration<double>(now_() - cachedIOStats_->at).count() < kCacheValiditySeconds)
            return cachedIOStats_->totals;
    }
    auto counters = source_->ioCounters();  // outside the lock: it reads files
    if (!counters) return std::nullopt;
    IOTotals totals{counters->bytesRead, counters->bytesWritten};
    std::lock_guard lock(cacheLock_);
    cachedIOStats_ = Sample{totals, now_()};
    return totals;
}

model::DiskMetrics DiskCollector::collect(bool updateBaseline) {
    model::DiskMetrics m;
    collectDiskSpace(m);
    collectDiskIO(m, updateBaseline);
    return m;
}

void DiskCollector::collectDiskSpace(model::DiskMetrics& m) {
    std::string error;
    auto capacity = source_->capacity(&error);
    if (!capacity) {
        Logger::error("Failed to get disk space", error, Category::collection);
        return;
    }
    const double total = roundTo1(static_cast<double>(capacity->totalBytes) / 1e9);
    const double free = roundTo1(static_cast<double>(capacity->availableBytes) / 1e9);
    m.totalGB = total;
    m.freeGB = free;
    m.usedGB = roundTo1(total - free);
    m.percentUsed = total > 0 ? static_cast<std::int64_t>(std::round((total - free) / total * 100.0)) : 0;
}

void DiskCollector::collectDiskIO(model::DiskMetrics& m, bool updateBaseline) {
    auto totals = readDiskIOStats();
    if (!totals) return;
    const auto now = now_();
    struct Rates {
        double read, write, transfers;
    };
    std::optional<Rates> rates;
    {
        std::lock_guard lock(sampleLock_);
        if (lastIOSample_) {
            const double elapsed = std::chrono::duration<double>(now - lastIOSample_->at).count();
            const auto& base = lastIOSample_->totals;
            if (elapsed > 0) {
                if (totals->bytesRead < base.bytesRead) {
                    Logger::debug("Disk read counter wrapped, skipping sample", Category::collection);
                } else if (totals->bytesWritten < base.bytesWritten) {
                    Logger::debug("Disk write counter wrapped, skipping sample", Category::collection);
                } else {
                    const double dRead = static_cast<double>(totals->bytesRead - base.bytesRead);
                    const double dWritten = static_cast<double>(totals->bytesWritten - base.bytesWritten);
                    rates = Rates{roundTo1(dRead / 1024.0 / elapsed), roundTo1(dWritten / 1024.0 / elapsed),
                                  roundTo1((dRead + dWritten) / 4096.0 / elapsed)};
                }
            }
        }
        if (updateBaseline) lastIOSample_ = Sample{*totals, now};
    }
    if (rates) {
        m.readKBPerSec = rates->read;
        m.writeKBPerSec = rates->write;
        m.transfersPerSec = rates->transfers;
    }
}

}  // namespace tavro::engine
