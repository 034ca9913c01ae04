#include "platform/tcp_socket_stats.h"

#include "platform/subprocess.h"
#include "platform/text.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace tavro::platform;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "tavro-nettop-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(path); }
};

// The reading side as the collector does it: header columns by name, field 1
// split at "." without empty pieces, the last piece the pid, the rest the name.
struct ParsedRow {
    long long pid;
    std::string name;
    long long in, out;
};

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : s) {
        if (c == sep) {
            parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    parts.push_back(cur);
    return parts;
}

bool parseSigned(const std::string& s, long long& v) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    v = std::strtoll(s.c_str(), &end, 10);
    return errno == 0 && *end == '\0' && s.find_first_not_of("+-0123456789") == std::string::npos;
}

// Every sample's rows; header lines repeat and are skipped like malformed rows.
std::vector<ParsedRow> parseLikeTheCollector(const std::string& text) {
    std::vector<ParsedRow> rows;
    auto lines = split(text, '\n');
    if (lines.empty()) return rows;
    auto header = split(lines[0], ',');
    auto col = [&](const char* name) {
        auto it = std::find(header.begin(), header.end(), name);
        return it == header.end() ? -1 : static_cast<int>(it - header.begin());
    };
    int in = col("bytes_in"), out = col("bytes_out");
    if (in < 0 || out < 0) return rows;
    std::size_t maxIndex = static_cast<std::size_t>(std::max(in, out));
    for (std::size_t i = 1; i < lines.size(); ++i) {
        auto line = lines[i];
        if (line.empty()) continue;
        auto f = split(line, ',');
        ParsedRow r{};
        if (f.size() <= maxIndex || !parseSigned(f[in], r.in) || !parseSigned(f[out], r.out)) continue;
        std::vector<std::string> pieces;
        for (auto& p : split(f[1], '.'))
            if (!p.empty()) pieces.push_back(p);
        if (pieces.empty() || !parseSigned(pieces.back(), r.pid)) continue;
        pieces.pop_back();
        for (std::size_t k = 0; k < pieces.size(); ++k) r.name += (k ? "." : "") + pieces[k];
        rows.push_back(r);
    }
    return rows;
}

// A connected pair of loopback TCP sockets, both held by this process.
struct LoopbackPair {
    int listener = -1, client = -1, server = -1;
    explicit LoopbackPair(int family = AF_INET) {
        sockaddr_storage addr{};
        socklen_t len;
        if (family == AF_INET6) {
            auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
            a6->sin6_family = AF_INET6;
            a6->sin6_addr = in6addr_loopback;
            len = sizeof(sockaddr_in6);
        } else {
            auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
            a4->sin_family = AF_INET;
            a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof(sockaddr_in);
        }
        const socklen_t size = len;
        auto* sa = reinterpret_cast<sockaddr*>(&addr);
        listener = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener < 0 || ::bind(listener, sa, size) != 0 || ::listen(listener, 1) != 0 ||
            ::getsockname(listener, sa, &len) != 0)
            return;
        client = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(client, sa, size) != 0) return;
        server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    }
    ~LoopbackPair() {
        for (int fd : {listener, client, server})
            if (fd >= 0) ::close(fd);
    }
    bool ok() const { return server >= 0; }

    // Sends `bytes` from one end and reads them all at the other.
    static void transfer(int from, int to, std::size_t bytes) {
        std::thread reader([to, bytes] {
            std::vector<char> buf(65536);
            std::size_t got = 0;
            while (got < bytes) {
                ssize_t n = ::recv(to, buf.data(), buf.size(), 0);
                if (n <= 0) return;
                got += static_cast<std::size_t>(n);
            }
        });
        std::vector<char> chunk(65536, 'x');
        std::size_t sent = 0;
        while (sent < bytes) {
            ssize_t n = ::send(from, chunk.data(), std::min(chunk.size(), bytes - sent), MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        reader.join();
    }
};

ProcessTcpBytes ownRow() {
    std::string error;
    auto table = readTcpSocketTable(&error);
    EXPECT_TRUE(table.has_value()) << error;
    if (!table) return {};
    for (auto& r : tcpBytesByProcess(SystemRoot(), *table))
        if (r.pid == ::getpid()) return r;
    return {};
}

}  // namespace

