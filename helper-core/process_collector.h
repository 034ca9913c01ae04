// The per-process sampler: CPU percent from CPU-time deltas, the owning user,
// the top-20 lists of one collection, disk rates and TCP bytes. Memory is the
// footprint: anonymous resident memory (statm's resident minus shared) plus
// swap (VmSwap of status, while the machine has swap in use), read in every
// collection that shows it: memory moves while a process does not run.
//
// Every figure comes from a Snapshot: one sampling pass, which the lists, disk
// rates, network bytes, watched totals and search of one refresh share.
//
// Costs: per process and pass, its CPU clock and, for a list that shows it,
// statm; stat and io only when the clock moved; status only for an owner a
// list shows, or while the machine swaps when the clock or statm moved. The
// readings kept from pass to pass, each with its one rule in its own room:
// the listing of /proc (KeptListing), the stat, io and swap readings
// (platform::KeptProcFiles), owners and whole names (ProcessIdentities), and
// which process holds each socket (SocketOwners); they stand only while a
// process has not run since (platform::ProcessMark). What figures are
// measured against lives beside its rule likewise: the CPU baseline
// (CpuBaseline), the disk counters (DiskRates) and each socket's bytes
// (SocketTraffic). The TCP socket table is read only when a TCP segment has
// arrived since it was last read.
#pragma once

