// The readings kept from pass to pass and their one rule each: owners and
// whole names while the process has not run (its mark), the sockets each
// process holds likewise, and per-socket counting of TCP bytes.
#include "helper-core/process_identities.h"
#include "helper-core/socket_traffic.h"

#include "support/temp_tree.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <map>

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

    // A user added to the database (a new file): looked up again.
    EXPECT_EQ(ids.ownerRead(9, kIdle, 4242), "4242");
    dir.write("passwd.new", "root:x:0:0::/root:/bin/sh\n");
    ASSERT_EQ(::rename((dir.root() + "/passwd.new").c_str(), (dir.root() + "/passwd").c_str()), 0);
    EXPECT_EQ(ids.ownerRead(9, kIdle, 0), "root");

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

struct Sockets {
    std::map<std::int32_t, std::optional<std::vector<std::uint64_t>>> held;
    int reads = 0;
    SocketTraffic traffic{[this](const SocketTraffic::Process& p) {
        ++reads;
        auto it = held.find(p.pid);
        return it == held.end() ? std::optional<std::vector<std::uint64_t>>{} : it->second;
    }};
};

const SocketTraffic::Moved* movedOf(const SocketTraffic::Result& r, std::int32_t pid) {
    for (const auto& m : r.moved)
        if (m.pid == pid) return &m;
    return nullptr;
}

}  // namespace

// Each socket counts its growth since the previous table (from 0 when it is
// new), credited to the processes that hold it now; a socket that closed hides
// nothing of the others.
TEST(SocketTraffic, CountedPerSocket) {
    Sockets s;
    s.held[10] = std::vector<std::uint64_t>{1, 2};
    s.held[11] = std::vector<std::uint64_t>{3};
    s.held[12] = std::vector<std::uint64_t>{2};
    std::vector<SocketTraffic::Process> procs{{10, kIdle}, {11, kIdle}, {12, kIdle}};

    EXPECT_TRUE(s.traffic.measure(TcpSocketTable{{1, {100, 100}}, {2, {500, 500}}}, procs).baseline);

    // Socket 1 closed, 2 moved 50 in (held by two processes); 3 is new: its bytes count from 0.
    auto r = s.traffic.measure(TcpSocketTable{{2, {550, 500}}, {3, {0, 4000}}}, procs);
    ASSERT_FALSE(r.baseline);
    ASSERT_TRUE(movedOf(r, 10) && movedOf(r, 11) && movedOf(r, 12));
    EXPECT_EQ(movedOf(r, 10)->bytesIn, 50);
    EXPECT_EQ(movedOf(r, 10)->bytesOut, 0);
    EXPECT_EQ(movedOf(r, 12)->bytesIn, 50);
    EXPECT_EQ(movedOf(r, 11)->bytesOut, 4000);

    // A counter below the earlier reading: another socket under the inode, from 0.
    r = s.traffic.measure(TcpSocketTable{{2, {20, 500}}, {3, {0, 4000}}}, procs);
    ASSERT_TRUE(movedOf(r, 10));
    EXPECT_EQ(movedOf(r, 10)->bytesIn, 20);

    // Forgotten baseline: the next table only sets it again.
    s.traffic.forgetBaseline();
    EXPECT_TRUE(s.traffic.measure(TcpSocketTable{{2, {90, 500}}}, procs).baseline);
}

// The descriptors are asked about only when a socket moved; a process whose
// descriptors cannot be read is named, its bytes unknown.
TEST(SocketTraffic, DescriptorsAskedOnlyWhenASocketMoved) {
    Sockets s;
    s.held[10] = std::vector<std::uint64_t>{1};
    std::vector<SocketTraffic::Process> procs{{10, kIdle}, {12, kIdle}};
    s.traffic.measure(TcpSocketTable{{1, {1, 1}}}, procs);  // baseline
    auto r = s.traffic.measure(TcpSocketTable{{1, {1, 1}}}, procs);
    EXPECT_EQ(s.reads, 0);
    EXPECT_TRUE(r.moved.empty() && r.unread.empty());

    r = s.traffic.measure(TcpSocketTable{{1, {11, 1}}}, procs);
    EXPECT_EQ(s.reads, 2);
    EXPECT_EQ(r.unread, (std::unordered_set<std::int32_t>{12}));  // not ours to read
    ASSERT_TRUE(movedOf(r, 10));
}
