/*
 * Feeds the popover in two steps: PopoverInputs::from copies the monitor's state, and
 * buildPopoverModel combines that copy with the settings, calling the builders for cards, process
 * lists and the watched section. The search is built apart from this, by searchModel, from the
 * typed text and the results. An empty optional means that the item has nothing to show. The
 * builders keep no state between calls. Row figures for screen readers are joined from the texts
 * already put in the row, so both say the same. keepFocusedRow works afterwards, on rows that are
 * already built.
 */
#include "Tavro/app/popover_model.h"

#include "Tavro/engine/performance_monitor.h"
#include "Tavro/engine/monitor_status.h"
#include "Tavro/engine/process_pins.h"
#include "Tavro/engine/upload_bookkeeping.h"
#include "Tavro/model/display_format.h"
#include "helper-core/process_naming.h"

#include <QDateTime>
#include <QLocale>
#include <QString>

#include <algorithm>

namespace tavro::app {
namespace {

using model::formatMB;
using model::formatPercent;

// Goes through QString so that letters outside ASCII are lowered too, which a byte by byte tolower
// would not do for UTF-8 text.
std::string lowered(const std::string& s) { return QString::fromStdString(s).toLower().toStdString(); }

std::string parenthesised(std::int64_t n) { return "(" + std::to_string(n) + ")"; }

// The accessible name is joined from the fields of `m`, because the parameters have been moved
// from by then.
MetricCardModel card(std::string title, std::string value, Tone tone, std::string help) {
    MetricCardModel m{std::move(title), std::move(value), tone, std::move(help), {}};
    m.accessibleName = m.title + ": " + m.value;
    return m;
}

// The pin of the process lists: never disabled (a sixth pin is refused by the monitor).
PinButtonModel listPin(const std::vector<std::string>& pinned, const std::string& name) {
    PinButtonModel p;
    // `enabled` keeps its default of true, unlike in searchPin.
    p.pinned = isPinnedName(pinned, name);
    p.symbol = p.pinned ? Symbol::pinFill : Symbol::pin;
    p.tone = p.pinned ? Tone::orange : Tone::secondary;
    p.tooltip = p.pinned ? "Unpin " + name : "Pin " + name + " (max " + std::to_string(kMaxPinned) + ")";
    return p;
}

// The pin of the search rows: disabled when full and not pinned.
PinButtonModel searchPin(const std::vector<std::string>& pinned, const std::string& name) {
    PinButtonModel p;
    p.pinned = isPinnedName(pinned, name);
    const bool room = pinned.size() < static_cast<std::size_t>(kMaxPinned);
    p.symbol = p.pinned ? Symbol::pinFill : Symbol::pin;
    p.tone = p.pinned ? Tone::orange : room ? Tone::secondary : Tone::faint;
    // An already pinned name stays enabled when the pins are full, since unpinning is what makes
    // room again.
    p.enabled = p.pinned || room;
    p.tooltip = p.pinned ? "Unpin " + name : !room ? "Maximum pinned reached" : "Pin " + name;
    return p;
}

// Figures in words for a screen reader: the shown ones, joined.
std::string inWords(std::initializer_list<std::optional<std::string>> parts) {
    // Missing and empty parts are skipped, and the comma is added only once something stands
    // before it: "CPU 12.3%", none and "PID 412" give "CPU 12.3%, PID 412".
    std::string out;
    for (const auto& p : parts)
        if (p && !p->empty()) out += (out.empty() ? "" : ", ") + *p;
    return out;
}

// A missing value stays missing, so inWords drops the label together with its figure.
std::optional<std::string> labelled(const char* name, const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    return std::string(name) + " " + *value;
}

// "(3)" as words: a count of processes, or (one process) its pid.
std::optional<std::string> countInWords(std::int64_t count, const std::vector<std::int64_t>& pids, bool showPIDs) {
    // The count goes before the pid, so a group of three reads "3 processes" even when PIDs are
    // shown. A single process with PIDs hidden adds nothing.
    if (count >= 2) return std::to_string(count) + " processes";
    if (showPIDs && !pids.empty()) return "PID " + std::to_string(pids.front());
    return std::nullopt;
}

// Gives the figure the list is ranked by. The `else if` belongs to the outer test, so a CPU list
// whose row has no CPU value gets none and does not fall back to the memory figure.
std::optional<std::string> valueText(core::ProcessValueType type, const std::optional<double>& cpu,
                                     const std::optional<double>& memory) {
    if (type == core::ProcessValueType::cpu) {
        if (cpu) return formatPercent(*cpu);
    } else if (memory) {
        return formatMB(*memory);
    }
    return std::nullopt;
}

}  // namespace

// Copies everything at once, so the models are built from values that cannot change under them.
// buildPopoverModel does not read searchResults; they are there for searchModel, which takes them
// as an argument.
PopoverInputs PopoverInputs::from(const engine::PerformanceMonitor& m) {
    PopoverInputs in;
    in.running = m.status().isRunning();
    in.helper = m.status().helperBannerState();
    in.lastCollection = m.status().lastCollection();
    in.pendingUploadCount = m.status().pendingUploadCount();
    in.pendingUploadBytes = m.status().pendingUploadBytes();
    in.storageSizeMB = m.status().storageSizeMB();
    in.successCount = m.status().successCount();
    in.totalUploadedCount = m.uploads().totalUploadedCount();
    in.lastUploadCount = m.uploads().lastUploadCount();
    in.lastUploadDate = m.uploads().lastUploadDate();
    in.lastError = m.status().lastError();
    in.setAsideEvents = m.status().setAside().events;
    in.setAsideFolder = m.status().setAside().folder;
    in.collectorRefusal = m.uploads().collectorRefusal();
    in.isUploading = m.uploads().isUploading();
    in.lastMetrics = m.status().lastMetrics();
    in.pinned = m.pins().pinnedProcesses();
    in.watched = m.pins().watchedMetrics();
    in.searchResults = m.pins().processSearchResults();
    return in;
}

// Handed out as a function so that buildPopoverModel gets its clock texts from the caller and does
// not depend on the machine's locale or time zone. The locale is looked up at each call, not when
// the function is made.
TimeText localeTimeText() {
    return [](model::Time t) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
        return QLocale::system().toString(QDateTime::fromMSecsSinceEpoch(ms).time(), QLocale::ShortFormat).toStdString();
    };
}

