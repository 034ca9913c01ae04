// Everything the popover shows, computed from one snapshot of the monitor's
// published fields and the live settings. Pure: the popover's widgets only
// copy these texts, tones and flags onto themselves.
#pragma once

#include "Tavro/app/tray_presenter.h"
#include "Tavro/model/formatters.h"
#include "Tavro/model/metrics.h"
#include "Tavro/model/monitor_config.h"
#include "helper-core/process_records.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavro::engine {
class PerformanceMonitor;
}

namespace tavro::app {

// Colours by meaning; the widgets map them to the palette.
enum class Tone { primary, secondary, tertiary, faint, green, yellow, red, blue, purple, cyan, orange };

// The monitor's published fields the popover reads.
struct PopoverInputs {
    bool running = false;
    HelperBannerState helper = HelperBannerState::ok;
    std::optional<model::Time> lastCollection;
    std::int64_t pendingUploadCount = 0;
    std::int64_t pendingUploadBytes = 0;
    double storageSizeMB = 0;
    std::int64_t successCount = 0;
    std::int64_t totalUploadedCount = 0;
    std::int64_t lastUploadCount = 0;
    std::optional<model::Time> lastUploadDate;
    std::optional<std::string> lastError;
    std::int64_t setAsideEvents = 0;
    std::string setAsideFolder;
    // The collector's answer while it refuses every event (they stay queued).
    std::optional<std::string> collectorRefusal;
    bool isUploading = false;
    std::optional<model::SystemMetrics> lastMetrics;
    std::vector<std::string> pinned;
    std::vector<core::WatchedProcessMetrics> watched;
    std::vector<core::ProcessSearchResult> searchResults;

