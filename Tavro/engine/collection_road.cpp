// The collection road of the performance monitor. See collection_road.h.
#include "Tavro/engine/collection_road.h"

#include "Tavro/engine/monitor_status.h"
#include "Tavro/engine/process_pins.h"
#include "Tavro/model/logger.h"
#include "Tavro/storage/metrics_storage.h"
#include "platform/dispatch.h"

namespace tavro::engine {

using model::Logger;
using model::MonitorConfig;
using model::SystemMetrics;
using Category = model::Logger::Category;

namespace {

// A sample for the screen whose processes have no CPU ranking yet (the daemon
// had no baseline) keeps the ranking last shown; the memory list is its own.
SystemMetrics withLastCPURanking(SystemMetrics next, const std::optional<SystemMetrics>& shown) {
    // Both samples must carry process data: a new sample without any stays without, and a ranking
    // of its own is never overwritten.
    if (next.processes && !next.processes->topCPU && shown && shown->processes && shown->processes->topCPU)
        next.processes->topCPU = shown->processes->topCPU;
    return next;
}

}  // namespace

CollectionRoad::CollectionRoad(Parts parts, QObject* parent)
    : QObject(parent), parts_(std::move(parts)), handle_(makeHandle(this)) {}

// Tasks on the worker threads hold their own share of the handle, so it can outlive this object.
// It is cleared before the members it leads to are destroyed.
CollectionRoad::~CollectionRoad() { handle_->clear(); }

void CollectionRoad::collectAndStore() {
    // Settings and pins are copied before the work leaves this thread. The same copy of the
    // settings later decides about alerts, so a change made during the collection does not apply
    // halfway through it.
    const MonitorConfig c = parts_.settings->get();
    const std::vector<std::string> pinned = parts_.pins->pinnedProcesses();
    // Two separate numberings, because refreshes take a screen number but no storage number. A
    // stored collection, a refresh and another stored one get screen numbers 1, 2, 3, while the
    // stored ones get 1 and 2. A gap in the storage numbers would make storedInOrder wait for a
    // collection that does not exist.
    const std::uint64_t shown = ++shownSequence_;
    const std::uint64_t stored = ++storedSequence_;
    ++started_;
    // The task captures these copies and never `this`; it reaches the road only through the
    // handle, in the posted callback.
    auto source = parts_.source;
    auto handle = handle_;
    // Straight to the pool: every thread a collection passes through is a
    // wake-up of its own.
    platform::WorkerPool::shared().async([c, pinned, source, handle, shown, stored] {
        SystemMetrics sample = source->collectAll(c, true);
        auto watched = ProcessPins::totals(*source, c, pinned);
        handle->post([c, sample = std::move(sample), watched = std::move(watched), shown,
                      stored](CollectionRoad& road) mutable {
            road.storedInOrder(stored, {c, std::move(sample), std::move(watched), shown});
        });
    });
}

// Holds finished collections, sorted by number, until their predecessors have arrived, then
// finishes as many as are in sequence. If 2 arrives before 1 it waits; when 1 arrives, both are
// finished in one pass.
void CollectionRoad::storedInOrder(std::uint64_t number, StoredCollection collection) {
    finishedCollections_.emplace(number, std::move(collection));
    // One that never comes back (it cannot: every collection returns a
    // sample) would hold the others only this long.
    constexpr std::size_t kMostHeld = 8;
    while (!finishedCollections_.empty()) {
        auto first = finishedCollections_.begin();
        // With 1 missing, 2 to 8 are seven entries and wait. The arrival of 9 makes eight, so 2 is
        // let through, and 3 to 9 follow because they are now in sequence.
        if (first->first > nextStoredCollection_ && finishedCollections_.size() < kMostHeld) break;
        // The maximum keeps the counter from moving back when a skipped number arrives late. If 1
        // comes after 9 was finished, it is finished at once and the counter stays at 10.
        nextStoredCollection_ = std::max(nextStoredCollection_, first->first + 1);
        StoredCollection next = std::move(first->second);
        finishedCollections_.erase(first);
        finishStoredCollection(next);
        // Counted only after the finishing steps, so a collection still held in the map shows up
        // as started but not ended.
        ++ended_;
    }
}

void CollectionRoad::finishStoredCollection(const StoredCollection& r) {
    auto& status = *parts_.status;
    // Only the display depends on being the newest. A sample overtaken by a later refresh is still
    // saved and checked for alerts below.
    if (showNewer(r.shown)) {
        status.setLastMetrics(r.sample);
        parts_.pins->showWatched(r.watched);
    }
    status.setLastCollection(parts_.now());
    saveSample(r.sample);
    saveWatchedProcessEvents(r.watched, r.sample);
    // The settings captured at the start decide here, and the evaluator may be null. The alert
    // check runs even when saving the sample failed, because saveSample catches storage exceptions
    // itself.
    if (r.config.alertsEnabled && parts_.alerts) {
        auto events = parts_.alerts->checkAndAlert(r.sample, r.config, *parts_.storage);
        if (r.config.alertLogEvents) saveAlertEvents(events, "Failed to save alert event: ");
    }
    // Comes last so that the storage status is read after all writes of this collection.
    status.refreshStorage(*parts_.storage);
}

// Numbers start at 1 and lastShown_ at 0, so the first result to arrive is accepted. After 5 was
// shown, 4 is refused. A true answer already claims the screen, so ask once per result and then
// show it.
bool CollectionRoad::showNewer(std::uint64_t shown) {
    if (shown <= lastShown_) return false;
    lastShown_ = shown;
    return true;
}

void CollectionRoad::showRefreshed(SystemMetrics sample) {
    auto& status = *parts_.status;
    lastShownAt_ = parts_.now();
    // The metrics on screen are read while the argument is built, before setLastMetrics replaces
    // them; that is where the earlier CPU ranking comes from.
    status.setLastMetrics(withLastCPURanking(std::move(sample), status.lastMetrics()));
}

// Takes a screen number but no storage number, so it competes with stored collections for the
// display without disturbing the order in which they are saved.
void CollectionRoad::refreshUI() {
    const MonitorConfig c = parts_.settings->get();
    const std::vector<std::string> pinned = parts_.pins->pinnedProcesses();
    const std::uint64_t shown = ++shownSequence_;
    ++started_;
    auto source = parts_.source;
    auto handle = handle_;
    platform::WorkerPool::shared().async([c, pinned, source, handle, shown] {
        SystemMetrics sample = source->collectAll(c, false);
        auto watched = ProcessPins::totals(*source, c, pinned);
        handle->post([sample = std::move(sample), watched = std::move(watched), shown](CollectionRoad& road) mutable {
            // Counted before the check, so a result dropped as older is counted as ended too.
            ++road.ended_;
            if (!road.showNewer(shown)) return;
            road.showRefreshed(std::move(sample));
            road.parts_.pins->showWatched(std::move(watched));
        });
    });
}

// Takes neither a screen nor a storage number: the sample is not shown or saved, and results are
// checked in the order they arrive. Only the alert events can reach the storage, if the settings
// ask for it.
void CollectionRoad::collectForAlertOnly() {
    const MonitorConfig c = parts_.settings->get();
    ++started_;
    auto source = parts_.source;
    auto handle = handle_;
    platform::WorkerPool::shared().async([c, source, handle] {
        SystemMetrics sample = source->collectAll(c, true);
        handle->post([c, sample = std::move(sample)](CollectionRoad& road) {
            ++road.ended_;
            if (!c.alertsEnabled || !road.parts_.alerts) return;
            auto events = road.parts_.alerts->checkAndAlert(sample, c, *road.parts_.storage);
            if (c.alertLogEvents) road.saveAlertEvents(events, "Failed to save background alert event: ");
        });
    });
}

void CollectionRoad::preWarm() {
    const MonitorConfig c = parts_.settings->get();
    auto source = parts_.source;
    auto handle = handle_;
    // Leaves before any number is taken or any start is counted, so the started and ended counts
    // stay in step.
    if (!source) return;
    // Both numbers are reserved now, the quick sample's first, so the full one replaces it on
    // screen whichever arrives first. With 1 and 2 reserved here, a collection started meanwhile
    // gets 3 or higher and beats both.
    const std::uint64_t fastShown = ++shownSequence_;
    const std::uint64_t fullShown = ++shownSequence_;
    started_ += 2;
    parts_.queue->async([c, source, handle, fastShown, fullShown] {
        SystemMetrics fast = source->collectFastMetrics(c);
        handle->post([fast = std::move(fast), fastShown](CollectionRoad& road) {
            ++road.ended_;
            if (!road.showNewer(fastShown)) return;
            road.lastShownAt_ = road.parts_.now();
            road.parts_.status->setLastMetrics(fast);
        });
        // Started from inside the queue task, so the full collection begins only after the quick
        // reading is done and its result posted. It runs on the pool and does not keep the serial
        // queue busy.
        platform::WorkerPool::shared().async([c, source, handle, fullShown] {
            SystemMetrics full = source->collectAll(c, false);
            handle->post([full = std::move(full), fullShown](CollectionRoad& road) mutable {
                ++road.ended_;
                if (!road.showNewer(fullShown)) return;
                road.showRefreshed(std::move(full));
            });
        });
    });
}

// --- saving ----------------------------------------------------------------------

void CollectionRoad::saveSample(const SystemMetrics& metrics) {
    auto& status = *parts_.status;
    // Exceptions from the storage end in this function, so the caller goes on to the event lines
    // and the alert check.
    try {
        // Nothing written (storage off) counts neither way.
        if (parts_.storage->save(metrics)) {
            const auto failed = sampleSaveFailure_.succeed();
            status.setStorageProblem(std::nullopt);
            status.countSaved();
            status.setLastError(std::nullopt);
            // Said where the failure was said: in the file log too.
            if (failed > 0)
                Logger::warning("Storage working again after " + std::to_string(failed) +
                                    " failed saves; the samples held in memory meanwhile are stored",
                                Category::storage);
        }
    } catch (const std::exception& e) {
        // The tracker decides whether this failure is worth a log line, while the status is
        // updated on every failure.
        const bool report = sampleSaveFailure_.fail(e.what());
        status.setStorageProblem(std::string(e.what()));
        status.countFailed();
        status.setLastError("Storage error: " + std::string(e.what()));
        if (report) Logger::error("Storage failed: " + std::string(e.what()), Category::storage);
    }
}

// Watched-process lines and alert events share one failure state, so a successful save of either
// kind ends a run of failures. No failure text given means the save succeeded.
void CollectionRoad::noteEventSave(const std::optional<std::string>& failure, const std::string& failureText) {
    if (failure) {
        if (eventSaveFailure_.fail(*failure)) Logger::error(failureText + *failure, Category::storage);
    } else if (auto failed = eventSaveFailure_.succeed(); failed > 0) {
        Logger::info("Event lines stored again after " + std::to_string(failed) + " failed saves", Category::storage);
    }
}

void CollectionRoad::saveWatchedProcessEvents(const std::vector<core::WatchedProcessMetrics>& watched,
                                              const SystemMetrics& metrics) {
    for (const auto& entry : watched) {
        // A pinned process with nothing running gets no event line.
        if (entry.processCount < 1) continue;
        // The try block is inside the loop, so one failed line does not keep the remaining ones
        // from being saved.
        try {
            parts_.storage->saveWatchedProcessEvent(entry, metrics.hostname);
            noteEventSave(std::nullopt, "Failed to save watched process event: ");
        } catch (const std::exception& e) {
            noteEventSave(std::string(e.what()), "Failed to save watched process event: ");
        }
    }
}

// Each event is saved and reported on its own, as for the watched processes; failureText only
// tells the log which kind of check the event came from.
void CollectionRoad::saveAlertEvents(const std::vector<storage::AlertEvent>& events, const char* failureText) {
    for (const auto& event : events) {
        try {
            parts_.storage->saveAlertEvent(event);
            noteEventSave(std::nullopt, failureText);
        } catch (const std::exception& e) {
            noteEventSave(std::string(e.what()), failureText);
        }
    }
}

}  // namespace tavro::engine