// buildPopoverModel enables Start by this answer. Storage alone is enough, so the upload fields
// count only while storage is off.
bool popoverHasDestination(const model::MonitorConfig& c) {
    if (c.storageEnabled) return true;
    return c.uploadEnabled && !c.hecEndpoint.empty() && !c.hecToken.empty();
}

// The lower bound belongs to each range: 49.9 is green, 50 is yellow, 80 is red. Whatever fits
// neither of the first two ranges, a negative figure included, ends as red.
Tone cpuTone(double percent) {
    if (percent >= 0 && percent < 50) return Tone::green;
    if (percent >= 50 && percent < 80) return Tone::yellow;
    return Tone::red;
}

// Compared in lower case, so "Warning" and "warning" get the same tone. An unknown word is shown
// as neutrally as a missing one.
Tone pressureTone(const std::optional<std::string>& pressure) {
    if (!pressure) return Tone::secondary;
    const std::string p = lowered(*pressure);
    if (p == "normal") return Tone::green;
    if (p == "warning") return Tone::yellow;
    if (p == "critical") return Tone::red;
    return Tone::secondary;
}

// Everything is lowered first, then the first character after white space is raised: "LOW memory"
// gives "Low Memory". Only white space starts a new word, so a hyphen does not.
std::string capitalizedWords(const std::string& text) {
    QString s = QString::fromStdString(text).toLower();
    bool start = true;
    for (auto& ch : s) {
        if (ch.isSpace()) {
            start = true;
        } else if (start) {
            ch = ch.toUpper();
            start = false;
        }
    }
    return s.toStdString();
}

