// Per-process TCP byte counters: the kernel's socket diagnostics
// (NETLINK_SOCK_DIAG, tcp_info) give bytes per socket, and, to a listener of
// its destroy groups, each socket's last counters as it is destroyed;
// /proc/<pid>/fd maps socket inodes to processes. tavro-nettop prints the
// result.
#pragma once

#include "platform/fs_util.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tavro::platform {

struct TcpSocketBytes {
    std::uint64_t received = 0;  // tcpi_bytes_received
    std::uint64_t acked = 0;     // tcpi_bytes_acked
};

struct TcpSocket {
    // 0 once no process holds it: closed, and still sending what it was given
    // or closing the connection.
    std::uint64_t inode = 0;
    TcpSocketBytes bytes;
};

// Socket cookie (the kernel's id of a socket, never given to another one
// while the machine runs) -> the socket.
using TcpSocketTable = std::unordered_map<std::uint64_t, TcpSocket>;

// Every TCP socket (IPv4 and IPv6) of this network namespace that can move
// bytes: held by a process, or closed and not yet done (listeners, which
// move none, are left out). nullopt with `error` set when the kernel cannot
// be asked.
std::optional<TcpSocketTable> readTcpSocketTable(std::string* error = nullptr);

// A TCP socket's counters as the kernel destroyed it: all it ever moved.
struct ClosedTcpSocket {
    std::uint64_t cookie = 0;
    TcpSocketBytes bytes;
};

// The kernel's notifications of destroyed TCP sockets (IPv4 and IPv6) of this
// network namespace, queued from construction on. Any process may listen; the
// queue holds a few hundred notifications between two takes, and the kernel
// drops the rest.
class TcpSocketCloses {
public:
    TcpSocketCloses();
    ~TcpSocketCloses();
    TcpSocketCloses(const TcpSocketCloses&) = delete;
    TcpSocketCloses& operator=(const TcpSocketCloses&) = delete;

    // False when the kernel refused the listener (`error` tells why).
    bool listening() const { return fd_ >= 0; }
    const std::string& error() const { return error_; }
    // The sockets destroyed since the previous take; `missed` is set when the
    // kernel dropped some of them meanwhile.
    std::vector<ClosedTcpSocket> take(bool* missed = nullptr);
    // Waits at most `timeout` for a notification to be queued; false when none came.
    bool wait(std::chrono::milliseconds timeout) const;

private:
    int fd_ = -1;
    std::string error_;
};

// The inodes of the sockets of this network namespace whose traffic no
// counter of the kernel shows per socket: UDP and UDP-Lite, raw, ping and
// packet sockets (<root>/proc/net/{udp,udp6,udplite,udplite6,raw,raw6,icmp,
// icmp6,packet}; a file that is missing has none). A table is read only
// while <root>/proc/net/protocols does not say its protocol has no socket in
// use. nullopt when /proc/net cannot be read at all.
std::optional<std::unordered_set<std::uint64_t>> readUncountedSocketInodes(const SystemRoot& root = SystemRoot());
// Sockets in use per protocol name, from the text of /proc/net/protocols
// (its header names the columns); empty when the text is not such a list.
std::unordered_map<std::string, std::uint64_t> parseProtocolSockets(std::string_view text);
// The inodes of one such file's text: its header line, then one socket a line.
std::unordered_set<std::uint64_t> parseSocketInodes(std::string_view text);

// Whether this process sees the host's sockets: its network namespace is
// PID 1's. Where PID 1's cannot be looked at, the kernel's first network
// namespace counts as the host's, and so does any other that has an
// interface besides loopback (<root>/proc/self/net/dev); a namespace of
// loopback alone, as a unit's private network makes one, does not.
bool seesHostSockets(const SystemRoot& root = SystemRoot());

// TCP segments received so far in this network namespace (InSegs of the Tcp
// lines of <root>/proc/net/snmp, IPv4 and IPv6 alike). No socket's byte
// counters move while it stays the same: data and acknowledgements both
// arrive as segments. nullopt when it cannot be read.
std::optional<std::uint64_t> tcpSegmentsReceived(const SystemRoot& root = SystemRoot());
// The same, from the text of an snmp file.
std::optional<std::uint64_t> parseTcpSegmentsReceived(std::string_view snmp);

// "socket:[12345]" -> 12345; anything else -> nullopt.
std::optional<std::uint64_t> socketInodeFromLink(std::string_view link);

// Reads processes' descriptor tables (/proc/<pid>/fd) for the sockets they
// hold, a bounded number of descriptors at a time. The folders of the
// processes whose descriptors are asked one by one stay open (at most
// keptFolders of them): a kept folder reads the process it was opened on, and
// nothing once that process has ended, so a reused pid is never read through it.
class DescriptorReader {
public:
    explicit DescriptorReader(SystemRoot root = SystemRoot());
    ~DescriptorReader();
    DescriptorReader(const DescriptorReader&) = delete;
    DescriptorReader& operator=(const DescriptorReader&) = delete;
    static constexpr size_t keptFolders = 256;

    struct Socket {
        int fd;
        std::uint64_t inode;
    };
    struct Scan {
        enum class Access { read, refused, gone } access = Access::gone;
        bool done = false;  // the end of the table was reached
        int nextFd = 0;     // where the next scan of the table goes on
        size_t links = 0;   // descriptors read
        std::vector<Socket> sockets;
    };
    // The sockets among the descriptors of `pid` from `fromFd` on, reading at
    // most `maxLinks` descriptors (at least one), in ascending order.
    Scan scan(pid_t pid, int fromFd, size_t maxLinks) const;
    // The socket inode at descriptor `fd` of `pid`: nullopt when that
    // descriptor is closed, is another file, or cannot be read.
    std::optional<std::uint64_t> socketAt(pid_t pid, int fd) const;

private:
    SystemRoot root_;
    std::string procDir_;
    bool procFileSystem_;  // a fixture tree lists descriptors in no order
    mutable std::mutex lock_;
    mutable std::unordered_map<pid_t, int> folders_;
};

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
