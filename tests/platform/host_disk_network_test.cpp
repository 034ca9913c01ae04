/*
 * Tests disk counters, file system capacity, default routes and network interfaces as read from
 * /proc, /sys and the running kernel. Most tests give the source a SystemRoot over a fixture or
 * TempTree and compare exact values, and the table parsers are also fed odd text directly. The
 * last interface tests use the real machine, where other traffic may run, so counters there are
 * only compared as lower bounds between an earlier and a later reading.
 */
#include "platform/host_disk.h"
#include "platform/host_network.h"
#include "support/temp_tree.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace tavro::platform;
using tavro::test::TempTree;

namespace {
const std::string kFixture = std::string(TAVRO_TEST_SOURCE_DIR) + "/fixtures/host";
}

// Partitions and stacked devices would count the same transfers again, so only whole disks enter
// the sum. Sectors are 512 bytes: 60000 sectors read make 30720000 bytes, and 40000 written make
// 20480000.
TEST(HostDisk, CountersSumOnlyWholePhysicalDisks) {
    LinuxDiskSource disk{SystemRoot(kFixture)};
    auto io = disk.ioCounters();
    ASSERT_TRUE(io);
    // sda and nvme0n1; not their partitions, loop0, zram0, dm-0, md0 or ram0.
    EXPECT_EQ(io->bytesRead, (20000u + 40000u) * 512u);
    EXPECT_EQ(io->bytesWritten, (10000u + 30000u) * 512u);
    EXPECT_EQ(io->readsCompleted, 3000u);
    EXPECT_EQ(io->writesCompleted, 1500u);

    SystemRoot root(kFixture);
    for (const char* name : {"sda", "nvme0n1"}) EXPECT_TRUE(isPhysicalDisk(root, name)) << name;
    // The last three entries are not device names but would still form paths. "sda/../sda" even
    // leads back to a real disk, so it has to be refused for its form and not for a missing
    // folder.
    for (const char* name : {"sda1", "nvme0n1p1", "loop0", "zram0", "dm-0", "md0", "ram0", "..", "", "sda/../sda"})
        EXPECT_FALSE(isPhysicalDisk(root, name)) << name;
}

TEST(HostDisk, MissingOrDamagedDiskstats) {
    TempTree tree;
    EXPECT_FALSE(LinuxDiskSource{SystemRoot(tree.root())}.ioCounters());  // no file

    // With this entry sda is in place as a physical disk, so the missing result below comes from
    // its row, which stops after three of the needed columns.
    tree.mkdir("sys/block/sda/device");
    tree.write("proc/diskstats", "   8       0 sda 1000 10 20000\n   8       0 sdb x 0 1 0 1 0 1 0 0 0\n");
    EXPECT_FALSE(LinuxDiskSource{SystemRoot(tree.root())}.ioCounters());  // truncated rows only

    // This row is complete, but its device does not count. With nothing to add up, the result is
    // absent and not a set of zeros.
    tree.write("proc/diskstats", "   7       0 loop0 100 0 2000 0 0 0 0 0 0 0 0\n");
    EXPECT_FALSE(LinuxDiskSource{SystemRoot(tree.root())}.ioCounters());  // no physical disk at all
}

