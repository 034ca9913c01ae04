// Per-process TCP bytes from the kernel's socket table, counted per socket
// (by its cookie): each socket's growth since the previous table, a socket
// new to it from 0 (so a new process's first bytes count), one that left it
// up to its last counters as the kernel destroyed it (so the bytes it moved
// until its close count, also after its holder has ended). A socket's bytes
// go to the process that holds it (see SocketOwners); while its holder is
// being found, they wait with the socket and go to it with the next bytes.
// The bytes of a socket closed before it was ever placed, and of one that
// opened and closed between two tables, reach no process.
//
// Figures that leave something out are named: the processes whose tables
// cannot be read, this process (its own table is never read), and every
// holder of a socket whose traffic no counter shows (UDP, raw, ping, packet).
#pragma once

#include "helper-core/socket_owners.h"
#include "platform/tcp_socket_stats.h"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tavro::core {

class SocketTraffic {
public:
    SocketTraffic(SocketOwners::Reader reader, std::optional<std::int32_t> ownPid);

    // What the socket owners are found among is the list itself (no copy of every process).
    using Process = SocketOwners::Process;
    struct Moved {
        std::int32_t pid;
        std::string name;
        std::int64_t bytesIn;
        std::int64_t bytesOut;
    };
    struct Result {
        bool baseline = false;     // the first table: nothing to measure against yet
        std::vector<Moved> moved;  // ascending by pid, only processes whose sockets moved
        // Processes whose figures leave traffic out (see above).
        std::unordered_set<std::int32_t> unmeasured;
        size_t links = 0;  // descriptors read
    };
    struct Tables {
        // The kernel's table now; nullopt when it was not read because no
        // socket's counters can have moved since the previous one.
        std::optional<platform::TcpSocketTable> tcp;
        std::vector<platform::ClosedTcpSocket> closed;     // destroyed since the previous call
        std::unordered_set<std::uint64_t> uncounted;       // sockets whose traffic no counter shows
    };
    // `processes`: every process there is, ascending by pid; `maxLinks`: the
    // descriptors this call may read.
    Result measure(const Tables& tables, const std::vector<Process>& processes, size_t maxLinks);
    bool hasBaseline() const { return baseline_; }
    // The next table is a baseline again (the counting was left off meanwhile).
    void forgetBaseline();
    // Room for the socket owners' tables of this many processes (see SocketOwners::expect).
    void expect(size_t processes) { owners_.expect(processes); }
    // Bytes that reached no process so far (see above).
    std::uint64_t unplacedBytes() const { return unplacedBytes_; }

private:
    struct Holder {
        std::int32_t pid;
        std::string name;
    };
    struct Socket {
        std::uint64_t inode = 0;  // the last one seen: a closed socket keeps its holder's
        platform::TcpSocketBytes last;
        std::uint64_t pendingIn = 0, pendingOut = 0;  // not yet credited
        std::uint64_t waitingSince = 0;               // the call its pending bytes began to wait
        std::optional<Holder> holder;                 // who its bytes went to last
        bool held = true;                             // a process holds it (it has an inode)
        int absent = 0;                               // calls since it left the table
        bool closed = false;                          // its last counters came
    };
    SocketOwners owners_;
    std::optional<std::int32_t> ownPid_;
    bool baseline_ = false;
    std::uint64_t calls_ = 0;
    std::unordered_map<std::uint64_t, Socket> sockets_;  // by cookie: those that have moved any bytes
    std::uint64_t unplacedBytes_ = 0;
};

}  // namespace tavro::core
