// The samples the dashboard charts, held once, read-only and shared.
//
// A day of one-second samples is 86,400 records with up to fifty processes
// each. The dashboard keeps only what it charts, sums and shows of each sample
// (DashboardSample): numbers in place, process and host names interned once,
// process lists in shared arrays, the system record only where the side panel
// can show it. A SampleStore is built once by a SampleStoreBuilder on a
// background thread and never changes afterwards; views of it (SampleView:
// the samples of one host, of a zoom range) share it without copying.
#pragma once

#include "Tavro/dashboard/data/big_array.h"
#include "Tavro/dashboard/data/chart_types.h"
#include "Tavro/model/metrics.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <atomic>
#include <bit>
#include <thread>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tavro::dashboard {

using NameId = std::uint32_t;
inline constexpr NameId kNoName = std::numeric_limits<NameId>::max();

// Each distinct text once; ids count from 0 in order of first use.
class NamePool {
public:
    NameId intern(std::string_view text);
    const std::string& text(NameId id) const { return *texts_[id]; }
    std::size_t size() const { return texts_.size(); }
    void clear();

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, NameId, Hash, std::equal_to<>> ids_;
    std::vector<const std::string*> texts_;  // into ids_'s nodes, which never move
};

// Entries of the process lists. Absent figures are NaN (kLeftOut when left
// out as impossible); pids outside the
// 32-bit range are clamped (no system hands out such pids).
struct ProcessEntry {
    std::int32_t pid;
    NameId name;
    double cpuPercent;
    double memoryMB;
};
struct NetworkEntry {
    std::int32_t pid;
    NameId name;
    std::int64_t bytesIn;
    std::int64_t bytesOut;
};
struct DiskEntry {
    std::int32_t pid;
    NameId name;
    double readBytesPerSec;
    double writeBytesPerSec;
};

struct EntryRange {
    std::uint32_t offset = 0;
    std::uint32_t count = 0;
};

inline bool present(double v) { return !std::isnan(v); }
inline std::optional<double> optionalOf(double v) { return present(v) ? std::optional<double>(v) : std::nullopt; }

// Beyond these no machine goes: such a figure is damage, not data.
namespace figure_bounds {
inline constexpr double kMaxSharePercent = 100.5;             // a share of the whole machine (rounding may pass 100)
inline constexpr double kMaxProcessPercent = 100.0 * 65536;   // every core of the largest machine
inline constexpr double kMaxMemoryMB = 1024.0 * 1024 * 1024;  // 1 PiB
inline constexpr double kMaxDiskKBPerSec = 1e9;               // 1 TB/s
inline constexpr double kMaxDiskGB = 1e9;                     // 1 EB
inline constexpr double kMaxBytesPerSec = 1e12;               // 1 TB/s
inline constexpr std::int64_t kMaxBytesPerSample = 1'000'000'000'000'000;  // 1 PB in one interval
inline constexpr std::int64_t kMaxCpuCount = 65536;
inline constexpr std::int64_t kMaxUptimeSeconds = 100LL * 366 * 86400;
}  // namespace figure_bounds

// A figure left out as beyond what any machine shows: absent like any NaN
// (present() is false), but told apart from a figure the sample never gave,
// so that a summary leaves it out where an absent one would count as 0.
inline constexpr std::uint64_t kLeftOutBits = 0x7ff8'0000'1eff'0017ull;
inline constexpr double kLeftOut = std::bit_cast<double>(kLeftOutBits);
inline bool isLeftOut(double v) { return std::bit_cast<std::uint64_t>(v) == kLeftOutBits; }

