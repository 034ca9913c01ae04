/*
 * Fills a fresh SystemInfo on each call from a system source and a console-user source. Uptime is
 * worked out from the boot time and the injected clock, with the source's own uptime as the
 * fallback. Core counts have to be in the record before the chip description is built, because
 * that text is composed from the record's fields alone.
 */
#include "Tavro/engine/system_info_collector.h"

#include "Tavro/model/logger.h"

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

namespace tavro::engine {

using model::Logger;
using Category = model::Logger::Category;

SystemInfoCollector::SystemInfoCollector(std::shared_ptr<platform::SystemInfoSource> source,
                                         std::shared_ptr<platform::ConsoleUserSource> console, NowFn now)
    : source_(std::move(source)), console_(std::move(console)), now_(std::move(now)) {
    if (!now_)
        now_ = [] {
            return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        };
}

model::SystemInfo SystemInfoCollector::collect() {
    model::SystemInfo info;
    collectUptime(info);
    info.macOSVersion = source_->osVersion();
    info.hardwareModel = source_->hardwareModel();
    info.cpuBrand = source_->cpuBrand();
    info.consoleUser = console_->consoleUserName();
    auto cores = source_->coreCounts();
    info.performanceCores = cores.performance;
    info.efficiencyCores = cores.efficiency;
    // gpuCores: no Linux driver reports a GPU core count, so it stays absent.
    buildChipDescription(info);
    return info;
}

void SystemInfoCollector::collectUptime(model::SystemInfo& info) {
    std::optional<std::int64_t> seconds;
    if (auto boot = source_->bootTime()) {
        const std::int64_t now = now_();
        // Boot at 1,000 and now at 10,000 give 9,000 seconds, stored also as 2.5 hours.
        if (now >= *boot) seconds = now - *boot;
    }
    // The 9.0e18 bound keeps the cast inside int64_t, whose maximum is about 9.22e18; a NaN fails
    // the comparison too.
    if (!seconds) {
        // No boot time, or a clock set before it: the kernel's own uptime.
        if (auto up = source_->uptimeSeconds(); up && *up < 9.0e18) seconds = static_cast<std::int64_t>(*up);
    }
    if (!seconds) {
        Logger::debug("Failed to read the boot time", Category::collection);
        return;
    }
    info.uptimeSeconds = *seconds;
    info.uptimeHours = roundTo1(static_cast<double>(*seconds) / 3600.0);
}

void SystemInfoCollector::buildChipDescription(model::SystemInfo& info) {
    if (!info.cpuBrand) return;
    // An unknown count adds zero, so one known count is enough for a total.
    const std::int64_t p = info.performanceCores.value_or(0), e = info.efficiencyCores.value_or(0);
    const std::int64_t total = p + e;
    std::vector<std::string> parts;
    if (total >= 1) {
        // The split needs both kinds: 4 and 4 give "8-core CPU (4P+4E)", while 8 and none give
        // "8-core CPU".
        if (info.performanceCores && info.efficiencyCores && p >= 1 && e >= 1)
            parts.push_back(std::to_string(total) + "-core CPU (" + std::to_string(p) + "P+" + std::to_string(e) + "E)");
        else
            parts.push_back(std::to_string(total) + "-core CPU");
    }
    if (info.gpuCores && *info.gpuCores >= 1) parts.push_back(std::to_string(*info.gpuCores) + "-core GPU");
    // Without any count the brand stands alone, so the text never ends in a dangling " with ".
    if (parts.empty()) {
        info.chipDescription = *info.cpuBrand;
        return;
    }
    std::string text = *info.cpuBrand + " with ";
    for (size_t i = 0; i < parts.size(); ++i) text += (i ? ", " : "") + parts[i];
    info.chipDescription = text;
}

}  // namespace tavro::engine
