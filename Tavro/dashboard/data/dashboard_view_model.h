// DashboardViewModel: everything the dashboard window shows, loaded, built
// and kept here; the window and its charts only draw it and call its
// operations.
//
// Threads: construct, read and call it on the Qt main thread only. File
// reading and series building run on background threads; their results are
// applied on the main thread, each change announced by the signals below.
// Only the newest request applies its results: a load, a day change, a pick
// of files or a host switch supersedes (and cancels) the ones before it.
//
// Redraws: every published build of the drawn series carries a new
// chartDataGeneration(), every change of the per-process series a new
// processDataGeneration(). Charts compare these stamps rather than the data.
//
// Units of the drawn series: CPU, GPU, battery percent; memory GB; swap MB;
// disk KB/s; network MB; thermal level 0..3 (-1 unknown); pressure level
// 1/2/4. Per-process: CPU percent, memory MB, network KB, disk KB/s.
#pragma once

#include "Tavro/dashboard/data/chart_types.h"
#include "Tavro/dashboard/data/data_sources.h"
#include "Tavro/dashboard/data/sample_store.h"
#include "Tavro/model/metrics_watched.h"
#include "Tavro/model/monitor_config.h"
#include "Tavro/storage/alert_event.h"
#include "platform/preferences.h"

#include <QObject>
#include <QTimeZone>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace tavro::storage {
class MetricsStorage;
}

namespace tavro::dashboard {

// Runs a piece of work off the main thread.
using Executor = std::function<void(std::function<void()>)>;

// What the view model is built from; every empty member takes the standard one.
struct DashboardEnvironment {
    platform::Preferences* preferences = nullptr;  // "normalizeCPUPercent" and the store's settings
    // Builds the read-only store from the settings (standard folders when
    // empty). A null result leaves the dashboard without a store: loads end in
    // "Metrics storage is not available".
    std::function<std::shared_ptr<storage::MetricsStorage>(const model::MonitorConfig&)> makeStorage;
    std::function<std::chrono::steady_clock::time_point()> clock;  // pin throttle
    Executor executor;                        // background work; a small pool of the dashboard's own
    std::optional<QTimeZone> deviceTimeZone;  // the machine's zone; the system zone when absent
    DayReader dayReader;                      // reads a stored day; readStoredDay when empty
};

// The settings a dashboard builds its store from: the stored preferences over
// the defaults, read without the secret store (no keyring prompt) and without
// the collector token.
model::MonitorConfig dashboardSettings(platform::Preferences& preferences);

class DashboardViewModel : public QObject {
    Q_OBJECT
public:
    using Phase = FetchPhase<SampleView>;

    static constexpr int maxChartPoints = 200;       // drawn series, not zoomed
    static constexpr int maxCachedResolution = 2000;  // whole-range series
    static constexpr int maxZoomChartPoints = 500;   // drawn series of a zoom range
    static constexpr double pinnedThrottleInterval = 0.1;  // seconds between pins of one chart
    static constexpr double minimumZoomSeconds = 30.0;
    static constexpr const char* kNormalizeCPUKey = "normalizeCPUPercent";

    // The standard environment. Reads "normalizeCPUPercent" and the settings;
    // loads nothing (call loadMetrics()).
    explicit DashboardViewModel(QObject* parent = nullptr);
    explicit DashboardViewModel(DashboardEnvironment environment, QObject* parent = nullptr);
    ~DashboardViewModel() override;  // cancels its background work

    // --- load state ------------------------------------------------------
    const Phase& fetchPhase() const { return fetchPhase_; }
    bool isRebuilding() const { return rebuildingJobs_ > 0; }   // a chart build, day reload or host switch runs
    bool isZoomRebuilding() const { return isZoomRebuilding_; }  // the series of a new zoom range are built
    double loadProgress() const { return loadProgress_; }        // 0..1; -1 indeterminate
    const std::string& loadPhaseLabel() const { return loadPhaseLabel_; }  // "" when idle

    // --- data source -----------------------------------------------------
    // Loads the stored days and the selected day, else the newest that holds
    // samples (the newest when none does). Returns at
    // once. While nothing is shown: "fetching", then progress 0 "Discovering
    // data...", 0.1 "Reading metrics from disk..." (rising while files are
    // read), -1 "Building charts...", and finally 1 "" with success, empty or
    // failure. With samples shown it reloads quietly and keeps them on failure.
    void loadMetrics();
    const std::vector<std::string>& availableDays() const { return availableDays_; }  // "yyyy-MM-dd", newest first
    const std::optional<std::string>& selectedDay() const { return selectedDay_; }
    // Another day: clears the zoom and (unless picked files are shown) reloads
    // that day with progress -1 "Loading..." while isRebuilding.
    void setSelectedDay(const std::optional<std::string>& day);

