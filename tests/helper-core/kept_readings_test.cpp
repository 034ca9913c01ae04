// The readings kept from pass to pass and their one rule each: owners and
// whole names while the process has not run (its mark), who holds each
// socket likewise, and per-socket counting of TCP bytes.
#include "helper-core/process_identities.h"
#include "helper-core/socket_owners.h"
#include "helper-core/socket_traffic.h"

#include "support/temp_tree.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <map>
#include <set>

using namespace tavro::core;
using tavro::platform::ProcessMark;
using tavro::platform::TcpSocketTable;

namespace {

constexpr ProcessMark kIdle{100, 5'000};        // started at tick 100, 5 µs of CPU
constexpr ProcessMark kRan{100, 9'000};         // the same process, after it ran
constexpr ProcessMark kReused{300, 5'000};      // another process under the pid
constexpr ProcessMark kUnknown{100, 0};         // no CPU clock read: never stands

}  // namespace

TEST(ProcessMark, StandsOnlyForTheSameProcessNotHavingRun) {
    EXPECT_TRUE(kIdle.stillHolds(kIdle));
    EXPECT_FALSE(kIdle.stillHolds(kRan));
    EXPECT_FALSE(kIdle.stillHolds(kReused));
    EXPECT_FALSE(kUnknown.stillHolds(kUnknown));
}

// Owners and whole names are read again once the process may have run
// (setuid, exec), or another process has its pid; login names once the user
// database has changed.
TEST(ProcessIdentities, KeptWhileTheProcessHasNotRun) {
    tavro::test::TempTree dir;
    dir.write("passwd", "root:x:0:0::/root:/bin/sh\n");
    ProcessIdentities ids(dir.root() + "/passwd");
    std::uint32_t uid = 0;
    int uidReads = 0;
    auto readUid = [&]() -> std::optional<std::uint32_t> {
        ++uidReads;
        return uid;
    };
    EXPECT_EQ(ids.owner(7, kIdle, readUid), "root");
    EXPECT_EQ(ids.owner(7, kIdle, readUid), "root");
    EXPECT_EQ(uidReads, 1);
    uid = 4242;
    EXPECT_EQ(ids.owner(7, kRan, readUid), "4242") << "it ran: setuid shows";
    EXPECT_EQ(ids.owner(7, kReused, readUid), "4242");
    EXPECT_EQ(ids.owner(7, kUnknown, readUid), "4242");
    EXPECT_EQ(ids.owner(7, kUnknown, readUid), "4242");
    EXPECT_EQ(uidReads, 5);
    EXPECT_FALSE(ids.owner(8, kIdle, [] { return std::nullopt; })) << "ended";

    // The owner's id is kept with its name, by the same rule, whichever was asked first.
    uid = 0;
    uidReads = 0;
    EXPECT_EQ(ids.owner(10, kIdle, readUid), "root");
    uid = 4242;
    EXPECT_EQ(ids.ownerUid(10, kIdle, readUid), 0u);
    EXPECT_EQ(uidReads, 1);
    EXPECT_EQ(ids.ownerUid(10, kRan, readUid), 4242u) << "it ran: setuid shows";
    EXPECT_EQ(ids.owner(10, kRan, readUid), "4242");
    EXPECT_EQ(uidReads, 2);
    EXPECT_FALSE(ids.ownerUid(11, kIdle, [] { return std::nullopt; })) << "ended";

    // A user added to the database (a new file) is looked up again from the
    // next pass; within a pass the database is looked at once.
    {
        std::map<std::uint32_t, std::string> users{{0, "root"}};
        int lookUps = 0;
        ProcessIdentities named(dir.root() + "/passwd", [&](std::uint32_t id) {
            ++lookUps;
            auto it = users.find(id);
            return it != users.end() ? it->second : std::to_string(id);
        });
        EXPECT_EQ(named.ownerRead(9, kIdle, 4242), "4242");
        EXPECT_EQ(named.ownerRead(9, kIdle, 4242), "4242");
        EXPECT_EQ(lookUps, 1);
        users[4242] = "late";
        dir.write("passwd.new", "root:x:0:0::/root:/bin/sh\nlate:x:4242:4242::/:/bin/sh\n");
        ASSERT_EQ(::rename((dir.root() + "/passwd.new").c_str(), (dir.root() + "/passwd").c_str()), 0);
        EXPECT_EQ(named.ownerRead(9, kIdle, 4242), "4242") << "the same pass";
        named.keepOnly({9});
        EXPECT_EQ(named.ownerRead(9, kIdle, 4242), "late");
        named.keepOnly({9});
        EXPECT_EQ(named.ownerRead(9, kIdle, 4242), "late");
        EXPECT_EQ(lookUps, 2) << "an unchanged database keeps its names across passes";
    }

    int nameReads = 0;
    std::string exe = "tavro-endpoint-helper";
    auto readWhole = [&] {
        ++nameReads;
        return exe;
    };
    EXPECT_EQ(ids.name(7, kIdle, "short", readWhole), "short");
    EXPECT_EQ(nameReads, 0) << "only names that fill the kernel's 15 bytes are looked up";
    EXPECT_EQ(ids.name(7, kIdle, "tavro-endpoint-", readWhole), "tavro-endpoint-helper");
    EXPECT_EQ(ids.name(7, kIdle, "tavro-endpoint-", readWhole), "tavro-endpoint-helper");
    EXPECT_EQ(nameReads, 1);
    exe = "tavro-endpoint-other";  // exec of a program whose name begins alike
    EXPECT_EQ(ids.name(7, kRan, "tavro-endpoint-", readWhole), "tavro-endpoint-other");
    EXPECT_EQ(nameReads, 2);

    ids.keepOnly({});
    EXPECT_EQ(ids.name(7, kRan, "tavro-endpoint-", readWhole), "tavro-endpoint-other");
    EXPECT_EQ(nameReads, 3) << "an ended process's readings are gone";
}

namespace {

using Scan = tavro::platform::DescriptorReader::Scan;

// Descriptor tables as a test sets them (pid -> descriptor -> socket inode),
// read the way the kernel's are, with every descriptor read counted.
struct Tables {
    std::map<std::int32_t, std::map<int, std::uint64_t>> fds;
    std::set<std::int32_t> refused;
    std::map<std::int32_t, size_t> links;  // descriptors read, by process
    SocketOwners::Reader reader() {
        return {[this](std::int32_t pid, int from, size_t maxLinks) {
                    Scan out;
                    out.nextFd = from;
                    if (refused.count(pid)) {
                        out.access = Scan::Access::refused;
                        return out;
                    }
                    auto t = fds.find(pid);
                    if (t == fds.end()) return out;  // gone
                    out.access = Scan::Access::read;
                    for (auto it = t->second.lower_bound(from); it != t->second.end(); ++it) {
                        if (out.links == maxLinks) return out;
                        ++out.links;
                        ++links[pid];
                        if (it->second) out.sockets.push_back({it->first, it->second});
                        out.nextFd = it->first + 1;
                    }
                    out.done = true;
                    return out;
                },
                [this](std::int32_t pid, int fd) -> std::optional<std::uint64_t> {
                    ++links[pid];
                    auto t = fds.find(pid);
                    if (t == fds.end()) return std::nullopt;
                    auto it = t->second.find(fd);
                    if (it == t->second.end() || !it->second) return std::nullopt;
                    return it->second;
                }};
    }
    size_t total() const {
        size_t n = 0;
        for (const auto& [pid, count] : links) n += count;
        return n;
    }
};

constexpr ProcessMark ran(std::uint64_t times) { return ProcessMark{100, 5'000 + times}; }

std::optional<std::int32_t> holderOf(const SocketOwners::Found& f, std::uint64_t inode) {
    auto it = f.holders.find(inode);
    return it == f.holders.end() ? std::nullopt : std::optional<std::int32_t>(it->second);
}

}  // namespace

// A socket's holder is found once: it stands while the holder has not run,
// is asked again at its descriptor (one read) once it ran, and is looked for
// anew where it is no longer there: passed to another process and closed,
// its holder ended with the socket living on in a child, its pid reused.
// This process's own table is never read.
TEST(SocketOwners, FoundOnceAndKeptByTheOneRule) {
    Tables t;
    t.fds[10] = {{0, 0}, {3, 100}, {4, 101}};
    t.fds[11] = {{0, 0}, {5, 102}};
    t.fds[13] = {{7, 100}};  // this process: it holds the socket too
    SocketOwners owners(t.reader(), 13);
    const std::unordered_set<std::uint64_t> known{100, 101, 102};
    const std::vector<SocketOwners::Wanted> wanted{{100, true}};
    std::vector<SocketOwners::Process> procs{{10, kIdle}, {11, kIdle}, {13, kIdle}};

    auto f = owners.find(procs, known, {{100, true}, {102, true}}, 100);
    EXPECT_EQ(holderOf(f, 100), 10);
    EXPECT_EQ(holderOf(f, 102), 11);
    EXPECT_EQ(t.links[13], 0u) << "its own table is never read";

    t.links.clear();
    f = owners.find(procs, known, wanted, 100);
    EXPECT_EQ(holderOf(f, 100), 10);
    EXPECT_EQ(t.total(), 0u) << "nobody ran: nothing is read";
    f = owners.find(procs, known, {{101, true}, {102, true}}, 100);
    EXPECT_EQ(holderOf(f, 101), 10);
    EXPECT_EQ(holderOf(f, 102), 11);
    EXPECT_EQ(t.total(), 0u) << "placed as their tables were read";

    procs[0].mark = ran(1);
    f = owners.find(procs, known, wanted, 100);
    EXPECT_EQ(holderOf(f, 100), 10);
    EXPECT_EQ(t.links[10], 1u) << "it ran: its descriptor is asked";

    // Passed to 11 over a local socket, and closed in 10: both ran.
    t.links.clear();
    t.fds[10].erase(3);
    t.fds[11][6] = 100;
    procs[0].mark = ran(2);
    procs[1].mark = ran(2);
    f = owners.find(procs, known, wanted, 100);
    EXPECT_EQ(holderOf(f, 100), 11);

    // 11 ends; the socket lives on in its child, a new process.
    t.fds.erase(11);
    t.fds[12] = {{6, 100}};
    procs = {{10, ran(2)}, {12, kIdle}, {13, kIdle}};
    f = owners.find(procs, known, wanted, 100);
    EXPECT_EQ(holderOf(f, 100), 12);

    // Another process under 12's pid (another start time), without the socket.
    t.fds[12] = {{6, 555}};
    procs[1].mark = kReused;
    f = owners.find(procs, known, wanted, 100);
    EXPECT_FALSE(holderOf(f, 100));
    t.links.clear();
    f = owners.find(procs, known, wanted, 100);
    EXPECT_FALSE(holderOf(f, 100));
    EXPECT_EQ(t.total(), 0u) << "nobody has run since their tables were read";

    // A table that may not be read is named.
    t.refused.insert(10);
    procs[0].mark = ran(3);
    f = owners.find(procs, known, wanted, 100);
    EXPECT_EQ(f.refused, (std::vector<std::int32_t>{10}));
    t.refused.clear();

    // A socket no table shows (here: only this process's) makes tables be read
    // for a while, not for ever, though the others keep running.
    t.fds[12] = {{6, 555}, {7, 0}, {8, 0}};
    std::uint64_t pass = 10;
    size_t lastLinks = 1;
    for (std::uint64_t i = 0; i <= SocketOwners::lookForPasses + 1; ++i) {
        for (auto& p : procs)
            if (p.pid != 13) p.mark = ran(++pass);
        t.links.clear();
        f = owners.find(procs, known, wanted, 100);
        EXPECT_FALSE(holderOf(f, 100));
        lastLinks = t.total();
    }
    EXPECT_EQ(lastLinks, 0u) << "still read after " << SocketOwners::lookForPasses << " passes";
}

// A pass reads at most its bound of table descriptors: a large table that
// ran is read on from where the last pass stopped. Holders that ran are asked
// apart from that bound: every socket that moved is credited in its pass, up
// to the bound of asks, beyond which the rest are asked in the next passes.
TEST(SocketOwners, ABoundPerPassCarriesTheRestToTheNext) {
    Tables t;
    for (int fd = 0; fd < 5000; ++fd) t.fds[20][fd] = fd == 4321 ? 500 : 0;
    t.fds[21] = {{3, 501}};
    SocketOwners owners(t.reader(), std::nullopt);
    std::vector<SocketOwners::Process> procs{{20, ran(0)}, {21, ran(0)}};
    int passes = 0;
    std::optional<std::int32_t> holder;
    for (std::uint64_t pass = 1; pass <= 10 && !holder; ++pass) {
        for (auto& p : procs) p.mark = ran(pass);  // both run every pass
        t.links.clear();
        auto f = owners.find(procs, {500, 501}, {{500, true}}, 1000);
        EXPECT_LE(t.total(), 1000u) << "pass " << pass;
        EXPECT_LE(f.links, 1000u);
        holder = holderOf(f, 500);
        ++passes;
    }
    EXPECT_EQ(holder, 20);
    EXPECT_EQ(passes, 5) << "4322 descriptors, 1000 a pass, the small table first";

    // 600 placed sockets that moved, whose holder runs, while a new socket
    // finds its place with a bound of 400 table reads.
    Tables many;
    std::unordered_set<std::uint64_t> known{9999};
    std::vector<SocketOwners::Wanted> wanted;
    for (int fd = 0; fd < 600; ++fd) {
        many.fds[30][fd] = 1000 + static_cast<std::uint64_t>(fd);
        known.insert(1000 + static_cast<std::uint64_t>(fd));
        wanted.push_back({1000 + static_cast<std::uint64_t>(fd), true});
    }
    auto heldOf = [&](const SocketOwners::Found& f) {
        size_t n = 0;
        for (const auto& w : wanted) n += holderOf(f, w.inode).has_value();
        return n;
    };
    auto withNew = wanted;
    withNew.push_back({9999, true});
    struct Case {
        const char* name;
        size_t asks;
        size_t heldFirst;  // credited in the pass they moved in
        int passesAfter;   // more passes until every one is
    };
    for (const Case& c : {Case{"every one asked", SocketOwners::asksPerPass, 600, 0},
                          Case{"asks bounded", 250, 250, 2}}) {
        SCOPED_TRACE(c.name);
        many.fds.erase(31);
        SocketOwners busy(many.reader(), std::nullopt);
        std::vector<SocketOwners::Process> two{{30, ran(0)}};
        for (int pass = 0; pass < 2; ++pass) busy.find(two, known, wanted, 400, c.asks);  // all placed
        many.fds[31] = {{1, 9999}};
        two = {{30, ran(1)}, {31, ran(1)}};
        many.links.clear();
        auto f = busy.find(two, known, withNew, 400, c.asks);
        EXPECT_EQ(holderOf(f, 9999), 31);
        EXPECT_EQ(heldOf(f), c.heldFirst);
        EXPECT_EQ(many.links[30], c.heldFirst) << "one read a socket asked";
        int more = 0;
        while (heldOf(f) < 600 && more < 10) {
            many.links.clear();
            f = busy.find(two, known, wanted, 400, c.asks);
            EXPECT_LE(many.total(), c.asks) << "only those not yet asked since it ran";
            ++more;
        }
        EXPECT_EQ(more, c.passesAfter);
        for (const auto& w : wanted) EXPECT_EQ(holderOf(f, w.inode), 30) << w.inode;
    }
}

namespace {

struct Traffic {
    Tables tables;
    SocketTraffic traffic{tables.reader(), std::nullopt};
    std::vector<ProcessName> names{"p10", "p11", "p12"};
    std::vector<SocketTraffic::Process> procs{{10, kIdle, &names[0]}, {11, kIdle, &names[1]}, {12, kIdle, &names[2]}};
    SocketTraffic::Result measure(TcpSocketTable tcp, std::vector<tavro::platform::ClosedTcpSocket> closed = {},
                                  std::unordered_set<std::uint64_t> uncounted = {}) {
        return traffic.measure({std::move(tcp), std::move(closed), std::move(uncounted)}, procs, 1000);
    }
};

const SocketTraffic::Moved* movedOf(const SocketTraffic::Result& r, std::int32_t pid) {
    for (const auto& m : r.moved)
        if (m.pid == pid) return &m;
    return nullptr;
}

// cookie == inode, for short tables.
TcpSocketTable table(std::initializer_list<std::pair<std::uint64_t, tavro::platform::TcpSocketBytes>> sockets) {
    TcpSocketTable t;
    for (const auto& [id, bytes] : sockets) t[id] = {id, bytes};
    return t;
}

}  // namespace

// Each socket counts its growth since the previous table (from 0 when it is
// new), once, for its holder; one that closed counts to its last counters,
// for whoever held it, and hides nothing of the others.
TEST(SocketTraffic, CountedPerSocketUpToItsClose) {
    Traffic s;
    s.tables.fds[10] = {{3, 1}, {4, 2}};
    s.tables.fds[11] = {{3, 3}};
    s.tables.fds[12] = {{5, 2}};
    EXPECT_TRUE(s.measure(table({{1, {100, 100}}, {2, {500, 500}}})).baseline);

    // 1 closed with its last bytes; 2 moved 50 in (held by two: counted once); 3 is new: from 0.
    s.tables.fds[10].erase(3);
    auto r = s.measure(table({{2, {550, 500}}, {3, {0, 4000}}}), {{1, {100, 170}}});
    ASSERT_FALSE(r.baseline);
    ASSERT_TRUE(movedOf(r, 11));
    EXPECT_EQ(movedOf(r, 11)->bytesOut, 4000);
    const auto in10 = movedOf(r, 10) ? movedOf(r, 10)->bytesIn : 0;
    const auto in12 = movedOf(r, 12) ? movedOf(r, 12)->bytesIn : 0;
    EXPECT_EQ(in10 + in12, 50);
    // Socket 1 had not moved since the baseline's table, so it was never placed: its last bytes reach nobody.
    EXPECT_EQ(s.traffic.unplacedBytes(), 70u);

    // 3's holder ends; the socket closes with a last burst a moment later: the bytes are still its.
    s.tables.fds.erase(11);
    s.procs.erase(s.procs.begin() + 1);
    r = s.measure(table({{2, {550, 500}}}), {{3, {0, 4000 + 30'000'000}}});
    ASSERT_TRUE(movedOf(r, 11));
    EXPECT_EQ(movedOf(r, 11)->name, "p11");
    EXPECT_EQ(movedOf(r, 11)->bytesOut, 30'000'000);

    // Forgotten baseline: the next table only sets it again.
    s.traffic.forgetBaseline();
    EXPECT_TRUE(s.measure(table({{2, {90, 500}}})).baseline);
}

// While a socket's holder is not known, its bytes wait with it and reach the
// holder once found; the holders of sockets whose traffic no counter shows,
// the processes whose tables may not be read and this process are named.
TEST(SocketTraffic, BytesWaitForTheirHolderAndWhatIsLeftOutIsNamed) {
    Traffic s;
    s.tables.fds[10] = {{3, 1}};
    s.tables.refused.insert(12);
    s.measure(table({{1, {1, 1}}}));
    s.tables.fds[10].erase(3);  // passed on: not at its place any more, not anywhere yet
    s.procs[0].mark = ran(1);
    auto r = s.measure(table({{1, {11, 1}}}));
    EXPECT_FALSE(movedOf(r, 10));
    s.tables.fds[11] = {{8, 1}, {9, 77}};
    s.procs[1].mark = ran(1);
    r = s.measure(table({{1, {21, 1}}}), {}, {77});
    ASSERT_TRUE(movedOf(r, 11));
    EXPECT_EQ(movedOf(r, 11)->bytesIn, 20) << "with the bytes that waited";
    EXPECT_EQ(r.unmeasured, (std::unordered_set<std::int32_t>{11, 12}));

    SocketTraffic own(s.tables.reader(), 10);
    own.measure({table({{1, {1, 1}}}), {}, {}}, s.procs, 1000);
    r = own.measure({table({{1, {5, 1}}}), {}, {}}, s.procs, 1000);
    EXPECT_TRUE(r.unmeasured.count(10)) << "this process: its table is never read";
}
