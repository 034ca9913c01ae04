#include "helper-core/socket_owners.h"

#include <algorithm>
#include <tuple>

namespace tavro::core {

SocketOwners::SocketOwners(Reader reader, std::optional<std::int32_t> ownPid)
    : reader_(std::move(reader)), ownPid_(ownPid) {}

const SocketOwners::Process* SocketOwners::processOf(const std::vector<Process>& processes, std::int32_t pid) const {
    auto it = std::lower_bound(processes.begin(), processes.end(), pid,
                               [](const Process& p, std::int32_t want) { return p.pid < want; });
    return it != processes.end() && it->pid == pid ? &*it : nullptr;
}

std::optional<bool> SocketOwners::stands(std::uint64_t inode, Holding& h, const Process& p, size_t& budget,
                                         size_t& links) {
    if (h.checked.stillHolds(p.mark)) return true;  // it has not run: it holds what it held
    if (budget == 0) return std::nullopt;
    --budget;
    ++links;
    if (reader_.socketAt(h.pid, h.fd) != inode) return false;
    h.checked = p.mark;
    return true;
}

SocketOwners::Found SocketOwners::find(const std::vector<Process>& processes,
                                       const std::unordered_set<std::uint64_t>& known,
                                       const std::vector<Wanted>& wanted, size_t maxLinks, size_t maxAsks) {
    Found out;
    ++passes_;
    // What no longer stands on its face: ended processes, reused pids, sockets gone.
    alignTables(processes);
    for (auto it = holdings_.begin(); it != holdings_.end();) {
        auto& list = it->second;
        if (known.count(it->first))
            list.erase(std::remove_if(list.begin(), list.end(),
                                      [&](const Holding& h) {
                                          const auto* p = processOf(processes, h.pid);
                                          return !p || p->mark.startTime != h.startTime;
                                      }),
                       list.end());
        else
            list.clear();
        it = list.empty() ? holdings_.erase(it) : std::next(it);
    }

    for (auto it = searching_.begin(); it != searching_.end();)
        it = known.count(it->first) && !holdings_.count(it->first) ? std::next(it) : searching_.erase(it);

    size_t budget = maxLinks;
    // Holders that ran are asked apart from the tables' reads: a socket that
    // moves is credited in the pass it moved in, however many others move.
    // Beyond `maxAsks` the rest wait, the longest waiting asked first.
    size_t asking = maxAsks;
    // Finds the holder of wanted socket `w`, or leaves it for a later pass when
    // no asks are left. A socket none holds any more joins `unplaced`.
    std::vector<std::uint64_t> unplaced;
    std::unordered_set<std::uint64_t> lookedFor;
    auto settle = [&](const Wanted& w) {
        auto it = holdings_.find(w.inode);
        if (it != holdings_.end()) {
            auto& list = it->second;
            const Holding* held = nullptr;
            for (auto& h : list)
                if (h.checked.stillHolds(processOf(processes, h.pid)->mark)) {
                    held = &h;
                    break;
                }
            if (!held && !w.verified) held = &list.front();  // it held it when last seen
            for (size_t k = 0; !held && k < list.size();) {
                auto stood = stands(w.inode, list[k], *processOf(processes, list[k].pid), asking, out.links);
                if (!stood) return;  // no asks left: asked in a later pass
                if (*stood)
                    held = &list[k];
                else
                    list.erase(list.begin() + static_cast<std::ptrdiff_t>(k));
            }
            if (held) {
                out.holders[w.inode] = held->pid;
                return;
            }
            holdings_.erase(it);
        }
        // Looked for in tables only for a while: one that is in none that may be
        // read (this process's, another user's) would keep every pass reading.
        const auto since = searching_.try_emplace(w.inode, passes_).first->second;
        if (passes_ - since < lookForPasses && lookedFor.insert(w.inode).second) unplaced.push_back(w.inode);
    };
    for (const auto& w : wanted) settle(w);

    // Which processes ran since the previous pass (or are new): a socket first
    // seen now was made by one of them, or by one it was passed on to.
    for (size_t i = 0; i < processes.size(); ++i) {
        Table& t = tables_[i];
        t.ranNow = !t.holds(t.seen, processes[i]);  // a new table's never holds
        t.seen = processes[i].mark.cpuClockNs;
    }

    if (!unplaced.empty() && budget > 0) {
        // Tables that may show a socket not yet placed: of processes that ran
        // since they were last read to their end, or never were. First a table
        // read in part whose part placed sockets (those made together lie
        // together), then those of processes that ran since the previous pass
        // (the smaller first, a table read in part counting what was read of
        // it; network-active ones first among equals), then the rest in the
        // order they became worth reading, which always get a quarter of the
        // pass: a stream of busy processes keeps none waiting.
        std::unordered_set<std::int32_t> active;
        for (const auto& [inode, pid] : out.holders) active.insert(pid);
        struct Candidate {
            std::tuple<std::uint64_t, size_t, bool, std::int32_t> order;  // group or pass, size, idle, pid
            const Process* process;
            Table* table;
        };
        std::vector<Candidate> recent, older;
        for (size_t i = 0; i < processes.size(); ++i) {
            const Process& p = processes[i];
            if (ownPid_ && p.pid == *ownPid_) continue;
            Table& t = tables_[i];
            if (t.isRefused && t.holds(t.refused, p)) continue;  // its owner has not changed
            if (!t.inPart && t.holds(t.readWhole, p)) continue;
            if (!t.waitingSince) t.waitingSince = passes_;
            if (t.inPart && t.productive)
                recent.push_back({{0, 0, false, -p.pid}, &p, &t});
            else if (t.ranNow)
                recent.push_back({{1, t.size, !active.count(p.pid), -p.pid}, &p, &t});
            else
                older.push_back({{t.waitingSince, t.size, false, p.pid}, &p, &t});
        }
        auto byOrder = [](const Candidate& a, const Candidate& b) { return a.order < b.order; };
        std::sort(recent.begin(), recent.end(), byOrder);
        std::sort(older.begin(), older.end(), byOrder);
        std::unordered_set<std::uint64_t> open(unplaced.begin(), unplaced.end());
        // Reads tables of `list` from `next` on while the pass may read `until` more.
        auto readTables = [&](const std::vector<Candidate>& list, size_t& next, size_t until) {
            for (; next < list.size() && budget > until && !open.empty(); ++next) {
                const Process& p = *list[next].process;
                Table& t = *list[next].table;
                if (!t.inPart) {
                    t.inPart = true;
                    t.reading = p.mark.cpuClockNs;
                    t.nextFd = 0;
                    t.size = 0;
                }
                auto scan = reader_.scan(p.pid, t.nextFd, budget - until);
                const size_t spent = std::max<size_t>(scan.links, 1);  // opening the folder counts too
                budget -= std::min(spent, budget);
                out.links += spent;
                if (scan.access == platform::DescriptorReader::Scan::Access::gone) {
                    t = Table{p.pid, 0, p.mark.startTime};  // as new, should the pid still be listed
                    continue;
                }
                if (scan.access == platform::DescriptorReader::Scan::Access::refused) {
                    t.isRefused = true;
                    t.refused = p.mark.cpuClockNs;
                    t.inPart = false;
                    t.waitingSince = 0;
                    continue;
                }
                t.isRefused = false;
                bool placed = false;
                for (const auto& sock : scan.sockets) {
                    if (!known.count(sock.inode)) continue;
                    auto& list = holdings_[sock.inode];
                    auto same =
                        std::find_if(list.begin(), list.end(), [&](const Holding& h) { return h.pid == p.pid; });
                    if (same != list.end())
                        *same = Holding{p.pid, p.mark.startTime, sock.fd, p.mark};
                    else
                        list.push_back(Holding{p.pid, p.mark.startTime, sock.fd, p.mark});
                    if (open.erase(sock.inode)) {
                        out.holders.emplace(sock.inode, p.pid);
                        placed = true;
                    }
                }
                t.nextFd = scan.nextFd;
                t.size += static_cast<std::uint32_t>(scan.links);
                t.productive = placed;
                if (scan.done) {
                    t.readWhole = t.reading;
                    t.inPart = false;
                    t.waitingSince = 0;
                }
            }
        };
        size_t nextRecent = 0, nextOlder = 0;
        readTables(recent, nextRecent, older.empty() ? 0 : budget / 4);
        readTables(older, nextOlder, 0);
        readTables(recent, nextRecent, 0);
    }

    for (const auto& t : tables_)
        if (t.isRefused) out.refused.push_back(t.pid);  // ascending
    return out;
}

void SocketOwners::expect(size_t processes) {
    if (!tables_.empty() && tables_.capacity() < processes) tables_.reserve(processes + processes / 16);
}

void SocketOwners::alignTables(const std::vector<Process>& processes) {
    std::erase_if(tables_, [&](const Table& t) {
        const auto* p = processOf(processes, t.pid);
        return !p || p->mark.startTime != t.startTime;
    });
    // What is left is of listed processes: from the end, each table moves to
    // its process's place and the places between get new tables.
    if (tables_.capacity() < processes.size()) tables_.reserve(processes.size() + processes.size() / 16);
    size_t kept = tables_.size();
    tables_.resize(processes.size());
    for (size_t at = processes.size(); at-- > 0;) {
        if (kept > 0 && tables_[kept - 1].pid == processes[at].pid) {
            if (--kept != at) tables_[at] = tables_[kept];
        } else {
            tables_[at] = Table{processes[at].pid, 0, processes[at].mark.startTime};
        }
    }
    // After a burst of processes, the room they took goes back.
    if (tables_.capacity() > 2 * tables_.size() + 256) tables_.shrink_to_fit();
}

}  // namespace tavro::core