// What the dashboard keeps of one sample. Absent figures are NaN (kLeftOut
// when left out as impossible), absent records and lists are flags.
struct DashboardSample {
    enum Flag : std::uint32_t {
        hasInstant = 1u << 0,  // the timestamp parsed
        hasOffset = 1u << 1,   // the timestamp ends in an offset or "Z"
        hasCpu = 1u << 2,
        hasMemory = 1u << 3,
        hasDisk = 1u << 4,
        hasNetwork = 1u << 5,
        hasGpu = 1u << 6,
        hasPower = 1u << 7,
        hasProcesses = 1u << 8,
        hasSystem = 1u << 9,
        hasTopCPU = 1u << 10,
        hasTopMemory = 1u << 11,
        hasTopNetwork = 1u << 12,
        hasTopDisk = 1u << 13,
        hasBytesIn = 1u << 14,
        hasBytesOut = 1u << 15,
        // Figures of the line were left out: unreadable, or beyond what any
        // machine shows (see SampleStorePart::add).
        hasLeftOutFigures = 1u << 16,
    };
    static constexpr double kAbsent = std::numeric_limits<double>::quiet_NaN();
    static constexpr std::uint32_t kNoSystemRecord = std::numeric_limits<std::uint32_t>::max();

    std::int64_t instantNs = 0;  // with hasInstant: nanoseconds since 1970
    std::uint32_t textOffset = 0, textLength = 0;  // the timestamp text in the store
    std::int32_t utcOffsetSeconds = 0;  // with hasOffset
    NameId host = kNoName;
    std::uint32_t flags = 0;

    double userPercent = kAbsent, systemPercent = kAbsent, idlePercent = kAbsent;
    std::int64_t cpuCount = 0;
    double thermalLevel = kAbsent;
    NameId thermalState = kNoName;

    double totalMB = kAbsent, activeMB = kAbsent, wiredMB = kAbsent, compressedMB = kAbsent, freeMB = kAbsent,
           swapUsedMB = kAbsent, pressureLevel = kAbsent;
    NameId pressureString = kNoName;

    double readKBPerSec = kAbsent, writeKBPerSec = kAbsent, freeGB = kAbsent;
    std::int64_t bytesIn = 0, bytesOut = 0;  // with hasBytesIn / hasBytesOut
    double deviceUtilization = kAbsent, rendererUtilization = kAbsent, tilerUtilization = kAbsent;
    double batteryPercent = kAbsent;

    EntryRange topCPU, topMemory, topNetwork, topDisk;
    std::uint32_t systemRecord = kNoSystemRecord;

    bool has(Flag f) const { return (flags & f) != 0; }
    std::optional<Date> date() const {
        if (!has(hasInstant)) return std::nullopt;
        return Date(std::chrono::duration_cast<Date::duration>(std::chrono::nanoseconds(instantNs)));
    }
};

class SampleStore {
public:
    std::size_t size() const { return samples_.size(); }
    // By read position (the order the files gave them).
    const DashboardSample& at(std::size_t readIndex) const { return samples_[readIndex]; }
    // Read positions in time order: unparsed timestamps first (in read order),
    // then by instant, equal instants in read order.
    const std::vector<std::uint32_t>& timeOrder() const { return *timeOrder_; }
    std::shared_ptr<const std::vector<std::uint32_t>> timeOrderShared() const { return timeOrder_; }

    std::string_view timestamp(const DashboardSample& s) const {
        return std::string_view(text_).substr(s.textOffset, s.textLength);
    }
    const std::string& name(NameId id) const { return names_.text(id); }
    std::size_t nameCount() const { return names_.size(); }
    const std::string& hostname(const DashboardSample& s) const { return names_.text(s.host); }

    std::span<const ProcessEntry> topCPU(const DashboardSample& s) const { return span(processes_, s.topCPU); }
    std::span<const ProcessEntry> topMemory(const DashboardSample& s) const { return span(processes_, s.topMemory); }
    std::span<const NetworkEntry> topNetwork(const DashboardSample& s) const { return span(network_, s.topNetwork); }
    // Only the first five entries of each disk list are kept (what read-outs show).
    std::span<const DiskEntry> topDisk(const DashboardSample& s) const { return span(disk_, s.topDisk); }
    // Kept for the newest sample that carries one of each host and date (the
    // date its timestamp names); null otherwise.
    const model::SystemInfo* systemInfo(const DashboardSample& s) const {
        return s.systemRecord == DashboardSample::kNoSystemRecord ? nullptr : &systemRecords_[s.systemRecord];
    }

