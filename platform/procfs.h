// The process source: per-process facts read from /proc. Every reader works
// under an injectable root folder so tests run over small fixture trees.
// A process can vanish between any two reads; every reader then gives nullopt.
#pragma once

#include "platform/fs_util.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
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

    std::optional<ProcStat> stat(std::int32_t pid) const;
    // The effective user id (second figure of the "Uid:" line of status).
    std::optional<std::uint32_t> ownerUid(std::int32_t pid) const;
    std::optional<ProcStatus> status(std::int32_t pid) const;
    // Whether the machine has swap in use (SwapFree below SwapTotal in meminfo);
    // true when meminfo cannot tell.
    bool swapInUse() const;
    // /proc/<pid>/comm without its line end; empty text when the file is empty.
    std::optional<std::string> name(std::int32_t pid) const;
    // Private clean + private dirty + swap of smaps_rollup, in bytes.
    std::optional<std::uint64_t> footprintBytes(std::int32_t pid) const;
    std::optional<ProcIo> io(std::int32_t pid) const;
    // Target of /proc/<pid>/exe, without a trailing " (deleted)".
    std::optional<std::string> executablePath(std::int32_t pid) const;

    std::uint64_t monotonicNs() const;
    const SystemRoot& root() const { return root_; }

private:
    std::string pidPath(std::int32_t pid, const char* file) const;

    SystemRoot root_;
    std::string procDir_;
    Clock clock_;
    long ticksPerSecond_;
    long pageSize_;
};

}  // namespace tavro::platform