    // Shows the samples of picked files and folders (extension "jsonl").
    void loadFromExternalPaths(const std::vector<std::string>& paths);
    // Back to the stored data.
    void clearExternalData();
    const std::optional<std::string>& externalSourcePath() const { return externalSourcePath_; }  // label, or absent
    const std::optional<std::string>& externalSourceHostname() const { return externalSourceHostname_; }
    // Lines of the last loaded day or files of which nothing could be read.
    std::int64_t unreadableLineCount() const { return unreadableLines_; }

    // Host names of the loaded data, ascending, when two or more; else empty.
    const std::vector<std::string>& multipleHostnamesDetected() const { return multipleHostnames_; }
    const std::optional<std::string>& selectedHostname() const { return selectedHostname_; }
    void selectHostname(const std::optional<std::string>& name);

    // The zone times are shown in; absent means the system zone.
    const std::optional<QTimeZone>& sourceTimezone() const { return sourceTimezone_; }
    // This machine's zone (the environment's, else the system's).
    QTimeZone deviceTimeZone() const { return QTimeZone(deviceZoneId_); }
    // The samples being charted (one host's when there are several), in time order.
    const SampleView& metrics() const { return metrics_; }
    // Samples in the files of the shown day that are dated on another day (a
    // clock gone wrong): left out of every figure and chart.
    std::size_t samplesOutsideDay() const { return samplesOutsideDay_; }
    // Samples of picked files dated far from the rest (see keepMainSpan):
    // left out of every figure and chart.
    std::size_t samplesWithStrayDates() const { return strayDateSamples_; }
    // Samples whose time cannot be read (nothing to draw them at): left out
    // of every figure and chart.
    std::size_t samplesWithoutDate() const { return undatedSamples_; }
    // Shown samples (of every host) that lost figures: values that could not
    // be read, or beyond what any machine shows.
    std::size_t samplesWithFiguresLeftOut() const { return figuresLeftOut_; }
    const std::vector<storage::AlertEvent>& alertEvents() const { return alertEvents_; }  // newest first

    // --- whole-range facts of the last build -----------------------------
    std::int64_t sampleCount() const { return cached_->sampleCount; }
    const std::string& timeRange() const { return timeRange_; }  // "MMM d, h:mm AP – MMM d, h:mm AP" or "No data"
    // The newest sample that carries system information, else the newest.
    const std::optional<CompactMetric>& latestMetrics() const { return cached_->latestMetrics; }
    std::optional<double> avgCpuIdle() const { return cached_->avgCpuIdle; }
    std::optional<double> avgCpuUsage() const { return cached_->avgCpuUsage; }
    const std::string& peakThermalState() const { return cached_->peakThermalState; }
    // Whether the loaded samples have any thermal reading (see CachedChartData).
    bool hasThermalData() const { return cached_->hasThermalData; }
    const std::string& peakMemoryPressure() const { return cached_->peakMemoryPressure; }
    std::optional<double> avgSwapUsedMB() const { return cached_->avgSwapUsedMB; }
    std::optional<double> avgBatteryPercent() const { return cached_->avgBatteryPercent; }
    std::optional<double> avgGpuUtilization() const { return cached_->avgGpuUtilization; }
    std::optional<double> avgDiskFreeGB() const { return cached_->avgDiskFreeGB; }
    // First and last dates of the whole-range CPU-usage series.
    std::optional<Date> dataStartDate() const;
    std::optional<Date> dataEndDate() const;

    // --- figures of the shown range (the zoom range while zoomed) ---------
    std::optional<double> avgMemoryUsedGB() const { return shown().avgMemoryUsedGB; }
    std::optional<double> peakMemoryUsedGB() const { return shown().peakMemoryUsedGB; }
    std::int64_t thermalWarningCount() const { return shown().thermalWarningCount; }
    std::int64_t memoryPressureEventCount() const { return shown().memoryPressureEventCount; }
    // Highest CPU usage of every sample of the shown range (first of equals).
    std::optional<PeakValue> peakCpuUsage() const { return shown().peakCpuUsage; }
    std::string formattedPeakCpu() const { return formatPeakCpu(peakCpuUsage()); }
    // Bytes of every sample of the shown range, summed saturating.
    std::int64_t totalNetworkBytesIn() const { return shown().totalNetworkBytesIn; }
    std::int64_t totalNetworkBytesOut() const { return shown().totalNetworkBytesOut; }
    const std::vector<ProcessAggregate>& topCPUProcesses() const { return drawn_->topCPU; }
    const std::vector<ProcessAggregate>& topMemoryProcesses() const { return drawn_->topMemory; }
    const std::vector<core::ProcessNetworkInfo>& topNetworkProcesses() const { return drawn_->topNetwork; }
    // The first of the top CPU processes; its memory is that of the same
    // name among the top memory processes, absent when it is none of them.
    struct TopConsumer {
        std::string name;
        double avgCPU;
        std::optional<double> avgMemoryMB;
    };
    std::optional<TopConsumer> topCpuConsumer() const;

