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
    return d.toJulianDay() - QDate(1970, 1, 1).toJulianDay();
}

// Whether a sample is dated on the day `key` (`day` days since 1970) of its
// own clock: the offset its timestamp carries, else the device's zone. A time
// that did not parse (years past 2261) is judged by its date text; one
// without a date is kept.
bool onDay(const SampleStore& store, const DashboardSample& s, const std::string& key, std::int64_t day,
           const QTimeZone& device) {
    if (!s.has(DashboardSample::hasInstant)) {
        const auto text = store.timestamp(s);
        if (text.size() < 10 || !QDate::fromString(QLatin1String(text.data(), 10), Qt::ISODate).isValid())
            return true;
        return text.substr(0, 10) == key;
    }
    const std::int64_t nanosPerSecond = 1'000'000'000;
    std::int64_t secs = s.instantNs / nanosPerSecond;
    if (s.instantNs % nanosPerSecond < 0) --secs;
    const std::int64_t offset = s.has(DashboardSample::hasOffset)
                                    ? s.utcOffsetSeconds
                                    : device.offsetFromUtc(QDateTime::fromSecsSinceEpoch(secs, QTimeZone::utc()));
    std::int64_t local = secs + offset;
    std::int64_t localDay = local / 86400;
    if (local % 86400 < 0) --localDay;
    return localDay == day;
}

// The store's samples dated on `day`, in time order; `leftOut` counts the others.
SampleView samplesOfDay(const std::shared_ptr<const SampleStore>& store, const std::string& day,
                        const QTimeZone& device, std::size_t& leftOut) {
    leftOut = 0;
    const auto dayNumber = epochDay(day);
    if (!dayNumber) return SampleView::all(store);
    const auto& order = store->timeOrder();
    for (auto i : order) leftOut += !onDay(*store, store->at(i), day, *dayNumber, device);
    if (leftOut == 0) return SampleView::all(store);
    auto kept = std::make_shared<std::vector<std::uint32_t>>();
    kept->reserve(order.size() - leftOut);
    for (auto i : order)
        if (onDay(*store, store->at(i), day, *dayNumber, device)) kept->push_back(i);
    return SampleView(store, std::move(kept));
}

}  // namespace

std::shared_ptr<std::atomic<bool>> DashboardViewModel::newLoadRequest() {
    if (loadCancel_) loadCancel_->store(true);
    ++loadRequest_;
    loadCancel_ = std::make_shared<std::atomic<bool>>(false);
    newBuildRequest();  // a host switch in flight is superseded too
    return loadCancel_;
}

std::shared_ptr<std::atomic<bool>> DashboardViewModel::newBuildRequest() {
    if (buildCancel_) buildCancel_->store(true);
    ++buildRequest_;
    buildCancel_ = std::make_shared<std::atomic<bool>>(false);
    return buildCancel_;
}

void DashboardViewModel::loadMetrics() {
    const bool hadData = !metrics_.empty();
    unsigned changes = 0;
    if (externalSourcePath_) {
        externalSourcePath_.reset();
        changes |= kSource;
    }
    if (!hadData) {
        fetchPhase_ = Phase::fetching();
        setProgress(0, "Discovering data...");
        changes |= kLoadState;
    }
    notify(changes);
    startLoad(LoadKind::stored, selectedDay_, {}, hadData);
}

void DashboardViewModel::setSelectedDay(const std::optional<std::string>& day) {
    if (day == selectedDay_) return;
    selectedDay_ = day;
    unsigned changes = kSource;
    if (isZoomed()) {
        clearZoomQuietly();
        rebuildZoomFilteredData();
    }
    if (!externalSourcePath_ && day && storage_) {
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
    startLoad(LoadKind::external, std::nullopt, paths, false);
}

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
        life->post([request, outcome = std::move(outcome)](DashboardViewModel& vm) mutable {
            vm.applyLoad(request, std::move(outcome));
        });
        return;
    }
    const bool showProgress = kind == LoadKind::external || (kind == LoadKind::stored && !hadData);
    const std::optional<std::string> preferredHost =
        kind == LoadKind::dayReload ? selectedHostname_ : std::optional<std::string>();
    run([life, cancel, request, kind, day, paths = std::move(paths), hadData, showProgress, preferredHost,
         storage = storage_, reader = env_.dayReader, zoneId = deviceZoneId_] {
        LoadOutcome out;
        out.kind = kind;
        out.hadData = hadData;
        out.raisedRebuilding = kind == LoadKind::dayReload;
        out.day = day;
        auto progress = [&](double value, std::string label) {
            life->post([request, value, label = std::move(label)](DashboardViewModel& vm) {
                if (request != vm.loadRequest_) return;
                vm.setProgress(value, label);
                vm.notify(kLoadState);
            });
        };
        try {
            if (kind == LoadKind::stored) {
                out.days = readAvailableDays(*storage);
                if (!out.day && !out.days->empty()) out.day = out.days->front();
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
                    progress(from + (0.9 - from) * fraction, "Reading metrics from disk...");
                };
            }
            SampleRead read;
            if (kind == LoadKind::external) {
                read = readPickedFiles(expandPickedPaths(paths), control);
            } else if (out.day) {
                read = reader(*storage, *out.day, control);
            } else {
                read.samples = SampleStoreBuilder().finish();
            }
            if (read.cancelled || cancel->load()) {
                out.cancelled = true;
            } else {
                out.unreadableLines = read.unreadableLines;
                if (kind != LoadKind::dayReload) {
                    // The chart build starts: it counts in isRebuilding.
                    out.raisedRebuilding = true;
                    life->post([request, showProgress](DashboardViewModel& vm) {
                        ++vm.rebuildingJobs_;
                        if (request == vm.loadRequest_ && showProgress) vm.setProgress(-1, "Building charts...");
                        vm.notify(kLoadState);
                    });
                }
                // The day's events: read in the same pass, unless the reader left them out.
                if (kind != LoadKind::external) {
                    out.watched = read.watched ? std::move(*read.watched) : readWatchedEvents(*storage, out.day);
                    out.alerts = read.alerts ? std::move(*read.alerts) : readAlertEvents(*storage, out.day);
                }
                const auto shownDay = kind == LoadKind::external ? std::nullopt : out.day;
                if (!prepare(out.prepared, read.samples, shownDay, preferredHost, zoneId, cancel.get()))
                    out.cancelled = true;
            }
        } catch (const std::exception& e) {
            out.error = DashboardError::loadFailed(e.what());
        }
        life->post([request, out = std::move(out)](DashboardViewModel& vm) mutable {
            vm.applyLoad(request, std::move(out));
        });
    });
}

