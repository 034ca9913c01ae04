// The watched-process series: the recorded figures of one pattern over the
// shown day, kept in step with the zoom and divided per core on request.
#include "dashboard_view_model.h"

#include "Tavro/dashboard/data/downsampling.h"
#include "Tavro/dashboard/data/timestamps.h"

#include <algorithm>
#include <set>

namespace tavro::dashboard {

// A selection survives new events: if its pattern no longer occurs in them, the rebuilt series are
// simply empty. Unlike selectProcess, this does not call notify itself.
void DashboardViewModel::setWatchedEvents(std::vector<model::WatchedProcessEvent> events) {
    watchedEvents_ = std::move(events);
    std::set<std::string> patterns;
    for (const auto& e : watchedEvents_) patterns.insert(e.watched.pattern);
    processPatterns_.assign(patterns.begin(), patterns.end());  // byte order
    refreshProcessSeries();
}

void DashboardViewModel::selectProcess(const std::optional<std::string>& pattern) {
    selectedProcess_ = pattern;
    refreshProcessSeries();
    notify(kProcess);
}

void DashboardViewModel::refreshProcessSeries() {
    // Cleared before the selection is checked, so deselecting leaves all six series empty.
    for (auto& s : processFull_) s.clear();
    if (selectedProcess_) {
        const auto& pattern = *selectedProcess_;
        for (const auto& e : watchedEvents_) {
            if (e.watched.pattern != pattern) continue;
            auto date = parseTimestamp(e.timestamp);
            if (!date) continue;
            const auto& w = e.watched;
            processFull_[0].emplace_back(*date, w.cpuPercent, pattern);
            processFull_[1].emplace_back(*date, w.memoryMB, pattern);
            // The cast comes before the division to keep the fraction: 1536 bytes become 1.5, not
            // 1.
            processFull_[2].emplace_back(*date, static_cast<double>(w.networkBytesIn) / 1024, "In");
            processFull_[3].emplace_back(*date, static_cast<double>(w.networkBytesOut) / 1024, "Out");
            processFull_[4].emplace_back(*date, w.diskReadBytesPerSec / 1024, "Read");
            processFull_[5].emplace_back(*date, w.diskWriteBytesPerSec / 1024, "Write");
        }
        for (auto& s : processFull_) {
            // Events with equal dates keep the order in which they arrived. Gaps are marked only
            // once the points are in date order.
            std::stable_sort(s.begin(), s.end(),
                             [](const ChartPoint& a, const ChartPoint& b) { return a.date() < b.date(); });
            markGaps(s);
        }
    }
    // Runs without a selection too, so the drawn series empty along with the full ones.
    for (int i = 0; i < 6; ++i) processDrawn_[i] = filterByZoom(processFull_[i]);
    updateNormalizedCPU();
}

void DashboardViewModel::updateNormalizedCPU() {
    processCPUNormalized_.clear();
    if (normalizeCPU_) {
        // With a divisor of 8, a reading of 200 is drawn as 25.
        const double n = cpuCountDivisor();
        processCPUNormalized_.reserve(processDrawn_[0].size());
        for (const auto& p : processDrawn_[0]) {
            processCPUNormalized_.emplace_back(p.date(), p.value() / n, p.label());
            // The constructor does not take the gap mark, so it is copied separately; otherwise
            // the divided series would lose its breaks.
            processCPUNormalized_.back().followsGap = p.followsGap;
        }
    }
    // Counts up even when nothing is divided, because the drawn series may have changed.
    ++processGeneration_;
}

const Series& DashboardViewModel::processSearchCPUData() const {
    return normalizeCPU_ ? processCPUNormalized_ : processDrawn_[0];
}

// Tests the full series, not the drawn ones, so zooming into an empty stretch still counts as
// having results.
bool DashboardViewModel::hasProcessSearchResults() const {
    return selectedProcess_ && (!processFull_[0].empty() || !processFull_[1].empty());
}

}  // namespace tavro::dashboard
