// Pinned and watched processes and the process search of the performance monitor.
#include "Tavro/engine/performance_monitor.h"
#include "Tavro/engine/performance_monitor_internal.h"

#include "Tavro/model/formatters.h"
#include "Tavro/model/logger.h"

#include <QString>

#include <algorithm>

namespace tavro::engine {

using model::Logger;
using Category = model::Logger::Category;

namespace {

// Goes through QString so that letters outside ASCII are folded too, which a byte-by-byte tolower
// would miss in UTF-8 text.
std::string lower(const std::string& text) { return QString::fromStdString(text).toLower().toStdString(); }

// Blanks and tabs only; line breaks stay.
std::string trimBlanks(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    // Text made only of blanks becomes empty, which pinProcess() refuses. Without this test,
    // substr() would throw for the npos position.
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    // For two spaces, "foo bar" and a tab, first is 2 and last is 8, so 7 characters are kept, the
    // inner blank included.
    return text.substr(first, last - first + 1);
}

// Takes no lock itself: callers that pass the shared pinned list must already hold pinnedLock.
bool containsIgnoringCase(const std::vector<std::string>& list, const std::string& name) {
    const std::string key = lower(name);
    return std::any_of(list.begin(), list.end(), [&](const std::string& e) { return lower(e) == key; });
}

}  // namespace

// Returns false, changing nothing, for a blank name, one already pinned in any letter case, or a
// full list. Otherwise the trimmed name is kept in the spelling given.
bool PerformanceMonitor::pinProcess(const std::string& name) {
    const std::string trimmed = trimBlanks(name);
    if (trimmed.empty()) return false;
    {
        // The duplicate test, the limit test and the insertion share one lock, so the list cannot
        // change between them. The lock ends before the signal, because a directly connected slot
        // that calls isPinned() would lock the same non-recursive mutex again.
        std::lock_guard lock(shared_->pinnedLock);
        if (containsIgnoringCase(shared_->pinned, trimmed)) return false;
        if (shared_->pinned.size() >= static_cast<size_t>(model::Constants::Limits::maxPinnedProcesses)) return false;
        shared_->pinned.push_back(trimmed);
    }
    emit pinnedProcessesChanged();
    savePinnedProcesses();
    audit("process_pinned", {{"pattern", trimmed}});
    refreshWatchedMetrics();
    return true;
}

// Matches without regard to case but does not trim the name. The signals, the save and the audit
// line follow even when nothing matched.
void PerformanceMonitor::unpinProcess(const std::string& name) {
    const std::string key = lower(name);
    {
        std::lock_guard lock(shared_->pinnedLock);
        std::erase_if(shared_->pinned, [&](const std::string& e) { return lower(e) == key; });
    }
    emit pinnedProcessesChanged();
    savePinnedProcesses();
    // Drops the rows of this pattern at once, without waiting for a new sample.
    std::erase_if(watchedMetrics_, [&](const core::WatchedProcessMetrics& w) { return lower(w.pattern) == key; });
    emit watchedMetricsChanged();
    audit("process_unpinned", {{"pattern", name}});
}

void PerformanceMonitor::clearPinnedProcesses() {
    {
        std::lock_guard lock(shared_->pinnedLock);
        shared_->pinned.clear();
    }
    emit pinnedProcessesChanged();
    savePinnedProcesses();
    const auto watched = config().watchedProcesses;
    // Rows that the settings watch stay; the rest came from pins and go. The comparison is exact,
    // so a row "Foo" is dropped if the settings list only "foo".
    std::erase_if(watchedMetrics_, [&](const core::WatchedProcessMetrics& w) {
        return std::find(watched.begin(), watched.end(), w.pattern) == watched.end();
    });
    emit watchedMetricsChanged();
    audit("pinned_processes_cleared");
}

bool PerformanceMonitor::isPinned(const std::string& name) const {
    std::lock_guard lock(shared_->pinnedLock);
    return containsIgnoringCase(shared_->pinned, name);
}

std::vector<std::string> PerformanceMonitor::pinnedProcesses() const { return pinnedCopy(); }

void PerformanceMonitor::savePinnedProcesses() {
    if (services_.savePinned) services_.savePinned(pinnedCopy());
}

// The stored list may exceed the pin limit; pinProcess() then refuses new names until enough have
// been removed. With no loader or no stored value, the current list stays.
void PerformanceMonitor::loadPinnedProcesses() {
    if (!services_.loadPinned) return;
    if (auto stored = services_.loadPinned()) {
        std::lock_guard lock(shared_->pinnedLock);
        shared_->pinned = std::move(*stored);  // as stored: no trimming, no limit
    }
}

void PerformanceMonitor::refreshWatchedMetrics() {
    const auto pinned = pinnedCopy();
    const auto c = config();
    // With nothing to watch, the rows are cleared here directly and no sample is taken.
    if (pinned.empty() && c.watchedProcesses.empty()) {
        watchedMetrics_.clear();
        emit watchedMetricsChanged();
        return;
    }
    // The queued work holds its own copies and shared pointers, so it never touches the monitor
    // off its thread; the totals come back through life_.
    auto source = source_;
    auto life = life_;
    collectionQueue_.async([pinned, c, source, life] {
        auto totals = watchedTotals(*source, c, pinned);
        life->post([totals = std::move(totals)](PerformanceMonitor& m) {
            m.watchedMetrics_ = totals;
            emit m.watchedMetricsChanged();
        });
    });
}

void PerformanceMonitor::saveWatchedProcessEvents(const std::vector<core::WatchedProcessMetrics>& watched,
                                                  const model::SystemMetrics& metrics) {
    // Each entry has its own try block, so one failed save does not keep the rest from being
    // stored. Entries with no matching process are skipped.
    for (const auto& entry : watched) {
        if (entry.processCount < 1) continue;
        try {
            storage_->saveWatchedProcessEvent(entry, metrics.hostname);
            noteEventSave(std::nullopt, "Failed to save watched process event: ");
        } catch (const std::exception& e) {
            noteEventSave(std::string(e.what()), "Failed to save watched process event: ");
        }
    }
}

void PerformanceMonitor::searchProcesses(const std::string& query) {
    // The stored query also serves as the token by which late replies are recognised. Clearing it
    // makes the reply to an earlier search fail the comparison, so old results cannot reappear.
    processSearchQuery_ = query;
    if (query.empty()) {
        processSearchResults_.clear();
        emit processSearchChanged();
        return;
    }
    // Sent before the search has run: listeners see the new query together with the previous
    // results until the reply arrives.
    emit processSearchChanged();
    // Read before queuing, so a settings change made meanwhile does not affect this search.
    const bool aggregate = config().aggregateProcesses;
    auto source = source_;
    auto life = life_;
    collectionQueue_.async([query, aggregate, source, life] {
        auto results = source->searchProcesses(query, 20, aggregate);
        life->post([query, results = std::move(results)](PerformanceMonitor& m) {
            // A search overtaken by another query (or by clearing) is dropped.
            if (m.processSearchQuery_ != query) return;
            // The comparison is by text, not by a number: after "fi", "fir" and "fi" again, the
            // reply to the first "fi" is accepted as well.
            m.processSearchResults_ = results;
            emit m.processSearchChanged();
        });
    });
}

}  // namespace tavro::engine
