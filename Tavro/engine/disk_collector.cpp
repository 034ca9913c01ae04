/*
 * Builds the disk part of a sample: space on the file system, and transfer rates worked out from
 * two readings of cumulative byte counters. Readings pass through a short-lived cache, and each
 * carries the time it was taken, so a rate divides by the real span between reads. The constructor
 * takes the first baseline, and collections measure against it and may advance it. Cache and
 * baseline have separate locks, which are never held together.
 */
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

// Always a real reading: a baseline from the cache would start the span earlier.
void DiskCollector::seed() {
    // A cached reading must be newer than the time passed in, so passing the present moment rules
    // the cache out.
    auto reading = readCounters(now_());
    if (!reading) {
        Logger::debug("Failed to seed disk I/O stats", Category::collection);
        return;
    }
    std::lock_guard lock(sampleLock_);
    lastIOSample_ = *reading;
}

std::optional<DiskCollector::IOTotals> DiskCollector::readDiskIOStats() {
    auto sample = readCounters(std::nullopt);
    if (!sample) return std::nullopt;
    return sample->totals;
}

// The comparison with notBefore is strict: the reading that became the baseline cannot be returned
// as the new one, which would give a span of zero and no rates. A failed read leaves the cache as
// it was.
std::optional<DiskCollector::Sample> DiskCollector::readCounters(std::optional<Clock::time_point> notBefore) {
    {
        std::lock_guard lock(cacheLock_);
        if (cachedIOStats_ &&
            std::chrono::duration<double>(now_() - cachedIOStats_->at).count() < kCacheValiditySeconds &&
            (!notBefore || cachedIOStats_->at > *notBefore))
            return cachedIOStats_;
    }
    auto counters = source_->ioCounters();  // outside the lock: it reads files
    if (!counters) return std::nullopt;
    Sample sample{IOTotals{counters->bytesRead, counters->bytesWritten}, now_()};
    std::lock_guard lock(cacheLock_);
    cachedIOStats_ = sample;
    return sample;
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
    // Decimal gigabytes. With 500.1 total and 200.0 free, 300.1 are used, and 300.1 / 500.1 rounds
    // to 60 percent. The used figure comes from the rounded values, so the three shown numbers add
    // up.
    const double total = roundTo1(static_cast<double>(capacity->totalBytes) / 1e9);
    const double free = roundTo1(static_cast<double>(capacity->availableBytes) / 1e9);
    m.totalGB = total;
    m.freeGB = free;
    m.usedGB = roundTo1(total - free);
    m.percentUsed = total > 0 ? static_cast<std::int64_t>(std::round((total - free) / total * 100.0)) : 0;
}

// Rates span the times the two counter readings were really taken: a reading
// from the cache carries its own time, never the time of this call.
void DiskCollector::collectDiskIO(model::DiskMetrics& m, bool updateBaseline) {
    // The baseline's time is copied and the lock released before the counters are read, since that
    // may involve file access.
    std::optional<Clock::time_point> baselineAt;
    {
        std::lock_guard lock(sampleLock_);
        if (lastIOSample_) baselineAt = lastIOSample_->at;
    }
    auto reading = readCounters(baselineAt);
    if (!reading) return;
    const IOTotals& totals = reading->totals;
    const auto now = reading->at;
    struct Rates {
        double read, write, transfers;
    };
    std::optional<Rates> rates;
    {
        std::lock_guard lock(sampleLock_);
        if (lastIOSample_) {
            // Uses the baseline as it is now, which another collection may have replaced since its
            // time was copied. If it is newer than this reading, the span is negative and no rates
            // are given.
            const double elapsed = std::chrono::duration<double>(now - lastIOSample_->at).count();
            const auto& base = lastIOSample_->totals;
            if (elapsed > 0) {
                if (totals.bytesRead < base.bytesRead) {
                    Logger::debug("Disk read counter wrapped, skipping sample", Category::collection);
                } else if (totals.bytesWritten < base.bytesWritten) {
                    Logger::debug("Disk write counter wrapped, skipping sample", Category::collection);
                } else {
                    // Subtracted as integers only after both wrap checks. Over 2 s, 4,096,000
                    // bytes read and none written give 2000.0 KB/s and 500.0 transfers; transfers
                    // are estimated as 4096-byte units, not counted requests.
                    const double dRead = static_cast<double>(totals.bytesRead - base.bytesRead);
                    const double dWritten = static_cast<double>(totals.bytesWritten - base.bytesWritten);
                    rates = Rates{roundTo1(dRead / 1024.0 / elapsed), roundTo1(dWritten / 1024.0 / elapsed),
                                  roundTo1((dRead + dWritten) / 4096.0 / elapsed)};
                }
            }
        }
        // A reading older than the baseline (an overlapping collection stored a newer one) never moves it back.
        if (updateBaseline && (!lastIOSample_ || now >= lastIOSample_->at)) lastIOSample_ = Sample{totals, now};
    }
    if (rates) {
        m.readKBPerSec = rates->read;
        m.writeKBPerSec = rates->write;
        m.transfersPerSec = rates->transfers;
    }
}

}  // namespace tavro::engine
