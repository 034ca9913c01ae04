#include "platform/tcp_socket_stats.h"

#include "platform/host_parse.h"
#include "platform/text.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <linux/magic.h>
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
// which are kernel-only objects without counters and never belong to a
// process, and LISTEN (10): a listener moves no bytes, and leaving it out
// spares the kernel its walk of the listening table in every dump.
constexpr std::uint32_t kWantedStates = ((1u << 12) - 1) & ~(1u << 0) & ~(1u << 6) & ~(1u << 10);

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

std::uint64_t cookieOf(const inet_diag_msg& msg) {
    return static_cast<std::uint64_t>(msg.id.idiag_cookie[0]) | static_cast<std::uint64_t>(msg.id.idiag_cookie[1]) << 32;
}

// The counters of the INET_DIAG_INFO attribute of a socket's message (0 without one).
TcpSocketBytes countersOf(const nlmsghdr* h) {
    TcpSocketBytes counters;
    int attrLen = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(inet_diag_msg)));
    for (auto* a = reinterpret_cast<const rtattr*>(static_cast<const unsigned char*>(NLMSG_DATA(h)) +
                                                 NLMSG_ALIGN(sizeof(inet_diag_msg)));
         RTA_OK(a, attrLen); a = RTA_NEXT(a, attrLen)) {
        if (a->rta_type == INET_DIAG_INFO)
            counters = countersFrom(static_cast<const unsigned char*>(RTA_DATA(a)), RTA_PAYLOAD(a));
    }
    return counters;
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
            table[cookieOf(*msg)] = TcpSocket{msg->idiag_inode, countersOf(h)};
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

TcpSocketCloses::TcpSocketCloses() {
    fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG);
    if (fd_ < 0) {
        error_ = errnoText("netlink socket", errno);
        return;
    }
    sockaddr_nl self{};
    self.nl_family = AF_NETLINK;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
        error_ = errnoText("netlink bind", errno);
        ::close(fd_);
        fd_ = -1;
        return;
    }
    // As much queue as this process may ask for without privileges.
    const int queue = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &queue, sizeof queue);
    for (int group : {SKNLGRP_INET_TCP_DESTROY, SKNLGRP_INET6_TCP_DESTROY})
        if (::setsockopt(fd_, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
            error_ = errnoText("socket destroy notifications", errno);
            ::close(fd_);
            fd_ = -1;
            return;
        }
}

TcpSocketCloses::~TcpSocketCloses() {
    if (fd_ >= 0) ::close(fd_);
}

std::vector<ClosedTcpSocket> TcpSocketCloses::take(bool* missed) {
    std::vector<ClosedTcpSocket> out;
    if (missed) *missed = false;
    if (fd_ < 0) return out;
    constexpr size_t kBufferBytes = 65536;
    std::unique_ptr<nlmsghdr[]> storage(new nlmsghdr[kBufferBytes / sizeof(nlmsghdr)]);
    auto* buf = reinterpret_cast<unsigned char*>(storage.get());
    for (;;) {
        ssize_t n = ::recv(fd_, buf, kBufferBytes, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == ENOBUFS) {  // the queue overflowed: some were dropped
                if (missed) *missed = true;
                continue;
            }
            break;  // EAGAIN: nothing more
        }
        int left = static_cast<int>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
            const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            out.push_back(ClosedTcpSocket{cookieOf(*msg), countersOf(h)});
        }
    }
    return out;
}

bool TcpSocketCloses::wait(std::chrono::milliseconds timeout) const {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    for (;;) {
        int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
        if (n < 0 && errno == EINTR) continue;
        return n > 0;
    }
}

std::unordered_set<std::uint64_t> parseSocketInodes(std::string_view text) {
    std::unordered_set<std::uint64_t> out;
    auto lines = splitLines(text);
    if (lines.empty()) return out;
    // The packet file names its columns as its lines have them; the others
    // write "tx_queue rx_queue" and "tr tm->when" in the header for one
    // column each, so their inode is the tenth field of a line.
    auto header = splitFields(lines[0]);
    size_t column = 9;
    if (!header.empty() && header[0] == "sk") {
        auto it = std::find(header.begin(), header.end(), "Inode");
        if (it == header.end()) return out;
        column = static_cast<size_t>(it - header.begin());
    }
    for (size_t i = 1; i < lines.size(); ++i) {
        auto fields = splitFields(lines[i]);
        if (fields.size() <= column) continue;
        auto inode = parseUnsigned(fields[column]);
        if (inode && *inode != 0) out.insert(*inode);
    }
    return out;
}

std::unordered_map<std::string, std::uint64_t> parseProtocolSockets(std::string_view text) {
    std::unordered_map<std::string, std::uint64_t> out;
    auto lines = splitLines(text);
    if (lines.empty()) return out;
    auto header = splitFields(lines[0]);
    auto column = std::find(header.begin(), header.end(), "sockets");
    if (header.empty() || header[0] != "protocol" || column == header.end()) return out;
    const auto at = static_cast<size_t>(column - header.begin());
    for (size_t i = 1; i < lines.size(); ++i) {
        auto fields = splitFields(lines[i]);
        if (fields.size() <= at) continue;
        if (auto n = parseUnsigned(fields[at])) out.emplace(std::string(fields[0]), *n);
    }
    return out;
}