// Each card has a fixed slot. A missing figure leaves its slot empty and does not move the later
// cards forward.
std::array<std::optional<MetricCardModel>, 4> metricCards(const model::SystemMetrics& s) {
    std::array<std::optional<MetricCardModel>, 4> cards;
    if (s.cpu) {
        // User and system time are added only when both are known, as 20 and 5 give 25; with
        // either one missing, loadPercent stands in for the sum.
        const double figure = s.cpu->userPercent && s.cpu->systemPercent ? *s.cpu->userPercent + *s.cpu->systemPercent
                                                                          : s.cpu->loadPercent;
        // The text shows the whole part, but the tone comes from the full figure, so 49.9 is still
        // green.
        auto whole = model::wholePart(figure);
        cards[0] = card("CPU", whole ? std::to_string(*whole) + "%" : model::kNotAvailable, cpuTone(figure),
                        "CPU Usage: Percentage of CPU time spent on work (user + system). Always 0-100%.");
    }
    if (s.memory) {
        const auto& p = s.memory->pressureString;
        cards[1] = card("Memory Pressure", p ? capitalizedWords(*p) : model::kNotAvailable, pressureTone(p),
                        "Memory Pressure: Linux indicator of memory availability. Normal = plenty free, Warning = "
                        "starting to compress, Critical = swapping to disk.");
    }
    if (s.power) {
        // A battery level goes before "AC", also while the machine is plugged in. An unknown
        // `onAC` counts as not plugged in.
        std::string value = s.power->batteryPercent ? std::to_string(*s.power->batteryPercent) + "%"
                            : s.power->onAC.value_or(false) ? "AC"
                                                            : model::kNotAvailable;
        cards[2] = card("Power", value, Tone::blue, "Power: Battery level or AC power status.");
    }
    if (s.system && s.system->uptimeHours) {
        cards[3] = card("Uptime", model::formatUptime(*s.system->uptimeHours), Tone::purple,
                        "Uptime: Time since last system restart.");
    }
    return cards;
}

// Compares without regard to case, so a pin kept as "Firefox" also marks a process named
// "firefox". The pins of the lists and of the search rows both rely on this.
bool isPinnedName(const std::vector<std::string>& pinned, const std::string& name) {
    const std::string key = lowered(name);
    return std::any_of(pinned.begin(), pinned.end(), [&](const std::string& p) { return lowered(p) == key; });
}

std::optional<std::size_t> keepFocusedRow(std::vector<ProcessRowModel>& rows, const ProcessRowModel& focused,
                                          std::size_t at, std::size_t limit,
                                          const std::function<bool(std::int64_t pid)>& running) {
    // The same row (name and, where shown, pid), else the same name: the pin acts on the name.
    auto same = [&](auto pred) { return std::find_if(rows.begin(), rows.end(), pred); };
    // The label is tried first because it can hold the pid: with "bash (10)" and "bash (20)" in
    // the list, the name alone would find whichever comes first.
    auto it = same([&](const ProcessRowModel& r) { return r.label == focused.label; });
    if (it == rows.end()) it = same([&](const ProcessRowModel& r) { return r.name == focused.name; });
    if (it != rows.end()) return static_cast<std::size_t>(it - rows.begin());
    // Without pids or without a `running` function the row counts as still alive and is put back
    // below. A combined row has ended only when none of its pids runs any more.
    const bool ended = !focused.pids.empty() && running &&
                       std::none_of(focused.pids.begin(), focused.pids.end(), running);
    if (ended) {
        // The empty list is handled first, because size() - 1 would wrap around on it. Otherwise a
        // focus at 4 in a list now three rows long goes to 2.
        if (rows.empty()) return std::nullopt;
        return std::min(at, rows.size() - 1);
    }
    // rows.size() keeps the insertion inside the vector, and limit - 1 keeps the row clear of the
    // trimming below. With a limit of 5, five rows and `at` 7, the row goes in at 4 and the old
    // fifth row is dropped. `limit` must be at least 1, as the subtraction is unsigned.
    at = std::min({at, rows.size(), limit - 1});
    rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(at), focused);
    // The row pushed past the end goes (never the focused one: it lies before the end).
    while (rows.size() > limit) rows.pop_back();
    return at;
}