TEST(TcpSocketStats, SocketInodeFromLink) {
    const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
        {"socket:[12345]", 12345},
        {"socket:[0]", 0},
        {"socket:[18446744073709551615]", std::nullopt},  // 20 digits: refused rather than wrapped
        {"socket:[]", std::nullopt},
        {"socket:[12a]", std::nullopt},
        {"socket:[123", std::nullopt},
        {"pipe:[123]", std::nullopt},
        {"anon_inode:[eventpoll]", std::nullopt},
        {"/dev/null", std::nullopt},
    };
    for (auto& [link, want] : cases) EXPECT_EQ(socketInodeFromLink(link), want) << link;
}

TEST(TcpSocketStats, FixtureProcTreeMapsSocketsToProcesses) {
    TempDir dir;
    auto proc = dir.path / "proc";
    auto makeProc = [&](const char* pid, const char* comm, std::vector<std::pair<const char*, const char*>> fds) {
        fs::create_directories(proc / pid / "fd");
        if (comm) std::ofstream(proc / pid / "comm") << comm;
        for (auto& [fd, target] : fds) fs::create_symlink(target, proc / pid / "fd" / fd);
    };
    // 100 holds socket 111 twice (dup) and 222; pipes, files and unknown sockets don't count.
    makeProc("100", "web,server\n",
             {{"0", "/dev/null"}, {"3", "socket:[111]"}, {"4", "socket:[111]"}, {"5", "socket:[222]"},
              {"6", "pipe:[333]"}, {"7", "socket:[999]"}});
    makeProc("200", "other\n", {{"3", "socket:[222]"}});  // shares 222 with 100
    makeProc("300", "idle\n", {{"0", "/dev/null"}});        // no sockets: no row
    makeProc("400", nullptr, {{"3", "socket:[111]"}});      // exited before its name was read
    fs::create_directories(proc / "500");                   // no fd folder: gone, or not ours to read
    std::ofstream(proc / "500" / "comm") << "locked\n";
    fs::create_directories(proc / "self" / "fd");            // not a pid
    fs::create_symlink("socket:[111]", proc / "self" / "fd" / "3");

    // By cookie; a closed socket (inode 0) belongs to nobody.
    TcpSocketTable table{{1, {111, {1000, 10}}}, {2, {222, {5, 7}}}, {3, {444, {1, 1}}}, {4, {0, {9, 9}}}};
    auto rows = tcpBytesByProcess(SystemRoot(dir.path.string()), table);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].pid, 100);
    EXPECT_EQ(rows[0].name, "web,server");
    EXPECT_EQ(rows[0].bytesIn, 1005u);
    EXPECT_EQ(rows[0].bytesOut, 17u);
    EXPECT_EQ(rows[1].pid, 200);
    EXPECT_EQ(rows[1].bytesIn, 5u);
    EXPECT_EQ(rows[1].bytesOut, 7u);

    EXPECT_TRUE(tcpBytesByProcess(SystemRoot((dir.path / "missing").string()), table).empty());

    // One process's sockets: each once, ascending; nothing where its descriptors cannot be read.
    EXPECT_EQ(processSocketInodes(SystemRoot(dir.path.string()), 100), (std::vector<std::uint64_t>{111, 222, 999}));
    EXPECT_EQ(processSocketInodes(SystemRoot(dir.path.string()), 400), (std::vector<std::uint64_t>{111}));
    EXPECT_FALSE(processSocketInodes(SystemRoot(dir.path.string()), 500));
    EXPECT_FALSE(processSocketInodes(SystemRoot(dir.path.string()), 600));
}

