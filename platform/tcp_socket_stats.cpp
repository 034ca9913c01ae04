#include "platform/tcp_socket_stats.h"

#include "platform/host_parse.h"
#include "platform/text.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstddef>
#include <cstring>
#include <memory>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tavro::platform {
namespace {

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// TCP states worth asking for: all but TIME_WAIT (6) and NEW_SYN_RECV (12),
// which are kernel-only objects without an inode and never belong to a process.
constexpr std::uint32_t kWantedStates = ((1u << 12) - 1) & ~(1u << 0) & ~(1u << 6);

void setError(std::string* error, std::string text) {
    if (error) *error = std::move(text);
}

// Reads the counters out of an INET_DIAG_INFO attribute. Older kernels send a
// shorter tcp_info; fields beyond its end stay 0.
TcpSocketBytes countersFrom(const unsigned char* info, std::size_t len) {
    TcpSocketBytes b;
    constexpr std::size_t acked = offsetof(struct tcp_info, tcpi_bytes_acked);
    constexpr std::size_t received = offsetof(struct tcp_info, tcpi_bytes_received);
    if (len >= acked + sizeof(std::uint64_t)) std::memcpy(&b.acked, info + acked, sizeof b.acked);
    if (len >= received + sizeof(std::uint64_t)) std::memcpy(&b.received, info + received, sizeof b.received);
    return b;
}

// Every TCP socket is asked for in one dump: the kernel walks its whole
// connection hash table (sized for the machine's memory, not for the sockets
// in it) once per dump, and the older request form walks it once for both
// address families where the newer one needs a dump per family.
struct DumpRequest {
    std::uint16_t type;  // TCPDIAG_GETSOCK (both families) or SOCK_DIAG_BY_FAMILY
    std::uint8_t family;
};

// One dump. Returns false with `error` set on failure; `refused` tells that
// the kernel answered the request itself with an error.
bool dump(int sock, DumpRequest what, std::uint32_t seq, TcpSocketTable& table, std::string* error, bool* refused) {
    struct {
        nlmsghdr nlh;
        union {
            inet_diag_req_v2 v2;
            inet_diag_req v1;
        };
    } request{};
    const bool both = what.type == TCPDIAG_GETSOCK;
    request.nlh.nlmsg_len = NLMSG_LENGTH(both ? sizeof(inet_diag_req) : sizeof(inet_diag_req_v2));
    request.nlh.nlmsg_type = what.type;
    request.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.nlh.nlmsg_seq = seq;
    if (both) {
        request.v1.idiag_family = AF_INET;  // the kernel takes every family for this form
        request.v1.idiag_ext = 1u << (INET_DIAG_INFO - 1);
        request.v1.idiag_states = kWantedStates;
    } else {
        request.v2.sdiag_family = what.family;
        request.v2.sdiag_protocol = IPPROTO_TCP;
        request.v2.idiag_ext = 1u << (INET_DIAG_INFO - 1);
        request.v2.idiag_states = kWantedStates;
    }

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    for (;;) {
        ssize_t sent = ::sendto(sock, &request, request.nlh.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                                sizeof kernel);
        if (sent == static_cast<ssize_t>(request.nlh.nlmsg_len)) break;
        if (sent < 0 && errno == EINTR) continue;
        setError(error, errnoText("netlink send", sent < 0 ? errno : EIO));
        return false;
    }

    // The kernel fills each dump message up to 32 KiB; a larger buffer never truncates.
    // On the heap: a buffer in thread-local storage would be zeroed for every
    // thread of every program that links this, whether it reads sockets or not.
    constexpr size_t kBufferBytes = 65536;
    std::unique_ptr<nlmsghdr[]> storage(new nlmsghdr[kBufferBytes / sizeof(nlmsghdr)]);
    auto* buf = reinterpret_cast<unsigned char*>(storage.get());
    for (;;) {
        ssize_t n = ::recv(sock, buf, kBufferBytes, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            setError(error, errnoText("netlink receive", errno));
            return false;
        }
        if (n == 0) {
            setError(error, "netlink receive: connection closed");
            return false;
        }
        int left = static_cast<int>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_seq != seq) continue;
            if (h->nlmsg_type == NLMSG_DONE) return true;
            if (h->nlmsg_type == NLMSG_ERROR) {
                int err = EIO;
                if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)))
                    err = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
                setError(error, errnoText("socket diagnostics", err));
                if (refused) *refused = true;
                return false;
            }
            if (h->nlmsg_type != what.type || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
            const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            if (msg->idiag_inode == 0) continue;
            TcpSocketBytes counters;
            int attrLen = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(inet_diag_msg)));
            for (auto* a = reinterpret_cast<const rtattr*>(reinterpret_cast<const unsigned char*>(msg) +
                                                         NLMSG_ALIGN(sizeof(inet_diag_msg)));
                 RTA_OK(a, attrLen); a = RTA_NEXT(a, attrLen)) {
                if (a->rta_type == INET_DIAG_INFO)
                    counters = countersFrom(static_cast<const unsigned char*>(RTA_DATA(a)), RTA_PAYLOAD(a));
            }
            table[msg->idiag_inode] = counters;
        }
    }
}