std::string pidTooltip(const std::vector<std::int64_t>& pids, bool showPIDs, const std::string& fallback) {
    if (!showPIDs || pids.empty()) return fallback;
    if (pids.size() == 1) return "PID: " + std::to_string(pids[0]);
    std::string text = "PIDs: ";
    for (std::size_t i = 0; i < pids.size() && i < 5; ++i) text += (i ? ", " : "") + std::to_string(pids[i]);
    // Exactly five pids are listed without dots; a sixth adds them and is not listed itself.
    if (pids.size() > 5) text += "...";
    return text;
}

// Makes one row per process, or one row per group when aggregateProcesses is on. The order of the
// rows is that of the records or of the groups; nothing is sorted here. buildPopoverModel passes
// at most five records, so its groups are formed within those five.
ProcessListModel processList(const std::string& title, const std::string& help,
                             const std::vector<core::ProcessMetricInfo>& processes, core::ProcessValueType type,
                             const model::MonitorConfig& config, const std::vector<std::string>& pinned) {
    ProcessListModel list;
    list.title = title;
    list.help = help;
    list.combined = config.aggregateProcesses;
    // Rows of single processes are not cut to kTopListRows here; the caller has to pass a list of
    // the wanted length.
    if (!config.aggregateProcesses) {
        for (const auto& p : processes) {
            ProcessRowModel row;
            row.name = p.name;
            row.pids = {p.pid};
            row.label = config.showPIDsInUI ? p.name.str() + " (" + std::to_string(p.pid) + ")" : p.name.str();
            row.value = valueText(type, p.cpuPercent, p.memoryMB);
            row.pin = listPin(pinned, p.name);
            // Reads row.value, so the value must be set before this.
            row.figures = inWords({labelled(type == core::ProcessValueType::cpu ? "CPU" : "Memory", row.value),
                                   countInWords(1, {p.pid}, config.showPIDsInUI)});
            list.rows.push_back(std::move(row));
        }
        return list;
    }
    auto groups = core::ProcessAggregator::aggregate(processes, type, std::nullopt);
    // The size test is needed because begin() + kTopListRows would lie past the end of a shorter
    // list.
    if (groups.size() > kTopListRows) groups.erase(groups.begin() + kTopListRows, groups.end());
    for (const auto& g : groups) {
        ProcessRowModel row;
        row.name = g.baseName();
        row.pids.assign(g.pids().begin(), g.pids().end());
        row.label = g.baseName();
        row.elideMiddle = false;
        // A number in brackets can be a count or a pid. The count gets the blue tone, while the
        // pid keeps the default one, which tells "(3)" processes from process "(3)".
        if (g.processCount() >= 2) {
            row.badge = parenthesised(g.processCount());
            row.badgeTone = Tone::blue;
        } else if (config.showPIDsInUI && !g.pids().empty()) {
            row.badge = parenthesised(g.pids().front());
        }
        row.value = valueText(type, g.totalCPU(), g.totalMemory());
        // With PIDs hidden the tooltip falls back to the name of the group.
        row.tooltip = pidTooltip(g.pids(), config.showPIDsInUI, g.baseName());
        row.pin = listPin(pinned, g.baseName());
        row.figures = inWords({labelled(type == core::ProcessValueType::cpu ? "CPU" : "Memory", row.value),
                               countInWords(g.processCount(), g.pids(), config.showPIDsInUI)});
        list.rows.push_back(std::move(row));
    }
    return list;
}

