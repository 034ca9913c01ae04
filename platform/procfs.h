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
    std::int32_t threads = 0;      // num_threads
    // The faults and CPU time of the children it has reaped (cminflt + cmajflt
    // + cutime + cstime): it moves whenever the process reaps a child, which
    // also adds the child's disk counters to the process's io.
    std::uint64_t childFigures = 0;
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
// Parses the text of a status file; nullopt without a "Uid:" line.
std::optional<ProcStatus> parseProcStatus(std::string_view text);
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
    // Processes and threads started since boot ("processes" of /proc/stat):
    // while it stays the same, no process has been started, however its id was
    // chosen (clone3 with set_tid, a write to ns_last_pid), and it never goes
    // back. nullopt when it cannot be read.
    std::optional<std::uint64_t> forksSinceBoot() const;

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
    // The io counters of each thread of `pid` (task/<tid>/io), ascending by
    // thread id: what each thread did, and nothing of the children the process
    // reaped. With `leaderOnly`, only the thread whose id is the pid's (all of
    // a single-threaded process). nullopt when they cannot be read.
    std::optional<std::vector<std::pair<std::int32_t, ProcIo>>> threadIo(std::int32_t pid, bool leaderOnly) const;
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
    // process in a run not yet counted shows the clock from before it. One
    // that has never run reads 1, as 0 marks no reading (ProcessMark). Only
    // meaningful for the proc file system of this pid namespace.
    static std::optional<std::uint64_t> cpuClockNs(std::int32_t pid);

    std::uint64_t monotonicNs() const;
    const SystemRoot& root() const { return root_; }
    // Whether the folder read is a mounted proc file system (not a fixture tree).
    bool isProcFileSystem() const;

private:
    friend class KeptProcFiles;
    std::string pidPath(std::int32_t pid, const char* file) const;
    // Reads at most `size` bytes of /proc/<pid>/<file>; -1 when it cannot be opened or read.
    ssize_t readPidFile(std::int32_t pid, const char* file, char* buf, size_t size) const;

    SystemRoot root_;
    std::string procDir_;
    Clock clock_;
    long ticksPerSecond_;
    long pageSize_;
};

// Raises this process's soft limit of open files towards `wanted` (never above
// the hard limit, never lowering it). Returns the soft limit in force after.
size_t raiseOpenFileLimit(size_t wanted);
// The open-file limit as it was before raiseOpenFileLimit raised it (the
// current one when it never did): what the programs we start get.
rlimit openFileLimitForChildren();

}  // namespace tavro::platform