bool allDigits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<TcpSocketTable> readTcpSocketTable(std::string* error) {
    Fd sock(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (sock.fd < 0) {
        setError(error, errnoText("netlink socket", errno));
        return std::nullopt;
    }
    TcpSocketTable table;
    bool refused = false;
    if (dump(sock.fd, {TCPDIAG_GETSOCK, AF_UNSPEC}, 1, table, error, &refused)) return table;
    if (!refused) return std::nullopt;
    // A kernel without the older form: one dump per family.
    table.clear();
    if (!dump(sock.fd, {SOCK_DIAG_BY_FAMILY, AF_INET}, 2, table, error, nullptr)) return std::nullopt;
    if (!dump(sock.fd, {SOCK_DIAG_BY_FAMILY, AF_INET6}, 3, table, error, nullptr)) return std::nullopt;
    if (error) error->clear();
    return table;
}

std::optional<std::uint64_t> parseTcpSegmentsReceived(std::string_view snmp) {
    // A "Tcp:" line of names, then one of values in the same order.
    std::vector<std::string_view> names;
    for (auto line : splitLines(snmp)) {
        if (line.substr(0, 4) != "Tcp:") continue;
        auto fields = splitFields(line);
        if (names.empty()) {
            names = std::move(fields);
            continue;
        }
        for (size_t i = 1; i < names.size() && i < fields.size(); ++i)
            if (names[i] == "InSegs") return parseUnsigned(fields[i]);
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> tcpSegmentsReceived(const SystemRoot& root) {
    auto text = readFile(root.path("/proc/net/snmp"), 65536);
    return text ? parseTcpSegmentsReceived(*text) : std::nullopt;
}

std::optional<std::uint64_t> socketInodeFromLink(std::string_view link) {
    constexpr std::string_view prefix = "socket:[";
    if (link.size() <= prefix.size() + 1 || link.substr(0, prefix.size()) != prefix || link.back() != ']')
        return std::nullopt;
    auto digits = link.substr(prefix.size(), link.size() - prefix.size() - 1);
    if (!allDigits(digits) || digits.size() > 19) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : digits) v = v * 10 + static_cast<std::uint64_t>(c - '0');
    return v;
}

namespace {

// The socket inodes `wanted` accepts among the descriptors of the process whose
// folder in `procFd` is `pidText`, sorted and without repeats, into `inodes`.
// False when its descriptors cannot be read (it has ended, or is not ours to read).
bool readSocketInodes(int procFd, std::string_view pidText, const std::function<bool(std::uint64_t)>& wanted,
                      std::vector<std::uint64_t>& inodes) {
    inodes.clear();
    std::string fdPath = std::string(pidText) + "/fd";
    Fd fdDir(::openat(procFd, fdPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fdDir.fd < 0) return false;
    // The entries are read straight into one buffer: a directory stream
    // would cost two more calls per process for nothing.
    std::vector<char> entries(16384);
    char link[64];
    for (ssize_t got; (got = ::getdents64(fdDir.fd, entries.data(), entries.size())) > 0;) {
        for (ssize_t at = 0; at < got;) {
            const auto* f = reinterpret_cast<const dirent64*>(entries.data() + at);
            at += f->d_reclen;
            if (f->d_name[0] == '.') continue;
            ssize_t n = ::readlinkat(fdDir.fd, f->d_name, link, sizeof link);
            if (n < 0 && errno == EACCES) return false;  // none of this process's links will read
            // Only sockets' links start with "socket:"; skip the rest before parsing.
            if (n < 9 || n >= static_cast<ssize_t>(sizeof link) || link[0] != 's') continue;
            auto inode = socketInodeFromLink(std::string_view(link, static_cast<std::size_t>(n)));
            if (inode && (!wanted || wanted(*inode))) inodes.push_back(*inode);
        }
    }
    std::sort(inodes.begin(), inodes.end());
    inodes.erase(std::unique(inodes.begin(), inodes.end()), inodes.end());
    return true;
}

// Calls `onProcess(pid, inodes)` for every process holding at least one socket
// `wanted` accepts, with that process's inodes sorted and without repeats.
void forEachProcessSockets(const SystemRoot& root, const std::function<bool(std::uint64_t)>& wanted,
                           const std::function<void(pid_t, const std::vector<std::uint64_t>&)>& onProcess) {
    DIR* proc = ::opendir(root.path("/proc").c_str());
    if (!proc) return;
    const int procFd = ::dirfd(proc);
    std::vector<std::uint64_t> inodes;
    while (dirent* e = ::readdir(proc)) {
        std::string_view pidText(e->d_name);
        if (!allDigits(pidText) || pidText.size() > 9) continue;
        if (!readSocketInodes(procFd, pidText, wanted, inodes) || inodes.empty()) continue;
        onProcess(static_cast<pid_t>(std::stol(std::string(pidText))), inodes);
    }
    ::closedir(proc);
}

}  // namespace

std::optional<std::vector<std::uint64_t>> processSocketInodes(const SystemRoot& root, pid_t pid) {
    Fd proc(::open(root.path("/proc").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (proc.fd < 0) return std::nullopt;
    std::vector<std::uint64_t> inodes;
    if (!readSocketInodes(proc.fd, std::to_string(pid), {}, inodes)) return std::nullopt;
    return inodes;
}

std::vector<ProcessTcpBytes> tcpBytesByProcess(const SystemRoot& root, const TcpSocketTable& table) {
    std::vector<ProcessTcpBytes> out;
    if (table.empty()) return out;
    forEachProcessSockets(
        root, [&](std::uint64_t inode) { return table.count(inode) != 0; },
        [&](pid_t pid, const std::vector<std::uint64_t>& inodes) {
            ProcessTcpBytes row;
            row.pid = pid;
            for (auto inode : inodes) {
                const auto& c = table.at(inode);
                row.bytesIn += c.received;
                row.bytesOut += c.acked;
            }
            auto comm = readFile(root.path("/proc/" + std::to_string(pid) + "/comm"), 4096);
            if (!comm) return;  // exited meanwhile
            if (!comm->empty() && comm->back() == '\n') comm->pop_back();
            row.name = std::move(*comm);
            out.push_back(std::move(row));
        });
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    return out;
}

std::string escapeNettopName(std::string_view name) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        auto c = static_cast<unsigned char>(name[i]);
        std::size_t len = utf8SequenceLength(name, i);
        if (len == 0 || c < 0x20 || c == 0x7F || c == '%' || c == ',') {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
            ++i;
        } else {
            out.append(name.substr(i, len));
            i += len;
        }
    }
    return out;
}

std::string nettopHeader() { return "time,process,bytes_in,bytes_out\n"; }

std::string nettopRow(std::string_view time, const ProcessTcpBytes& row) {
    // Readers parse signed 64-bit counts.
    constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
    std::string line(time);
    line += ',';
    line += escapeNettopName(row.name);
    line += '.';
    line += std::to_string(row.pid);
    line += ',';
    line += std::to_string(std::min(row.bytesIn, kMax));
    line += ',';
    line += std::to_string(std::min(row.bytesOut, kMax));
    line += '\n';
    return line;
}

}  // namespace tavro::platform