TEST(HostDisk, DiskstatsRowsFromOddText) {
    // A flat copy of a parsed row, so the cases can be written as short lists. The byte fields
    // hold bytes, not the sectors of the text.
    struct Row {
        std::string name;
        uint64_t reads, readBytes, writes, writtenBytes;
    };
    auto rows = [](std::string_view text) {
        std::vector<Row> out;
        // parseDiskStats sees only text and does not judge which devices are physical; that choice
        // is left to ioCounters, so rows of any name may come back here.
        for (const auto& r : parseDiskStats(text))
            out.push_back({r.name, r.counters.readsCompleted, r.counters.bytesRead, r.counters.writesCompleted,
                           r.counters.bytesWritten});
        return out;
    };
    // Order matters as well as content. The size is checked first, so the loop cannot index past
    // the shorter list.
    auto eq = [](const std::vector<Row>& a, const std::vector<Row>& b) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (a[i].name != b[i].name || a[i].reads != b[i].reads || a[i].readBytes != b[i].readBytes ||
                a[i].writes != b[i].writes || a[i].writtenBytes != b[i].writtenBytes)
                return false;
        return true;
    };
    // The largest sector count whose bytes still fit 64 bits: 36028797018963967 times 512 is 2^64
    // - 512. One sector more would wrap to 0, so that row must be dropped.
    const uint64_t bigSectors = UINT64_MAX / 512;
    struct Case {
        const char* name;
        std::string text;
        // After the name, columns 1, 3, 5 and 7 are used: "1 2 3 4 5 6 7" gives 1 read, 3 * 512 =
        // 1536 bytes, 5 writes and 7 * 512 = 3584 bytes. Damage in the columns between does no
        // harm; damage in a used one drops that row and keeps the others.
        std::vector<Row> want;
    } cases[] = {
        {"ten fields, the oldest kernels' form", "8 0 sda 1 2 3 4 5 6 7\n", {{"sda", 1, 3 * 512, 5, 7 * 512}}},
        {"twenty fields, discards and flushes",
         "   8       0 sda 10 0 20 0 30 0 40 0 0 0 0 5 0 6 0 7 0 8 0 9\n",
         {{"sda", 10, 20 * 512, 30, 40 * 512}}},
        {"tabs, no final line feed", "8\t0\tvda\t1 0 2 0 3 0 4", {{"vda", 1, 2 * 512, 3, 4 * 512}}},
        {"empty and short lines are skipped", "\n8 0 sda 1 2 3\n\n259 0 nvme0n1 1 0 2 0 3 0 4 0\n",
         {{"nvme0n1", 1, 2 * 512, 3, 4 * 512}}},
        {"a damaged read column skips its row", "8 0 sda 1 0 x 0 3 0 4\n8 16 sdb 1 0 2 0 3 0 4\n",
         {{"sdb", 1, 2 * 512, 3, 4 * 512}}},
        {"damage in a column not read", "8 0 sda 1 x 2 x 3 x 4 x\n", {{"sda", 1, 2 * 512, 3, 4 * 512}}},
        {"a negative count", "8 0 sda -1 0 2 0 3 0 4\n", {}},
        {"sectors at the last whole byte count",
         "8 0 sda 1 0 " + std::to_string(bigSectors) + " 0 3 0 4\n",
         {{"sda", 1, bigSectors * 512, 3, 4 * 512}}},
        {"sectors past 64 bits of bytes", "8 0 sda 1 0 " + std::to_string(bigSectors + 1) + " 0 3 0 4\n", {}},
        {"a count past 64 bits", "8 0 sda 18446744073709551616 0 2 0 3 0 4\n", {}},
        {"nothing", "", {}},
    };
    for (const auto& c : cases) EXPECT_TRUE(eq(rows(c.text), c.want)) << c.name;
}

TEST(HostDisk, CapacityOfTheRootFileSystem) {
    TempTree tree;
    std::string error;
    // The root is a real directory, so the figures are those of whatever file system holds it.
    // Only relations that hold on any machine are checked.
    auto c = LinuxDiskSource{SystemRoot(tree.root())}.capacity(&error);
    ASSERT_TRUE(c) << error;
    EXPECT_GT(c->totalBytes, 0u);
    EXPECT_LE(c->availableBytes, c->totalBytes);

    // A root that does not exist makes the call fail; the message must name statvfs so the cause
    // can be told from the text.
    auto missing = LinuxDiskSource{SystemRoot(tree.root() + "/nowhere")}.capacity(&error);
    EXPECT_FALSE(missing);
    EXPECT_NE(error.find("statvfs"), std::string::npos);
}

TEST(HostNetwork, DefaultRouteInterface) {
    EXPECT_EQ(LinuxNetworkSource{SystemRoot(kFixture)}.defaultRouteInterface(), "eth0");  // metric 100 beats wlan0's 600

    struct Case {
        const char* name;
        // IPv4 and IPv6 tables are written together for each case. In the first, the IPv4 table
        // has only its header, so the answer has to come from the IPv6 one.
        std::string v4, v6;
        // Flag bit 1 means the route is up: 0003 has it, 0002 does not. A default route also needs
        // an all-zero destination and mask, which the 000200C0 row lacks.
        std::optional<std::string> want;
    } cases[] = {
        {"IPv6 only", "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\n",
         "00000000000000000000000000000000 00 00000000000000000000000000000000 00 fd000000000000000000000000000001 "
         "00000400 00000002 00000000 00000003     wlp2s0\n",
         "wlp2s0"},
        {"only reject routes on lo",
         "",
         "00000000000000000000000000000000 00 00000000000000000000000000000000 00 00000000000000000000000000000000 "
         "ffffffff 00000001 00000000 00200200       lo\n",
         std::nullopt},
        {"a route that is not up", "eth0\t00000000\t010200C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n", "", std::nullopt},
        {"no default route", "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", "", std::nullopt},
        {"truncated line", "eth0\t00000000\t010200C0\t0003", "", std::nullopt},
    };
    for (const auto& c : cases) {
        TempTree tree;
        tree.write("proc/net/route", c.v4);
        tree.write("proc/net/ipv6_route", c.v6);
        EXPECT_EQ(LinuxNetworkSource{SystemRoot(tree.root())}.defaultRouteInterface(), c.want) << c.name;
    }
    TempTree none;
    EXPECT_FALSE(LinuxNetworkSource{SystemRoot(none.root())}.defaultRouteInterface());
}

