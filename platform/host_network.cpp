/*
 * Finds the interface that carries the default route, lists the network interfaces and reads their
 * traffic counters. With an empty system root the figures come from the kernel over one netlink
 * socket; with any other root they come from files under its /sys/class/net. In the file case
 * interfaces() decides which files stay open, and counters() reuses them for interfaces in the
 * last listing. lock_ guards the socket, its buffer and rows, and the kept files, so calls from
 * several threads take turns. Route lookups read their text anew and share none of this state.
 */
#include "platform/host_network.h"

#include "platform/host_parse.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <dirent.h>
#include <iterator>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tavro::platform {

namespace {

constexpr uint64_t kRouteUp = 0x0001;      // RTF_UP
constexpr uint64_t kRouteReject = 0x0200;  // RTF_REJECT

// The whole text must be hex digits after an optional "0x"; trailing characters or a value beyond
// 64 bits give nullopt.
std::optional<uint64_t> parseHex(std::string_view text) {
    if (text.rfind("0x", 0) == 0) text.remove_prefix(2);
    uint64_t value = 0;
    if (text.empty()) return std::nullopt;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

// IFNAMSIZ counts the terminating NUL, so at most 15 characters pass. Both the path building and
// the fixed attribute space in askLinksOnce rely on this check.
bool validInterfaceName(std::string_view name) {
    return !name.empty() && name.size() < IFNAMSIZ && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos;
}

}  // namespace

// A default route has destination and mask 0, is up and is not a reject route. Among several the
// lowest metric wins, and on a tie the earlier row stays. Of two defaults with metrics 100 and
// 600, the one with 100 is returned whatever their order.
std::optional<std::string> defaultRouteFromIpv4(std::string_view text) {
    std::optional<std::string> best;
    uint64_t bestMetric = 0;
    LineCursor lines(text);
    for (std::string_view line; lines.next(line);) {
        // Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT
        std::string_view f[8];
        if (firstFields(line, f) < 8 || !validInterfaceName(f[0])) continue;
        // This table prints the metric in decimal but the addresses and flags in hex; the IPv6
        // table has its metric in hex too.
        auto dest = parseHex(f[1]), flags = parseHex(f[3]), metric = parseUnsigned(f[6]), mask = parseHex(f[7]);
        if (!dest || !flags || !metric || !mask) continue;  // also skips the header
        if (*dest != 0 || *mask != 0 || !(*flags & kRouteUp) || (*flags & kRouteReject)) continue;
        if (!best || *metric < bestMetric) {
            best = std::string(f[0]);
            bestMetric = *metric;
        }
    }
    return best;
}

// Same choice as for IPv4, with the prefix length "00" in place of the zero mask. A metric of
// "00000400" reads as 1024. Routes on lo are passed over since they lead nowhere outside the
// machine.
std::optional<std::string> defaultRouteFromIpv6(std::string_view text) {
    std::optional<std::string> best;
    uint64_t bestMetric = 0;
    LineCursor lines(text);
    for (std::string_view line; lines.next(line);) {
        // dest plen src splen next-hop metric refcnt use flags iface
        std::string_view f[10];
        if (firstFields(line, f) < 10 || !validInterfaceName(f[9]) || f[9] == "lo") continue;
        if (f[0] != std::string_view("00000000000000000000000000000000") || f[1] != "00") continue;
        auto metric = parseHex(f[5]), flags = parseHex(f[8]);
        if (!metric || !flags || !(*flags & kRouteUp) || (*flags & kRouteReject)) continue;
        if (!best || *metric < bestMetric) {
            best = std::string(f[9]);
            bestMetric = *metric;
        }
    }
    return best;
}

// Only the start of the name is compared, so "wg0" and "tun1" match but a tunnel given a custom
// name does not.
bool isTunnelInterfaceName(std::string_view name) {
    for (std::string_view prefix : {"tun", "tap", "wg", "ppp", "ipsec", "vti"})
        if (name.rfind(prefix, 0) == 0) return true;
    return false;
}

// IPv4 takes precedence: the IPv6 table is consulted only when no IPv4 default route was found,
// and metrics are not compared between the two.
std::optional<std::string> LinuxNetworkSource::defaultRouteInterface() {
    if (auto text = readFile(root_.path("/proc/net/route")))
        if (auto name = defaultRouteFromIpv4(*text)) return name;
    if (auto text = readFile(root_.path("/proc/net/ipv6_route")))
        if (auto name = defaultRouteFromIpv6(*text)) return name;
    return std::nullopt;
}

namespace {

// The order is that of the values in InterfaceCounters as counters() fills it from v[0] to v[5].
// Moving a name here without changing that line would swap figures silently.
constexpr const char* kStatistics[] = {"rx_packets", "tx_packets", "rx_bytes", "tx_bytes", "rx_errors", "tx_errors"};

}  // namespace

// --- this machine's interfaces, through rtnetlink -------------------------------
//
// One request answers what /sys/class/net gives file by file: the interfaces,
// their flags and operational state, and the same counters (both come from the
// kernel's dev_get_stats). Nothing is kept between readings but the socket.

struct LinkRow {
    // The kernel's interface number, used for sorting the listing.
    int index = 0;
    InterfaceState state;
    // Empty when the message carried no 64-bit statistics of sufficient size.
    std::optional<InterfaceCounters> counters;
};

namespace {

constexpr std::size_t kLinkBuffer = 32 * 1024;
// IF_OPER_UNKNOWN and IF_OPER_UP of <linux/if.h>, which clashes with <net/if.h>.
constexpr std::uint8_t kOperUnknown = 0, kOperUp = 6;

// Takes the link messages of one answer out of `buffer`; `done` at its end.
bool takeLinks(const char* buffer, std::size_t size, std::uint32_t seq, std::vector<LinkRow>& out, bool& done) {
    // One received block can hold several messages, and a dump can span several blocks. Rows are
    // therefore appended to out, and done stays false until an end or error message arrives.
    for (auto* h = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(h, size); h = NLMSG_NEXT(h, size)) {
        // Skips messages that answer an earlier question on the same socket.
        if (h->nlmsg_seq != seq) continue;
        if (h->nlmsg_type == NLMSG_DONE) {
            done = true;
            return true;
        }
        if (h->nlmsg_type == NLMSG_ERROR) {
            // No such link, or a refused dump: the answer ends here.
            done = true;
            return true;
        }
        // The length check comes before the cast below, so that the fixed ifinfomsg part is known
        // to be there.
        if (h->nlmsg_type != RTM_NEWLINK || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) continue;
        const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
        LinkRow row;
        row.index = info->ifi_index;
        row.state.up = info->ifi_flags & IFF_UP;
        row.state.loopback = info->ifi_flags & IFF_LOOPBACK;
        std::optional<std::uint8_t> oper;
        // The attributes fill what remains of the message after its two fixed headers; RTA_NEXT
        // lowers this count as it advances.
        int left = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(ifinfomsg)));
        for (auto* a = IFLA_RTA(info); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
            const auto* data = static_cast<const char*>(RTA_DATA(a));
            const std::size_t len = RTA_PAYLOAD(a);
            if (a->rta_type == IFLA_IFNAME) {
                // The name normally ends in a NUL inside the payload, but strnlen stops at the
                // payload's end if it does not.
                row.state.name.assign(data, strnlen(data, len));
            } else if (a->rta_type == IFLA_OPERSTATE && len >= 1) {
                oper = static_cast<std::uint8_t>(*data);
            } else if (a->rta_type == IFLA_STATS64 && len >= sizeof(rtnl_link_stats64)) {
                rtnl_link_stats64 st;
                // Netlink aligns attributes to 4 bytes only, while the structure holds 64-bit
                // members, so it is copied out and not read in place.
                std::memcpy(&st, data, sizeof st);
                row.counters = InterfaceCounters{st.rx_packets, st.tx_packets, st.rx_bytes,
                                                 st.tx_bytes,   st.rx_errors,  st.tx_errors};
            }
        }
        // Carrier as operstate tells it: "up", or "unknown" for tunnels and lo.
        row.state.running = row.state.up && oper && (*oper == kOperUp || *oper == kOperUnknown);
        if (validInterfaceName(row.state.name)) out.push_back(std::move(row));
    }
    return true;
}