    // The compact copy of a sample (system information only when asked for and kept).
    CompactMetric compactMetric(const DashboardSample& s, bool includeSystemInfo) const;

    // Bytes held, for the benchmark's accounting.
    std::size_t memoryBytes() const;

private:
    friend class SampleStoreBuilder;
    template <class T>
    static std::span<const T> span(const BigArray<T>& v, EntryRange r) {
        return std::span<const T>(v.data() + r.offset, r.count);
    }
    BigArray<DashboardSample> samples_;
    BigArray<ProcessEntry> processes_;
    BigArray<NetworkEntry> network_;
    BigArray<DiskEntry> disk_;
    std::vector<model::SystemInfo> systemRecords_;
    std::string text_;
    NamePool names_;
    std::shared_ptr<const std::vector<std::uint32_t>> timeOrder_;
};

// Consecutive samples kept apart, with names of their own, to be appended to
// a store in order: what one reading thread makes of its share of the input.
// Not thread-safe; clear() empties it and keeps its room for the next share.
class SampleStorePart {
public:
    // Figures beyond what any machine shows (a share over 100 %, memory
    // beyond 1 PiB, a negative rate...) are left out as unreadable values
    // are, and the sample is marked (hasLeftOutFigures), as it is when
    // `figuresLeftOut` says the reader left some out.
    void add(const model::SystemMetrics& sample, bool figuresLeftOut = false);
    // Takes the system record instead of copying it.
    void add(model::SystemMetrics&& sample, bool figuresLeftOut = false);
    std::size_t size() const { return samples_.size(); }
    bool empty() const { return samples_.empty(); }
    void clear();

private:
    friend class SampleStoreBuilder;
    struct SystemCandidate {
        bool parsed = false;
        std::int64_t instantNs = 0;
        std::uint32_t readIndex = 0;
        model::SystemInfo info;
        // The newest record wins; of equal ones the later read.
        bool replaces(const SystemCandidate& best) const {
            return parsed != best.parsed ? parsed : (!parsed || instantNs >= best.instantNs);
        }
    };
    // A host and the date a timestamp names (yyyymmdd, 0 for none).
    static std::uint64_t systemKey(NameId host, std::uint32_t date) { return (std::uint64_t(host) << 32) | date; }
    void addSample(const model::SystemMetrics& m, std::optional<model::SystemInfo>& system, bool figuresLeftOut);
    NameId name(std::string_view text, std::size_t slot);
    // Places of the names in a sample, for the last-seen comparison.
    static constexpr std::size_t kHostSlot = 0, kCpuSlots = 1, kMemorySlots = 64, kNetworkSlots = 128,
                                 kDiskSlots = 192;

    // As in a store, with this part's own name ids and offsets from 0.
    std::vector<DashboardSample> samples_;
    std::vector<ProcessEntry> processes_;
    std::vector<NetworkEntry> network_;
    std::vector<DiskEntry> disk_;
    std::string text_;
    NamePool names_;
    std::vector<NameId> lastNames_;
    std::unordered_map<std::uint64_t, SystemCandidate> newestSystem_;  // by systemKey, this part's host ids
};

