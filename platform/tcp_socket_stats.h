// Per-process TCP byte counters: the kernel's socket diagnostics
// (NETLINK_SOCK_DIAG, tcp_info) give bytes per socket inode, /proc/<pid>/fd
// maps socket inodes to processes. tavro-nettop prints the result.
#pragma once

#include "platform/fs_util.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

namespace tavro::platform {

struct TcpSocketBytes {
    std::uint64_t received = 0;  // tcpi_bytes_received
    std::uint64_t acked = 0;     // tcpi_bytes_acked
};

// Socket inode -> its counters.
using TcpSocketTable = std::unordered_map<std::uint64_t, TcpSocketBytes>;

// Every TCP socket (IPv4 and IPv6) of this network namespace that has an
// inode, i.e. is still held open by some process. nullopt with `error` set
// when the kernel cannot be asked.
std::optional<TcpSocketTable> readTcpSocketTable(std::string* error = nullptr);

// TCP segments received so far in this network namespace (InSegs of the Tcp
// lines of <root>/proc/net/snmp, IPv4 and IPv6 alike). No socket's byte
// counters move while it stays the same: data and acknowledgements both
// arrive as segments. nullopt when it cannot be read.
std::optional<std::uint64_t> tcpSegmentsReceived(const SystemRoot& root = SystemRoot());
// The same, from the text of an snmp file.
std::optional<std::uint64_t> parseTcpSegmentsReceived(std::string_view snmp);

// "socket:[12345]" -> 12345; anything else -> nullopt.
std::optional<std::uint64_t> socketInodeFromLink(std::string_view link);

struct ProcessTcpBytes {
    pid_t pid = 0;
    std::string name;  // /proc/<pid>/comm as it is (may hold any byte)
    std::uint64_t bytesIn = 0;
    std::uint64_t bytesOut = 0;
};

// The socket inodes one process holds (ascending, each once), from
// <root>/proc/<pid>/fd. nullopt when its descriptors cannot be read: it has
// ended, or it is another user's and this process may not read them.
std::optional<std::vector<std::uint64_t>> processSocketInodes(const SystemRoot& root, pid_t pid);

// Sums the table's counters over the sockets each process holds, walking
// <root>/proc/<pid>/fd. A socket open on several descriptors of one process
// counts once for it; one shared by several processes counts for each.
// Processes holding no socket of the table, and ones that vanish or cannot be
// read, are left out. Sorted by pid.
std::vector<ProcessTcpBytes> tcpBytesByProcess(const SystemRoot& root, const TcpSocketTable& table);

// Output of tavro-nettop: comma-separated, one header per sample, then one
// row per process: time, name "." pid, bytes_in, bytes_out.
std::string nettopHeader();
std::string nettopRow(std::string_view time, const ProcessTcpBytes& row);

// Makes a process name safe for one CSV field: '%', ',', control characters
// and bytes that are not valid UTF-8 become %XX (upper-case hex); everything
// else, dots and multi-byte UTF-8 included, stays as it is.
std::string escapeNettopName(std::string_view name);

}  // namespace tavro::platform