// Every link (`name` empty) or the one named into `rows`; false when the
// kernel did not answer. `linkSocket`, `sequence`, `buffer` and `rows` are
// kept by the caller.
bool askLinksOnce(int& linkSocket_, std::uint32_t& linkSequence_, std::vector<char>& linkBuffer_,
                  const std::string& name, std::vector<LinkRow>& rows) {
    rows.clear();
    // The socket is opened on first use and again after a failure has closed it.
    if (linkSocket_ < 0) {
        linkSocket_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (linkSocket_ < 0) return false;
    }
    struct {
        nlmsghdr header;
        ifinfomsg info;
        char attributes[RTA_SPACE(IFNAMSIZ)];
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
    request.header.nlmsg_type = RTM_GETLINK;
    // Without a name the request is a dump of all links; with one the kernel looks up that link
    // alone.
    request.header.nlmsg_flags = NLM_F_REQUEST | (name.empty() ? NLM_F_DUMP : 0);
    // A new number for each question lets takeLinks tell this answer from older ones.
    request.header.nlmsg_seq = ++linkSequence_;
    request.info.ifi_family = AF_UNSPEC;
    if (!name.empty()) {
        // Appends the name as an attribute directly after the aligned fixed part. For "eth0" the
        // attribute is 4+5 = 9 bytes, padded to 12, so the message grows from 32 to 44 bytes. The
        // caller must have checked the name's length, since the space holds IFNAMSIZ bytes
        // including the NUL.
        auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(request.header.nlmsg_len));
        a->rta_type = IFLA_IFNAME;
        a->rta_len = RTA_LENGTH(name.size() + 1);
        std::memcpy(RTA_DATA(a), name.c_str(), name.size() + 1);
        request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(a->rta_len);
    }
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent = ::sendto(linkSocket_, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                        sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    auto fail = [&] {
        // A socket left with part of an answer would hand it to the next question.
        ::close(linkSocket_);
        linkSocket_ = -1;
        rows.clear();
        return false;
    };
    if (sent != static_cast<ssize_t>(request.header.nlmsg_len)) return fail();
    if (linkBuffer_.size() < kLinkBuffer) linkBuffer_.resize(kLinkBuffer);
    bool done = false;
    while (!done) {
        ssize_t n;
        do {
            // MSG_TRUNC makes recv return the full length of the message even when it did not fit,
            // which is how the size test below notices a cut message.
            n = ::recv(linkSocket_, linkBuffer_.data(), linkBuffer_.size(), MSG_TRUNC);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return fail();
        if (static_cast<std::size_t>(n) > linkBuffer_.size()) {
            // A message larger than the buffer lost its end: ask again with room for it.
            linkBuffer_.resize(static_cast<std::size_t>(n) + 4096);
            return fail();
        }
        const std::size_t before = rows.size();
        if (!takeLinks(linkBuffer_.data(), static_cast<std::size_t>(n), linkSequence_, rows, done)) return fail();
        // A question about one link is answered by one message, with no DONE.
        if (!name.empty() && rows.size() > before) done = true;
    }
    return true;
}

}  // namespace

LinuxNetworkSource::LinuxNetworkSource(SystemRoot root) : root_(std::move(root)) {}

LinuxNetworkSource::~LinuxNetworkSource() {
    if (linkSocket_ >= 0) ::close(linkSocket_);
}

// Retries at most once, and only if the buffer grew during the first attempt. The very first
// question starts from an empty buffer, so its initial allocation counts as growth and a failed
// receive is then retried too. The caller must hold lock_; the answer is left in linkRows_.
bool LinuxNetworkSource::askLinks(const std::string& name) {
    const std::size_t room = linkBuffer_.size();
    if (askLinksOnce(linkSocket_, linkSequence_, linkBuffer_, name, linkRows_)) return true;
    return linkBuffer_.size() > room && askLinksOnce(linkSocket_, linkSequence_, linkBuffer_, name, linkRows_);
}

std::vector<InterfaceState> LinuxNetworkSource::interfaces() {
    if (root_.root().empty()) {
        std::lock_guard lock(lock_);
        if (!askLinks({})) return {};
        // Orders by interface number, as the file-based branch below does, so both give the same
        // kind of listing.
        std::stable_sort(linkRows_.begin(), linkRows_.end(),
                         [](const LinkRow& a, const LinkRow& b) { return a.index < b.index; });
        std::vector<InterfaceState> out;
        out.reserve(linkRows_.size());
        for (const auto& row : linkRows_) out.push_back(row.state);
        return out;
    }
    const std::string base = root_.path("/sys/class/net");
    std::vector<std::pair<std::string, std::uint64_t>> listed;  // name, entry
    if (DIR* dir = ::opendir(base.c_str())) {
        while (auto* e = ::readdir(dir))
            if (validInterfaceName(e->d_name)) listed.emplace_back(e->d_name, e->d_ino);
        ::closedir(dir);
    }
    // Sorting by name first gives a fixed order to interfaces whose index cannot be read, since
    // the later sort is stable.
    std::sort(listed.begin(), listed.end());

    std::lock_guard lock(lock_);
    std::map<std::string, Kept> kept;
    std::vector<std::pair<uint64_t, InterfaceState>> found;
    for (const auto& [name, entry] : listed) {
        auto it = kept_.find(name);
        Kept& k = kept[name];
        // A matching name with another inode means the interface was removed and made again. Its
        // old files would belong to the former one, so new ones are set up, and the statistics
        // list starts empty.
        if (it != kept_.end() && it->second.entry == entry) {
            k = std::move(it->second);
        } else {
            const std::string dir = base + "/" + name + "/";
            k.entry = entry;
            k.flags = KeptFile(dir + "flags");
            k.operstate = KeptFile(dir + "operstate");
            k.ifindex = KeptFile(dir + "ifindex");
        }
        auto flagsText = readTrimmedFile(k.flags);
        auto flags = flagsText ? parseHex(*flagsText) : std::nullopt;
        // An interface that vanished since the folder was read is left out of this listing.
        if (!flags) continue;
        InterfaceState state;
        state.name = name;
        state.up = *flags & IFF_UP;
        // The flags file holds no IFF_RUNNING; the operational state tells the carrier.
        auto oper = readTrimmedFile(k.operstate);
        state.running = state.up && oper && (*oper == "up" || *oper == "unknown");
        state.loopback = *flags & IFF_LOOPBACK;
        // An unreadable index sorts last.
        found.emplace_back(readUnsignedFile(k.ifindex).value_or(UINT64_MAX), std::move(state));
    }
    kept_ = std::move(kept);  // interfaces no longer listed close their files
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<InterfaceState> out;
    for (auto& entry : found) out.push_back(std::move(entry.second));
    return out;
}

std::optional<InterfaceCounters> LinuxNetworkSource::counters(const std::string& name) {
    // Rejects an empty name in particular, which askLinks would take as a request for every link.
    if (!validInterfaceName(name)) return std::nullopt;
    if (root_.root().empty()) {
        std::lock_guard lock(lock_);
        if (!askLinks(name)) return std::nullopt;
        // The name is compared again because a link may also answer to an alternative name; a row
        // under another name is not accepted.
        for (const auto& row : linkRows_)
            if (row.state.name == name) return row.counters;
        return std::nullopt;
    }
    const std::string dir = root_.path("/sys/class/net/" + name + "/statistics/");
    std::optional<uint64_t> v[std::size(kStatistics)];
    std::lock_guard lock(lock_);
    // Kept only for an interface of the last listing: for another, nothing tells
    // whether a kept file would still be this interface's.
    auto it = kept_.find(name);
    // Statistics files are set up on the first request for an interface, so merely listing
    // interfaces does not involve them. Once filled, the list has one entry per name in
    // kStatistics, and the loop below indexes both alike.
    if (it != kept_.end() && it->second.statistics.empty())
        for (const char* file : kStatistics) it->second.statistics.emplace_back(dir + file);
    for (size_t i = 0; i < std::size(kStatistics); ++i) {
        v[i] = it != kept_.end() ? readUnsignedFile(it->second.statistics[i]) : readUnsignedFile(dir + kStatistics[i]);
        // One unreadable figure voids the whole result, so a partial set is never reported as
        // zeros.
        if (!v[i]) return std::nullopt;
    }
    return InterfaceCounters{*v[0], *v[1], *v[2], *v[3], *v[4], *v[5]};
}

}  // namespace tavro::platform