// Whether the section shows depends on the pins, not on the measurements: with a pin set but
// nothing measured yet it is visible, has no rows and carries emptyNote.
WatchedSectionModel watchedSection(const std::vector<core::WatchedProcessMetrics>& watched,
                                   const std::vector<std::string>& pinned, const model::MonitorConfig& config) {
    WatchedSectionModel s;
    s.visible = !pinned.empty();
    if (!s.visible) return s;
    for (const auto& w : watched) {
        WatchedRowModel row;
        row.pattern = w.pattern;
        if (w.processCount >= 2) row.badge = parenthesised(w.processCount);
        else if (config.showPIDsInUI && !w.pids.empty()) row.badge = parenthesised(w.pids.front());
        row.cpu = formatPercent(w.cpuPercent);
        row.memory = formatMB(w.memoryMB);
        // Network and disk are left out while nothing is moving, and then they are missing from
        // the spoken figures too. CPU and memory are shown even at zero.
        if (w.networkTotalBytes() >= 1) row.network = model::formatBytes(w.networkTotalBytes());
        if (w.diskTotalBytesPerSec() > 0) row.disk = model::formatRate(w.diskTotalBytesPerSec());
        // With PIDs shown the pids take the place of the unpin hint; unpinTooltip names the action
        // in both cases.
        row.tooltip = pidTooltip(w.pids, config.showPIDsInUI, "Click to unpin " + w.pattern);
        row.unpinTooltip = "Unpin " + w.pattern;
        row.figures = inWords({labelled("CPU", row.cpu), labelled("memory", row.memory),
                               labelled("network", row.network), labelled("disk", row.disk),
                               countInWords(w.processCount, w.pids, config.showPIDsInUI)});
        s.rows.push_back(std::move(row));
    }
    s.emptyNote = watched.empty();
    return s;
}

// Three results need 3 × 18 + 12 = 66.
int searchListHeight(std::size_t results) { return static_cast<int>(results * 18 + 12); }

// The note about full pins is set before the early returns, so it also shows while the search
// field is empty. Both early returns leave listHeight at 0.
SearchModel searchModel(const std::string& searchText, const std::vector<core::ProcessSearchResult>& results,
                        const std::vector<std::string>& pinned, const model::MonitorConfig& config) {
    SearchModel m;
    m.grouped = config.aggregateProcesses;
    if (pinned.size() >= static_cast<std::size_t>(kMaxPinned))
        m.maxPinnedNote = "Max " + std::to_string(kMaxPinned) + " pinned";
    if (searchText.empty()) return m;
    if (results.empty()) {
        m.noMatchNote = true;
        return m;
    }
    for (const auto& r : results) {
        SearchRowModel row;
        row.name = r.name;
        if (r.instanceCount > 1) row.badge = parenthesised(r.instanceCount);
        row.cpu = formatPercent(r.cpuPercent);
        row.memory = formatMB(r.memoryMB);
        row.pin = searchPin(pinned, r.name);
        // Search rows pass no pids, so only a count of two or more is added to the figures.
        row.figures = inWords({labelled("CPU", row.cpu), labelled("memory", row.memory),
                               countInWords(r.instanceCount, {}, false)});
        m.rows.push_back(std::move(row));
    }
    m.listHeight = searchListHeight(results.size());
    return m;
}