std::optional<std::unordered_set<std::uint64_t>> readUncountedSocketInodes(const SystemRoot& root) {
    // Each table with the protocol whose sockets in use it lists.
    static constexpr std::pair<const char*, const char*> kTables[] = {
        {"udp", "UDP"},  {"udp6", "UDPv6"},  {"udplite", "UDP-Lite"}, {"udplite6", "UDPLITEv6"}, {"raw", "RAW"},
        {"raw6", "RAWv6"}, {"icmp", "PING"}, {"icmp6", "PINGv6"},    {"packet", "PACKET"}};
    // The descriptors stay open from call to call: read again, a file gives the sockets of now.
    static std::mutex lock;
    static auto* kept = new std::unordered_map<std::string, KeptFile>;
    std::lock_guard guard(lock);
    auto read = [&](const std::string& name) {
        const std::string path = root.path("/proc/net/" + name);
        auto it = kept->find(path);
        if (it == kept->end()) it = kept->emplace(path, KeptFile(path)).first;
        return it->second.read(16 << 20);
    };
    // The kernel counts each protocol's sockets in use as it adds them to its
    // table and takes them out; a table whose count is 0 now is empty now and
    // is not walked (walking the UDP tables is the dear part). A protocol the
    // list does not name is read all the same.
    std::unordered_map<std::string, std::uint64_t> inUse;
    if (auto protocols = read("protocols")) inUse = parseProtocolSockets(*protocols);
    std::unordered_set<std::uint64_t> out;
    bool any = false;
    for (const auto& [file, protocol] : kTables) {
        if (auto n = inUse.find(protocol); n != inUse.end() && n->second == 0) {
            any = true;
            continue;
        }
        auto text = read(file);
        if (!text) continue;
        any = true;
        out.merge(parseSocketInodes(*text));
    }
    if (!any) return std::nullopt;
    return out;
}

bool seesHostSockets(const SystemRoot& root) {
    struct stat own {}, init {};
    if (::stat(root.path("/proc/self/ns/net").c_str(), &own) != 0) return true;  // cannot tell
    if (::stat(root.path("/proc/1/ns/net").c_str(), &init) == 0)
        return own.st_dev == init.st_dev && own.st_ino == init.st_ino;
    // Kernels that number their first namespaces give the network one this inode.
    constexpr ino_t kFirstNetworkNamespace = 0xEFFFFFF9U;
    if (own.st_ino == kFirstNetworkNamespace) return true;
    auto dev = readFileOpening(root.path("/proc/self/net/dev"), 1 << 20);
    if (!dev) return true;
    auto lines = splitLines(*dev);
    for (size_t i = 2; i < lines.size(); ++i) {
        auto colon = lines[i].find(':');
        if (colon == std::string_view::npos) continue;
        auto fields = splitFields(lines[i].substr(0, colon));
        if (!fields.empty() && fields[0] != "lo") return true;
    }
    return false;
}