    // --- drawn series (at most 200 points, or 500 of a zoom range) --------
    const Series& cachedCpuUserData() const { return drawn_->cpuUser; }
    const Series& cachedCpuSystemData() const { return drawn_->cpuSystem; }
    const Series& cachedCpuUsageData() const { return drawn_->cpuUsage; }
    const Series& cachedMemoryActiveData() const { return drawn_->memoryActive; }
    const Series& cachedMemoryWiredData() const { return drawn_->memoryWired; }
    const Series& cachedMemoryCompressedData() const { return drawn_->memoryCompressed; }
    const Series& cachedMemoryUsedData() const { return drawn_->memoryUsed; }  // "Used", GB
    const Series& cachedSwapUsedData() const { return drawn_->swapUsed; }
    const Series& cachedDiskReadData() const { return drawn_->diskRead; }
    const Series& cachedDiskWriteData() const { return drawn_->diskWrite; }
    const Series& cachedNetworkInData() const { return drawn_->networkIn; }
    const Series& cachedNetworkOutData() const { return drawn_->networkOut; }
    const Series& cachedGpuUtilizationData() const { return drawn_->gpuUtilization; }
    const Series& cachedGpuRendererData() const { return drawn_->gpuRenderer; }
    const Series& cachedGpuTilerData() const { return drawn_->gpuTiler; }
    const Series& cachedBatteryData() const { return drawn_->battery; }
    const Series& cachedThermalStateData() const { return drawn_->thermalState; }
    const Series& cachedMemoryPressureData() const { return drawn_->memoryPressure; }
    std::uint64_t chartDataGeneration() const { return chartGeneration_; }

    // --- zoom and pin ------------------------------------------------------
    // Orders and clamps the range to the data; ignores spans under 30 s, the
    // current range and ranges with fewer than two CPU-usage points. Otherwise
    // zooms, clears the pin and rebuilds the drawn series for the range in the
    // background (isZoomRebuilding meanwhile).
    void setZoom(Date a, Date b);
    // Back to the whole range at once (the pin stays).
    void clearZoom();
    bool isZoomed() const { return zoomStart_.has_value() || zoomEnd_.has_value(); }
    const std::optional<Date>& zoomStartDate() const { return zoomStart_; }
    const std::optional<Date>& zoomEndDate() const { return zoomEnd_; }

    // A date pins it (from another chart at once; from the same chart at most
    // every 0.1 s, sooner ones dropped); no date removes the pin. New data of
    // another day, pick or host removes it too.
    void setPinnedDate(const std::optional<Date>& date, const std::optional<std::string>& chartID);
    const std::optional<Date>& pinnedDate() const { return pinnedDate_; }
    const std::optional<std::string>& pinnedChartID() const { return pinnedChartID_; }

    // Show per-process CPU per core; stored under "normalizeCPUPercent".
    bool normalizeCPU() const { return normalizeCPU_; }
    void setNormalizeCPU(bool on);
    // The divisor per-core figures use: latestMetrics' CPU count when at least 1, else 8.
    double cpuCountDivisor() const;

    // --- watched processes ---------------------------------------------------
    // Distinct patterns of the loaded watched-process lines, ascending.
    const std::vector<std::string>& availableProcessPatterns() const { return processPatterns_; }
    const std::optional<std::string>& selectedProcess() const { return selectedProcess_; }
    void selectProcess(const std::optional<std::string>& pattern);
    // Drawn series of the selected pattern (zoom range, at most 200 points).
    const Series& processSearchCPUData() const;  // divided per core while normalizeCPU is on
    const Series& processSearchMemoryData() const { return processDrawn_[1]; }
    const Series& processSearchNetworkInData() const { return processDrawn_[2]; }
    const Series& processSearchNetworkOutData() const { return processDrawn_[3]; }
    const Series& processSearchDiskReadData() const { return processDrawn_[4]; }
    const Series& processSearchDiskWriteData() const { return processDrawn_[5]; }
    bool hasProcessSearchResults() const;
    bool hasProcessNetworkData() const { return !processFull_[2].empty() || !processFull_[3].empty(); }
    bool hasProcessDiskData() const { return !processFull_[4].empty() || !processFull_[5].empty(); }
    std::uint64_t processDataGeneration() const { return processGeneration_; }

signals:
    // After every change of any value above, once per step.
    void changed();
    // Finer signals, each emitted before changed():
    void loadStateChanged();     // fetchPhase, isRebuilding, isZoomRebuilding, loadProgress, loadPhaseLabel
    void sourceChanged();        // days, day, external source, hosts, time zone, samples, alert and watched events
    void chartDataChanged();     // drawn series, tables, figures, zoom range (new chartDataGeneration)
    void pinChanged();           // pinnedDate, pinnedChartID
    void processSeriesChanged(); // selectedProcess, per-process series, normalizeCPU (new processDataGeneration)

private:
    struct Life;
    struct Prepared;
    struct LoadOutcome;
    enum Change : unsigned { kLoadState = 1, kSource = 2, kChartData = 4, kPin = 8, kProcess = 16 };
    enum class LoadKind { stored, dayReload, external };

