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
// same count, is never behind). A mark of 0 (no clock read; a process that
// has never run reads 1) never matches.
#pragma once

#include "platform/procfs.h"
#include "platform/tcp_socket_stats.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/resource.h>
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

// The statm, stat, io and status files of processes, read through
// descriptors kept open between passes where the open-file limit allows. A
// kept descriptor of /proc reads the process it was opened on, and once that
// process has ended every read through it fails, so a pid reused by a new
// process is never read through the old descriptor: a read costs one pread
// instead of a path walk, a read and a close. Only a real proc file system
// is read this way (a fixture file would go on being read after its process
// folder is gone); other sources are opened for each read.
//
// Descriptors come out of a budget below this process's open-file limit as
// it stands at each pass (beginPass; it may be changed from outside), so the
// rest of the program never runs short. Each process's statm descriptor comes
// first: statm is read every pass, and the descriptor tells its process (see
// below). A stat, io or status descriptor is kept only for a process read
// again after its first reading (one that runs) and only out of what one
// statm descriptor per listed process leaves; under a lower limit those go
// first, those of processes that did not run before the others. Files beyond
// the budget are opened for each read, with the same figures.
//
// The stat, io and swap readings are kept with the process's CPU clock and
// stand while it holds (see ProcessMark): an idle process then costs one
// clock read instead of the kernel making its file afresh. They are kept only
// where the process's statm descriptor is kept, of the process it reads: a
// reading made through a path stands only once a read through a descriptor
// opened before it succeeded after it (the process was still there, so the
// pid named it), and the first failing read through any descriptor of a
// process drops all its descriptors and readings. Only the resident size in
// a kept stat reading may be behind: callers take memory from statm, which is
// read afresh every time. A reader that makes only a pass or two (a one-shot
// tool) gains nothing from kept readings and pays the clock reads: it can
// make its readings with `Readings::fresh`. Safe to use from several threads;
// several collectors may share one.
class KeptProcFiles {
public:
    enum class Readings { mayStand, fresh };
    // `limit` 0: the budget alone; else at most that many kept descriptors.
    explicit KeptProcFiles(ProcSource source, size_t limit = 0, Readings readings = Readings::mayStand);
    ~KeptProcFiles();
    KeptProcFiles(const KeptProcFiles&) = delete;
    KeptProcFiles& operator=(const KeptProcFiles&) = delete;

    // Before a pass over `processes` processes: the budget follows the
    // open-file limit as it is now, and descriptors beyond it are closed.
    void beginPass(size_t processes);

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
    // The effective user id of status, read afresh (through a kept descriptor
    // where there is one). nullopt when the process has ended.
    std::optional<std::uint32_t> ownerUid(std::int32_t pid);
    // Closes the descriptors of every process not in `live` (ascending).
    void keepOnly(const std::vector<std::int32_t>& live);

    size_t keptCount() const;
    // Files opened so far (reads through a kept descriptor open none).
    size_t openCount() const;
    // Readings given from what was kept, the process not having run since.
    size_t standingCount() const;
    // stat files read so far (a kept reading given is not one).
    size_t statReadCount() const;
    // status files read for the swap so far.
    size_t statusReadCount() const;
    // Descriptors that may be kept now.
    size_t limit() const;
    // The budget under a soft open-file limit of `openFiles`: what is left
    // after an eighth of it (at least 64) for the rest of the program.
    static size_t budgetUnder(rlim_t openFiles);
    // A process whose io this process may not read (another user's) is asked
    // again only at every this many-th read: its owner rarely changes, and a
    // refused open costs a path walk every pass.
    static constexpr std::uint8_t refusedIoRetry = 60;
    const ProcSource& source() const { return source_; }

private:
    enum File : std::uint8_t { statmFile, statFile, ioFile, statusFile, fileCount };
    // A kept stat reading, small: one is kept for every process. Its pid is
    // the entry's; a name of up to 15 bytes (the kernel's usual length) is
    // held inline, a longer one (a kernel worker's) on the heap.
    struct KeptStat {
        std::uint64_t cpuTimeNs = 0;
        std::uint64_t startTimeTicks = 0;
        std::uint64_t rssBytes = 0;
        std::uint64_t pageFaults = 0;
        std::uint64_t childFigures = 0;
        std::int32_t ppid = 0;
        std::int32_t threads = 0;
        char shortName[15] = {};  // padded with NULs
        char state = '?';
        std::unique_ptr<std::string> longName;
        void keep(const ProcStat& st);
        ProcStat reading(std::int32_t pid) const;
    };
    struct Files {
        std::int32_t pid = 0;
        int fds[fileCount] = {-1, -1, -1, -1};  // statm: the process's own; the others out of what is left
        std::uint8_t ioReadsToSkip = 0;         // after the io file was refused
        std::uint8_t readBefore = 0;            // bit per file: read at least once
        bool ran = false;                       // its last stat reading was made afresh
        // The last readings, with the CPU clocks they were made at (0: none
        // kept); only while fds[statmFile] is kept, which tells the process.
        std::uint64_t statClock = 0;
        std::uint64_t ioClock = 0;
        KeptStat statSeen;
        ProcIo ioSeen;
    };
    // The last swap reading of a process (only while the machine swaps), with
    // the mark and statm it was made at; kept under the same rule.
    struct Swap {
        std::int32_t pid = 0;
        ProcessMark mark;
        ProcStatm statm;
        std::uint64_t bytes = 0;
    };
    // One read of a file: how many bytes (-1: cannot be read) and whether it
    // is known to be of the process the kept statm descriptor reads.
    struct Read {
        ssize_t bytes = -1;
        bool ofKeptProcess = false;
    };
    // Reads `file` of `pid` into buf (through a kept descriptor where there
    // is one, else by path, keeping the descriptor where the budget allows).
    // Called with lock_ held.
    Read readFile(std::int32_t pid, File file, char* buf, size_t size);
    // A stat or io reading: the kept one while its clock holds (see Reading),
    // else the file read and parsed, then kept with the clock read before it.
    template <class T, class Seen, class Parse>
    std::optional<T> readStanding(std::int32_t pid, File file, std::uint64_t Files::*clock, Seen Files::*seen,
                                  Reading* how, Parse parse);
    Files* find(std::int32_t pid);
    Files& entry(std::int32_t pid);
    // Opens `file` of `pid`; -1 when it cannot be. A full descriptor table
    // lowers the budget and makes room before one more try.
    int openFile(std::int32_t pid, File file, int& error);
    bool maySecondary() const;
    void closeFd(Files& f, File file);
    Swap* swapOf(std::int32_t pid);
    // Closes every descriptor of `f` and forgets its readings.
    void forget(Files& f);
    // Closes descriptors until they are within the budget.
    void trim();
    void readLimit();

    ProcSource source_;
    bool keep_;
    bool stand_;  // kept readings may stand (only with kept descriptors)
    size_t cap_;
    size_t budget_ = 0;
    size_t listed_ = 0;  // processes of the pass
    mutable std::mutex lock_;
    std::vector<Files> files_;  // ascending pid
    std::vector<Swap> swaps_;   // ascending pid
    size_t primary_ = 0;        // statm descriptors kept
    size_t secondary_ = 0;      // the others
    size_t opens_ = 0;
    size_t standing_ = 0;
    size_t statReads_ = 0;
    size_t statusReads_ = 0;
};

}  // namespace tavro::platform