// Descriptor tables read a bounded number of descriptors at a time, going
// on where the last read stopped, on a fixture tree and on this process's own.
TEST(TcpSocketStats, DescriptorTablesAreReadInBoundedSteps) {
    TempDir dir;
    auto fd = dir.path / "proc" / "100" / "fd";
    fs::create_directories(fd);
    for (int i : {0, 1, 2, 7, 12}) fs::create_symlink(i == 2 ? "socket:[42]" : i == 12 ? "socket:[43]" : "/dev/null",
                                                      fd / std::to_string(i));
    fs::create_directories(dir.path / "proc" / "200");
    std::ofstream(dir.path / "proc" / "200" / "fd") << "not a folder";
    DescriptorReader fixture{SystemRoot(dir.path.string())};
    auto first = fixture.scan(100, 0, 3);
    EXPECT_EQ(first.access, DescriptorReader::Scan::Access::read);
    EXPECT_EQ(first.links, 3u);
    EXPECT_FALSE(first.done);
    ASSERT_EQ(first.sockets.size(), 1u);
    EXPECT_EQ(first.sockets[0].fd, 2);
    EXPECT_EQ(first.sockets[0].inode, 42u);
    auto rest = fixture.scan(100, first.nextFd, 3);
    EXPECT_TRUE(rest.done);
    EXPECT_EQ(rest.links, 2u);
    ASSERT_EQ(rest.sockets.size(), 1u);
    EXPECT_EQ(rest.sockets[0].fd, 12);
    EXPECT_EQ(fixture.socketAt(100, 12), 43u);
    EXPECT_FALSE(fixture.socketAt(100, 7)) << "not a socket";
    EXPECT_FALSE(fixture.socketAt(100, 8)) << "closed";
    EXPECT_EQ(fixture.scan(200, 0, 10).access, DescriptorReader::Scan::Access::refused);
    EXPECT_EQ(fixture.scan(300, 0, 10).access, DescriptorReader::Scan::Access::gone);

    // The real table of this process: from a descriptor number on, in order.
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    DescriptorReader real;
    std::vector<DescriptorReader::Socket> found;
    int next = 0;
    for (int step = 0; step < 10000; ++step) {
        auto part = real.scan(::getpid(), next, 4);
        ASSERT_EQ(part.access, DescriptorReader::Scan::Access::read);
        EXPECT_LE(part.links, 4u);
        found.insert(found.end(), part.sockets.begin(), part.sockets.end());
        next = part.nextFd;
        if (part.done) break;
    }
    for (int end : {pair.listener, pair.client, pair.server}) {
        auto it = std::find_if(found.begin(), found.end(), [&](const auto& s) { return s.fd == end; });
        ASSERT_NE(it, found.end()) << end;
        EXPECT_EQ(real.socketAt(::getpid(), end), it->inode);
    }
}

