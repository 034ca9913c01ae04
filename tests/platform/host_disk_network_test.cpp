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
    for (const char* name : {"sda1", "nvme0n1p1", "loop0", "zram0", "dm-0", "md0", "ram0", "..", "", "sda/../sda"})
        EXPECT_FALSE(isPhysicalDisk(root, name)) << name;
}

TEST(HostDisk, MissingOrDamagedDiskstats) {
    TempTree tree;
    EXPECT_FALSE(LinuxDiskSource{SystemRoot(tree.root())}.ioCounters());  // no file

    tree.mkdir("sys/block/sda/device");
    tree.write("proc/diskstats", "   8       0 sda 1000 10 20000\n   8       0 sdb x 0 1 0 1 0 1 0 0 0\n");
    EXPECT_FALSE(LinuxDiskSource{SystemRoot(tree.root())}.ioCounters());  // truncated rows only

    tree.write("proc/diskstats", "   7       0 loop0 100 0 2000 0 0 0 0 0 0 0 0\n");
    EXPECT_FALSE(LinuxDiskSource{SystemRoot(tree.root())}.ioCounters());  // no physical disk at all
}

TEST(HostDisk, CapacityOfTheRootFileSystem) {
    TempTree tree;
    std::string error;
    auto c = LinuxDiskSource{SystemRoot(tree.root())}.capacity(&error);
    ASSERT_TRUE(c) << error;
    EXPECT_GT(c->totalBytes, 0u);
    EXPECT_LE(c->availableBytes, c->totalBytes);

    auto missing = LinuxDiskSource{SystemRoot(tree.root() + "/nowhere")}.capacity(&error);
    EXPECT_FALSE(missing);
    EXPECT_NE(error.find("statvfs"), std::string::npos);
}

TEST(HostNetwork, DefaultRouteInterface) {
    EXPECT_EQ(LinuxNetworkSource{SystemRoot(kFixture)}.defaultRouteInterface(), "eth0");  // metric 100 beats wlan0's 600

    struct Case {
        const char* name;
        std::string v4, v6;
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

TEST(HostNetwork, InterfacesInIfindexOrderWithStateAndCounters) {
    LinuxNetworkSource net{SystemRoot(kFixture)};
    auto list = net.interfaces();
    std::vector<std::string> names;
    for (const auto& i : list) names.push_back(i.name);
    EXPECT_EQ(names, (std::vector<std::string>{"lo", "eth0", "wlan0", "tun0", "wg0", "ppp0"}));
    EXPECT_TRUE(list[0].loopback && list[0].up && list[0].running);
    EXPECT_TRUE(list[1].up && list[1].running && !list[1].loopback);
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
    EXPECT_FALSE(net.counters("../../../proc"));

    TempTree cut(kFixture);
    cut.remove("sys/class/net/eth0/statistics/tx_errors");
    EXPECT_FALSE(LinuxNetworkSource{SystemRoot(cut.root())}.counters("eth0"));
}

TEST(HostNetwork, CountersOfThisMachineMoveBetweenReadings) {
    LinuxNetworkSource net;
    bool loopback = false;
    for (const auto& i : net.interfaces()) loopback = loopback || (i.name == "lo" && i.loopback);
    if (!loopback) GTEST_SKIP() << "no loopback interface here";
    auto before = net.counters("lo");
    ASSERT_TRUE(before);

    int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);  // discard: nobody needs to listen
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const char payload[512] = {};
    for (int i = 0; i < 20; ++i)
        ::sendto(sock, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(sock);

    net.interfaces();
    auto after = net.counters("lo");
    ASSERT_TRUE(after);
    EXPECT_GE(after->packetsOut, before->packetsOut + 20);
    EXPECT_GE(after->bytesOut, before->bytesOut + 20 * sizeof payload);
}

// This machine's interfaces as the kernel answers them match what
// /sys/class/net shows file by file; counters read later are never smaller,
// and a question about a missing interface leaves the next one answered.
TEST(HostNetwork, ThisMachinesInterfacesMatchSysClassNet) {
    LinuxNetworkSource kernel;
    LinuxNetworkSource files{SystemRoot("/")};
    const auto fromFiles = files.interfaces();
    const auto fromKernel = kernel.interfaces();
    ASSERT_FALSE(fromKernel.empty());
    ASSERT_EQ(fromKernel.size(), fromFiles.size());
    for (size_t i = 0; i < fromKernel.size(); ++i) {
        EXPECT_EQ(fromKernel[i].name, fromFiles[i].name) << i;
        EXPECT_EQ(fromKernel[i].up, fromFiles[i].up) << fromFiles[i].name;
        EXPECT_EQ(fromKernel[i].running, fromFiles[i].running) << fromFiles[i].name;
        EXPECT_EQ(fromKernel[i].loopback, fromFiles[i].loopback) << fromFiles[i].name;
    }
    for (const auto& i : fromFiles) {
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
    for (const char* name : {"tun0", "tap1", "wg0", "wg-office", "ppp0", "ipsec0", "vti1"})
        EXPECT_TRUE(isTunnelInterfaceName(name)) << name;
    for (const char* name : {"eth0", "wlan0", "lo", "docker0", "enp3s0", "virbr0"})
        EXPECT_FALSE(isTunnelInterfaceName(name)) << name;
}
