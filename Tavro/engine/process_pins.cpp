// Pinned and watched processes and the process search. See process_pins.h.
#include "Tavro/engine/process_pins.h"

#include "Tavro/model/formatters.h"
#include "Tavro/storage/audit_log.h"
#include "platform/dispatch.h"

#include <QString>

#include <algorithm>

namespace tavro::engine {

namespace {

// QString folds letters beyond ASCII too, so "É" and "é" compare equal, which a byte-wise tolower
// on UTF-8 would miss.
std::string lower(const std::string& text) { return QString::fromStdString(text).toLower().toStdString(); }

// Blanks and tabs only; line breaks stay.
std::string trimBlanks(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    // Text of blanks only gives an empty string, which pinProcess rejects.
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

bool containsIgnoringCase(const std::vector<std::string>& list, const std::string& name) {
    const std::string key = lower(name);
    return std::any_of(list.begin(), list.end(), [&](const std::string& e) { return lower(e) == key; });
}

}  // namespace

ProcessPins::ProcessPins(Parts parts, QObject* parent)
    : QObject(parent), parts_(std::move(parts)), handle_(makeHandle(this)) {
    if (!parts_.loadPinned) return;
    if (auto stored = parts_.loadPinned()) pinned_ = std::move(*stored);  // as stored: no trimming, no limit
}

// Queued searches keep their own pointer to the handle, which may outlive this object; it is
// cleared here before any member is destroyed.
ProcessPins::~ProcessPins() { handle_->clear(); }

bool ProcessPins::pinProcess(const std::string& name) {
    const std::string trimmed = trimBlanks(name);
    if (trimmed.empty()) return false;
    {
        // The duplicate test, the limit and the append share one lock, so the list cannot change
        // between them.
        std::lock_guard lock(lock_);
        if (containsIgnoringCase(pinned_, trimmed)) return false;
        if (pinned_.size() >= static_cast<size_t>(model::Constants::Limits::maxPinnedProcesses)) return false;
        pinned_.push_back(trimmed);
    }
    // Emitted after the lock is released: the mutex is not recursive, and a directly connected
    // slot that calls isPinned() or pinnedProcesses() would otherwise deadlock. save() takes the
    // lock again too.
    emit pinnedProcessesChanged();
    save();
    storage::writeAuditLine("process_pinned", {{"pattern", trimmed}});
    refreshWatchedMetrics();
    return true;
}

void ProcessPins::unpinProcess(const std::string& name) {
    const std::string key = lower(name);
    {
        std::lock_guard lock(lock_);
        std::erase_if(pinned_, [&](const std::string& e) { return lower(e) == key; });
    }
    emit pinnedProcessesChanged();
    save();
    std::erase_if(watchedMetrics_, [&](const core::WatchedProcessMetrics& w) { return lower(w.pattern) == key; });
    emit watchedMetricsChanged();
    storage::writeAuditLine("process_unpinned", {{"pattern", name}});
}

void ProcessPins::clearPinnedProcesses() {
    {
        std::lock_guard lock(lock_);
        pinned_.clear();
    }
    emit pinnedProcessesChanged();
    save();
    const auto watched = parts_.settings->get().watchedProcesses;
    // A row stays if its pattern is on the watched list, compared exactly. With "node" pinned and
    // "sshd" watched, the "sshd" row remains.
    std::erase_if(watchedMetrics_, [&](const core::WatchedProcessMetrics& w) {
        return std::find(watched.begin(), watched.end(), w.pattern) == watched.end();
    });
    emit watchedMetricsChanged();
    storage::writeAuditLine("pinned_processes_cleared");
}

bool ProcessPins::isPinned(const std::string& name) const {
    std::lock_guard lock(lock_);
    return containsIgnoringCase(pinned_, name);
}

std::vector<std::string> ProcessPins::pinnedProcesses() const {
    std::lock_guard lock(lock_);
    return pinned_;
}

void ProcessPins::save() {
    if (parts_.savePinned) parts_.savePinned(pinnedProcesses());
}

void ProcessPins::showWatched(std::vector<core::WatchedProcessMetrics> totals) {
    watchedMetrics_ = std::move(totals);
    emit watchedMetricsChanged();
}

// Static, with all it needs passed in, because refreshWatchedMetrics runs it on the queue, away
// from the members of the object.
std::vector<core::WatchedProcessMetrics> ProcessPins::totals(SampleSource& source, const model::MonitorConfig& config,
                                                             const std::vector<std::string>& pinned) {
    if (pinned.empty() && config.watchedProcesses.empty()) return {};
    return source.aggregateWatched(pinned, config.watchedProcesses);
}

void ProcessPins::refreshWatchedMetrics() {
    const auto pinned = pinnedProcesses();
    const auto c = parts_.settings->get();
    // With nothing to total, the empty list is shown right away instead of by way of the queue.
    if (pinned.empty() && c.watchedProcesses.empty()) {
        showWatched({});
        return;
    }
    auto source = parts_.source;
    auto handle = handle_;
    // The names and settings are copied before the task is queued, so it needs neither the lock
    // nor this object; the result comes back through the handle.
    parts_.queue->async([pinned, c, source, handle] {
        auto found = totals(*source, c, pinned);
        handle->post([found = std::move(found)](ProcessPins& p) mutable { p.showWatched(std::move(found)); });
    });
}

void ProcessPins::searchProcesses(const std::string& query) {
    processSearchQuery_ = query;
    // The empty query is already stored, so a search still running finds a different text and
    // cannot refill the cleared list.
    if (query.empty()) {
        processSearchResults_.clear();
        emit processSearchChanged();
        return;
    }
    // The former results stay in place until the new ones arrive; this signal announces the query
    // alone.
    emit processSearchChanged();
    const bool aggregate = parts_.settings->get().aggregateProcesses;
    auto source = parts_.source;
    auto handle = handle_;
    parts_.queue->async([query, aggregate, source, handle] {
        auto results = source->searchProcesses(query, 20, aggregate);
        handle->post([query, results = std::move(results)](ProcessPins& p) {
            // A search overtaken by another query (or by clearing) is dropped.
            if (p.processSearchQuery_ != query) return;
            p.processSearchResults_ = results;
            emit p.processSearchChanged();
        });
    });
}

}  // namespace tavro::engine