// The sockets whose traffic no counter shows, from the proc files of every kind.
TEST(TcpSocketStats, UncountedSocketsOfEveryKind) {
    EXPECT_EQ(parseSocketInodes(
                  "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n"
                  "  1: 3500007F:0035 00000000:0000 07 00000000:00000000 00:00000000 00000000   101        0 18211 2 0000000000000000 0\n"
                  "  2: 00000000:14E9 00000000:0000 07 00000000:00000000 00:00000000 00000000  1000        0 0 2 0000000000000000 0\n"),
              (std::unordered_set<std::uint64_t>{18211}));
    EXPECT_EQ(parseSocketInodes("sk               RefCnt Type Proto  Iface R Rmem   User   Inode\n"
                                "ffff8880059e4000 3      3    0003   2     1 0      0      30515\n"),
              (std::unordered_set<std::uint64_t>{30515}));
    EXPECT_TRUE(parseSocketInodes("").empty());

    TempDir dir;
    fs::create_directories(dir.path / "proc" / "net");
    std::ofstream(dir.path / "proc" / "net" / "udp6")
        << "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n"
        << "    0: 00000000000000000000000000000000:14E9 00000000000000000000000000000000:0000 07 00000000:00000000 00:00000000 00000000  1000        0 777 2 0000000000000000 0\n";
    EXPECT_EQ(readUncountedSocketInodes(SystemRoot(dir.path.string())), (std::unordered_set<std::uint64_t>{777}));
    EXPECT_FALSE(readUncountedSocketInodes(SystemRoot((dir.path / "missing").string())));

    // The kernel's count of sockets in use per protocol: a table is read unless it says 0.
    const std::string protocols =
        "protocol  size sockets  memory press maxhdr  slab module     cl co di ac io in de sh ss gs se re bi br ha uh gp em\n"
        "UNIX-STREAM 1152      5      -1   NI       0   yes  kernel      y  n  n  n  n  n  n  n  n  n  n  n  n  n  n  n  n  n\n"
        "UDPv6     1472      %s       0   NI       0   yes  kernel      y  y  y  n  y  y  y  n  y  y  y  y  n  n  y  y  y  n\n";
    EXPECT_EQ(parseProtocolSockets(protocols.substr(0, protocols.find('%')) + "3" + protocols.substr(protocols.find('%') + 2)),
              (std::unordered_map<std::string, std::uint64_t>{{"UNIX-STREAM", 5}, {"UDPv6", 3}}));
    EXPECT_TRUE(parseProtocolSockets("").empty());
    EXPECT_TRUE(parseProtocolSockets("sk RefCnt Type\n1 2 3\n").empty());
    for (const auto& [count, expected] : {std::pair<std::string, std::unordered_set<std::uint64_t>>{"0", {}},
                                          {"1", {777}},
                                          {"x", {777}}}) {
        std::ofstream(dir.path / "proc" / "net" / "protocols")
            << protocols.substr(0, protocols.find('%')) << count << protocols.substr(protocols.find('%') + 2);
        EXPECT_EQ(readUncountedSocketInodes(SystemRoot(dir.path.string())), expected) << "UDPv6 sockets " << count;
    }

    // A UDP socket of this process is among them once it has an address (one that sends is given one).
    int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(udp, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    struct stat st {};
    ASSERT_EQ(::fstat(udp, &st), 0);
    auto real = readUncountedSocketInodes();
    ASSERT_TRUE(real);
    EXPECT_TRUE(real->count(st.st_ino));
    ::close(udp);
}

// Each kind of socket whose traffic no counter shows is among the uncounted
// ones from the first reading after it opens, also where the reading before
// found its protocol without sockets and left its table unread, and is gone
// from the first reading after it closes.
TEST(TcpSocketStats, AnUncountedSocketIsSeenFromTheReadingAfterItOpens) {
    struct Kind {
        const char* name;
        int family, type, protocol;
    };
    const Kind kinds[] = {
        {"udp", AF_INET, SOCK_DGRAM, IPPROTO_UDP},          {"udp6", AF_INET6, SOCK_DGRAM, IPPROTO_UDP},
        {"udplite", AF_INET, SOCK_DGRAM, IPPROTO_UDPLITE},  {"udplite6", AF_INET6, SOCK_DGRAM, IPPROTO_UDPLITE},
        {"raw", AF_INET, SOCK_RAW, IPPROTO_ICMP},           {"raw6", AF_INET6, SOCK_RAW, IPPROTO_ICMPV6},
        {"ping", AF_INET, SOCK_DGRAM, IPPROTO_ICMP},        {"packet", AF_PACKET, SOCK_DGRAM, 0},
    };
    int seen = 0;
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(readUncountedSocketInodes());
        const int fd = ::socket(k.family, k.type | SOCK_CLOEXEC, k.protocol);
        // Raw and packet sockets need CAP_NET_RAW, ping sockets a group in ping_group_range, UDP-Lite and IPv6 a kernel built with them.
        if (fd < 0) continue;
        if (k.type == SOCK_DGRAM && k.family != AF_PACKET) {
            // Bound, a datagram socket is in its protocol's table.
            sockaddr_storage address{};
            socklen_t length = 0;
            if (k.family == AF_INET) {
                auto* in = reinterpret_cast<sockaddr_in*>(&address);
                in->sin_family = AF_INET;
                in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                length = sizeof *in;
            } else {
                auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
                in6->sin6_family = AF_INET6;
                in6->sin6_addr = in6addr_loopback;
                length = sizeof *in6;
            }
            if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
                ::close(fd);  // no loopback address of this family here
                continue;
            }
        }
        struct stat st {};
        ASSERT_EQ(::fstat(fd, &st), 0);
        auto open = readUncountedSocketInodes();
        ::close(fd);
        auto closed = readUncountedSocketInodes();
        ASSERT_TRUE(open && closed);
        EXPECT_TRUE(open->count(st.st_ino)) << "an open socket";
        EXPECT_FALSE(closed->count(st.st_ino)) << "a closed one";
        ++seen;
    }
    if (seen == 0) GTEST_SKIP() << "this process may open none of these sockets";
}

