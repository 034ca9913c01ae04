// The per-process sampler: CPU percent from CPU-time deltas, the owning user,
// and the top-20 lists of one collection. Memory is the footprint: anonymous
// resident memory (statm's resident minus shared) plus swap (VmSwap of status,
// while the machine has swap in use), read in the collection that shows it.
//
// Costs: one /proc pass per collection (/proc listed again only once a process
// has been started; stat of every process; status only for
// the owner of a listed process not seen before, or for the swap while the machine swaps; io
// when disk rates are asked for), reused by the watched totals and the search
// that follow it; stat, io and statm are read through descriptors kept open from
// one pass to the next; statm only where a footprint is shown: for the top list
// by memory, of the processes whose resident + swap reaches the 20th footprint
// found; the TCP socket table from the kernel, only when a TCP segment has
// arrived since it was last read, mapped to processes through their
// descriptors only when a socket with traffic has no known holder.
#pragma once

#include "helper-core/core_metric_collector.h"
#include "helper-core/process_records.h"
#include "platform/procfs.h"
#include "platform/tcp_socket_stats.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tavro::core {

// One row of a sampling pass.
struct CollectedProcessInfo {
    std::int32_t pid = 0;
    std::int32_t ppid = 0;
    std::string name;
    double cpuPercent = 0;  // of one CPU: two busy cores show about 200
    double memoryMB = 0;  // the footprint
    std::string user;  // login name, or the decimal uid when it has none

    bool operator==(const CollectedProcessInfo&) const = default;
};