std::optional<std::uint64_t> parseTcpSegmentsReceived(std::string_view snmp) {
    // A "Tcp:" line of names, then one of values in the same order.
    std::optional<size_t> column;  // of InSegs, once the names were read
    bool named = false;
    LineCursor lines(snmp);
    for (std::string_view line; lines.next(line);) {
        if (line.substr(0, 4) != "Tcp:") continue;
        FieldCursor fields(line);
        fields.next();
        if (!named) {
            named = true;
            for (size_t i = 1; !column; ++i) {
                auto name = fields.next();
                if (name.empty()) break;
                if (name == "InSegs") column = i;
            }
            continue;
        }
        if (!column) return std::nullopt;
        std::string_view value;
        for (size_t i = 1; i <= *column; ++i) value = fields.next();
        return value.empty() ? std::nullopt : parseUnsigned(value);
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

// The descriptor number a folder entry names; -1 for anything else.
int descriptorNumber(const char* name) {
    std::string_view text(name);
    if (!allDigits(text) || text.size() > 9) return -1;
    int fd = 0;
    for (char c : text) fd = fd * 10 + (c - '0');
    return fd;
}

// The socket a descriptor's link names, read relative to its folder.
std::optional<std::uint64_t> socketLinked(int dirFd, const char* name, int* error) {
    char link[64];
    ssize_t n = ::readlinkat(dirFd, name, link, sizeof link);
    if (n < 0) {
        *error = errno;
        return std::nullopt;
    }
    // Only sockets' links start with "socket:"; skip the rest before parsing.
    if (n < 9 || n >= static_cast<ssize_t>(sizeof link) || link[0] != 's') return std::nullopt;
    return socketInodeFromLink(std::string_view(link, static_cast<std::size_t>(n)));
}

}  // namespace

DescriptorReader::DescriptorReader(SystemRoot root) : root_(std::move(root)), procDir_(root_.path("/proc")) {
    struct statfs fs {};
    procFileSystem_ = ::statfs(procDir_.c_str(), &fs) == 0 && static_cast<unsigned long>(fs.f_type) == PROC_SUPER_MAGIC;
}

DescriptorReader::Scan DescriptorReader::scan(pid_t pid, int fromFd, size_t maxLinks) const {
    Scan out;
    out.nextFd = fromFd;
    maxLinks = std::max<size_t>(maxLinks, 1);
    const std::string folder = procDir_ + "/" + std::to_string(pid) + "/fd";
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0) {
        out.access = errno == ENOENT || errno == ESRCH ? Scan::Access::gone : Scan::Access::refused;
        return out;
    }
    out.access = Scan::Access::read;
    // Reads one descriptor; false once the table can no longer be read.
    auto visit = [&](int fd, const char* name) {
        int error = 0;
        auto inode = socketLinked(dir.fd, name, &error);
        ++out.links;
        if (error == EACCES || error == EPERM) {
            out.access = Scan::Access::refused;
            return false;
        }
        if (inode) out.sockets.push_back(Socket{fd, *inode});
        out.nextFd = fd + 1;
        return true;
    };

    if (!procFileSystem_) {
        // A fixture's folder lists its entries in no order: all of them, sorted.
        std::vector<std::pair<int, std::string>> entries;
        DIR* d = ::fdopendir(::dup(dir.fd));
        if (!d) return out;
        while (dirent* e = ::readdir(d)) {
            int fd = descriptorNumber(e->d_name);
            if (fd >= fromFd) entries.emplace_back(fd, e->d_name);
        }
        ::closedir(d);
        std::sort(entries.begin(), entries.end());
        for (const auto& [fd, name] : entries) {
            if (out.links >= maxLinks) return out;
            if (!visit(fd, name.c_str())) return out;
        }
        out.done = true;
        return out;
    }

    // The kernel lists a table's descriptors in ascending order from any
    // position (the descriptor number + 2): the scan goes on where the last
    // one stopped, and asks only for as many entries as it may read.
    if (::lseek(dir.fd, static_cast<off_t>(fromFd) + 2, SEEK_SET) < 0) return out;
    constexpr size_t kEntryBytes = 24;  // a folder entry of a number of up to 4 digits; longer ones take 32
    std::vector<char> entries(std::min<size_t>(maxLinks * kEntryBytes + 64, 32768));
    for (;;) {
        const size_t want = std::min(entries.size(), (maxLinks - out.links) * kEntryBytes + 64);
        ssize_t got = ::getdents64(dir.fd, entries.data(), want);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            out.done = got == 0;
            return out;
        }
        for (ssize_t at = 0; at < got;) {
            const auto* e = reinterpret_cast<const dirent64*>(entries.data() + at);
            at += e->d_reclen;
            const int fd = descriptorNumber(e->d_name);
            if (fd < fromFd) continue;
            if (out.links >= maxLinks) return out;
            if (!visit(fd, e->d_name)) return out;
        }
    }
}

DescriptorReader::~DescriptorReader() {
    for (const auto& [pid, fd] : folders_) ::close(fd);
}

std::optional<std::uint64_t> DescriptorReader::socketAt(pid_t pid, int fd) const {
    std::lock_guard lock(lock_);
    auto it = folders_.find(pid);
    if (it == folders_.end()) {
        if (folders_.size() >= keptFolders) {
            for (const auto& [p, f] : folders_) ::close(f);
            folders_.clear();
        }
        const std::string folder = procDir_ + "/" + std::to_string(pid) + "/fd";
        const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) return std::nullopt;
        it = folders_.emplace(pid, dir).first;
    }
    int error = 0;
    auto inode = socketLinked(it->second, std::to_string(fd).c_str(), &error);
    if (!inode && error != 0 && error != ENOENT) {
        // The process has ended (or may no longer be read): its folder is of no more use.
        ::close(it->second);
        folders_.erase(it);
    }
    return inode;
}

std::optional<std::vector<std::uint64_t>> processSocketInodes(const SystemRoot& root, pid_t pid) {
    Fd proc(::open(root.path("/proc").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (proc.fd < 0) return std::nullopt;
    std::vector<std::uint64_t> inodes;
    if (!readSocketInodes(proc.fd, std::to_string(pid), {}, inodes)) return std::nullopt;
    return inodes;
}

std::vector<ProcessTcpBytes> tcpBytesByProcess(const SystemRoot& root, const TcpSocketTable& table) {
    std::vector<ProcessTcpBytes> out;
    std::unordered_map<std::uint64_t, TcpSocketBytes> byInode;
    for (const auto& [cookie, socket] : table)
        if (socket.inode != 0) byInode[socket.inode] = socket.bytes;
    if (byInode.empty()) return out;
    forEachProcessSockets(
        root, [&](std::uint64_t inode) { return byInode.count(inode) != 0; },
        [&](pid_t pid, const std::vector<std::uint64_t>& inodes) {
            ProcessTcpBytes row;
            row.pid = pid;
            for (auto inode : inodes) {
                const auto& c = byInode.at(inode);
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