#include "helper-core/core_metric_collector.h"
#include "helper-core/cpu_baseline.h"
#include "helper-core/disk_rates.h"
#include "helper-core/kept_listing.h"
#include "helper-core/process_identities.h"
#include "helper-core/process_records.h"
#include "helper-core/socket_traffic.h"
#include "platform/kept_proc_files.h"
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
        // The TCP sockets destroyed since the previous call, with their last counters.
        // Empty: the kernel's notifications when the table is the kernel's, else none.
        std::function<std::vector<platform::ClosedTcpSocket>()> closedSockets;
        // The sockets whose traffic no counter shows (UDP, raw, ping, packet).
        // Empty: those of /proc/net under `source`.
        std::function<std::optional<std::unordered_set<std::uint64_t>>()> uncountedSockets;
        // How descriptor tables are read. Empty: /proc/<pid>/fd under `source`.
        SocketOwners::Reader descriptors;
        // The descriptors one network call may read to find who holds sockets.
        size_t descriptorReadsPerPass = defaultDescriptorReadsPerPass;
        // The stat and io files read on every pass, kept open (see KeptProcFiles).
        // Empty: the collector's own, over `source`. Several collectors over one source may share them.
        std::shared_ptr<platform::KeptProcFiles> files;
        // How a search that has no recent CPU baseline waits between its two passes; empty: it sleeps.
        std::function<void(std::chrono::nanoseconds)> wait;
    };

    static constexpr size_t topLimit = 20;
    static constexpr size_t defaultDescriptorReadsPerPass = 1024;
    // A pass younger than this serves the watched totals and the search that
    // follow the collection that took it.
    static constexpr double passReuseSeconds = 0.5;
    // A search whose CPU baseline is older than this (no collection keeps it
    // moving) measures over a window of its own.
    static constexpr double searchBaselineSeconds = 2.0;
    static constexpr std::chrono::milliseconds searchWindow{500};

    static std::shared_ptr<ProcessCollector> create(Options options);
    static std::shared_ptr<ProcessCollector> create() { return create(Options{}); }
    ~ProcessCollector() override;

    // One sampling pass handed from call to call: the lists, disk rates,
    // network bytes, watched totals and search made from one agree however
    // long it takes in between. Empty: no figures.
    class Snapshot {
    public:
        Snapshot() = default;

    private:
        friend class ProcessCollector;
        explicit Snapshot(std::shared_ptr<const Pass> pass) : pass_(std::move(pass)) {}
        std::shared_ptr<const Pass> pass_;
    };
    // A new pass, measured against the CPU baseline, which it then moves;
    // withIo reads the disk counters too.
    Snapshot snapshot(bool withIo = false);
    // The pass of the collection just made (within passReuseSeconds), else a
    // new one: what a refresh's watched totals take.
    Snapshot collectionSnapshot();
    // A pass to search with, measured against the CPU baseline of the last
    // refresh without moving it, so the next sample still covers its whole
    // interval; where no collection keeps that baseline moving, one measured
    // over a window of its own (searchWindow).
    Snapshot searchSnapshot();

    // The top lists of a pass; collect() is collect(snapshot()).
    ProcessMetrics collect() override;
    ProcessMetrics collect(const Snapshot& snapshot);
    // Rows of a pass with every footprint read; a process that ends meanwhile
    // is left out.
    std::vector<CollectedProcessInfo> collectProcessInfo(const Snapshot& snapshot);
    // Disk read and write rates (from /proc/<pid>/io) since the previous disk
    // call, busiest first, at most 4 x limit entries; a snapshot without disk
    // counters gives none and moves nothing. A process counts only its own
    // bytes: from 0 in the first pass after it started, and never those of the
    // children it reaped.
    std::vector<ProcessDiskInfo> collectDiskStats(std::int64_t limit, const Snapshot& snapshot);
    // TCP bytes per process since the previous network call, busiest first, at
    // most limit entries; the first call only takes the baseline (an empty
    // list). nullopt when they cannot be measured: this process does not see
    // the host's sockets (a network namespace of its own), or the kernel
    // refused the table. A call made while another one runs returns the
    // previous result at once.
    std::optional<std::vector<ProcessNetworkInfo>> collectNetworkStats(std::int64_t limit, const Snapshot& snapshot);

    // The processes whose figures the last disk and network calls (or the last
    // figures taken) leave something out of: their counters or descriptors
    // could not be read, they reaped a child whose bytes cannot be told apart
    // from theirs, or they hold sockets whose traffic no counter shows.
    struct Unmeasured {
        std::vector<std::int64_t> disk;
        std::vector<std::int64_t> network;
        bool operator==(const Unmeasured&) const = default;
    };
    Unmeasured unmeasured() const;

    // Disk rates and TCP bytes of every process measured elsewhere (the daemon
    // reads what this process may not), for the watched totals that follow;
    // an absent list was not measured. They replace this collector's own, whose
    // next own measurement starts from a new baseline.
    void takeActivity(std::optional<std::vector<ProcessDiskInfo>> disk,
                      std::optional<std::vector<ProcessNetworkInfo>> network, Unmeasured unmeasured = {});
    // Before this collector's own disk and network calls of a collection: what
    // they do not measure counts as not measured.
    void clearActivity();

    // Totals of every pattern of one refresh from one pass: the prefixes (any
    // case) first, then the exact names, in the order given. A total's
    // `unmeasured` names the disk and network figures that leave out some of
    // its processes.
    std::vector<WatchedProcessMetrics> aggregateWatched(const std::vector<std::string>& prefixes,
                                                        const std::vector<std::string>& exactNames,
                                                        const Snapshot& snapshot);
    WatchedProcessMetrics aggregateByPrefix(const std::string& pattern, const Snapshot& snapshot);
    WatchedProcessMetrics aggregateByExactName(const std::string& name, const Snapshot& snapshot);
    // Processes (or, with aggregate, applications) whose names contain the query.
    std::vector<ProcessSearchResult> searchProcesses(const std::string& query, std::int64_t limit, bool aggregate,
                                                     const Snapshot& snapshot);

    // The effective user id of a process of the pass, kept with its owner
    // while it has not run (one not in the pass is read afresh); nullopt when
    // it has ended.
    std::optional<std::uint32_t> ownerUid(const Snapshot& snapshot, std::int32_t pid);

    // statm reads for footprints so far.
    std::uint64_t footprintReadCount() const { return footprintReads_.load(); }
    // Owners and whole names read so far.
    std::uint64_t identityReadCount() const { return identities_.readCount(); }
    // Descriptors read to find who holds sockets so far.
    std::uint64_t descriptorReadCount() const { return descriptorReads_.load(); }