// Keeps a day's own samples (all of picked files), groups them by host, picks
// the host to show (`preferredHost` when it is among them, else the first),
// finds its zone and builds its charts. False when cancelled.
bool DashboardViewModel::prepare(Prepared& p, std::shared_ptr<const SampleStore> store,
                                 const std::optional<std::string>& day,
                                 const std::optional<std::string>& preferredHost, const QByteArray& zoneId,
                                 const std::atomic<bool>* cancel) {
    p.store = store;
    if (!p.hasSamples()) return true;
    const QTimeZone device = zoneId.isEmpty() ? QTimeZone::systemTimeZone() : QTimeZone(zoneId);
    const auto all =
        day ? samplesOfDay(store, *day, device, p.outsideDay) : keepMainSpan(SampleView::all(store), p.strayDates);
    if (!p.hasSamples()) return true;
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
    p.zone = sourceTimeZone(p.view, device);
    BuildOptions options;
    options.maxPoints = DashboardViewModel::maxCachedResolution;
    options.drawnPoints = DashboardViewModel::maxChartPoints;
    options.cancel = cancel;
    auto build = buildChartData(p.view, options);
    if (!build) return false;
    p.full = std::make_shared<const CachedChartData>(std::move(build->full));
    p.drawn = std::make_shared<const CachedChartData>(std::move(build->drawn));
    return true;
}

void DashboardViewModel::applyLoad(std::uint64_t request, LoadOutcome out) {
    if (out.raisedRebuilding) --rebuildingJobs_;
    if (request != loadRequest_ || out.cancelled) {
        notify(kLoadState);
        return;
    }
    loadCancel_.reset();
    newBuildRequest();  // a host switch started before this result is about older data
    if (out.error) {
        finishFailure(*out.error, out.hadData);
        return;
    }
    if (out.days) availableDays_ = *out.days;
    if (out.kind != LoadKind::external) selectedDay_ = out.day;
    samplesOutsideDay_ = out.prepared.outsideDay;
    strayDateSamples_ = out.prepared.strayDates;
    figuresLeftOut_ = out.prepared.figuresLeftOut;
    if (samplesOutsideDay_ > 0)
        model::Logger::warning("Dashboard left out " + std::to_string(samplesOutsideDay_) + " samples of " +
                                   out.day.value_or("") + " dated on other days",
                               model::Logger::Category::ui);
    if (strayDateSamples_ > 0)
        model::Logger::warning("Dashboard left out " + std::to_string(strayDateSamples_) + " samples of " +
                                   out.day.value_or(externalSourcePath_.value_or("")) + " dated far from the rest",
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
    auto empty = std::make_shared<const CachedChartData>();
    installBuild(empty, empty);
}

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
    run([life, cancel, request, view = *group, zoneId = deviceZoneId_] {
        const QTimeZone device = zoneId.isEmpty() ? QTimeZone::systemTimeZone() : QTimeZone(zoneId);
        auto zone = sourceTimeZone(view, device);
        BuildOptions options;
        options.maxPoints = maxCachedResolution;
        options.drawnPoints = maxChartPoints;
        options.cancel = cancel.get();
        std::shared_ptr<const CachedChartData> full, drawn;
        try {
            if (auto build = buildChartData(view, options)) {
                full = std::make_shared<const CachedChartData>(std::move(build->full));
                drawn = std::make_shared<const CachedChartData>(std::move(build->drawn));
            }
        } catch (const std::exception& e) {
            model::Logger::error("Dashboard chart build failed", e, model::Logger::Category::ui);
        }
        life->post([request, view, zone, full, drawn](DashboardViewModel& vm) {
            --vm.rebuildingJobs_;
            if (request != vm.buildRequest_ || !full) {
                vm.notify(kLoadState);
                return;
            }
            vm.buildCancel_.reset();
            vm.metrics_ = view;
            vm.sourceTimezone_ = zone;
            if (vm.fetchPhase_.kind == Phase::Kind::success) vm.fetchPhase_ = Phase::success(vm.metrics_);
            vm.installBuild(full, drawn);
            vm.notify(kLoadState | kSource | kChartData);
        });
    });
}

}  // namespace tavro::dashboard