TEST(HostNetwork, DefaultRoutesFromOddTables) {
    const std::string header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    // Shared by both tables below, though their formats differ: IPv4 metrics are decimal, IPv6
    // metrics are hexadecimal.
    struct Case {
        const char* name;
        std::string text;
        // The header line must be passed over, not taken for a route. Flags 0201 hold the up bit
        // and the reject bit 0200, so that route leads nowhere and is refused. Linux interface
        // names have at most 15 characters; the 16-letter one is therefore invalid.
        std::optional<std::string> want;
    } v4[] = {
        {"lowest metric wins", header + "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n" +
                                   "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
         "eth0"},
        {"the first of equal metrics", "a0 00000000 0 0003 0 0 5 00000000\nb0 00000000 0 0003 0 0 5 00000000\n", "a0"},
        {"eight fields suffice", "eth0 00000000 0 0001 0 0 0 00000000", "eth0"},
        {"seven do not", "eth0 00000000 0 0001 0 0 0\n", std::nullopt},
        {"a reject route", "eth0 00000000 0 0201 0 0 0 00000000\n", std::nullopt},
        {"a metric past 64 bits", "eth0 00000000 0 0001 0 0 18446744073709551616 00000000\n", std::nullopt},
        {"a hex metric is no metric", "eth0 00000000 0 0001 0 0 0x10 00000000\n", std::nullopt},
        {"0x before hex fields", "eth0 0x00000000 0 0x0001 0 0 0 0x0\n", "eth0"},
        {"a name too long for an interface", "abcdefghijklmnop 00000000 0 0001 0 0 0 00000000\n", std::nullopt},
        {"a path for a name", "../x 00000000 0 0001 0 0 0 00000000\n", std::nullopt},
    };
    for (const auto& c : v4) EXPECT_EQ(defaultRouteFromIpv4(c.text), c.want) << c.name;

    const std::string zero = "00000000000000000000000000000000";
    // Writes the ten fields of an ipv6_route line: destination and prefix length, source and its
    // length, next hop, metric, two counts, flags and name. Only the fields the cases vary are
    // parameters.
    auto row = [&](const std::string& dest, const char* plen, const char* metric, const char* flags,
                   const char* name) {
        return dest + " " + plen + " " + zero + " 00 " + zero + " " + metric + " 00000001 00000000 " + flags +
               "    " + name + "\n";
    };
    // Metrics compare as numbers in base 16: 0000000a is 10 and loses to 00000009. The "fd"
    // destination drops two zeros to stay at 32 digits, so it is refused for its value and not for
    // its length.
    Case v6[] = {
        {"lowest metric wins", row(zero, "00", "00000400", "00000003", "wlan0") + row(zero, "00", "00000100", "00000003", "eth0"),
         "eth0"},
        {"a hex metric", row(zero, "00", "0000000a", "00000003", "a0") + row(zero, "00", "00000009", "00000003", "b0"), "b0"},
        {"a prefix is no default", row(zero, "40", "00000001", "00000003", "eth0"), std::nullopt},
        {"a destination is no default", row("fd" + zero.substr(2), "00", "00000001", "00000003", "eth0"), std::nullopt},
        {"never lo", row(zero, "00", "00000001", "00000003", "lo"), std::nullopt},
        {"not up", row(zero, "00", "00000001", "00000002", "eth0"), std::nullopt},
        {"extra fields", row(zero, "00", "00000001", "00000003", "eth0 more fields"), "eth0"},
        {"nine fields", zero + " 00 " + zero + " 00 " + zero + " 00000001 0 0 00000003\n", std::nullopt},
    };
    for (const auto& c : v6) EXPECT_EQ(defaultRouteFromIpv6(c.text), c.want) << c.name;
}

TEST(HostNetwork, InterfacesInIfindexOrderWithStateAndCounters) {
    LinuxNetworkSource net{SystemRoot(kFixture)};
    auto list = net.interfaces();
    std::vector<std::string> names;
    for (const auto& i : list) names.push_back(i.name);
    // Sorting by name would put eth0 first; the kernel's interface index puts lo there. The checks
    // by position below rely on this order.
    EXPECT_EQ(names, (std::vector<std::string>{"lo", "eth0", "wlan0", "tun0", "wg0", "ppp0"}));
    EXPECT_TRUE(list[0].loopback && list[0].up && list[0].running);
    EXPECT_TRUE(list[1].up && list[1].running && !list[1].loopback);
    // Up and running are separate: wlan0 is switched on but has no link.
    EXPECT_TRUE(list[2].up && !list[2].running);  // no carrier
    EXPECT_FALSE(list[5].up);

    auto c = net.counters("eth0");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->bytesIn, 42733614u);
    EXPECT_EQ(c->bytesOut, 128103u);
    EXPECT_EQ(c->packetsIn, 1966u);
    EXPECT_EQ(c->packetsOut, 1758u);
    EXPECT_EQ(c->errorsIn, 3u);
    EXPECT_EQ(c->errorsOut, 1u);
    EXPECT_FALSE(net.counters("eth9"));
    // The name becomes part of a path under sys/class/net, so one that climbs out of that folder
    // must give nothing.
    EXPECT_FALSE(net.counters("../../../proc"));

    TempTree cut(kFixture);
    // One missing statistics file voids the whole set, so a caller never sees an error count of 0
    // that was not read.
    cut.remove("sys/class/net/eth0/statistics/tx_errors");
    EXPECT_FALSE(LinuxNetworkSource{SystemRoot(cut.root())}.counters("eth0"));
}

