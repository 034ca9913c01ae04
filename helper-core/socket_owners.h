// Which process holds each socket, found once, and the rule it is kept by.
//
// A socket is found by reading descriptor tables (/proc/<pid>/fd): once
// found at descriptor N of a process (its pid and start time), it stays
// placed there while that process has not run since (its CPU clock, see
// platform::ProcessMark: a process closes, passes on or renumbers a
// descriptor only by running), and, once it has run, while descriptor N
// still names the socket, which is asked again (one link read) in a pass in
// which the socket is wanted. A socket that is no longer at its place (closed
// there, passed to another process and closed, the holder ended, its pid
// reused) is looked for again. A socket several processes hold (inherited
// over a fork) is placed with each holder found; the first one still holding
// it is its holder.
//
// Holders that ran are asked (one read a socket) only for sockets whose
// bytes moved, all of them in that pass up to a bound far above a busy
// desktop's (beyond it the longest waiting are asked first, the others'
// bytes wait).
//
// Tables are read only to place sockets not yet placed, and only those of
// processes that have run since their table was last read to its end (or
// never were): a process that has not run holds what it held. Never this
// process's own table (its kept descriptors run to thousands). A pass reads
// at most a bounded number of table descriptors: first the tables of processes
// that ran since the previous pass (a new socket was made by one of them),
// while the others are read in the order they became worth reading, with a
// share of every pass, so that none waits for ever; a table read in part is
// read on from there in the next pass, and a socket waiting for its place or
// for its holder to be asked waits for the next pass. A socket that no table
// shows (this process's, another user's) is looked for during a bounded number
// of passes only.
#pragma once

#include "helper-core/process_name.h"
#include "platform/kept_proc_files.h"
#include "platform/tcp_socket_stats.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tavro::core {

class SocketOwners {
public:
    // How descriptor tables are read (platform::DescriptorReader, or a test's).
    struct Reader {
        std::function<platform::DescriptorReader::Scan(std::int32_t pid, int fromFd, size_t maxLinks)> scan;
        std::function<std::optional<std::uint64_t>(std::int32_t pid, int fd)> socketAt;
    };
    // `ownPid`: the process whose table is never read (nullopt: none).
    SocketOwners(Reader reader, std::optional<std::int32_t> ownPid);
    // A socket not yet placed makes tables be read for this many passes; after
    // them it is placed only where a table read for another one shows it.
    static constexpr std::uint64_t lookForPasses = 60;

    struct Process {
        std::int32_t pid;
        platform::ProcessMark mark;
        const ProcessName* name = nullptr;  // not read here; what its bytes are reported under
    };
    // A socket whose holder is asked for. `verified`: its holder must be known
    // to hold it now (its bytes are credited to it); else one that may have
    // closed it since it last ran will do.
    struct Wanted {
        std::uint64_t inode;
        bool verified;
    };
    struct Found {
        // Wanted socket -> its holder now; a socket missing here waits.
        std::unordered_map<std::uint64_t, std::int32_t> holders;
        // Processes whose tables may not be read (another user's).
        std::vector<std::int32_t> refused;
        size_t links = 0;  // descriptors read in this pass
    };
    // One pass. `processes`: every process there is, ascending by pid;
    // `known`: the sockets worth placing when a table shows them (the rest,
    // such as local sockets, are passed over); `wanted`: the sockets asked
    // for, the most urgent first; `maxLinks`: the table descriptors the pass
    // may read; `maxAsks`: the holders it may ask.
    static constexpr size_t asksPerPass = 8192;
    // Room for the tables of `processes` processes once a call has made
    // tables, taken before a pass's own lists are: grown later, in the network
    // step, the old and the new tables would be held together with them.
    void expect(size_t processes);
    Found find(const std::vector<Process>& processes, const std::unordered_set<std::uint64_t>& known,
               const std::vector<Wanted>& wanted, size_t maxLinks, size_t maxAsks = asksPerPass);

private:
    struct Holding {
        std::int32_t pid;
        std::uint64_t startTime;
        int fd;
        platform::ProcessMark checked;  // when it was last seen there
    };
    // One a process, in the order of the pass's processes (ascending pid).
    // Marks are CPU clocks of the process started at `startTime` (0: none).
    struct Table {
        std::int32_t pid = 0;
        std::int32_t nextFd = 0;
        std::uint64_t startTime = 0;
        std::uint64_t seen = 0;       // at the previous pass
        std::uint64_t readWhole = 0;  // at the start of the last read to its end
        std::uint64_t reading = 0;    // a read in part (`inPart`): when it began
        std::uint64_t refused = 0;    // when it was refused (`isRefused`)
        std::uint64_t waitingSince = 0;  // the pass it became worth reading (0: not waiting)
        std::uint32_t size = 0;          // descriptors of its last whole read
        bool inPart : 1 = false;
        bool isRefused : 1 = false;
        bool productive : 1 = false;  // its last part placed sockets
        bool ranNow : 1 = false;      // it ran since the previous pass, or is new
        bool holds(std::uint64_t mark, const Process& p) const { return mark != 0 && mark == p.mark.cpuClockNs; }
    };
    // Lines the tables up with `processes`, dropping those of ended processes and reused pids.
    void alignTables(const std::vector<Process>& processes);
    const Process* processOf(const std::vector<Process>& processes, std::int32_t pid) const;
    // Whether the holding stands, asking its descriptor when its process ran
    // and `budget` allows; nullopt: not known this pass (no budget left).
    std::optional<bool> stands(std::uint64_t inode, Holding& h, const Process& p, size_t& budget, size_t& links);

    Reader reader_;
    std::optional<std::int32_t> ownPid_;
    std::unordered_map<std::uint64_t, std::vector<Holding>> holdings_;
    std::vector<Table> tables_;  // as alignTables leaves them
    std::unordered_map<std::uint64_t, std::uint64_t> searching_;  // socket -> the pass it was first looked for
    std::uint64_t passes_ = 0;
};

}  // namespace tavro::core