// The kernel tells each TCP socket's last counters as it destroys it, to any
// listener; the table follows a socket by its cookie.
TEST(TcpSocketStats, ASocketsLastCountersComeAsItIsDestroyed) {
    TcpSocketCloses closes;
    if (!closes.listening()) GTEST_SKIP() << "no socket destroy notifications here: " << closes.error();
    std::uint64_t cookie = 0;
    constexpr std::size_t kBytes = 3 << 20;
    {
        LoopbackPair pair;
        ASSERT_TRUE(pair.ok());
        LoopbackPair::transfer(pair.client, pair.server, kBytes);
        struct stat st {};
        ASSERT_EQ(::fstat(pair.client, &st), 0);
        auto table = readTcpSocketTable();
        ASSERT_TRUE(table);
        for (const auto& [c, socket] : *table)
            if (socket.inode == st.st_ino) cookie = c;
        ASSERT_NE(cookie, 0u);
    }
    std::optional<ClosedTcpSocket> closed;
    while (!closed && closes.wait(10s))
        for (const auto& c : closes.take())
            if (c.cookie == cookie) closed = c;
    ASSERT_TRUE(closed) << "no notification for the closed socket";
    EXPECT_GE(closed->bytes.acked, kBytes);
    EXPECT_LE(closed->bytes.acked, kBytes + 2);  // its SYN and FIN
}

TEST(TcpSocketStats, OddNamesKeepTheColumnsAndStayUtf8) {
    struct Case {
        std::string name;
        std::string escaped;
        std::string parsedName;  // what the collector's split leaves of it
    };
    const Case cases[] = {
        {"sshd", "sshd", "sshd"},
        {"Web Content", "Web Content", "Web Content"},
        {"a,b,c", "a%2Cb%2Cc", "a%2Cb%2Cc"},
        {"line\nbreak\r", "line%0Abreak%0D", "line%0Abreak%0D"},
        {"100%", "100%25", "100%25"},
        {"tab\tdel\x7f", "tab%09del%7F", "tab%09del%7F"},
        {"bad\xff\xfe", "bad%FF%FE", "bad%FF%FE"},
        {"trunc\xe2\x82", "trunc%E2%82", "trunc%E2%82"},              // cut multi-byte sequence
        {"overlong\xc0\xaf", "overlong%C0%AF", "overlong%C0%AF"},      // overlong "/"
        {"surrogate\xed\xa0\x80", "surrogate%ED%A0%80", "surrogate%ED%A0%80"},
        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},  // kept as is
        {"kworker/0:1.5", "kworker/0:1.5", "kworker/0:1.5"},
        {"12.34", "12.34", "12.34"},  // digits after a dot in the name: the pid still comes last
        {"", "", ""},
    };
    std::string output = nettopHeader();
    pid_t pid = 4000;
    for (const auto& c : cases) {
        EXPECT_EQ(escapeNettopName(c.name), c.escaped) << c.name;
        output += nettopRow("12:00:00.000001", {pid++, c.name, 7, 9});
    }
    ASSERT_TRUE(isValidUtf8(output));
    auto rows = parseLikeTheCollector(output);
    ASSERT_EQ(rows.size(), std::size(cases));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].pid, 4000 + static_cast<long long>(i));
        EXPECT_EQ(rows[i].name, cases[i].parsedName);
        EXPECT_EQ(rows[i].in, 7);
        EXPECT_EQ(rows[i].out, 9);
    }
    EXPECT_EQ(nettopRow("t", {1, "x", UINT64_MAX, 3}), "t,x.1,9223372036854775807,3\n");  // stays signed 64-bit
}

