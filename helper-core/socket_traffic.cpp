/*
 * Turns cumulative TCP byte counters into bytes moved per process between calls. The first table
 * read only sets a baseline; later calls add each socket's growth to its pending bytes, ask
 * SocketOwners who holds the sockets with bytes pending, and credit those holders. Bytes of an
 * open socket whose holder is not yet known stay pending across calls, while those of a gone
 * socket with no known holder go to a running unplaced total. Sockets are tracked by cookie, but
 * holders are looked up by inode.
 */
#include "helper-core/socket_traffic.h"

#include "helper-core/process_records.h"
#include "platform/saturating.h"

#include <algorithm>
#include <limits>
#include <map>

namespace tavro::core {

namespace {

std::int64_t clampToSigned(std::uint64_t v) {
    return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(v);
}

using platform::saturatingAdd;

}  // namespace

// The pid is used twice: owners_ never reads that process's table, so measure() has to report the
// process as unmeasured.
SocketTraffic::SocketTraffic(SocketOwners::Reader reader, std::optional<std::int32_t> ownPid)
    : owners_(std::move(reader), ownPid), ownPid_(ownPid) {}

// Bytes still pending are dropped with the sockets. The next call that brings a table takes new
// starting counters and reports no traffic.
void SocketTraffic::forgetBaseline() {
    baseline_ = false;
    sockets_.clear();
}

SocketTraffic::Result SocketTraffic::measure(const Tables& tables, const std::vector<Process>& processes,
                                             size_t maxLinks) {
    Result result;
    ++calls_;
    auto add = [&](Socket& s, const platform::TcpSocketBytes& now) {
        // A counter below the earlier reading cannot be the same socket's: from 0.
        const std::uint64_t in = now.received >= s.last.received ? now.received - s.last.received : now.received;
        const std::uint64_t out = now.acked >= s.last.acked ? now.acked - s.last.acked : now.acked;
        // Set only when nothing was pending, so it names the call that brought the oldest
        // uncredited bytes. It must run before the sums below change.
        if ((in != 0 || out != 0) && s.pendingIn == 0 && s.pendingOut == 0) s.waitingSince = calls_;
        s.pendingIn = saturatingAdd(s.pendingIn, in);
        s.pendingOut = saturatingAdd(s.pendingOut, out);
        s.last = now;
    };
    auto moves = [](const platform::TcpSocketBytes& b) { return b.received != 0 || b.acked != 0; };

    if (tables.tcp && !baseline_) {
        // Sockets that have not moved yet count from 0 anyway: only the others are kept.
        sockets_.clear();
        for (const auto& [cookie, socket] : *tables.tcp)
            if (moves(socket.bytes)) {
                Socket& s = sockets_[cookie];
                s.inode = socket.inode;
                s.last = socket.bytes;
                s.held = socket.inode != 0;
            }
        baseline_ = true;
        result.baseline = true;
        return result;
    }
    if (!baseline_) return result;

    if (tables.tcp) {
        // Counted only when a table was read, so a failed read ages no socket. A socket seen below
        // returns to 0; one missing from two tables in a row reaches 2 and is erased at the end.
        for (auto& [cookie, s] : sockets_) ++s.absent;
        for (const auto& [cookie, socket] : *tables.tcp) {
            if (!moves(socket.bytes)) continue;
            Socket& s = sockets_[cookie];
            add(s, socket.bytes);
            s.absent = 0;
            s.held = socket.inode != 0;
            // The last nonzero inode is kept, as it is the key to the last known holder once the
            // socket belongs to no process.
            if (socket.inode != 0) s.inode = socket.inode;
        }
    }
    // Must follow the table: with last at 300, a table at 500 and a closing count of 700 add 200
    // and 200. The other way round, 500 after 700 would pass for a new counter and be added whole.
    for (const auto& c : tables.closed) {
        auto it = sockets_.find(c.cookie);
        if (it == sockets_.end()) {
            // Opened and closed between two tables (or closed before it moved): nobody to give it to.
            unplacedBytes_ = saturatingAdd(unplacedBytes_, saturatingAdd(c.bytes.received, c.bytes.acked));
            continue;
        }
        add(it->second, c.bytes);
        it->second.closed = true;
        it->second.held = false;
    }

    // The sockets whose holders are asked for: those with bytes to credit (the
    // longest waiting first; one no process holds any more goes to whoever
    // held it last), then those whose traffic no counter shows.
    std::unordered_set<std::uint64_t> known(tables.uncounted.begin(), tables.uncounted.end());
    std::vector<std::pair<std::uint64_t, SocketOwners::Wanted>> credit;
    for (const auto& [cookie, s] : sockets_) {
        const bool open = s.held && s.absent == 0;
        // Open sockets are known even with nothing pending, since find() forgets the holders of
        // sockets not in this set.
        if (open) known.insert(s.inode);
        if (s.pendingIn == 0 && s.pendingOut == 0) continue;
        if (open) {
            credit.push_back({s.waitingSince, {s.inode, true}});
        } else if (!s.holder && s.inode != 0) {
            known.insert(s.inode);
            credit.push_back({s.waitingSince, {s.inode, false}});
        }
    }
    // find() spends its limited asks in this order; the inode settles ties, which the hash map's
    // order would otherwise decide.
    std::sort(credit.begin(), credit.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : a.second.inode < b.second.inode;
    });
    std::vector<SocketOwners::Wanted> wanted;
    wanted.reserve(credit.size() + tables.uncounted.size());
    for (const auto& c : credit) wanted.push_back(c.second);
    for (auto inode : tables.uncounted) wanted.push_back({inode, false});