    const CachedChartData& shown() const { return isZoomed() ? *drawn_ : *cached_; }
    void notify(unsigned changes);
    void setProgress(double progress, std::string label);

    // Background work: `work` runs on the executor; what it posts runs here.
    void run(std::function<void()> work);
    std::shared_ptr<std::atomic<bool>> newLoadRequest();
    std::shared_ptr<std::atomic<bool>> newBuildRequest();

    static void choose(Prepared& p, std::shared_ptr<const SampleStore> store, const std::optional<std::string>& day,
                       const std::optional<std::string>& preferredHost, const QTimeZone& device);
    static bool build(Prepared& p, const std::atomic<bool>* cancel);
    void startLoad(LoadKind kind, std::optional<std::string> day, std::vector<std::string> paths, bool hadData);
    void applyLoad(std::uint64_t request, LoadOutcome outcome);
    void finishFailure(DashboardError error, bool hadData);
    void applyPrepared(Prepared prepared, LoadKind kind);
    void resetToNoSamples();
    void installBuild(std::shared_ptr<const CachedChartData> full, std::shared_ptr<const CachedChartData> drawn);
    void clearZoomQuietly();
    void rebuildZoomFilteredData();
    void refreshProcessSeries();
    void setWatchedEvents(std::vector<model::WatchedProcessEvent> events);
    void updateNormalizedCPU();
    std::string currentSourceKey() const;
    Series filterByZoom(const Series& series) const;

    DashboardEnvironment env_;
    std::shared_ptr<Life> life_;
    std::shared_ptr<storage::MetricsStorage> storage_;
    platform::Preferences* prefs_;

    Phase fetchPhase_;
    int rebuildingJobs_ = 0;
    bool isZoomRebuilding_ = false;
    double loadProgress_ = 0;
    std::string loadPhaseLabel_;

    std::vector<std::string> availableDays_;
    std::optional<std::string> selectedDay_;
    std::optional<std::string> externalSourcePath_, externalSourceHostname_;
    std::int64_t unreadableLines_ = 0;
    std::vector<std::string> multipleHostnames_;
    std::optional<std::string> selectedHostname_;
    std::vector<std::pair<std::string, SampleView>> byHost_;  // when two or more hosts
    std::optional<QTimeZone> sourceTimezone_;
    SampleView metrics_;
    std::size_t samplesOutsideDay_ = 0, strayDateSamples_ = 0, undatedSamples_ = 0, figuresLeftOut_ = 0;
    std::vector<storage::AlertEvent> alertEvents_;
    std::vector<model::WatchedProcessEvent> watchedEvents_;
    std::vector<std::string> processPatterns_;
    std::string sourceKey_;  // day or pick, and host: a new one clears the zoom
    QByteArray deviceZoneId_;

    std::shared_ptr<const CachedChartData> cached_;         // whole range, 2000 points
    std::shared_ptr<const CachedChartData> unzoomedDrawn_;  // whole range, 200 points
    std::shared_ptr<const CachedChartData> drawn_;          // what the charts draw
    std::string timeRange_ = "No data";
    std::uint64_t chartGeneration_ = 0;

    std::optional<Date> zoomStart_, zoomEnd_;
    std::optional<Date> pinnedDate_;
    std::optional<std::string> pinnedChartID_;
    std::optional<std::chrono::steady_clock::time_point> lastPinnedUpdate_;  // never before the first pin
    bool normalizeCPU_ = false;

    std::optional<std::string> selectedProcess_;
    Series processFull_[6];   // CPU, memory, network in, network out, disk read, disk write
    Series processDrawn_[6];
    Series processCPUNormalized_;
    std::uint64_t processGeneration_ = 0;

    // Requests: only the newest of each kind applies its result.
    std::uint64_t loadRequest_ = 0, buildRequest_ = 0, zoomRequest_ = 0;
    std::shared_ptr<std::atomic<bool>> loadCancel_, buildCancel_, zoomCancel_;
};

}  // namespace tavro::dashboard