TEST(TcpSocketStats, LiveLoopbackTransferCountsForThisProcess) {
    // No TCP socket yet: this process has no row.
    EXPECT_EQ(ownRow().pid, 0);

    // IPv4 and, where this machine has ::1, IPv6; both pairs stay open, so
    // the counts add up.
    constexpr std::size_t up = 4 << 20, down = 1 << 20;
    LoopbackPair v4(AF_INET);
    ASSERT_TRUE(v4.ok());
    LoopbackPair::transfer(v4.client, v4.server, up);
    LoopbackPair::transfer(v4.server, v4.client, down);
    std::size_t expected = up + down;
    LoopbackPair v6(AF_INET6);
    if (v6.ok()) {
        LoopbackPair::transfer(v6.client, v6.server, up);
        expected += up;
    }

    // The last acknowledgements can trail the reads by a moment.
    ProcessTcpBytes row;
    for (int i = 0; i < 100; ++i) {
        row = ownRow();
        if (row.bytesOut >= expected) break;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(row.pid, ::getpid());
    // Both ends are ours: in = received at both ends, out = acknowledged at both.
    EXPECT_GE(row.bytesIn, expected);
    EXPECT_LE(row.bytesIn, expected + 1024);
    EXPECT_GE(row.bytesOut, expected);
    EXPECT_LE(row.bytesOut, expected + 1024);
    auto comm = readFile("/proc/self/comm").value_or("");
    if (!comm.empty()) comm.pop_back();
    EXPECT_EQ(row.name, comm);
    if (!v6.ok()) GTEST_SKIP() << "no IPv6 loopback here; IPv4 checked";
}

TEST(TcpSocketStats, ToolPrintsTheShapeTheCollectorReads) {
    const std::string tool = std::string(TAVRO_BIN_DIR) + "/tavro-nettop";
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    LoopbackPair::transfer(pair.client, pair.server, 300000);

    SubprocessOptions o;
    o.timeout = 10s;
    o.captureStandardError = true;
    // The collector's own argument list, with no wait between the samples.
    auto r = runSubprocess(tool, {"-P", "-L", "2", "-n", "-s", "0"}, o);
    ASSERT_TRUE(r.succeeded()) << r.standardError;
    ASSERT_TRUE(isValidUtf8(r.standardOutput));
    EXPECT_EQ(r.standardOutput.rfind("time,process,bytes_in,bytes_out\n", 0), 0u);
    auto headers = 0;
    for (auto& line : split(r.standardOutput, '\n')) headers += line == "time,process,bytes_in,bytes_out";
    EXPECT_EQ(headers, 2);

    auto rows = parseLikeTheCollector(r.standardOutput);
    auto mine = std::count_if(rows.begin(), rows.end(), [](auto& x) {
        return x.pid == ::getpid() && x.in >= 300000 && x.out >= 0;
    });
    EXPECT_EQ(mine, 2);  // one row per sample

    // Bad arguments: a usage error on standard error, nothing on standard output.
    const std::vector<std::string> bad[] = {{"-L"}, {"-L", "0"}, {"-L", "2x"}, {"-s", "-1"}, {"-s", "nan"},
                                            {"--bogus"}, {"extra"}};
    for (const auto& args : bad) {
        auto b = runSubprocess(tool, args, o);
        EXPECT_TRUE(b.exited && b.exitCode == 2) << args[0];
        EXPECT_TRUE(b.standardOutput.empty());
        EXPECT_NE(b.standardError.find("Usage: tavro-nettop"), std::string::npos);
    }
}
