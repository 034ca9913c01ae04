// The process source: per-process facts read from /proc. Every reader works
// under an injectable root folder so tests run over small fixture trees.
// A process can vanish between any two reads; every reader then gives nullopt.
#pragma once

#include <sys/resource.h>

#include "platform/fs_util.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tavro::platform {

// What one read of /proc/<pid>/stat gives.
struct ProcStat {
    std::int32_t pid = 0;
    std::string name;  // the comm field between the first "(" and the last ")"
    char state = '?';
    std::int32_t ppid = 0;
    std::uint64_t cpuTimeNs = 0;       // utime + stime, in nanoseconds
    std::uint64_t startTimeTicks = 0;  // clock ticks after boot; tells a reused pid apart
    std::uint64_t rssBytes = 0;
    std::uint64_t pageFaults = 0;  // minor + major faults of all its threads so far
};

// What process sampling takes from /proc/<pid>/status.
struct ProcStatus {
    std::uint32_t uid = 0;        // effective user id
    std::uint64_t swapBytes = 0;  // VmSwap (0 when absent, as for kernel threads)
};

struct ProcIo {
    std::uint64_t readBytes = 0;   // read_bytes
    std::uint64_t writeBytes = 0;  // write_bytes
};

// Parses the text of a stat file; nullopt when it is malformed.
std::optional<ProcStat> parseProcStat(std::string_view text, long clockTicksPerSecond, long pageSize);
// Parses the text of an io file; nullopt when a counter is missing.
std::optional<ProcIo> parseProcIo(std::string_view text);
// What one read of /proc/<pid>/statm gives, in bytes.
struct ProcStatm {
    std::uint64_t residentBytes = 0;
    std::uint64_t sharedBytes = 0;  // file-backed and shmem pages
    // The process's own (anonymous) resident memory.
    std::uint64_t anonymousBytes() const { return residentBytes > sharedBytes ? residentBytes - sharedBytes : 0; }
};

// Parses the text of a statm file (resident and shared: its second and third figures, in pages).
std::optional<ProcStatm> parseProcStatm(std::string_view text, long pageSize);

// The folder of the running executable (from /proc/self/exe), where the
// programs installed beside it live. nullopt when it cannot be resolved.
std::optional<std::string> currentExecutableDirectory();

class ProcSource {
public:
    using Clock = std::function<std::uint64_t()>;

    // An empty root reads the real /proc. `monotonicNs` replaces CLOCK_MONOTONIC (tests).
    ProcSource() : ProcSource(SystemRoot()) {}
    explicit ProcSource(SystemRoot root, Clock monotonicNs = {});

    // The numeric entries of /proc, ascending. nullopt when /proc cannot be listed.
    std::optional<std::vector<std::int32_t>> listPids() const;
    // The last process id handed out in this pid namespace (the fifth field of
    // loadavg): while it stays the same, no process or thread has been started.
    // nullopt when it cannot be read.
    std::optional<std::int64_t> lastPid() const;

    std::optional<ProcStat> stat(std::int32_t pid) const;
    // The effective user id (second figure of the "Uid:" line of status).
    std::optional<std::uint32_t> ownerUid(std::int32_t pid) const;
    std::optional<ProcStatus> status(std::int32_t pid) const;
    std::optional<ProcStatm> statm(std::int32_t pid) const;
    // Whether the machine has swap in use (SwapFree below SwapTotal in meminfo);
    // true when meminfo cannot tell.
    bool swapInUse() const;
    // /proc/<pid>/comm without its line end; empty text when the file is empty.
    std::optional<std::string> name(std::int32_t pid) const;
    // The memory footprint in bytes: anonymous resident memory (statm's resident
    // minus shared) plus, with `withSwap` (see swapInUse), VmSwap of status.
    std::optional<std::uint64_t> footprintBytes(std::int32_t pid, bool withSwap) const;
    std::optional<ProcIo> io(std::int32_t pid) const;
    // Target of /proc/<pid>/exe, without a trailing " (deleted)".
    std::optional<std::string> executablePath(std::int32_t pid) const;
    // The process's name past the kernel's 15 bytes: when `comm` (its stat name)
    // fills them, the file name of its executable, else of the first word of its
    // command line, where that name begins with `comm`; otherwise `comm` itself.
    std::string untruncatedName(std::int32_t pid, const std::string& comm) const;
    // The kernel keeps this many bytes of a process's name.
    static constexpr size_t commBytes = 15;