private:
    // One pass over /proc: rows (memory 0 until their footprint is read) in
    // ascending pid order, with what the footprints, disk rates and kept readings need.
    struct Pass {
        std::uint64_t atNs = 0;
        bool listed = false;  // the process list could be read
        // A row: what a pass measured of one process (its memory and user are read when shown).
        struct Row {
            std::int32_t pid = 0;
            std::int32_t ppid = 0;
            ProcessName name;
            double cpuPercent = 0;
        };
        std::vector<Row> rows;
        std::vector<platform::ProcessMark> marks;  // start time and CPU clock of each row's stat reading
        bool swapInUse = false;                    // footprints take VmSwap too
        std::vector<bool> kernelThreads;           // no memory of their own
        // The disk counters, when asked for: one entry per row whose io could be
        // read, in the rows' order, naming its row's name (as DiskRates takes them).
        bool diskRead = false;
        std::vector<DiskRates::Row> disk;
        std::vector<std::unique_ptr<const std::vector<DiskRates::ThreadCounters>>> threadCounters;  // the disk rows' threads
        // Footprints read so far for the rows (NaN: not read; negative: the process had
        // ended), so the lists, totals and search served by one pass share them.
        mutable std::mutex footprintLock;
        mutable std::vector<double> footprints;
        const Row* row(std::int32_t pid) const;
    };
    // The disk and network figures the watched totals take, with what they leave out.
    struct Activity {
        std::optional<std::vector<ProcessDiskInfo>> disk;  // nullopt: not measured
        std::unordered_set<std::int64_t> diskUnread;       // processes whose bytes are not known
        std::optional<std::vector<ProcessNetworkInfo>> network;
        std::unordered_set<std::int64_t> networkUnread;
    };

    explicit ProcessCollector(Options options);
    ProcessMetrics listsOf(const std::shared_ptr<const Pass>& pass);
    std::vector<WatchedProcessMetrics> watchedOf(const Pass& pass, const std::vector<std::string>& prefixes,
                                                 const std::vector<std::string>& exactNames);
    std::shared_ptr<const Pass> samplingPass(bool updateBaseline, bool withIo);
    // Reads the disk counters of the pass's rows.
    void readDiskCounters(Pass& pass, const std::vector<std::uint64_t>& childFigures,
                          const std::vector<std::int32_t>& threads, const std::vector<std::optional<std::uint64_t>>& ranNs);
    // The process whose descriptor table is never read: this one, where the source is the real /proc.
    std::optional<std::int32_t> ownPid() const;
    // The footprint of row `i` of the pass in MB, rounded to 0.1, read once per
    // pass; empty when the process has ended.
    std::optional<double> footprintMB(const Pass& pass, size_t i);
    // Row `i` of the pass with its footprint `memoryMB`.
    static CollectedProcessInfo infoOf(const Pass& pass, size_t i, double memoryMB);
    // The top list by memory: every footprint read, largest first; a process
    // that has ended meanwhile leaves its place to the next one.
    std::vector<ProcessMetricInfo> topByFootprint(const Pass& pass, size_t k);
    // The name of a process whose stat gave `comm` (see ProcessIdentities::name).
    std::string processName(std::int32_t pid, const platform::ProcessMark& mark, const std::string& comm);
    // The user of row `i` of the pass (kept, or read from status); nullopt when the process has ended.
    std::optional<std::string> userAt(const Pass& pass, size_t i);
    static WatchedProcessMetrics totals(const std::string& pattern, const std::vector<CollectedProcessInfo>& rows,
                                        bool byPrefix, const Activity& activity);

    platform::ProcSource source_;
    std::shared_ptr<platform::KeptProcFiles> files_;
    bool kernelTable_;  // the socket table is the kernel's (not a test's)
    std::function<std::optional<platform::TcpSocketTable>()> socketTable_;
    std::function<std::optional<std::uint64_t>()> tcpSegments_;
    std::function<std::vector<platform::ClosedTcpSocket>()> closedSockets_;
    std::function<std::optional<std::unordered_set<std::uint64_t>>()> uncountedSockets_;
    size_t descriptorReadsPerPass_;

    DiskRates diskRates_;

    mutable std::mutex cachedStatsLock_;
    std::optional<std::vector<ProcessNetworkInfo>> lastNetworkStats_;
    Activity activity_;

    // Held for a whole network call; a call that finds it taken does not wait.
    mutable std::mutex networkLock_;
    SocketTraffic traffic_;
    std::optional<std::uint64_t> segmentsAtBaseline_;  // TCP segments received when the last table was read
    std::optional<bool> seesHostSockets_;              // asked at the first network call
    std::unique_ptr<platform::TcpSocketCloses> closes_;  // the kernel's, from the first network call

    KeptListing listing_;
    ProcessIdentities identities_;

    mutable std::mutex passLock_;
    std::shared_ptr<const Pass> lastPass_;
    // Whether the last collection moved the CPU baseline here (its own disk
    // pass, or watched totals after it); else a search measures over its own window.
    std::atomic<bool> baselineMovesWithCollections_{false};
    std::function<void(std::chrono::nanoseconds)> wait_;

    std::atomic<std::uint64_t> footprintReads_{0};
    std::atomic<std::uint64_t> descriptorReads_{0};

    CpuBaseline cpuBaseline_;
};

}  // namespace tavro::core