class ProcessCollector : public CoreMetricCollector<ProcessMetrics>,
                         public std::enable_shared_from_this<ProcessCollector> {
    struct Pass;

public:
    struct Options {
        platform::ProcSource source;  // the real /proc unless a test gives a fixture root
        // The kernel's TCP socket table; empty means NETLINK_SOCK_DIAG (tests give a fake).
        std::function<std::optional<platform::TcpSocketTable>()> socketTable;
        // TCP segments received so far (see platform::tcpSegmentsReceived): while it
        // stands still the table is not read again. Empty: /proc/net/snmp when the
        // table is the kernel's, else the table is read on every call.
        std::function<std::optional<std::uint64_t>()> tcpSegments;
        // Margin added to stat's resident size + swap when ranking by footprint,
        // for the kernel's per-CPU batching of those counters; negative means this machine's.
        std::int64_t footprintBoundSlackBytes = -1;
        // The stat and io files read on every pass, kept open (see KeptProcFiles).
        // Empty: the collector's own, over `source`. Several collectors over one source may share them.
        std::shared_ptr<platform::KeptProcFiles> files;
        // How a search that has no recent CPU baseline waits between its two passes; empty: it sleeps.
        std::function<void(std::chrono::nanoseconds)> wait;
    };

    static constexpr size_t topLimit = 20;
    // A pass younger than this serves the watched totals and the search that follow it.
    static constexpr double passReuseSeconds = 0.5;
    // A search whose CPU baseline is older than this (the collections read no CPU
    // figures: no watched totals follow them) measures over a window of its own.
    static constexpr double searchBaselineSeconds = 2.0;
    static constexpr std::chrono::milliseconds searchWindow{500};
    // A footprint read from statm serves later passes while the process shows no
    // activity in stat (no CPU time, no page fault, the same resident size), for
    // at most this long: a process that did not run cannot have changed its own memory.
    static constexpr double footprintKeepSeconds = 10.0;

    static std::shared_ptr<ProcessCollector> create(Options options);
    static std::shared_ptr<ProcessCollector> create() { return create(Options{}); }
    ~ProcessCollector() override;

    ProcessMetrics collect() override;

    // One sampling pass handed from call to call: a one-shot tool takes one and
    // makes its lists, disk rates, watched totals and search from it, so they
    // all agree however long it takes in between. Empty: no figures.
    class Snapshot {
    public:
        Snapshot() = default;

    private:
        friend class ProcessCollector;
        explicit Snapshot(std::shared_ptr<const Pass> pass) : pass_(std::move(pass)) {}
        std::shared_ptr<const Pass> pass_;
    };
    // A pass that moves the CPU baseline; withIo reads the disk counters too.
    Snapshot snapshot(bool withIo = false);
    ProcessMetrics collect(const Snapshot& snapshot);
    // The disk rates of the snapshot, against the disk counters of the previous
    // disk call; a snapshot without disk counters gives none and moves nothing.
    std::vector<ProcessDiskInfo> collectDiskStats(std::int64_t limit, const Snapshot& snapshot);
    std::vector<WatchedProcessMetrics> aggregateWatched(const std::vector<std::string>& prefixes,
                                                        const std::vector<std::string>& exactNames,
                                                        const Snapshot& snapshot);
    std::vector<ProcessSearchResult> searchProcesses(const std::string& query, std::int64_t limit, bool aggregate,
                                                     const Snapshot& snapshot);
    // Footprints are read in the collection that shows them, so no refresh
    // period applies: the sampling interval setting changes nothing here.
    void setMemoryUpdateInterval(std::int64_t) {}

    // Rows of one pass with every footprint read; a process that ends meanwhile
    // is left out. With updateBaseline false the pass measures against the
    // stored CPU baseline but leaves it.
    std::vector<CollectedProcessInfo> collectProcessInfo(bool updateBaseline = true);

    // Disk read and write rates since the previous call (from /proc/<pid>/io),
    // busiest first, at most 4 x limit entries. Takes the collection's pass.
    std::vector<ProcessDiskInfo> collectDiskStats(std::int64_t limit);
    // TCP bytes per process since the previous call, busiest first, at most
    // limit entries. The first call only takes the baseline. A call made while
    // another one runs returns the previous result at once.
    std::vector<ProcessNetworkInfo> collectNetworkStats(std::int64_t limit);

    // Totals of the processes whose name starts with the pattern (any case) or
    // equals the name exactly.
    WatchedProcessMetrics aggregateByPrefix(const std::string& pattern);
    WatchedProcessMetrics aggregateByExactName(const std::string& name);
    // Every pattern of one refresh totalled from one and the same sampling pass:
    // the prefixes first, then the exact names, in the order given.
    std::vector<WatchedProcessMetrics> aggregateWatched(const std::vector<std::string>& prefixes,
                                                        const std::vector<std::string>& exactNames);
    // Processes (or, with aggregate, applications) whose names contain the query.
    // Measured against the CPU baseline without moving it.
    std::vector<ProcessSearchResult> searchProcesses(const std::string& query, std::int64_t limit, bool aggregate);

    // statm reads for footprints so far.
    std::uint64_t footprintReadCount() const { return footprintReads_.load(); }

private:
    struct CPUSample {
        std::int32_t pid;
        std::uint64_t totalNs;      // utime + stime
        std::uint64_t timestampNs;  // monotonic clock of the pass
        std::uint64_t startTime;    // process start, tells a reused pid apart
    };
    // What cannot change while a process lives, kept by pid and start time.
    struct Identity {
        std::uint64_t startTime;
        std::string user;
    };
    struct FullName {
        std::uint64_t startTime;
        std::string comm;  // a new program in the process (exec) changes it
        std::string name;
    };
    struct DiskCounters {
        std::uint64_t bytesRead;
        std::uint64_t bytesWritten;
    };
    // What moves in stat when a process changes its own memory: its CPU time,
    // its page faults and its resident size; and its swap (while status is read for it).
    struct StatMark {
        std::uint64_t cpuTimeNs = 0;
        std::uint64_t pageFaults = 0;
        std::uint64_t rssBytes = 0;
        std::uint64_t swapBytes = 0;
        bool operator==(const StatMark&) const = default;
    };
    // The anonymous memory statm last gave for a process, and what its stat showed then.
    struct KeptFootprint {
        std::uint64_t startTime;
        StatMark mark;
        std::uint64_t anonymousBytes;
        std::uint64_t readAtNs;
    };
    // One pass over /proc: rows (memory 0 until their footprint is read) in
    // listing order, with what ranking by footprint and the disk rates need.
    struct Pass {
        std::uint64_t atNs = 0;
        bool listed = false;  // the process list could be read
        std::vector<CollectedProcessInfo> rows;
        std::vector<std::uint64_t> startTimes;
        std::vector<std::uint64_t> boundBytes;  // resident + swap + slack: never below the footprint
        std::vector<std::uint64_t> swapBytes;   // VmSwap, when the machine swaps
        std::vector<StatMark> marks;            // what stat showed of each row's activity
        std::vector<std::optional<DiskCounters>> io;  // filled when asked for
        // Footprints read so far for the rows (NaN: not read; negative: the process had
        // ended), so the lists, totals and search served by one pass share them.
        mutable std::mutex footprintLock;
        mutable std::vector<double> footprints;
    };

    explicit ProcessCollector(Options options);
    ProcessMetrics listsOf(const std::shared_ptr<const Pass>& pass);
    std::vector<ProcessDiskInfo> diskStatsOf(const std::shared_ptr<const Pass>& pass, bool ioAlone, std::int64_t limit);
    std::vector<WatchedProcessMetrics> watchedOf(const Pass& pass, const std::vector<std::string>& prefixes,
                                                 const std::vector<std::string>& exactNames);
    std::vector<ProcessSearchResult> searchOf(const Pass& pass, const std::string& query, std::int64_t limit,
                                              bool aggregate);
    std::shared_ptr<const Pass> samplingPass(bool updateBaseline, bool withIo);
    // The processes to read: the last listing of /proc while no process has been
    // started since (see ProcSource::lastPid), else a new one. `lastPid` is what
    // it was read against.
    std::optional<std::vector<std::int32_t>> processIds(std::optional<std::int64_t>& lastPid);
    // After a pass over the listing read against `lastPid`: the processes still there.
    void keepListing(std::optional<std::int64_t> lastPid, std::vector<std::int32_t> live);
    // The disk counters of every process and nothing else: rows hold pid and io
    // only (no name, CPU or memory), for the rows with any counter above 0.
    std::shared_ptr<const Pass> diskPass();
    // The pass a search measures with (see searchBaselineSeconds).
    std::shared_ptr<const Pass> searchPass();
    // The last pass when it is young enough, else a fresh one (which moves the CPU baseline when asked).
    std::shared_ptr<const Pass> recentPass(bool updateBaseline);
    // The footprint of row `i` of the pass in MB, rounded to 0.1, read once per
    // pass; empty when the process has ended.
    std::optional<double> footprintMB(const Pass& pass, size_t i);
    // Reads the footprints of the rows at `indexes` into their memory; returns
    // the indexes whose process was still there, in the same order.
    std::vector<size_t> applyFootprints(std::vector<CollectedProcessInfo>& rows, const Pass& pass,
                                        const std::vector<size_t>& indexes);
    // The top list by memory: footprints read in descending order of their
    // bound, a row listed once no unread bound can reach it. A row whose
    // process has ended (no footprint, no owner) leaves its place to the next
    // one, whose footprint is read the same way.
    std::vector<ProcessMetricInfo> topByFootprint(std::vector<CollectedProcessInfo>& rows, const Pass& pass, size_t k);
    std::string nameOf(std::int32_t pid, const Pass* pass);
    // The name of a process whose stat gave `comm`: past the kernel's 15 bytes
    // where they cut it (see ProcSource::untruncatedName), kept for the process's life.
    std::string processName(std::int32_t pid, std::uint64_t startTime, const std::string& comm);
    // The login name of a uid, kept for the process's life.
    std::string rememberOwner(std::int32_t pid, std::uint64_t startTime, std::uint32_t uid);
    // Fills the row's user from the kept owner, or from status; false when status cannot be read.
    bool userOf(CollectedProcessInfo& row, std::uint64_t startTime);
    static WatchedProcessMetrics totals(const std::string& pattern, const std::vector<CollectedProcessInfo>& rows,
                                        bool byPrefix, const std::vector<ProcessNetworkInfo>& network,
                                        const std::vector<ProcessDiskInfo>& disk);

    platform::ProcSource source_;
    std::shared_ptr<platform::KeptProcFiles> files_;
    std::function<std::optional<platform::TcpSocketTable>()> socketTable_;
    std::function<std::optional<std::uint64_t>()> tcpSegments_;
    std::uint64_t boundSlackBytes_;

    std::mutex diskIOLock_;
    std::unordered_map<std::int32_t, DiskCounters> diskIOBaseline_;
    std::optional<std::uint64_t> diskIOBaselineTime_;  // monotonic ns

    mutable std::mutex cachedStatsLock_;
    std::vector<ProcessNetworkInfo> lastNetworkStats_;
    std::vector<ProcessDiskInfo> lastDiskStats_;

    struct NetworkCounters {
        std::int64_t bytesIn;
        std::int64_t bytesOut;
    };
    // Held for a whole network call; a call that finds it taken does not wait.
    std::mutex networkLock_;
    std::optional<std::unordered_map<std::int64_t, NetworkCounters>> networkBaseline_;
    std::unordered_map<std::uint64_t, std::vector<pid_t>> socketHolders_;  // inode -> pids
    std::optional<std::uint64_t> segmentsAtBaseline_;  // TCP segments received when the baseline's table was read

    std::mutex listingLock_;
    std::optional<std::vector<std::int32_t>> listing_;
    std::optional<std::int64_t> lastPidAtListing_;

    mutable std::mutex passLock_;
    std::shared_ptr<const Pass> lastPass_;
    // The pass of the last collect(), with io, until a disk call takes it.
    std::shared_ptr<const Pass> passForDisk_;
    // Set by the first disk call: from then on every pass reads io.
    std::atomic<bool> ioWanted_{false};
    // Set by a watched-totals call: the next disk call reads CPU figures too, so
    // one pass serves the collection and the totals that follow it.
    std::atomic<bool> watchedAsked_{false};
    // Whether the last disk call read io alone (no CPU baseline moved with it).
    std::atomic<bool> diskPassesAlone_{false};
    std::function<void(std::chrono::nanoseconds)> wait_;

    mutable std::mutex identityLock_;
    std::unordered_map<std::int32_t, Identity> identities_;
    std::unordered_map<std::int32_t, FullName> fullNames_;  // of the processes whose comm fills 15 bytes
    std::unordered_map<std::uint32_t, std::string> userNames_;

    std::atomic<std::uint64_t> footprintReads_{0};
    // By pid: a process whose stat shows no activity since its statm was read
    // keeps that reading, for at most footprintKeepSeconds (less by a share that
    // differs from pid to pid, so the readings do not all fall due at once).
    std::mutex keptFootprintsLock_;
    std::unordered_map<std::int32_t, KeptFootprint> keptFootprints_;

    std::mutex cpuSamplesLock_;
    // By ascending pid; a pass takes the reference and reads it unlocked.
    std::shared_ptr<const std::vector<CPUSample>> previousCPUSamples_;
    std::optional<std::uint64_t> baselineAtNs_;  // monotonic time of the pass that set the baseline
};

}  // namespace tavro::core