// Fills a store one sample, or one part, at a time; not thread-safe.
class SampleStoreBuilder {
public:
    SampleStoreBuilder();
    ~SampleStoreBuilder();
    SampleStoreBuilder(const SampleStoreBuilder&) = delete;
    SampleStoreBuilder& operator=(const SampleStoreBuilder&) = delete;
    // Sizes the arrays once the first samples show how long a sample's line
    // is: call it with the bytes read so far and the bytes of all input.
    void noteBytesRead(std::uint64_t bytesRead, std::uint64_t totalBytes);
    void add(const model::SystemMetrics& sample, bool figuresLeftOut = false);
    void add(model::SystemMetrics&& sample, bool figuresLeftOut = false);  // see SampleStorePart::add
    // Appends the part's samples after those added so far, and empties it.
    void append(SampleStorePart& part);
    std::size_t size() const;
    // The store. A host name that had to be mended (it holds U+FFFD where
    // the line was not UTF-8) is taken for the one clean host name it can
    // stand for (each U+FFFD standing for any run of characters), or for the
    // only clean host when there is just one: a damaged line is no machine
    // of its own.
    std::shared_ptr<const SampleStore> finish();

private:
    void flush();
    void joinMendedHosts();
    void startPrefault();
    void stopPrefault();

    std::unique_ptr<SampleStore> store_;
    SampleStorePart pending_;  // samples added one at a time go through here
    std::vector<NameId> partNames_;  // a part's name ids in the store, while appending it
    std::unordered_map<std::uint64_t, SampleStorePart::SystemCandidate> newestSystem_;  // by systemKey
    bool reserved_ = false;
    // Faults in the reserved room on a thread of its own, ahead of the appends.
    std::thread prefault_;
    std::atomic<bool> prefaultStop_{false};
};

// Samples of one store in time order: all of them, one host's, or a range.
// Cheap to copy; never changes.
class SampleView {
public:
    SampleView() = default;
    SampleView(std::shared_ptr<const SampleStore> store, std::shared_ptr<const std::vector<std::uint32_t>> order);
    // Every sample of the store.
    static SampleView all(std::shared_ptr<const SampleStore> store);

    std::size_t size() const { return end_ - begin_; }
    bool empty() const { return size() == 0; }
    const DashboardSample& operator[](std::size_t i) const { return store_->at((*order_)[begin_ + i]); }
    // The store's read position of the i-th sample.
    std::uint32_t readIndex(std::size_t i) const { return (*order_)[begin_ + i]; }
    const SampleStore& store() const { return *store_; }
    const std::shared_ptr<const SampleStore>& storePtr() const { return store_; }
    explicit operator bool() const { return store_ != nullptr; }

    // Positions [from, to) of this view.
    SampleView slice(std::size_t from, std::size_t to) const;
    // The samples whose parsed time lies in [start, end], both included.
    SampleView range(Date start, Date end) const;
    // Index of the first sample whose timestamp parsed (the ones before did not).
    std::size_t firstParsed() const;

    // Distinct host names, ascending by byte value.
    std::vector<std::string> hostnames() const;
    // The samples of each host, each in this view's order.
    std::vector<std::pair<std::string, SampleView>> groupByHost() const;

    bool sameSamples(const SampleView& other) const {
        return store_ == other.store_ && order_ == other.order_ && begin_ == other.begin_ && end_ == other.end_;
    }

private:
    std::shared_ptr<const SampleStore> store_;
    std::shared_ptr<const std::vector<std::uint32_t>> order_;
    std::size_t begin_ = 0, end_ = 0;
};

// The samples dated near the rest (picked files may hold samples of a clock
// gone wrong, dated 1970 or 1900): times are split into runs where two
// neighbours lie more than kStrayGap apart. The run with the most samples is
// kept (of equal ones the latest); another run only when it holds at least
// kStrayRunSamples samples and a tenth of the largest, so a lone stray goes
// in a short file too. Samples whose time did not parse cannot be drawn:
// they go as well. `strayDates` and `undated` count the samples that go.
inline constexpr std::chrono::hours kStrayGap{24 * 30};
inline constexpr std::size_t kStrayRunSamples = 3;
SampleView keepMainSpan(const SampleView& view, std::size_t& strayDates, std::size_t& undated);

}  // namespace tavro::dashboard
