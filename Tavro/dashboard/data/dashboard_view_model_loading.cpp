// Loading: stored days, a change of day, picked files, a change of host.
// Reading and building run in one background job per request; its progress
// and result come back to the main thread, where only the newest request's
// result is applied.
#include "dashboard_view_model.h"

#include "dashboard_view_model_internal.h"

#include "Tavro/dashboard/data/series_builder.h"
#include "Tavro/dashboard/data/timestamps.h"
#include "Tavro/model/logger.h"

#include <QDate>
#include <QDateTime>

#include <algorithm>

namespace tavro::dashboard {

namespace {

// Days since 1970 of a day key ("yyyy-MM-dd"); nothing when it does not parse.
std::optional<std::int64_t> epochDay(const std::string& key) {
    const QDate d = QDate::fromString(QString::fromStdString(key), QStringLiteral("yyyy-MM-dd"));
    if (!d.isValid()) return std::nullopt;
    // Counting from 1970-01-01 puts the key on the same scale as the day numbers placeOf derives
    // from timestamps: "1970-01-02" gives 1, "2024-01-01" gives 19723.
    return d.toJulianDay() - QDate(1970, 1, 1).toJulianDay();
}

// Undated is kept apart from otherDay because samplesOfDay counts the two separately, and each
// count is reported under its own figure.
enum class DayPlace { onDay, otherDay, undated };

// Where a sample is dated, against the day `key` (`day` days since 1970) of
// its own clock: the offset its timestamp carries, else the device's zone. A
// time that did not parse (years past 2261) is of another day when its date
// text names one; else it has no date to be drawn by.
DayPlace placeOf(const SampleStore& store, const DashboardSample& s, const std::string& key, std::int64_t day,
                 const QTimeZone& device) {
    if (!s.has(DashboardSample::hasInstant)) {
        const auto text = store.timestamp(s);
        // The length test comes first because exactly ten characters are then read from the text;
        // a shorter text names no date and ends as undated.
        if (text.size() < 10 || !QDate::fromString(QLatin1String(text.data(), 10), Qt::ISODate).isValid())
            return DayPlace::undated;
        // A text dated "2300-01-01" is otherDay against the key "2024-05-01", but undated against
        // its own key: it claims the right day yet has no instant to be drawn at.
        return text.substr(0, 10) == key ? DayPlace::undated : DayPlace::otherDay;
    }
    const std::int64_t nanosPerSecond = 1'000'000'000;
    std::int64_t secs = s.instantNs / nanosPerSecond;
    // Division rounds toward zero, so a time before 1970 needs one second less: -1 ns gives 0 with
    // remainder -1, and must become second -1.
    if (s.instantNs % nanosPerSecond < 0) --secs;
    // The device's offset is asked for at the sample's own instant, so a daylight saving change
    // between then and now does not shift the sample to a neighbouring day.
    const std::int64_t offset = s.has(DashboardSample::hasOffset)
                                    ? s.utcOffsetSeconds
                                    : device.offsetFromUtc(QDateTime::fromSecsSinceEpoch(secs, QTimeZone::utc()));
    std::int64_t local = secs + offset;
    std::int64_t localDay = local / 86400;
    // Rounded down like the seconds above: local second -1 belongs to day -1, not day 0. With an
    // offset of 3600, a sample at 23:30 UTC on day 19723 has a local time of 00:30 and lands on
    // day 19724.
    if (local % 86400 < 0) --localDay;
    return localDay == day ? DayPlace::onDay : DayPlace::otherDay;
}

// The store's samples dated on `day`, in time order; `otherDays` counts the
// samples dated on other days, `undated` those without a readable time.
SampleView samplesOfDay(const std::shared_ptr<const SampleStore>& store, const std::string& day,
                        const QTimeZone& device, std::size_t& otherDays, std::size_t& undated) {
    // Both counts start afresh here because Prepared::hasSamples later subtracts them from the
    // size of this one store.
    otherDays = undated = 0;
    const auto dayNumber = epochDay(day);
    if (!dayNumber) {
        std::size_t stray = 0;
        // A key that is no date gives nothing to compare sample dates with, so the samples are
        // chosen the way picked files are.
        return keepMainSpan(SampleView::all(store), stray, undated);
    }
    const auto& order = store->timeOrder();
    auto kept = std::make_shared<std::vector<std::uint32_t>>();
    kept->reserve(order.size());
    // Walking the store's time order, not its storage order, is what makes the kept indices come
    // out sorted by time.
    for (auto i : order) {
        switch (placeOf(*store, store->at(i), day, *dayNumber, device)) {
        case DayPlace::onDay: kept->push_back(i); break;
        case DayPlace::otherDay: ++otherDays; break;
        case DayPlace::undated: ++undated; break;
        }
    }
    // Equal sizes mean that no sample was left out, so the plain view of the whole store serves
    // and the index list is dropped.
    if (kept->size() == order.size()) return SampleView::all(store);
    return SampleView(store, std::move(kept));
}

}  // namespace

// A load is superseded in two ways. The flag asks the old job to stop early; the raised number
// makes the main thread refuse whatever that job still posts, which covers a job that finished
// before it saw the flag. Each request gets a flag of its own, so a new load cannot revive an old
// one. The pointer is null when no load is pending.
std::shared_ptr<std::atomic<bool>> DashboardViewModel::newLoadRequest() {
    if (loadCancel_) loadCancel_->store(true);
    ++loadRequest_;
    loadCancel_ = std::make_shared<std::atomic<bool>>(false);
    newBuildRequest();  // a host switch in flight is superseded too
    return loadCancel_;
}

// Works like newLoadRequest but for chart builds alone: loadRequest_ is untouched, so a host
// switch leaves a running load going, and applyLoad then supersedes the switch when the load
// arrives.
std::shared_ptr<std::atomic<bool>> DashboardViewModel::newBuildRequest() {
    if (buildCancel_) buildCancel_->store(true);
    ++buildRequest_;
    buildCancel_ = std::make_shared<std::atomic<bool>>(false);
    return buildCancel_;
}

void DashboardViewModel::loadMetrics() {
    // Taken from the samples now shown, and carried through the whole load: it decides whether
    // progress is displayed and whether a failure may replace the current phase.
    const bool hadData = !metrics_.empty();
    unsigned changes = 0;
    if (externalSourcePath_) {
        // With the label gone, setSelectedDay reloads days again instead of only remembering them.
        externalSourcePath_.reset();
        changes |= kSource;
    }
    if (!hadData) {
        fetchPhase_ = Phase::fetching();
        setProgress(0, "Discovering data...");
        changes |= kLoadState;
    }
    notify(changes);
    // An absent day is passed on as it is; the job then searches the stored days, newest first,
    // for one that holds samples.
    startLoad(LoadKind::stored, selectedDay_, {}, hadData);
}

// While picked files are shown the day is only remembered, and loadMetrics uses it once
// clearExternalData returns to the stored data. Setting the day already selected does nothing, so
// it cannot be used to force a reload.
void DashboardViewModel::setSelectedDay(const std::optional<std::string>& day) {
    if (day == selectedDay_) return;
    selectedDay_ = day;
    unsigned changes = kSource;
    if (isZoomed()) {
        clearZoomQuietly();
        rebuildZoomFilteredData();
    }
    if (!externalSourcePath_ && day && storage_) {
        // Raised before the job starts so that isRebuilding is true as soon as this returns.
        // LoadOutcome::raisedRebuilding tells applyLoad to lower it again, even when a newer
        // request has taken over.
        ++rebuildingJobs_;
        setProgress(-1, "Loading...");
        changes |= kLoadState;
        notify(changes);
        startLoad(LoadKind::dayReload, day, {}, !metrics_.empty());
        return;
    }
    notify(changes);
}

void DashboardViewModel::loadFromExternalPaths(const std::vector<std::string>& paths) {
    fetchPhase_ = Phase::fetching();
    externalSourcePath_ = externalSourceLabel(paths);
    // A pick reads files too: its progress is shown like a first load's.
    setProgress(0, "Reading metrics from disk...");
    notify(kLoadState | kSource);
    // Passing false for hadData, even when samples are on screen, makes the job report progress
    // and lets a failure replace the current phase.
    startLoad(LoadKind::external, std::nullopt, paths, false);
}

// Drops what describes the pick, but leaves metrics_ alone: loadMetrics therefore still finds
// samples and reloads quietly, with the charts standing until the stored data arrives.
void DashboardViewModel::clearExternalData() {
    externalSourcePath_.reset();
    externalSourceHostname_.reset();
    selectedHostname_.reset();
    multipleHostnames_.clear();
    byHost_.clear();
    sourceTimezone_.reset();
    notify(kSource);
    loadMetrics();
}

// Runs on the main thread and hands the job copies of everything it needs. The job touches no
// member of the view model directly; days, progress and result all go back through Life::post, and
// each of those checks the request number before it changes what is shown.
void DashboardViewModel::startLoad(LoadKind kind, std::optional<std::string> day, std::vector<std::string> paths,
                                   bool hadData) {
    auto cancel = newLoadRequest();
    const auto request = loadRequest_;
    auto life = life_;
    if (kind != LoadKind::external && !storage_) {
        LoadOutcome outcome;
        outcome.kind = kind;
        outcome.hadData = hadData;
        outcome.raisedRebuilding = kind == LoadKind::dayReload;
        outcome.error = DashboardError::storageNotAvailable();
        // Posted rather than applied directly, so that a caller sees the failure arrive after its
        // own call has returned, as with any other load.
        life->post([request, outcome = std::move(outcome)](DashboardViewModel& vm) mutable {
            vm.applyLoad(request, std::move(outcome));
        });
        return;
    }
    const bool showProgress = kind == LoadKind::external || (kind == LoadKind::stored && !hadData);
    // Only a change of day keeps the chosen host; a stored load or a new pick starts with the
    // first host name.
    const std::optional<std::string> preferredHost =
        kind == LoadKind::dayReload ? selectedHostname_ : std::optional<std::string>();
    // The job holds its own reference to the cancel flag, because newLoadRequest replaces
    // loadCancel_ while an older job may still be reading through the raw pointer given to
    // ReadControl. The zone travels as its id and is constructed again on the worker.
    run([life, cancel, request, kind, day, paths = std::move(paths), hadData, showProgress, preferredHost,
         storage = storage_, reader = env_.dayReader, zoneId = deviceZoneId_] {
        LoadOutcome out;
        out.kind = kind;
        out.hadData = hadData;
        out.raisedRebuilding = kind == LoadKind::dayReload;
        out.day = day;
        auto progress = [&](double value, std::string label) {
            life->post([request, value, label = std::move(label)](DashboardViewModel& vm) {
                // Checked on the main thread, when the report is delivered: a newer load may have
                // begun after it was queued, and its progress must not be overwritten.
                if (request != vm.loadRequest_) return;
                vm.setProgress(value, label);
                vm.notify(kLoadState);
            });
        };
        try {
            if (kind == LoadKind::stored) {
                out.days = readAvailableDays(*storage);
                if (!out.day && !out.days->empty()) out.day = out.days->front();
                // The list of days is sent ahead of the samples, so it can be shown while the
                // files are still being read.
                life->post([request, days = *out.days, showProgress](DashboardViewModel& vm) {
                    if (request != vm.loadRequest_) return;
                    vm.availableDays_ = days;
                    unsigned changes = kSource;
                    if (showProgress) {
                        vm.setProgress(0.1, "Reading metrics from disk...");
                        changes |= kLoadState;
                    }
                    vm.notify(changes);
                });
            }
            ReadControl control;
            control.cancel = cancel.get();
            if (showProgress) {
                const double from = kind == LoadKind::external ? 0.0 : 0.1;
                control.progress = [&, from](double fraction) {
                    // Maps the reader's 0..1 onto the part of the bar kept for reading: half way
                    // gives 0.1 + 0.8 * 0.5 = 0.5 for a stored load and 0.45 for picked files, and
                    // both end at 0.9.
                    progress(from + (0.9 - from) * fraction, "Reading metrics from disk...");
                };
            }
            // Without a chosen day the newest that holds samples is shown: an
            // empty newest file does not hide the full day before it.
            std::vector<std::optional<std::string>> tries{out.day};
            // Only a load without a chosen day may move on to older days; a day the user chose is
            // shown even when it is empty.
            if (kind == LoadKind::stored && !day && out.days->size() > 1)
                tries.assign(out.days->begin(), out.days->end());
            const QTimeZone device = zoneId.isEmpty() ? QTimeZone::systemTimeZone() : QTimeZone(zoneId);
            // One day (or pick) read and its samples chosen.
            struct Tried {
                std::optional<std::string> day;
                SampleRead read;
                Prepared prepared;
            };
            std::optional<Tried> shown, newest;
            for (const auto& d : tries) {
                Tried t{d, {}, {}};
                if (kind == LoadKind::external) {
                    t.read = readPickedFiles(expandPickedPaths(paths), control);
                } else if (d) {
                    t.read = reader(*storage, *d, control);
                } else {
                    // Without any stored day an empty store stands in, so the load ends in the
                    // empty phase and not in an error.
                    t.read.samples = SampleStoreBuilder().finish();
                }
                // The flag is tested as well as the reader's answer, since it can be raised after
                // the reader has finished; otherwise the loop could go on to read further days for
                // nobody.
                if (t.read.cancelled || cancel->load()) {
                    out.cancelled = true;
                    break;
                }
                choose(t.prepared, t.read.samples, kind == LoadKind::external ? std::nullopt : d, preferredHost, device);
                if (t.prepared.hasSamples()) {
                    shown = std::move(t);
                    break;
                }
                if (!newest) newest = std::move(t);  // shown, empty, when no day holds samples
            }
            if (!out.cancelled) {
                // One of the two is set here: there is at least one try, and each try that was not
                // cancelled fills either shown or newest.
                if (!shown) shown = std::move(newest);
                out.day = shown->day;
                out.prepared = std::move(shown->prepared);
                out.unreadableLines = shown->read.unreadableLines;
                if (kind != LoadKind::dayReload) {
                    // The chart build starts: it counts in isRebuilding.
                    out.raisedRebuilding = true;
                    // The count is raised whether or not the request is still the newest, because
                    // applyLoad lowers it in the same unconditional way. This is posted before the
                    // result, so the raise is delivered first. A day reload skips it, having been
                    // counted in setSelectedDay.
                    life->post([request, showProgress](DashboardViewModel& vm) {
                        ++vm.rebuildingJobs_;
                        if (request == vm.loadRequest_ && showProgress) vm.setProgress(-1, "Building charts...");
                        vm.notify(kLoadState);
                    });
                }
                // The day's events: read in the same pass, unless the reader left them out.
                if (kind != LoadKind::external) {
                    auto& read = shown->read;
                    out.watched = read.watched ? std::move(*read.watched) : readWatchedEvents(*storage, out.day);
                    out.alerts = read.alerts ? std::move(*read.alerts) : readAlertEvents(*storage, out.day);
                }
                if (!build(out.prepared, cancel.get())) out.cancelled = true;
            }
        } catch (const std::exception& e) {
            // The outcome is declared outside the try block, so raisedRebuilding survives an
            // exception and the count is still lowered.
            out.error = DashboardError::loadFailed(e.what());
        }
        // Posted for cancelled loads too: applyLoad has to balance rebuildingJobs_ even when it
        // discards everything else.
        life->post([request, out = std::move(out)](DashboardViewModel& vm) mutable {
            vm.applyLoad(request, std::move(out));
        });
    });
}

// Keeps a day's own samples (those of picked files near the rest), groups
// them by host, picks the host to show (`preferredHost` when it is among them,
// else the first) and finds its zone.
void DashboardViewModel::choose(Prepared& p, std::shared_ptr<const SampleStore> store,
                                const std::optional<std::string>& day, const std::optional<std::string>& preferredHost,
                                const QTimeZone& device) {
    // Set before the first test because hasSamples compares the store's size with the left-out
    // counts.
    p.store = store;
    if (!p.hasSamples()) return;
    const auto all = day ? samplesOfDay(store, *day, device, p.outsideDay, p.undated)
                         : keepMainSpan(SampleView::all(store), p.strayDates, p.undated);
    // Tested again now that the counts are known: of 10 samples, 7 on other days and 3 undated
    // leave 10 > 10, which is false, so no view or zone is chosen.
    if (!p.hasSamples()) return;
    // Counted before the split by host, so the figure covers every host and does not change when
    // another one is selected.
    for (std::size_t i = 0; i < all.size(); ++i) p.figuresLeftOut += all[i].has(DashboardSample::hasLeftOutFigures);
    auto hosts = all.hostnames();
    if (hosts.size() >= 2) {
        p.groups = all.groupByHost();
        p.hostnames = std::move(hosts);
        p.host = preferredHost && std::find(p.hostnames.begin(), p.hostnames.end(), *preferredHost) != p.hostnames.end()
                     ? *preferredHost
                     : p.hostnames.front();
        for (const auto& [name, view] : p.groups)
            if (name == *p.host) p.view = view;
    } else {
        p.view = all;
        if (!hosts.empty()) p.onlyHost = hosts.front();
    }
    // Comes after the choice of host, since the zone is that of the samples to be charted and
    // hosts may differ.
    p.zone = sourceTimeZone(p.view, device);
}

// Builds the charts of the chosen samples. False when cancelled.
bool DashboardViewModel::build(Prepared& p, const std::atomic<bool>* cancel) {
    // Nothing to build is not a cancellation. The two results stay null, and applyLoad then takes
    // the resetToNoSamples path, which installs an empty build instead.
    if (!p.hasSamples()) return true;
    BuildOptions options;
    options.maxPoints = DashboardViewModel::maxCachedResolution;
    options.drawnPoints = DashboardViewModel::maxChartPoints;
    options.cancel = cancel;
    auto built = buildChartData(p.view, options);
    if (!built) return false;
    p.full = std::make_shared<const CachedChartData>(std::move(built->full));
    p.drawn = std::make_shared<const CachedChartData>(std::move(built->drawn));
    return true;
}

void DashboardViewModel::applyLoad(std::uint64_t request, LoadOutcome out) {
    // Comes before the request check: a superseded load also raised the count, and skipping it
    // would leave isRebuilding true for good.
    if (out.raisedRebuilding) --rebuildingJobs_;
    if (request != loadRequest_ || out.cancelled) {
        notify(kLoadState);
        return;
    }
    loadCancel_.reset();
    newBuildRequest();  // a host switch started before this result is about older data
    // Handled before any data member is assigned, so a failed load leaves the day, samples, counts
    // and events as they were.
    if (out.error) {
        finishFailure(*out.error, out.hadData);
        return;
    }
    if (out.days) availableDays_ = *out.days;
    // For a load without a chosen day this becomes the day the search ended on. Picked files leave
    // the selection alone, so the stored day is still known when they are cleared.
    if (out.kind != LoadKind::external) selectedDay_ = out.day;
    samplesOutsideDay_ = out.prepared.outsideDay;
    strayDateSamples_ = out.prepared.strayDates;
    undatedSamples_ = out.prepared.undated;
    figuresLeftOut_ = out.prepared.figuresLeftOut;
    if (samplesOutsideDay_ > 0)
        model::Logger::warning("Dashboard left out " + std::to_string(samplesOutsideDay_) + " samples of " +
                                   out.day.value_or("") + " dated on other days",
                               model::Logger::Category::ui);
    if (strayDateSamples_ > 0)
        model::Logger::warning("Dashboard left out " + std::to_string(strayDateSamples_) + " samples of " +
                                   out.day.value_or(externalSourcePath_.value_or("")) + " dated far from the rest",
                               model::Logger::Category::ui);
    if (undatedSamples_ > 0)
        model::Logger::warning("Dashboard left out " + std::to_string(undatedSamples_) + " samples of " +
                                   out.day.value_or(externalSourcePath_.value_or("")) + " whose time cannot be read",
                               model::Logger::Category::ui);
    if (figuresLeftOut_ > 0)
        model::Logger::warning("Dashboard left out figures of " + std::to_string(figuresLeftOut_) +
                                   " samples that no machine can show or that could not be read",
                               model::Logger::Category::ui);
    unreadableLines_ = out.unreadableLines;

    // Events: a stored day brings its own; picked files show none of this machine's.
    if (out.kind == LoadKind::external) {
        setWatchedEvents({});
        alertEvents_.clear();
    } else if (out.prepared.hasSamples() || out.kind == LoadKind::dayReload) {
        setWatchedEvents(std::move(out.watched));
        alertEvents_ = std::move(out.alerts);
    }

    if (!out.prepared.hasSamples()) {
        if (out.kind != LoadKind::external) alertEvents_.clear();
        resetToNoSamples();
    } else {
        applyPrepared(std::move(out.prepared), out.kind);
        // Must follow applyPrepared, which moves the new samples into metrics_; earlier it would
        // publish the previous ones.
        fetchPhase_ = Phase::success(metrics_);
    }
    setProgress(1, "");
    notify(kLoadState | kSource | kChartData | kProcess);
}

void DashboardViewModel::finishFailure(DashboardError error, bool hadData) {
    setProgress(1, "");
    if (!hadData) fetchPhase_ = Phase::failure(std::move(error));
    notify(kLoadState);
}

void DashboardViewModel::applyPrepared(Prepared p, LoadKind kind) {
    if (p.hostnames.size() >= 2) {
        byHost_ = std::move(p.groups);
        multipleHostnames_ = std::move(p.hostnames);
        // Copied, not moved, because the host is needed once more below for the label of picked
        // files.
        selectedHostname_ = p.host;
    } else {
        byHost_.clear();
        multipleHostnames_.clear();
        selectedHostname_.reset();
    }
    if (kind == LoadKind::external) externalSourceHostname_ = p.host ? p.host : p.onlyHost;
    metrics_ = std::move(p.view);
    sourceTimezone_ = std::move(p.zone);
    installBuild(std::move(p.full), std::move(p.drawn));
}

void DashboardViewModel::resetToNoSamples() {
    fetchPhase_ = Phase::empty();
    metrics_ = SampleView();
    byHost_.clear();
    multipleHostnames_.clear();
    selectedHostname_.reset();
    if (externalSourcePath_) externalSourceHostname_.reset();
    sourceTimezone_.reset();
    // An empty build is installed and not a null one: the accessors dereference cached_ and drawn_
    // without a test.
    auto empty = std::make_shared<const CachedChartData>();
    installBuild(empty, empty);
}

// Switches between the groups the last load kept in byHost_, so no file is read again; only the
// charts are built anew. An absent name is ignored.
void DashboardViewModel::selectHostname(const std::optional<std::string>& name) {
    if (!name) return;
    selectedHostname_ = name;
    const SampleView* group = nullptr;
    for (const auto& [host, view] : byHost_)
        if (host == *name) group = &view;
    if (!group || group->empty()) {
        notify(kSource);
        return;
    }
    externalSourceHostname_ = name;
    // Another host is another data source: the zoom does not carry over.
    if (isZoomed()) {
        clearZoomQuietly();
        rebuildZoomFilteredData();
    }
    ++rebuildingJobs_;
    notify(kSource | kLoadState);

    auto cancel = newBuildRequest();
    const auto request = buildRequest_;
    auto life = life_;
    // The view is copied into the job because group points into byHost_, which a load may replace
    // or clear before the job runs.
    run([life, cancel, request, view = *group, zoneId = deviceZoneId_] {
        const QTimeZone device = zoneId.isEmpty() ? QTimeZone::systemTimeZone() : QTimeZone(zoneId);
        auto zone = sourceTimeZone(view, device);
        BuildOptions options;
        options.maxPoints = maxCachedResolution;
        options.drawnPoints = maxChartPoints;
        options.cancel = cancel.get();
        // Both stay null when the build is cancelled or throws, and the posted step takes a null
        // full as the sign to keep the present charts.
        std::shared_ptr<const CachedChartData> full, drawn;
        try {
            if (auto build = buildChartData(view, options)) {
                full = std::make_shared<const CachedChartData>(std::move(build->full));
                drawn = std::make_shared<const CachedChartData>(std::move(build->drawn));
            }
        } catch (const std::exception& e) {
            // The exception is stopped here so that the post below still runs and lowers
            // rebuildingJobs_.
            model::Logger::error("Dashboard chart build failed", e, model::Logger::Category::ui);
        }
        life->post([request, view, zone, full, drawn](DashboardViewModel& vm) {
            --vm.rebuildingJobs_;
            if (request != vm.buildRequest_ || !full) {
                vm.notify(kLoadState);
                return;
            }
            vm.buildCancel_.reset();
            // Samples, zone and charts change together in this one step; until then the previous
            // host's data stays on screen.
            vm.metrics_ = view;
            vm.sourceTimezone_ = zone;
            // The success phase carries its own view of the samples and has to be renewed with
            // them. Any other phase, such as that of a load still fetching, is left standing.
            if (vm.fetchPhase_.kind == Phase::Kind::success) vm.fetchPhase_ = Phase::success(vm.metrics_);
            vm.installBuild(full, drawn);
            vm.notify(kLoadState | kSource | kChartData);
        });
    });
}

}  // namespace tavro::dashboard
