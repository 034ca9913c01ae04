/*
 * Turns a time-ordered view of samples into chart series, process tables and summary figures. One
 * pass over the samples fills a raw list per series and the running sums and peaks; the gaps in
 * each series are then found, and each list is thinned to a point limit and turned into dated,
 * labelled points. The process tables are made on a second thread meanwhile and must be finished
 * before the figures are copied. A second, separately thinned set for drawing can be made from the
 * same raw lists, so these must stay unchanged after the first pass. Cancelling is noticed only
 * between the steps.
 */
#include "series_builder.h"

#include "Tavro/dashboard/data/big_array.h"
#include "Tavro/dashboard/data/downsampling.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <future>

namespace tavro::dashboard {

namespace {

// The values index kLabels, the raw lists, their times and gaps, and CachedChartData::series(k),
// so the order here must agree with all of them. A new series also needs a place in groups().
enum SeriesIndex {
    kCpuUser, kCpuSystem, kCpuIdle, kCpuUsage,
    kMemoryActive, kMemoryWired, kMemoryCompressed, kMemoryFree, kSwapUsed,
    kDiskRead, kDiskWrite, kNetworkIn, kNetworkOut,
    kGpuUtilization, kGpuRenderer, kGpuTiler, kBattery, kThermal, kPressure,
    kMemoryUsed,
};

// In the order of SeriesIndex. A label too few would still compile and leave a null pointer at the
// end, from which materialise() would build a std::string.
constexpr std::array<const char*, CachedChartData::kSeriesCount> kLabels = {
    "User", "System", "Idle", "CPU Usage", "Active", "Wired", "Compressed", "Free", "Swap Used", "Read",
    "Write", "In", "Out", "Utilization", "Renderer", "Tiler", "Battery", "Thermal", "Pressure", "Used"};

// Series reduced together: the driver's choice of samples is taken by the others.
struct Group {
    // Both are SeriesIndex values; a series without members is its own driver and is reduced
    // alone.
    int driver;
    std::vector<int> members;
};
// Each series stands here exactly once, as driver or as member. One left out would get no chosen
// points in reduceAll() and so come out empty, without any error.
const std::vector<Group>& groups() {
    static const std::vector<Group> g = [] {
        // The parts of a stacked total follow the total, so that user and system, or active, wired
        // and compressed, keep points at the same samples and still add up at each of them.
        std::vector<Group> out{{kCpuUsage, {kCpuUser, kCpuSystem}},
                               {kMemoryUsed, {kMemoryActive, kMemoryWired, kMemoryCompressed}}};
        for (int s : {kCpuIdle, kMemoryFree, kSwapUsed, kDiskRead, kDiskWrite, kNetworkIn, kNetworkOut,
                      kGpuUtilization, kGpuRenderer, kGpuTiler, kBattery, kThermal, kPressure})
            out.push_back({s, {}});
        return out;
    }();
    return g;
}

// One series before reduction: the view positions of its samples and its values.
// Both lie in room for one entry per sample, handed out by the builder.
struct Raw {
    // These spans cover only the filled part of the room; their size is the number of points so
    // far. Positions count from the start of the view, not from the first parsed sample.
    std::span<std::uint32_t> pos;
    std::span<double> y;
    // Grows the spans by one over room already there, without a check. It holds because collect()
    // gives each series one slot per parsed sample and adds at most one point per sample to a
    // series; a second add for the same sample could run into the next series' slots.
    void add(std::size_t p, double v) {
        const std::size_t n = pos.size();
        pos = {pos.data(), n + 1};
        y = {y.data(), n + 1};
        pos[n] = static_cast<std::uint32_t>(p);
        y[n] = v;
    }
};

// Expects lower-case text, as lowered() gives it. 0 means a state not known here, which never
// becomes the peak and is no warning.
int thermalRank(const std::string& lower) {
    if (lower == "critical") return 4;
    if (lower == "serious") return 3;
    if (lower == "fair") return 2;
    if (lower == "nominal") return 1;
    return 0;
}
// Has one rank fewer than the thermal scale, so the numbers of the two must not be compared. 0
// again means unknown text, but collect() counts that as a pressure event.
int pressureRank(const std::string& lower) {
    if (lower == "critical") return 3;
    if (lower == "warning") return 2;
    if (lower == "normal") return 1;
    return 0;
}
std::string lowered(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which bytes of UTF-8 text are where char is signed.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

struct Averager {
    double sum = 0;
    std::int64_t count = 0;
    void add(double v) {
        sum += v;
        ++count;
    }
    // No values give nullopt rather than 0, so a figure never measured stays apart from one that
    // averaged 0.
    std::optional<double> value() const { return count > 0 ? std::optional<double>(sum / double(count)) : std::nullopt; }
};

// Serves for one run() only: the sums, peaks and raw lists are never reset. It keeps references to
// the view and the options, which must outlive it.
class Builder {
public:
    Builder(const SampleView& samples, const BuildOptions& options) : v_(samples), st_(samples.store()), o_(options) {}

    // nullopt means cancelled and nothing else; an empty view gives a ChartBuild with nothing
    // filled in.
    std::optional<ChartBuild> run() {
        ChartBuild build;
        if (v_.empty()) return build;
        // The process tables read the samples alone: they are made beside the series.
        auto tablesDone = std::async(std::launch::async, [this, &build] { tables(build.full); });
        // Shares build.full with the table thread. That works without a lock because tables()
        // writes only topCPU, topMemory and topNetwork, while this thread writes the series and
        // leaves the figures until after the join.
        collect();
        // Returning here still waits for the tables: the future from std::async blocks in its
        // destructor, and being declared after build it is destroyed first, so the thread never
        // writes to a dead object.
        if (cancelled()) return std::nullopt;
        findGaps();
        auto chosenFull = reduceAll(o_.maxPoints);
        materialise(build.full, chosenFull);
        // Joins the table thread and rethrows what it threw. copyFigures() below reads the tables,
        // so this cannot move behind it.
        tablesDone.get();
        if (cancelled()) return std::nullopt;
        figures(build.full);
        if (o_.drawnPoints > 0) {
            // Thinned anew from the raw lists, not from the full set, so its points need not be a
            // subset of those in build.full.
            materialise(build.drawn, reduceAll(o_.drawnPoints));
            copyFigures(build.full, build.drawn);
        }
        if (cancelled()) return std::nullopt;
        return build;
    }

private:
    // Relaxed order is enough as the flag carries no other data with it. Without a flag the build
    // cannot be cancelled.
    bool cancelled() const { return o_.cancel && o_.cancel->load(std::memory_order_relaxed); }

    void collect() {
        const std::size_t n = v_.size();
        // In time order the samples with unparsed timestamps come first, so all from p0_ on have a
        // date. If none parsed, p0_ equals n and every series stays empty.
        p0_ = v_.firstParsed();
        times_.resize(n - p0_);
        for (std::size_t i = p0_; i < n; ++i) times_[i - p0_] = double(v_[i].instantNs) / 1e9;
        // One room for every series: a few huge pages instead of thousands of small ones.
        posRoom_.emplace(raw_.size() * (n - p0_));
        yRoom_.emplace(raw_.size() * (n - p0_));
        // Series k owns the k-th stretch of n - p0_ slots: with 1,000 parsed samples, series 3
        // starts at slot 3,000. The spans start with size 0 and grow in Raw::add().
        for (std::size_t k = 0; k < raw_.size(); ++k) {
            raw_[k].pos = {posRoom_->data() + k * (n - p0_), 0};
            raw_[k].y = {yRoom_->data() + k * (n - p0_), 0};
        }
        // Ranks by name id, -1 for not yet looked up. Names are interned, so each distinct text is
        // lowered and compared once per cache instead of once per sample.
        std::vector<std::int8_t> thermalRanks(st_.nameCount(), -1), pressureRanks(st_.nameCount(), -1);
        auto rankOf = [&](std::vector<std::int8_t>& cache, NameId id, int (*rank)(const std::string&)) {
            if (cache[id] < 0) cache[id] = static_cast<std::int8_t>(rank(lowered(st_.name(id))));
            return int(cache[id]);
        };
        int peakThermalRank = 0, peakPressureRank = 0;
        for (std::size_t p = p0_; p < n; ++p) {
            const auto& s = v_[p];
            if (s.has(DashboardSample::hasCpu)) {
                if (present(s.userPercent)) raw_[kCpuUser].add(p, s.userPercent);
                if (present(s.systemPercent)) raw_[kCpuSystem].add(p, s.systemPercent);
                if (present(s.idlePercent)) {
                    raw_[kCpuIdle].add(p, s.idlePercent);
                    idle_.add(s.idlePercent);
                }
                if (present(s.userPercent) && present(s.systemPercent)) {
                    const double usage = s.userPercent + s.systemPercent;
                    raw_[kCpuUsage].add(p, usage);
                    usage_.add(usage);
                    // Only a greater value replaces the peak, so of equal peaks the earliest gives
                    // the date. Dereferencing date() relies on the loop starting at p0_.
                    if (!peakCpu_ || usage > peakCpu_->value) peakCpu_ = PeakValue{usage, *s.date()};
                }
                if (present(s.thermalLevel)) raw_[kThermal].add(p, s.thermalLevel);
                if (s.thermalState != kNoName) {
                    const int rank = rankOf(thermalRanks, s.thermalState, thermalRank);
                    // The text kept is that of the first sample to reach the highest rank. Both
                    // peak ranks start at 0, so unknown states leave the peak text at "Unknown".
                    if (rank > peakThermalRank) {
                        peakThermalRank = rank;
                        peakThermalText_ = capitalized(st_.name(s.thermalState));
                    }
                    // Only the ranked states above nominal: "unknown" (no sensor) is no warning.
                    if (rank >= 2) ++thermalWarnings_;
                    if (rank >= 1) hasThermalData_ = true;
                }
            }
            if (s.has(DashboardSample::hasMemory)) {
                // Memory figures are charted in GB, hence the division by 1024; swap below stays
                // in MB, for the chart and its average alike.
                if (present(s.activeMB)) raw_[kMemoryActive].add(p, s.activeMB / 1024);
                if (present(s.wiredMB)) raw_[kMemoryWired].add(p, s.wiredMB / 1024);
                if (present(s.compressedMB)) raw_[kMemoryCompressed].add(p, s.compressedMB / 1024);
                if (present(s.freeMB)) raw_[kMemoryFree].add(p, s.freeMB / 1024);
                if (present(s.swapUsedMB)) {
                    raw_[kSwapUsed].add(p, s.swapUsedMB);
                    swap_.add(s.swapUsedMB);
                }
                if (present(s.pressureLevel)) raw_[kPressure].add(p, s.pressureLevel);
                if (s.pressureString != kNoName) {
                    const int rank = rankOf(pressureRanks, s.pressureString, pressureRank);
                    if (rank > peakPressureRank) {
                        peakPressureRank = rank;
                        peakPressureText_ = capitalized(st_.name(s.pressureString));
                    }
                    if (rank != 1) ++pressureEvents_;  // rank 1 is "normal" alone
                }
                // Absent parts count as 0; a part left out as impossible
                // leaves the sample out of the used memory altogether.
                auto orZero = [](double v) { return present(v) ? v : 0.0; };
                // With 4096 MB active, 2048 MB wired and compressed absent this gives 6 GB. It
                // enters the average and the peak, but not the series, which needs all three
                // parts.
                const double used = (orZero(s.activeMB) + orZero(s.wiredMB) + orZero(s.compressedMB)) / 1024;
                if (!isLeftOut(s.activeMB) && !isLeftOut(s.wiredMB) && !isLeftOut(s.compressedMB)) {
                    usedMemory_.add(used);
                    if (used > peakUsed_) peakUsed_ = used;
                }
                if (present(s.activeMB) && present(s.wiredMB) && present(s.compressedMB)) raw_[kMemoryUsed].add(p, used);
            }
            if (s.has(DashboardSample::hasDisk)) {
                if (present(s.readKBPerSec)) raw_[kDiskRead].add(p, s.readKBPerSec);
                if (present(s.writeKBPerSec)) raw_[kDiskWrite].add(p, s.writeKBPerSec);
                if (present(s.freeGB)) diskFree_.add(s.freeGB);
            }
            if (s.has(DashboardSample::hasNetwork)) {
                if (s.has(DashboardSample::hasBytesIn)) {
                    raw_[kNetworkIn].add(p, double(s.bytesIn) / 1024 / 1024);
                    // Summed with saturatingAdd() because a plain + that overflows a signed
                    // integer is undefined behaviour.
                    bytesIn_ = saturatingAdd(bytesIn_, s.bytesIn);
                }
                if (s.has(DashboardSample::hasBytesOut)) {
                    raw_[kNetworkOut].add(p, double(s.bytesOut) / 1024 / 1024);
                    bytesOut_ = saturatingAdd(bytesOut_, s.bytesOut);
                }
            }
            // Renderer and tiler figures count only beside a device figure; without one the whole
            // GPU record is passed over.
            if (s.has(DashboardSample::hasGpu) && present(s.deviceUtilization)) {
                raw_[kGpuUtilization].add(p, s.deviceUtilization);
                gpu_.add(s.deviceUtilization);
                if (present(s.rendererUtilization)) raw_[kGpuRenderer].add(p, s.rendererUtilization);
                if (present(s.tilerUtilization)) raw_[kGpuTiler].add(p, s.tilerUtilization);
            }
            if (s.has(DashboardSample::hasPower) && present(s.batteryPercent)) {
                raw_[kBattery].add(p, s.batteryPercent);
                battery_.add(s.batteryPercent);
            }
        }
    }

    // Each series' sample times (kept for both reductions) and where its
    // samples are missing for much longer than its interval.
    void findGaps() {
        for (int k = 0; k < CachedChartData::kSeriesCount; ++k) {
            const auto& r = raw_[k];
            auto& x = x_[k];
            x.resize(r.pos.size());
            // Series skip samples that lack their figure, so each needs its own list of times.
            // Positions count from the view's start and times_ from p0_, hence the subtraction.
            for (std::size_t i = 0; i < x.size(); ++i) x[i] = times_[r.pos[i] - p0_];
            gaps_[k] = gapStarts(x);
        }
    }

    std::vector<std::size_t> reduceOne(int k, int maxPoints) const {
        return downsampleIndices(x_[k], raw_[k].y, maxPoints, gaps_[k]);
    }

    // Per series, the positions in its raw data that the reduction keeps.
    std::array<std::vector<std::size_t>, CachedChartData::kSeriesCount> reduceAll(int maxPoints) const {
        // The indexes refer to each series' own raw list, not to the view; only Raw::pos turns
        // them into view positions.
        std::array<std::vector<std::size_t>, CachedChartData::kSeriesCount> chosen;
        for (const auto& g : groups()) {
            const auto& driver = raw_[g.driver];
            chosen[g.driver] = reduceOne(g.driver, maxPoints);
            // A driver short enough to be kept whole, or empty, may still have members with more
            // points, from samples where another part was missing. Those members are then reduced
            // on their own instead of losing these points.
            const bool reduced = chosen[g.driver].size() < driver.pos.size();
            for (int m : g.members) {
                if (!reduced) {
                    chosen[m] = reduceOne(m, maxPoints);
                    continue;
                }
                // The member's points at the samples the driver kept (both in position order).
                const auto& member = raw_[m];
                auto& out = chosen[m];
                out.reserve(chosen[g.driver].size());
                std::size_t j = 0;
                // Walks both lists once, as j never goes back. Driver positions {0, 2, 5} with
                // indexes 0 and 2 chosen want samples 0 and 5; a member at {0, 1, 2, 5} yields
                // indexes 0 and 3.
                for (auto di : chosen[g.driver]) {
                    const auto want = driver.pos[di];
                    while (j < member.pos.size() && member.pos[j] < want) ++j;
                    if (j < member.pos.size() && member.pos[j] == want) out.push_back(j);
                }
            }
        }
        return chosen;
    }

    Date dateAt(std::size_t p) const { return *v_[p].date(); }

    void materialise(CachedChartData& data,
                     const std::array<std::vector<std::size_t>, CachedChartData::kSeriesCount>& chosen) const {
        for (int k = 0; k < CachedChartData::kSeriesCount; ++k) {
            auto& series = data.series(k);
            const auto& r = raw_[k];
            series.reserve(chosen[k].size());
            const std::string label = kLabels[k];
            // A point follows a gap when one of the series' gaps lies between it and the point before.
            const auto& gaps = gaps_[k];
            // Moves forward only, which needs the chosen indexes and the gaps in ascending order.
            // With a gap at index 5 and points 0, 3 and 7 chosen, point 7 is marked even though
            // point 5 itself was dropped.
            auto gap = gaps.begin();
            for (auto i : chosen[k]) {
                series.emplace_back(dateAt(r.pos[i]), r.y[i], label);
                bool follows = false;
                while (gap != gaps.end() && *gap <= i) {
                    follows = true;
                    ++gap;
                }
                // The first point has nothing before it to be cut off from, so it is never marked,
                // though gaps up to its index are still used up.
                series.back().followsGap = follows && series.size() > 1;
            }
        }
        attachProcesses(data.cpuUser, ListKind::cpu);
        attachProcesses(data.cpuUsage, ListKind::cpu);
        attachProcesses(data.memoryActive, ListKind::memory);
        attachProcesses(data.networkIn, ListKind::network);
        attachProcesses(data.networkOut, ListKind::network);
        attachProcesses(data.diskRead, ListKind::disk);
        attachProcesses(data.diskWrite, ListKind::disk);
    }

    enum class ListKind { cpu, memory, network, disk };
    static constexpr std::size_t kSnapshots = 5;

    void attachProcesses(Series& series, ListKind kind) const {
        if (times_.empty()) return;
        for (auto& point : series) {
            // Looked up by time, as a point holds a date and no position. Taking the nearest
            // sample allows for what the conversion to Date rounds off. The result counts from
            // p0_, which is added back.
            const auto& s = v_[p0_ + nearestSampleIndex(times_, secondsSinceEpoch(point.date()))];
            switch (kind) {
            case ListKind::cpu:
            case ListKind::memory: {
                const bool cpu = kind == ListKind::cpu;
                if (!s.has(cpu ? DashboardSample::hasTopCPU : DashboardSample::hasTopMemory)) break;
                const auto entries = cpu ? st_.topCPU(s) : st_.topMemory(s);
                // Falls back to 8 cores when the sample has no CPU record or a count below 1, so
                // cpuCores is at least 1.
                const std::int64_t cores = s.has(DashboardSample::hasCpu) && s.cpuCount >= 1 ? s.cpuCount : 8;
                // Made before the entries are read, so a list that was present but empty gives an
                // empty list, while an absent one leaves the optional unset.
                auto& out = point.topProcesses.emplace();
                out.reserve(std::min(entries.size(), kSnapshots));
                for (std::size_t i = 0; i < entries.size() && i < kSnapshots; ++i) {
                    ProcessSnapshot snap;
                    snap.pid = entries[i].pid;
                    snap.name = st_.name(entries[i].name);
                    snap.cpu = present(entries[i].cpuPercent) ? entries[i].cpuPercent : 0;
                    snap.memoryMB = present(entries[i].memoryMB) ? entries[i].memoryMB : 0;
                    snap.cpuCores = cores;
                    out.push_back(std::move(snap));
                }
                break;
            }
            case ListKind::network: {
                if (!s.has(DashboardSample::hasTopNetwork)) break;
                const auto entries = st_.topNetwork(s);
                auto& out = point.topNetworkProcesses.emplace();
                for (std::size_t i = 0; i < entries.size() && i < kSnapshots; ++i) {
                    NetworkProcessSnapshot snap;
                    snap.pid = entries[i].pid;
                    snap.name = st_.name(entries[i].name);
                    snap.bytesIn = entries[i].bytesIn;
                    snap.bytesOut = entries[i].bytesOut;
                    out.push_back(std::move(snap));
                }
                break;
            }
            case ListKind::disk: {
                if (!s.has(DashboardSample::hasTopDisk)) break;
                const auto entries = st_.topDisk(s);
                auto& out = point.topDiskProcesses.emplace();
                for (std::size_t i = 0; i < entries.size() && i < kSnapshots; ++i) {
                    DiskProcessSnapshot snap;
                    snap.pid = entries[i].pid;
                    snap.name = st_.name(entries[i].name);
                    snap.readBytesPerSec = entries[i].readBytesPerSec;
                    snap.writeBytesPerSec = entries[i].writeBytesPerSec;
                    out.push_back(std::move(snap));
                }
                break;
            }
            }
        }
    }

    // Runs on the second thread beside collect() and materialise(). It may read the view but must
    // not touch members that collect() fills, nor write fields of d that materialise() writes.
    void tables(CachedChartData& d) const {
        d.topCPU = aggregateProcesses(v_, ProcessList::topCPU, AggregateOrder::avgCPU);
        d.topMemory = aggregateProcesses(v_, ProcessList::topMemory, AggregateOrder::avgMemoryMB);
        d.topNetwork = aggregateNetworkProcesses(v_);
    }

    // Needs collect() to have finished and a view that is not empty, since n - 1 is used as an
    // index below; run() sees to both.
    void figures(CachedChartData& d) const {
        d.avgCpuIdle = idle_.value();
        d.avgCpuUsage = usage_.value();
        d.avgSwapUsedMB = swap_.value();
        d.avgBatteryPercent = battery_.value();
        d.avgGpuUtilization = gpu_.value();
        d.avgDiskFreeGB = diskFree_.value();
        d.avgMemoryUsedGB = usedMemory_.value();
        // A peak of 0 means no sample gave any used memory, and the figure is then left unset.
        if (peakUsed_ > 0) d.peakMemoryUsedGB = peakUsed_;
        d.peakThermalState = peakThermalText_;
        d.peakMemoryPressure = peakPressureText_;
        d.thermalWarningCount = thermalWarnings_;
        d.hasThermalData = hasThermalData_;
        d.memoryPressureEventCount = pressureEvents_;
        d.peakCpuUsage = peakCpu_;
        d.totalNetworkBytesIn = bytesIn_;
        d.totalNetworkBytesOut = bytesOut_;

        const std::size_t n = v_.size();
        // Counts every sample of the view, also those with unparsed timestamps, which enter no
        // series, average or total here.
        d.sampleCount = static_cast<std::int64_t>(n);
        if (p0_ < n) {
            d.timeRangeStartDate = dateAt(p0_);
            d.timeRangeEndDate = dateAt(n - 1);
        }
        // The newest sample whose system record was kept (the newest of its
        // host and date), else the newest.
        std::size_t latest = n - 1;
        // Testing i before lowering it lets the unsigned index reach 0 and stop there. If no
        // sample has a system record, latest stays at the last one.
        for (std::size_t i = n; i-- > 0;) {
            if (st_.systemInfo(v_[i])) {
                latest = i;
                break;
            }
        }
        d.latestMetrics = st_.compactMetric(v_[latest], true);
    }

    // Copies everything but the series. A figure added to figures() or tables() needs a line here
    // too, or it will be missing from the drawn set.
    static void copyFigures(const CachedChartData& from, CachedChartData& to) {
        to.topCPU = from.topCPU;
        to.topMemory = from.topMemory;
        to.topNetwork = from.topNetwork;
        to.sampleCount = from.sampleCount;
        to.timeRangeStartDate = from.timeRangeStartDate;
        to.timeRangeEndDate = from.timeRangeEndDate;
        to.latestMetrics = from.latestMetrics;
        to.avgCpuIdle = from.avgCpuIdle;
        to.avgCpuUsage = from.avgCpuUsage;
        to.peakThermalState = from.peakThermalState;
        to.peakMemoryPressure = from.peakMemoryPressure;
        to.avgSwapUsedMB = from.avgSwapUsedMB;
        to.avgBatteryPercent = from.avgBatteryPercent;
        to.avgGpuUtilization = from.avgGpuUtilization;
        to.avgDiskFreeGB = from.avgDiskFreeGB;
        to.avgMemoryUsedGB = from.avgMemoryUsedGB;
        to.peakMemoryUsedGB = from.peakMemoryUsedGB;
        to.thermalWarningCount = from.thermalWarningCount;
        to.hasThermalData = from.hasThermalData;
        to.memoryPressureEventCount = from.memoryPressureEventCount;
        to.peakCpuUsage = from.peakCpuUsage;
        to.totalNetworkBytesIn = from.totalNetworkBytesIn;
        to.totalNetworkBytesOut = from.totalNetworkBytesOut;
    }

    const SampleView& v_;
    const SampleStore& st_;
    const BuildOptions& o_;
    std::size_t p0_ = 0;
    std::vector<double> times_;  // seconds, for positions p0_..n-1
    std::optional<BigBuffer<std::uint32_t>> posRoom_;
    std::optional<BigBuffer<double>> yRoom_;
    std::array<Raw, CachedChartData::kSeriesCount> raw_;
    std::array<std::vector<double>, CachedChartData::kSeriesCount> x_;          // seconds of each raw series' points
    std::array<std::vector<std::size_t>, CachedChartData::kSeriesCount> gaps_;  // gapStarts of each raw series
    Averager idle_, usage_, swap_, battery_, gpu_, diskFree_, usedMemory_;
    double peakUsed_ = 0;
    std::string peakThermalText_ = "Unknown", peakPressureText_ = "Unknown";
    std::int64_t thermalWarnings_ = 0, pressureEvents_ = 0;
    bool hasThermalData_ = false;
    std::optional<PeakValue> peakCpu_;
    std::int64_t bytesIn_ = 0, bytesOut_ = 0;
};

}  // namespace

// Needs ascending times and at least one of them: with none, size() - 1 wraps round to a huge
// index. attachProcesses() returns early for that reason.
std::size_t nearestSampleIndex(std::span<const double> times, double t) {
    std::size_t lo = 0, hi = times.size() - 1;
    // Finds the first time not before t, or the last index when all are earlier.
    while (lo < hi) {
        std::size_t mid = (lo + hi) / 2;
        if (times[mid] < t) lo = mid + 1;
        else hi = mid;
    }
    if (lo == 0) return 0;
    // A tie goes to the later sample: for times {10, 20, 30}, t = 24 gives index 1, while t = 25
    // gives index 2.
    return std::fabs(times[lo] - t) <= std::fabs(times[lo - 1] - t) ? lo : lo - 1;
}

// Upper-cases the first letter of each word and lower-cases the rest.
std::string capitalized(std::string_view text) {
    std::string out(text);
    bool start = true;
    for (auto& c : out) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalpha(u)) {
            c = static_cast<char>(start ? std::toupper(u) : std::tolower(u));
            start = false;
        } else {
            // Digits and bytes of non-ASCII characters belong to a word, and other characters end
            // it: "low-power 3RD" becomes "Low-Power 3rd".
            start = !(u >= 0x80 || std::isdigit(u));
        }
    }
    return out;
}

std::optional<ChartBuild> buildChartData(const SampleView& samples, const BuildOptions& options) {
    // The Builder lives only for this expression, so its references to the arguments stay valid
    // throughout.
    return Builder(samples, options).run();
}

}  // namespace tavro::dashboard