// `time` must hold a function whenever lastCollection or lastUploadDate is set, since calling an
// empty std::function throws.
PopoverModel buildPopoverModel(const PopoverInputs& in, const model::MonitorConfig& c, const TimeText& time) {
    PopoverModel m;
    m.dotActive = in.running;
    m.dotAccessibleName = in.running ? "Collection active" : "Collection inactive";
    m.banner = bannerContent(in.helper);

    m.status = in.running ? "Running" : "Stopped";
    if (in.lastCollection) m.lastCollection = time(*in.lastCollection);
    m.pendingCount = std::to_string(in.pendingUploadCount) + " records";
    m.pendingSize = "(" + model::formatFixed(in.storageSizeMB, 1) + " MB)";
    m.collected = std::to_string(in.successCount);
    m.showUploaded = c.uploadEnabled;
    m.uploaded = std::to_string(in.totalUploadedCount);
    // Before the first upload there is no date and so no detail; afterwards it reads like "(12 @
    // 14:05)", the size of the last upload and its time.
    if (in.lastUploadDate)
        m.uploadedDetail = "(" + std::to_string(in.lastUploadCount) + " @ " + time(*in.lastUploadDate) + ")";
    if (in.setAsideEvents > 0) {
        m.setAside = std::to_string(in.setAsideEvents) + (in.setAsideEvents == 1 ? " event" : " events");
        m.setAsideWhere = "Refused by the collector while it took others; kept in " + in.setAsideFolder +
                          " (rejected-*.jsonl, the reasons in *.reason)";
    }
    // With upload off, a refusal the inputs still hold is not shown.
    if (c.uploadEnabled && in.collectorRefusal) {
        m.refused = "Every event";
        m.refusedWhy = "The collector " + engine::collectorRefusalText(*in.collectorRefusal);
    }
    m.error = in.lastError;

    // The minimal layout and a missing sample both leave the whole metrics block empty, process
    // lists included.
    if (!c.minimalUI && in.lastMetrics) {
        const auto& s = *in.lastMetrics;
        QuickMetricsModel q;
        q.cards = metricCards(s);
        q.hasProcesses = s.processes.has_value();
        if (s.processes) {
            // The smaller of the two sizes is taken so that a ranking of three records is not read
            // past its end.
            auto firstFive = [](const core::RecordList<core::ProcessMetricInfo>& all) {
                return std::vector<core::ProcessMetricInfo>(all.begin(),
                                                            all.begin() + std::min(kTopListRows, all.size()));
            };
            const std::string cpuHelp =
                "Top CPU: Processes using the most CPU. Values can exceed 100% when using multiple cores (e.g., "
                "200% = 2 full cores).";
            // An empty ranking is not the same as a missing one: the empty one gives no list,
            // while the missing one can get the placeholder made below.
            if (s.processes->topCPU && !s.processes->topCPU->empty())
                q.topCPU = processList("Top CPU", cpuHelp, firstFive(*s.processes->topCPU),
                                       core::ProcessValueType::cpu, c, in.pinned);
            if (s.processes->topMemory && !s.processes->topMemory->empty())
                q.topMemory = processList("Top Memory", "Top Memory: Processes using the most RAM (resident memory).",
                                          firstFive(*s.processes->topMemory), core::ProcessValueType::memory, c,
                                          in.pinned);
            // No CPU ranking yet (a sample for the screen before the helper's baseline): the list's
            // place is kept, as tall as the memory list, so that list does not move when it comes.
            if (!s.processes->topCPU && q.topMemory) {
                // Has to come after the memory list, whose rows it counts. When processes are
                // combined these are groups: five records in two groups reserve two rows.
                q.topCPU = processList("Top CPU", cpuHelp, {}, core::ProcessValueType::cpu, c, in.pinned);
                q.topCPU->measuringRows = q.topMemory->rows.size();
            }
        }
        m.metrics = std::move(q);
    }
    // Built outside the metrics block, so pinned processes stay visible in the minimal layout and
    // before the first sample.
    m.watched = watchedSection(in.watched, in.pinned, c);

    m.hasDestination = popoverHasDestination(c);
    m.startStop.title = in.running ? "Stop Collection" : "Start Collection";
    m.startStop.symbol = in.running ? Symbol::stop : Symbol::play;
    m.startStop.tone = in.running ? Tone::red : Tone::green;
    // Stop stays enabled when the destination is removed during a run; only starting needs one.
    m.startStop.enabled = in.running || m.hasDestination;
    m.startStop.tooltip =
        !in.running && !m.hasDestination ? "Configure storage or upload in Settings first" : std::string();
    m.startStop.accessibleHint = in.running ? "Stops metric collection" : "Starts metric collection";
    m.showUploadControl = c.uploadEnabled;
    m.uploadBusy = c.uploadEnabled && in.isUploading;
    // Any queued byte is worth sending, also below one estimated record.
    m.uploadEnabled = in.pendingUploadCount != 0 || in.pendingUploadBytes > 0;

    m.intervalText = "Interval: " + std::to_string(c.intervalSeconds) + "s";
    if (c.uploadEnabled) m.uploadIntervalText = "· Upload: " + std::to_string(c.uploadIntervalMinutes) + "m";
    return m;
}

}  // namespace tavro::app