    // The CPU time all threads of `pid` have used so far, to the nanosecond
    // (its process CPU-time clock, which any user may read), or nullopt when
    // there is no such process. It grows only when the process runs, and the
    // kernel adds a run to it when the process stops or at the next tick: a
    // process in a run not yet counted shows the clock from before it. Only
    // meaningful for the proc file system of this pid namespace.
    static std::optional<std::uint64_t> cpuClockNs(std::int32_t pid);

    std::uint64_t monotonicNs() const;
    const SystemRoot& root() const { return root_; }
    // Whether the folder read is a mounted proc file system (not a fixture tree).
    bool isProcFileSystem() const;

private:
    friend class KeptProcFiles;
    std::string pidPath(std::int32_t pid, const char* file) const;

    SystemRoot root_;
    std::string procDir_;
    Clock clock_;
    long ticksPerSecond_;
    long pageSize_;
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
// A process that has not run cannot have changed its name, CPU time, fault
// counts, start time or disk counters, so the stat and io readings are kept
// with the process's CPU clock (ProcSource::cpuClockNs) taken just before each,
// and stand while that clock has not moved: an idle process then costs one
// clock read instead of the kernel making its file afresh. What can change in
// a process that does not run: its parent, when the parent ends (callers check
// it), and its resident size (reclaim). The kernel adds a running process's
// time to that clock when it stops or at the next tick, so a reading made
// while a process is in a run not yet counted may still be the kept one; the
// reading after the run is counted is fresh (CPU time, which comes from the
// same count, is never behind). A reader that makes only a pass or two
// (a one-shot tool) gains nothing from it and pays the clock reads: it can
// make its readings with `Readings::fresh`.
// Safe to use from several threads; several collectors may share one.
class KeptProcFiles {
public:
    enum class Readings { mayStand, fresh };
    // `limit` 0: a share of this process's open-file limit.
    explicit KeptProcFiles(ProcSource source, size_t limit = 0, Readings readings = Readings::mayStand);
    ~KeptProcFiles();
    KeptProcFiles(const KeptProcFiles&) = delete;
    KeptProcFiles& operator=(const KeptProcFiles&) = delete;

    // How a stat or io reading may be made. `ranNs`: the process's CPU clock
    // if the caller has just read it (else it is read here when a kept reading
    // could stand). `mayStand` false: read the file even so, and keep that.
    // `stood` tells whether the kept reading was given.
    struct Reading {
        std::optional<std::uint64_t> ranNs;
        bool mayStand = true;
        bool stood = false;
    };
    std::optional<ProcStat> stat(std::int32_t pid, Reading* how = nullptr);
    std::optional<ProcIo> io(std::int32_t pid, Reading* how = nullptr);
    // The process's CPU clock where kept readings may stand (nullopt elsewhere).
    std::optional<std::uint64_t> cpuClockNs(std::int32_t pid) const {
        return stand_ ? ProcSource::cpuClockNs(pid) : std::nullopt;
    }
    std::optional<ProcStatm> statm(std::int32_t pid);
    // Closes the descriptors of every process not in `live`.
    void keepOnly(const std::unordered_set<std::int32_t>& live);

    size_t keptCount() const;
    // Files opened so far (reads through a kept descriptor open none).
    size_t openCount() const;
    // Readings given from what was kept, the process not having run since.
    size_t standingCount() const;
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
        std::uint8_t ioReadsToSkip = 0;  // after the io file was refused
        // The last readings through the kept descriptors, with the CPU clock
        // read before each (0: none kept).
        std::uint64_t statRanNs = 0;
        std::uint64_t ioRanNs = 0;
        ProcStat statSeen;
        ProcIo ioSeen;
    };
    // Reads one file of `pid` into buf through its kept descriptor, opening it
    // when none is kept; -1 when it cannot be read. With `skip`, a refused open
    // makes the next refusedIoRetry - 1 reads give -1 without trying. Called
    // with lock_ held.
    ssize_t readKept(std::int32_t pid, int Files::*which, const char* name, char* buf, size_t size,
                     std::uint8_t Files::*skip = nullptr);
    // A stat or io reading: the kept one when the process has not run since it
    // was made (see Reading), else the file read through readKept and parsed,
    // then kept with the clock read before it.
    template <class T, class Parse>
    std::optional<T> readStanding(std::int32_t pid, int Files::*which, const char* name, std::uint64_t Files::*ranAt,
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
};

// Raises this process's soft limit of open files towards `wanted` (never above
// the hard limit, never lowering it). Returns the soft limit in force after.
size_t raiseOpenFileLimit(size_t wanted);
// The open-file limit as it was before raiseOpenFileLimit raised it (the
// current one when it never did): what the programs we start get.
rlimit openFileLimitForChildren();

}  // namespace tavro::platform