TEST(HostNetwork, CountersOfThisMachineMoveBetweenReadings) {
    LinuxNetworkSource net;
    bool loopback = false;
    for (const auto& i : net.interfaces()) loopback = loopback || (i.name == "lo" && i.loopback);
    // Some containers and sandboxes have no usable loopback, which is no fault of the reader, so
    // the test is skipped there.
    if (!loopback) GTEST_SKIP() << "no loopback interface here";
    auto before = net.counters("lo");
    ASSERT_TRUE(before);

    int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);  // discard: nobody needs to listen
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Twenty of these add at least 20 * 512 = 10240 bytes to the loopback counters; packet headers
    // come on top.
    const char payload[512] = {};
    for (int i = 0; i < 20; ++i)
        ::sendto(sock, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(sock);

    // The list itself is not needed. It puts another request on the same source between the two
    // counter readings.
    net.interfaces();
    auto after = net.counters("lo");
    ASSERT_TRUE(after);
    // Other programs may use loopback at the same time, so the growth is a minimum and not an
    // exact figure.
    EXPECT_GE(after->packetsOut, before->packetsOut + 20);
    EXPECT_GE(after->bytesOut, before->bytesOut + 20 * sizeof payload);
}

// This machine's interfaces as the kernel answers them match what
// /sys/class/net shows file by file; counters read later are never smaller,
// and a question about a missing interface leaves the next one answered.
TEST(HostNetwork, ThisMachinesInterfacesMatchSysClassNet) {
    LinuxNetworkSource kernel;
    // An explicit "/" names the same tree but makes this source read the files, while the default
    // root above lets the other one ask the kernel.
    LinuxNetworkSource files{SystemRoot("/")};
    const auto fromFiles = files.interfaces();
    const auto fromKernel = kernel.interfaces();
    ASSERT_FALSE(fromKernel.empty());
    // Asserted, not just expected, because the loop uses one index for both lists.
    ASSERT_EQ(fromKernel.size(), fromFiles.size());
    for (size_t i = 0; i < fromKernel.size(); ++i) {
        EXPECT_EQ(fromKernel[i].name, fromFiles[i].name) << i;
        EXPECT_EQ(fromKernel[i].up, fromFiles[i].up) << fromFiles[i].name;
        EXPECT_EQ(fromKernel[i].running, fromFiles[i].running) << fromFiles[i].name;
        EXPECT_EQ(fromKernel[i].loopback, fromFiles[i].loopback) << fromFiles[i].name;
    }
    for (const auto& i : fromFiles) {
        // The files are read first and the kernel second. Counters only grow in between, so the
        // comparisons below hold in this order and could fail in the other.
        auto before = files.counters(i.name);
        EXPECT_FALSE(kernel.counters("tavro-none0"));
        auto after = kernel.counters(i.name);
        ASSERT_TRUE(before && after) << i.name;
        EXPECT_GE(after->bytesIn, before->bytesIn) << i.name;
        EXPECT_GE(after->bytesOut, before->bytesOut) << i.name;
        EXPECT_GE(after->packetsIn, before->packetsIn) << i.name;
        EXPECT_GE(after->packetsOut, before->packetsOut) << i.name;
        EXPECT_GE(after->errorsIn, before->errorsIn) << i.name;
        EXPECT_GE(after->errorsOut, before->errorsOut) << i.name;
    }
}

TEST(HostNetwork, TunnelNames) {
    // "wg-office" shows that a tunnel name need not end in a number.
    for (const char* name : {"tun0", "tap1", "wg0", "wg-office", "ppp0", "ipsec0", "vti1"})
        EXPECT_TRUE(isTunnelInterfaceName(name)) << name;
    // docker0 and virbr0 are virtual too, but they are bridges and must not be taken for tunnels.
    for (const char* name : {"eth0", "wlan0", "lo", "docker0", "enp3s0", "virbr0"})
        EXPECT_FALSE(isTunnelInterfaceName(name)) << name;
}
