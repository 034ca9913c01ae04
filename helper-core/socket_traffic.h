// Per-process TCP bytes from the kernel's socket table, counted per socket:
// each socket's growth since the previous table (a socket absent from it
// counts from 0, so a new process's first bytes count; one that has closed is
// simply gone and hides nothing of the others), credited to every process
// that holds it now. Which sockets a process holds is asked only when a socket
// moved (platform::KeptProcFiles::sockets keeps that reading while the process
// has not run).
#pragma once

#include "platform/kept_proc_files.h"
#include "platform/tcp_socket_stats.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tavro::core {

class SocketTraffic {
public:
    struct Process {
        std::int32_t pid;
        platform::ProcessMark mark;
    };
    // The socket inodes a process holds, ascending; nullopt when its
    // descriptors cannot be read (ended, or not this process's to read).
    using ReadSockets = std::function<std::optional<std::vector<std::uint64_t>>(const Process&)>;
    explicit SocketTraffic(ReadSockets read) : read_(std::move(read)) {}

    struct Moved {
        std::int32_t pid;
        std::int64_t bytesIn;
        std::int64_t bytesOut;
    };
    struct Result {
        bool baseline = false;  // the first table: nothing to measure against yet
        std::vector<Moved> moved;  // ascending by pid, only processes whose sockets moved
        // Processes whose descriptors could not be read while sockets moved: their bytes are not known.
        std::unordered_set<std::int32_t> unread;
    };
    // `table`: the kernel's table now; `processes`: every process there is.
    Result measure(const platform::TcpSocketTable& table, const std::vector<Process>& processes);
    bool hasBaseline() const { return previous_.has_value(); }
    // The next table is a baseline again (the counting was left off meanwhile).
    void forgetBaseline() { previous_.reset(); }

private:
    ReadSockets read_;
    // The previous table's sockets that had moved any bytes (the others count as 0 anyway).
    std::optional<std::unordered_map<std::uint64_t, platform::TcpSocketBytes>> previous_;
};

}  // namespace tavro::core