    static PopoverInputs from(const engine::PerformanceMonitor& monitor);
};

// A time of day in the locale's short time-only style.
using TimeText = std::function<std::string(model::Time)>;
TimeText localeTimeText();

// Local storage on, or upload on with an endpoint and a token (texts not trimmed).
bool popoverHasDestination(const model::MonitorConfig& config);

struct PinButtonModel {
    bool pinned = false;
    Symbol symbol = Symbol::pin;
    Tone tone = Tone::secondary;
    bool enabled = true;
    std::string tooltip;
    bool operator==(const PinButtonModel&) const = default;
};

struct MetricCardModel {
    std::string title;
    std::string value;
    Tone tone = Tone::primary;
    std::string help;
    std::string accessibleName;  // title + ": " + value
    bool operator==(const MetricCardModel&) const = default;
};

struct ProcessRowModel {
    std::string name;  // what the pin button pins
    std::vector<std::int64_t> pids;  // the processes of the row
    std::string label;
    bool elideMiddle = true;
    std::optional<std::string> badge;
    Tone badgeTone = Tone::secondary;
    std::optional<std::string> value;
    std::string tooltip;
    PinButtonModel pin;
    // The row's figures in words, read with its pin button ("CPU 12.3%, PID 412").
    std::string figures;
    bool operator==(const ProcessRowModel&) const = default;
};

struct ProcessListModel {
    std::string title;
    bool combined = false;
    std::string help;
    std::vector<ProcessRowModel> rows;
    // No ranking yet (the first second after launch): a note in the room of
    // this many rows, so the list below does not move when the rows come.
    std::optional<std::size_t> measuringRows;
    bool operator==(const ProcessListModel&) const = default;
};

struct WatchedRowModel {
    std::string pattern;
    std::optional<std::string> badge;
    std::string cpu;
    std::string memory;
    std::optional<std::string> network;
    std::optional<std::string> disk;
    std::string tooltip;
    std::string unpinTooltip;
    std::string figures;  // read with its unpin button
    bool operator==(const WatchedRowModel&) const = default;
};

struct WatchedSectionModel {
    bool visible = false;
    std::vector<WatchedRowModel> rows;
    bool emptyNote = false;
    bool operator==(const WatchedSectionModel&) const = default;
};

struct QuickMetricsModel {
    // CPU, memory pressure, power, uptime; none leaves an empty cell.
    std::array<std::optional<MetricCardModel>, 4> cards;
    bool hasProcesses = false;
    std::optional<ProcessListModel> topCPU;
    std::optional<ProcessListModel> topMemory;
    bool operator==(const QuickMetricsModel&) const = default;
};

struct StartStopModel {
    std::string title;
    Symbol symbol = Symbol::play;
    Tone tone = Tone::green;
    bool enabled = true;
    std::string tooltip;
    std::string accessibleHint;
    bool operator==(const StartStopModel&) const = default;
};

struct PopoverModel {
    // header
    bool dotActive = false;
    std::string dotAccessibleName;
    std::optional<BannerContent> banner;
    // status rows
    std::string status;
    std::optional<std::string> lastCollection;
    std::string pendingCount;
    std::string pendingSize;
    std::string collected;
    bool showUploaded = false;
    std::string uploaded;
    std::optional<std::string> uploadedDetail;
    // "3 events" refused by the collector while it took others, and where they are.
    std::optional<std::string> setAside;
    std::string setAsideWhere;
    // "Every event" while the collector refuses them all, and what it said.
    std::optional<std::string> refused;
    std::string refusedWhy;
    std::optional<std::string> error;
    // current metrics
    std::optional<QuickMetricsModel> metrics;
    WatchedSectionModel watched;
    // controls
    StartStopModel startStop;
    bool showUploadControl = false;
    bool uploadBusy = false;
    bool uploadEnabled = false;
    // footer
    bool hasDestination = false;
    std::string intervalText;
    std::optional<std::string> uploadIntervalText;
    bool operator==(const PopoverModel&) const = default;
};

PopoverModel buildPopoverModel(const PopoverInputs& in, const model::MonitorConfig& config, const TimeText& time);

// --- pieces, each tested on its own ----------------------------------------

Tone cpuTone(double percent);
Tone pressureTone(const std::optional<std::string>& pressure);
// Each word's first letter upper-case, the rest lower-case.
std::string capitalizedWords(const std::string& text);
std::array<std::optional<MetricCardModel>, 4> metricCards(const model::SystemMetrics& sample);
bool isPinnedName(const std::vector<std::string>& pinned, const std::string& name);
ProcessListModel processList(const std::string& title, const std::string& help,
                             const std::vector<core::ProcessMetricInfo>& processes, core::ProcessValueType type,
                             const model::MonitorConfig& config, const std::vector<std::string>& pinned);
// A list re-ranked while the keyboard is on a row's pin button: the process
// of that row stays in the list (where the ranking puts it, else, while it
// runs, at the place it had, with its last figures, the list kept to `limit`
// rows). Returns the row the focus goes to: the process's own; where it has
// ended (`running` says so of each of its pids), the row now at its place
// (the last one of a shorter list); none when the list is empty.
std::optional<std::size_t> keepFocusedRow(std::vector<ProcessRowModel>& rows, const ProcessRowModel& focused,
                                          std::size_t at, std::size_t limit,
                                          const std::function<bool(std::int64_t pid)>& running);
// "PID: 1", "PIDs: 1, 2, 3, 4, 5...", or the fallback.
std::string pidTooltip(const std::vector<std::int64_t>& pids, bool showPIDs, const std::string& fallback);
WatchedSectionModel watchedSection(const std::vector<core::WatchedProcessMetrics>& watched,
                                   const std::vector<std::string>& pinned, const model::MonitorConfig& config);

// The process search below the lists, for the text in its field.
struct SearchRowModel {
    std::string name;
    std::optional<std::string> badge;
    std::string cpu;
    std::string memory;
    PinButtonModel pin;
    std::string figures;  // read with its pin button
    bool operator==(const SearchRowModel&) const = default;
};
struct SearchModel {
    bool grouped = false;
    std::optional<std::string> maxPinnedNote;
    bool noMatchNote = false;
    std::vector<SearchRowModel> rows;
    int listHeight = 0;  // 0 when no list is shown
    bool operator==(const SearchModel&) const = default;
};
SearchModel searchModel(const std::string& searchText, const std::vector<core::ProcessSearchResult>& results,
                        const std::vector<std::string>& pinned, const model::MonitorConfig& config);
// N × 18 + 12 points: room for every result (the popover's lists scroll,
// the results have no scroll area of their own).
int searchListHeight(std::size_t results);

inline constexpr int kMaxPinned = model::Constants::Limits::maxPinnedProcesses;
// Rows of the "Top CPU" and "Top Memory" lists.
inline constexpr std::size_t kTopListRows = 5;

}  // namespace tavro::app