    auto found = owners_.find(processes, known, wanted, maxLinks);
    result.links = found.links;

    auto nameOf = [&](std::int32_t pid) -> std::string {
        auto it = std::lower_bound(processes.begin(), processes.end(), pid,
                                   [](const Process& p, std::int32_t want) { return p.pid < want; });
        return it != processes.end() && it->pid == pid && it->name ? it->name->str() : std::string();
    };
    std::map<std::int32_t, Moved> moved;
    for (auto it = sockets_.begin(); it != sockets_.end();) {
        Socket& s = it->second;
        const bool open = s.held && s.absent == 0;
        if (s.pendingIn != 0 || s.pendingOut != 0) {
            auto holder = s.inode != 0 ? found.holders.find(s.inode) : found.holders.end();
            if (holder != found.holders.end()) s.holder = Holder{holder->second, nameOf(holder->second)};
            // An open socket needs a holder confirmed in this pass, even if an earlier one is
            // stored: it may have been passed on since. Without one, its bytes wait.
            if (s.holder && (!open || holder != found.holders.end())) {
                // Held now, or no longer held by anyone: to whoever held it last.
                auto m = moved.try_emplace(s.holder->pid, Moved{s.holder->pid, s.holder->name, 0, 0}).first;
                m->second.bytesIn =
                    clampToSigned(saturatingAdd(static_cast<std::uint64_t>(m->second.bytesIn), s.pendingIn));
                m->second.bytesOut =
                    clampToSigned(saturatingAdd(static_cast<std::uint64_t>(m->second.bytesOut), s.pendingOut));
                s.pendingIn = s.pendingOut = 0;
            } else if (!open) {
                unplacedBytes_ = saturatingAdd(unplacedBytes_, saturatingAdd(s.pendingIn, s.pendingOut));
                s.pendingIn = s.pendingOut = 0;
            }
        }
        // A socket that left the table waits one call for its last counters (the kernel
        // sends them a moment after it is gone).
        it = s.closed || s.absent >= 2 ? sockets_.erase(it) : std::next(it);
    }
    for (auto& [pid, m] : moved)
        if (m.bytesIn != 0 || m.bytesOut != 0) result.moved.push_back(std::move(m));

    if (ownPid_) result.unmeasured.insert(*ownPid_);
    result.unmeasured.insert(found.refused.begin(), found.refused.end());
    for (auto inode : tables.uncounted)
        if (auto h = found.holders.find(inode); h != found.holders.end()) result.unmeasured.insert(h->second);
    return result;
}

}  // namespace tavro::core
