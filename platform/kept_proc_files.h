// Readings of a process kept from one pass to the next, and the one rule they
// stand on: a process that has not run since a reading of it was made cannot
// have changed what that reading shows of its own doing.
//
// What a process changes only by running (a thread of its own running), and so
// may be kept: its name, CPU time, fault counts, disk counters (the kernel
// counts a process's disk bytes while it runs, and a child's when the process
// reaps it), its credentials (owner), the program it runs (exec) and its open
// descriptors. What changes while it does not run, and so is never kept: its
// memory (another process writes into it or collapses its pages, the kernel
// reclaims, swaps out and in), and its parent when the parent ends (callers
// check that one). The swapped-out part of its memory (VmSwap of status) moves
// while it does not run only with its resident memory (pages go out to swap or
// are brought back, by the kernel or by another process): it is kept while the
// process has not run and statm, read afresh, shows the same resident and
// shared sizes.
//
// "Has not run" is told by the process's CPU clock (ProcSource::cpuClockNs), read
// just before a reading: the CPU time of all its threads to the nanosecond. The
// kernel adds a run to it when the process stops or at the next tick, so a
// reading made while a process is in a run not yet counted may still be the
// kept one; the reading after that run is counted is fresh (CPU time, from the
// same count, is never behind). A clock of 0 (a new process that has not run)
// never matches.
#pragma once

#include "platform/procfs.h"
#include "platform/tcp_socket_stats.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tavro::platform {

// The same process, not having run: what every kept reading is kept with.
struct ProcessMark {
    std::uint64_t startTime = 0;   // clock ticks after boot: a reused pid has another
    std::uint64_t cpuClockNs = 0;  // read just before the reading; 0: not read
    // Whether a reading made at this mark still stands at `now`.
    bool stillHolds(const ProcessMark& now) const {
        return cpuClockNs != 0 && now.cpuClockNs == cpuClockNs && now.startTime == startTime;
    }
};

// The stat, io and statm files of processes, read on every pass, with their
// descriptors kept open between passes. A kept descriptor of /proc reads the
// process it was opened on, and once that process has ended every read through
// it fails, so a pid reused by a new process is never read through the old
// descriptor: a pass costs one pread per file instead of a path walk, a read
// and a close. Only a real proc file system is read this way (a fixture file
// would go on being read after its process folder is gone); other sources, and
// files beyond `limit` kept descriptors, are opened for each read.
//
// The stat and io readings are kept with the process's CPU clock and stand
// while it holds (see ProcessMark; the kept descriptor tells the same process):
// an idle process then costs one clock read instead of the kernel making its
// file afresh. Only the resident size in a kept stat reading may be behind:
// callers take memory from statm, which is read afresh every time. A reader
// that makes only a pass or two (a one-shot tool) gains nothing from kept
// readings and pays the clock reads: it can make its readings with
// `Readings::fresh`. Safe to use from several threads; several collectors may
// share one.
class KeptProcFiles {
public:
    enum class Readings { mayStand, fresh };
    // `limit` 0: a share of this process's open-file limit.
    explicit KeptProcFiles(ProcSource source, size_t limit = 0, Readings readings = Readings::mayStand);
    ~KeptProcFiles();
    KeptProcFiles(const KeptProcFiles&) = delete;
    KeptProcFiles& operator=(const KeptProcFiles&) = delete;

    // How a stat or io reading may be made. `ranNs`: the process's CPU clock
    // if the caller has just read it (else it is read here where readings may
    // stand). `mayStand` false: read the file even so, and keep that. Told
    // back: `stood`, whether the kept reading was given, and `clockNs`, the
    // clock the reading holds for (empty where readings cannot stand).
    struct Reading {
        std::optional<std::uint64_t> ranNs;
        bool mayStand = true;
        bool stood = false;
        std::optional<std::uint64_t> clockNs;
    };
    std::optional<ProcStat> stat(std::int32_t pid, Reading* how = nullptr);
    std::optional<ProcIo> io(std::int32_t pid, Reading* how = nullptr);
    // The process's CPU clock where kept readings may stand (nullopt elsewhere).
    std::optional<std::uint64_t> cpuClockNs(std::int32_t pid) const {
        return stand_ ? ProcSource::cpuClockNs(pid) : std::nullopt;
    }
    // Always read afresh (through the kept descriptor): memory moves without the process running.
    std::optional<ProcStatm> statm(std::int32_t pid);
    // What a footprint is made of: statm afresh and, with `withSwap` (the
    // machine has swap in use), VmSwap of status, kept at `mark` while statm
    // shows the same sizes (see the rule above). `uid` is set when status was
    // read. nullopt when the process has ended.
    struct Footprint {
        ProcStatm statm;
        std::uint64_t swapBytes = 0;
        std::optional<std::uint32_t> uid;
    };
    std::optional<Footprint> footprint(std::int32_t pid, const ProcessMark& mark, bool withSwap);
    // Closes the descriptors of every process not in `live` (ascending).
    void keepOnly(const std::vector<std::int32_t>& live);

    size_t keptCount() const;
    // Files opened so far (reads through a kept descriptor open none).
    size_t openCount() const;
    // Readings given from what was kept, the process not having run since.
    size_t standingCount() const;
    // status files read for the swap so far.
    size_t statusReadCount() const;
    size_t limit() const { return limit_; }
    // A process whose io this process may not read (another user's) is asked
    // again only at every this many-th read: its owner rarely changes, and a
    // refused open costs a path walk every pass.
    static constexpr std::uint8_t refusedIoRetry = 60;
    const ProcSource& source() const { return source_; }

private:
    struct Files {
        int stat = -1;
        int io = -1;
        int statm = -1;
        int status = -1;
        std::uint8_t ioReadsToSkip = 0;  // after the io file was refused
        // The last readings through the kept descriptors, with the marks they
        // were made at (the descriptor tells the process: no start time needed).
        ProcessMark statMark;
        ProcessMark ioMark;
        ProcStat statSeen;
        ProcIo ioSeen;
        // The last swap reading, with the mark and statm it was made at.
        ProcessMark swapMark;
        ProcStatm swapStatm;
        std::uint64_t swapSeen = 0;
    };
    // Reads one file of `pid` into buf through its kept descriptor, opening it
    // when none is kept; -1 when it cannot be read. With `skip`, a refused open
    // makes the next refusedIoRetry - 1 reads give -1 without trying. Called
    // with lock_ held.
    ssize_t readKept(std::int32_t pid, int Files::*which, const char* name, char* buf, size_t size,
                     std::uint8_t Files::*skip = nullptr);
    // A stat or io reading: the kept one while its mark holds (see Reading),
    // else the file read through readKept and parsed, then kept with the clock
    // read before it.
    template <class T, class Parse>
    std::optional<T> readStanding(std::int32_t pid, int Files::*which, const char* name, ProcessMark Files::*mark,
                                  T Files::*seen, std::uint8_t Files::*skip, Reading* how, Parse parse);
    void closeFiles(Files& f);

    ProcSource source_;
    bool keep_;
    bool stand_;  // kept readings may stand (only with kept descriptors)
    size_t limit_;
    mutable std::mutex lock_;
    std::unordered_map<std::int32_t, Files> files_;
    size_t kept_ = 0;
    size_t opens_ = 0;
    size_t standing_ = 0;
    size_t statusReads_ = 0;
};

}  // namespace tavro::platform
