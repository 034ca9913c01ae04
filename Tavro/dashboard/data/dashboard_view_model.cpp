// The view model's life, settings, read-outs, pin and zoom. Loading is in
// dashboard_view_model_loading.cpp, the watched-process series in
// dashboard_view_model_processes.cpp.
#include "dashboard_view_model.h"

#include "dashboard_view_model_internal.h"

#include "Tavro/dashboard/data/downsampling.h"
#include "Tavro/dashboard/data/series_builder.h"
#include "Tavro/dashboard/data/timestamps.h"
#include "Tavro/model/configuration_manager.h"
#include "Tavro/model/logger.h"
#include "Tavro/storage/metrics_storage.h"
#include "platform/dispatch.h"

#include <algorithm>

namespace tavro::dashboard {

namespace {

// The secret store of a dashboard: holds nothing, asks nobody.
class NoSecrets final : public platform::SecretStore {
public:
    ReadResult read(const std::string&) override { return {}; }
    std::string write(const std::string&, const std::string&) override { return "read-only"; }
    std::string remove(const std::string&) override { return "read-only"; }
    std::string description() const override { return "none (dashboard)"; }
};

void runOnDashboardPool(std::function<void()> work) {
    // Loads, builds and zoom builds of every dashboard window; never torn down.
    static auto* pool = new platform::WorkerPool(3);
    pool->async(std::move(work));
}

}  // namespace

// Loads the configuration with a store that holds no secrets and blanks the token as well, so the
// storage built from the result gets none. `secrets` is declared before the manager that refers to
// it and so outlives it.
model::MonitorConfig dashboardSettings(platform::Preferences& preferences) {
    NoSecrets secrets;
    model::ConfigurationManager manager(preferences, secrets);
    manager.load();
    model::MonitorConfig config = manager.config();
    config.hecToken.clear();
    return config;
}

DashboardViewModel::DashboardViewModel(QObject* parent) : DashboardViewModel(DashboardEnvironment{}, parent) {}

DashboardViewModel::DashboardViewModel(DashboardEnvironment environment, QObject* parent)
    : QObject(parent), env_(std::move(environment)), life_(std::make_shared<Life>(this)) {
    // Members the environment leaves empty get their defaults first, because the settings and the
    // storage below are read through them.
    prefs_ = env_.preferences ? env_.preferences : &platform::Preferences::standard();
    if (!env_.clock) env_.clock = [] { return std::chrono::steady_clock::now(); };
    if (!env_.executor) env_.executor = runOnDashboardPool;
    if (!env_.dayReader) env_.dayReader = readStoredDay;
    deviceZoneId_ = (env_.deviceTimeZone ? *env_.deviceTimeZone : QTimeZone::systemTimeZone()).id();

    normalizeCPU_ = prefs_->boolean(kNormalizeCPUKey).value_or(false);
    const auto config = dashboardSettings(*prefs_);
    storage_ = env_.makeStorage ? env_.makeStorage(config) : std::make_shared<storage::MetricsStorage>(config);

    // All three share one empty build, so the read-outs can dereference them before anything has
    // loaded.
    cached_ = unzoomedDrawn_ = drawn_ = std::make_shared<const CachedChartData>();
}

DashboardViewModel::~DashboardViewModel() {
    // The flags go up before the detach, so work that polls them can stop early instead of
    // finishing a result nobody will take.
    for (auto* flag : {&loadCancel_, &buildCancel_, &zoomCancel_})
        if (*flag) (*flag)->store(true);
    life_->detach();
}

// Wraps work for the executor. The closure holds the shared Life rather than the view model, and
// skips the work when enter() refuses. Exceptions derived from std::exception end here in the log,
// so that leave() still pairs with enter().
void DashboardViewModel::run(std::function<void()> work) {
    auto life = life_;
    env_.executor([life, work = std::move(work)] {
        if (!life->enter()) return;
        try {
            work();
        } catch (const std::exception& e) {
            model::Logger::error("Dashboard background work failed", e, model::Logger::Category::ui);
        }
        life->leave();
    });
}

// Sends one signal per set bit, then a single changed() however many were set; zero sends nothing.
// Slots may read the model straight away, so callers update their fields first.
void DashboardViewModel::notify(unsigned changes) {
    if (changes & kLoadState) emit loadStateChanged();
    if (changes & kSource) emit sourceChanged();
    if (changes & kChartData) emit chartDataChanged();
    if (changes & kPin) emit pinChanged();
    if (changes & kProcess) emit processSeriesChanged();
    if (changes) emit changed();
}

// Stores the values without a signal; the caller has to notify.
void DashboardViewModel::setProgress(double progress, std::string label) {
    loadProgress_ = progress;
    loadPhaseLabel_ = std::move(label);
}

// --- read-outs ------------------------------------------------------------

std::optional<Date> DashboardViewModel::dataStartDate() const {
    // Taken from the full build, not the drawn one, so zooming leaves the data's start and end as
    // they were.
    if (cached_->cpuUsage.empty()) return std::nullopt;
    return cached_->cpuUsage.front().date();
}

std::optional<Date> DashboardViewModel::dataEndDate() const {
    if (cached_->cpuUsage.empty()) return std::nullopt;
    return cached_->cpuUsage.back().date();
}

std::optional<DashboardViewModel::TopConsumer> DashboardViewModel::topCpuConsumer() const {
    // Uses the drawn build, so the answer follows the zoom once its rebuild has arrived.
    const auto& top = drawn_->topCPU;
    if (top.empty()) return std::nullopt;
    // Top-CPU entries carry no memory figure: the same name's among the top
    // memory processes gives it, where it is one.
    std::optional<double> memory;
    for (const auto& m : drawn_->topMemory)
        if (m.name == top.front().name) memory = m.avgMemoryMB;
    return TopConsumer{top.front().name, top.front().avgCPU, memory};
}

double DashboardViewModel::cpuCountDivisor() const {
    const auto& latest = latestMetrics();
    return perCoreDivisor(latest ? latest->cpuCount : std::nullopt);
}

// --- the builds in place ----------------------------------------------------

void DashboardViewModel::installBuild(std::shared_ptr<const CachedChartData> full,
                                      std::shared_ptr<const CachedChartData> drawn) {
    // Has to be worked out before cached_ is replaced. It compares the CPU count, which the
    // per-core divisor depends on, and whether there is a latest sample at all.
    const bool latestChanged = !full->latestMetrics != !cached_->latestMetrics ||
                               (full->latestMetrics && cached_->latestMetrics &&
                                full->latestMetrics->cpuCount != cached_->latestMetrics->cpuCount);
    cached_ = std::move(full);
    unzoomedDrawn_ = std::move(drawn);
    timeRange_ = formatTimeRange(cached_->timeRangeStartDate, cached_->timeRangeEndDate, sourceTimezone_);
    const auto key = currentSourceKey();
    if (key != sourceKey_) {
        // Another data source: neither the zoom nor the pin carries over.
        sourceKey_ = key;
        // Dropping the zoom before the rebuild below sends that rebuild down its unzoomed path.
        clearZoomQuietly();
        if (pinnedDate_) {
            pinnedDate_.reset();
            pinnedChartID_.reset();
            notify(kPin);
        }
    }
    rebuildZoomFilteredData();
    // While zoomed, the rebuild finishes later; this applies the new CPU count without waiting for
    // it.
    if (latestChanged) updateNormalizedCPU();
}

std::string DashboardViewModel::currentSourceKey() const {
    // A day keeps its key across reloads, so zoom and pin survive a refresh. A picked source is
    // keyed by the load request number, so a new number counts as a new source even for the same
    // path.
    std::string key = externalSourcePath_ ? "pick:" + std::to_string(loadRequest_) : "day:" + selectedDay_.value_or("");
    return key + "|host:" + selectedHostname_.value_or("");
}

// --- zoom -------------------------------------------------------------------

Series DashboardViewModel::filterByZoom(const Series& series) const {
    // Both ends are inclusive. Points are cut to the range before down-sampling, so the point
    // limit is spent on what is visible.
    if (!zoomStart_ || !zoomEnd_) return downsample(series, maxChartPoints);
    Series inside;
    for (const auto& p : series)
        if (p.date() >= *zoomStart_ && p.date() <= *zoomEnd_) inside.push_back(p);
    return downsample(inside, maxChartPoints);
}

// Resets the bounds without redrawing or signalling; the caller must run rebuildZoomFilteredData()
// afterwards.
void DashboardViewModel::clearZoomQuietly() {
    zoomStart_.reset();
    zoomEnd_.reset();
}

void DashboardViewModel::rebuildZoomFilteredData() {
    // Two guards against an outdated build: the flag stops one still running, and the request
    // number rejects one that had already finished when the zoom changed.
    if (zoomCancel_) zoomCancel_->store(true);
    zoomCancel_.reset();
    const auto request = ++zoomRequest_;
    if (!isZoomed()) {
        // The unzoomed series already exist, so they are put back at once with no background
        // build.
        drawn_ = unzoomedDrawn_;
        ++chartGeneration_;
        isZoomRebuilding_ = false;
        for (int i = 0; i < 6; ++i) processDrawn_[i] = downsample(processFull_[i], maxChartPoints);
        updateNormalizedCPU();
        notify(kChartData | kProcess | kLoadState);
        return;
    }
    isZoomRebuilding_ = true;
    notify(kLoadState | kChartData);
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    zoomCancel_ = cancel;
    const SampleView inRange = metrics_.range(*zoomStart_, *zoomEnd_);  // parsed samples only
    auto life = life_;
    // Captures no `this`: the job works on its own copies and reaches the view model through
    // life->post.
    run([life, cancel, inRange, request] {
        std::shared_ptr<const CachedChartData> result;
        if (!inRange.empty()) {
            BuildOptions options;
            options.maxPoints = static_cast<int>(std::min<std::size_t>(inRange.size(), maxZoomChartPoints));
            options.cancel = cancel.get();
            try {
                auto build = buildChartData(inRange, options);
                if (!build) return;  // cancelled: a newer zoom state replaced this one
                result = std::make_shared<const CachedChartData>(std::move(build->full));
            } catch (const std::exception& e) {
                // The previous drawn series stay; the zoom still ends.
                model::Logger::error("Dashboard zoom build failed", e, model::Logger::Category::ui);
            }
        }
        life->post([request, result](DashboardViewModel& vm) {
            if (request != vm.zoomRequest_) return;  // cleared or replaced meanwhile
            // Without a result, because the range was empty or the build failed, the drawn charts
            // stay and kChartData is not sent. The process series are still cut to the zoom and
            // the rebuilding state ends.
            unsigned changes = kLoadState | kProcess;
            if (result) {
                vm.drawn_ = result;
                ++vm.chartGeneration_;
                changes |= kChartData;
            }
            for (int i = 0; i < 6; ++i) vm.processDrawn_[i] = vm.filterByZoom(vm.processFull_[i]);
            vm.updateNormalizedCPU();
            vm.isZoomRebuilding_ = false;
            vm.zoomCancel_.reset();
            vm.notify(changes);
        });
    });
}

void DashboardViewModel::setZoom(Date a, Date b) {
    const auto& usage = cached_->cpuUsage;
    if (usage.empty()) return;
    // The ends may come in either order, as from a drag to the left, and are then clamped to the
    // data.
    Date start = std::min(a, b), end = std::max(a, b);
    start = std::max(start, usage.front().date());
    end = std::min(end, usage.back().date());
    // Checked after clamping: a selection from 10 s before the data to 25 s into it shrinks to 25
    // s and is refused. One wholly outside the data ends up with end before start.
    if (end < start || end - start < std::chrono::seconds(30)) return;
    if (zoomStart_ == start && zoomEnd_ == end) return;
    auto first = std::lower_bound(usage.begin(), usage.end(), start,
                                  [](const ChartPoint& p, Date d) { return p.date() < d; });
    auto last = std::upper_bound(usage.begin(), usage.end(), end,
                                 [](Date d, const ChartPoint& p) { return d < p.date(); });
    // The bounds enclose the points from start to end inclusive, which relies on date order. Fewer
    // than two points would leave no line to draw.
    if (last - first < 2) return;
    zoomStart_ = start;
    zoomEnd_ = end;
    setPinnedDate(std::nullopt, std::nullopt);
    rebuildZoomFilteredData();
}

void DashboardViewModel::clearZoom() {
    // Returning early avoids a new chart generation and redundant signals.
    if (!isZoomed()) return;
    clearZoomQuietly();
    rebuildZoomFilteredData();
}

// --- pin --------------------------------------------------------------------

void DashboardViewModel::setPinnedDate(const std::optional<Date>& date, const std::optional<std::string>& chartID) {
    if (!date) {
        if (!pinnedDate_) return;
        pinnedDate_.reset();
        pinnedChartID_.reset();
        notify(kPin);
        return;
    }
    const auto now = env_.clock();
    const bool otherChart = !pinnedDate_ || chartID != pinnedChartID_;
    // Limits moves on one chart: after a pin at 0 ms, one at 60 ms is dropped, not queued, and one
    // at 120 ms is taken. A first pin or a change of chart passes at once.
    if (!otherChart && lastPinnedUpdate_ && now - *lastPinnedUpdate_ < std::chrono::milliseconds(100)) return;
    pinnedDate_ = date;
    pinnedChartID_ = chartID;
    lastPinnedUpdate_ = now;
    notify(kPin);
}

void DashboardViewModel::setNormalizeCPU(bool on) {
    normalizeCPU_ = on;
    // The new value is already in effect here, so a failed store costs no more than its
    // persistence and is just logged.
    const auto error = prefs_->set(kNormalizeCPUKey, on);
    if (!error.empty())
        model::Logger::warning("Cannot store the CPU normalisation setting: " + error, model::Logger::Category::ui);
    updateNormalizedCPU();
    notify(kProcess);
}

}  // namespace tavro::dashboard
