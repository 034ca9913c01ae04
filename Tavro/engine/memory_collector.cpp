/*
 * Takes one reading from the memory source and turns it into a sample's memory record, with byte
 * figures in units of 1024 * 1024 bytes. Figures the source could not read are left unset or at
 * the record's defaults, and the collection goes on, with log lines for some of the gaps.
 */
#include "Tavro/engine/memory_collector.h"

#include "Tavro/model/logger.h"

namespace tavro::engine {

using model::Logger;
using Category = model::Logger::Category;

namespace {
constexpr double kMB = 1024.0 * 1024.0;

std::optional<double> roundedMB(const std::optional<uint64_t>& bytes) {
    if (!bytes) return std::nullopt;
    // For example, 1300000 bytes are 1.2398 MB and give 1.2. A missing value stays missing instead
    // of becoming 0.
    return roundTo1(static_cast<double>(*bytes) / kMB);
}
}  // namespace

const char* memoryPressureString(std::int64_t level) {
    if (level == 4) return "critical";
    if (level == 2) return "warning";
    return "normal";
}

MemoryCollector::MemoryCollector(std::shared_ptr<platform::MemorySource> source) : source_(std::move(source)) {}

model::MemoryMetrics MemoryCollector::collect() {
    const auto r = source_->read();
    model::MemoryMetrics m;

    if (r.totalBytes) m.totalMB = static_cast<double>(*r.totalBytes) / kMB;  // not rounded
    else Logger::debug("Failed to get total memory (MemTotal)", Category::collection);

    if (r.pressureLevel) {
        m.pressureLevel = *r.pressureLevel;
        m.pressureString = memoryPressureString(*r.pressureLevel);
    } else {
        Logger::debug("Failed to get memory pressure level", Category::collection);
    }

    m.freeMB = roundedMB(r.freeBytes);
    m.activeMB = roundedMB(r.activeBytes);
    m.inactiveMB = roundedMB(r.inactiveBytes);
    m.wiredMB = roundedMB(r.wiredBytes);
    m.compressedMB = roundedMB(r.compressedBytes);
    m.pageIns = r.pageIns;
    m.pageOuts = r.pageOuts;
    m.swapIns = r.swapIns;
    m.swapOuts = r.swapOuts;
    // Warns only when both figures are missing; one alone missing passes without a log line.
    if (!r.freeBytes && !r.pageIns) Logger::warning("Failed to read /proc/meminfo and /proc/vmstat", Category::collection);

    // Swap is taken whole or not at all, so a sample never carries a total without its used and
    // free parts.
    if (r.swapTotalBytes && r.swapFreeBytes && r.swapUsedBytes) {
        m.swapTotalMB = roundedMB(r.swapTotalBytes);
        m.swapUsedMB = roundedMB(r.swapUsedBytes);
        m.swapFreeMB = roundedMB(r.swapFreeBytes);
    } else {
        Logger::debug("Failed to get swap usage", Category::collection);
    }
    return m;
}

}  // namespace tavro::engine
