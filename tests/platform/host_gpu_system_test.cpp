/*
 * Checks what the readers for graphics cards, system figures and distribution names return for
 * known file trees. Each reader takes a SystemRoot, so a test can point it at the shared fixture
 * tree or at a TempTree that it fills or strips before the call. The text helpers for PCI names,
 * versions, env files and CPU lists are called on plain strings instead. A figure whose source is
 * absent or malformed has to come back without a value, unless a fallback supplies one.
 */
#include "platform/host_gpu.h"
#include "platform/host_system.h"
#include "support/temp_tree.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace tavro::platform;
using tavro::test::TempTree;

namespace {
const std::string kFixture = std::string(TAVRO_TEST_SOURCE_DIR) + "/fixtures/host";
}

TEST(HostGpu, CardsWithModelUtilisationAndMemory) {
    auto gpus = LinuxGpuSource{SystemRoot(kFixture)}.devices();
    // Asserted, not just expected: the lines below index both entries and would read past the end
    // of a shorter list.
    ASSERT_EQ(gpus.size(), 2u);  // card0 and card1; not the connector or the render node
    EXPECT_EQ(gpus[0].card, "card0");
    EXPECT_EQ(gpus[0].model, "AMD Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]");
    EXPECT_EQ(gpus[0].busyPercent, 37);
    EXPECT_EQ(gpus[0].vramUsedBytes, 1073741824);
    EXPECT_EQ(gpus[0].vramTotalBytes, 17163091968);
    EXPECT_EQ(gpus[0].gttUsedBytes, 52428800);
    EXPECT_EQ(gpus[1].model, "Intel Alder Lake-P GT2 [Iris Xe Graphics]");
    EXPECT_FALSE(gpus[1].busyPercent);
    EXPECT_FALSE(gpus[1].vramUsedBytes);
}

TEST(HostGpu, ModelFallbacksAndNoGpu) {
    TempTree tree(kFixture);
    // Three changes are made before a single reading. card0 keeps its name through product_name
    // although pci.ids is gone, and card1 gets a device id that is not hexadecimal, which leaves
    // it nothing to build a name from. It still has to be listed, only without a model.
    tree.write("sys/class/drm/card0/device/product_name", "AMD Radeon RX 6900 XT\n");
    tree.remove("usr/share/misc/pci.ids");
    tree.write("sys/class/drm/card1/device/device", "zz\n");
    auto gpus = LinuxGpuSource{SystemRoot(tree.root())}.devices();
    ASSERT_EQ(gpus.size(), 2u);
    EXPECT_EQ(gpus[0].model, "AMD Radeon RX 6900 XT");
    EXPECT_FALSE(gpus[1].model);  // unreadable ids and no driver link

    // With both name sources gone, the label is built from the vendor and device ids, printed in
    // hexadecimal.
    tree.remove("sys/class/drm/card0/device/product_name");
    EXPECT_EQ(LinuxGpuSource{SystemRoot(tree.root())}.devices()[0].model, "AMD GPU 1002:73bf");  // no pci.ids

    TempTree none;
    EXPECT_TRUE(LinuxGpuSource{SystemRoot(none.root())}.devices().empty());
}

TEST(HostGpu, PciIdsLookup) {
    // The table nests by tabs: vendors start at the margin, devices have one tab, subsystems two.
    // The subsystem line repeats 1002 and 73bf, and the class section at the end has a one-tab
    // line too, so a lookup has to heed the indentation and not just the numbers.
    const std::string ids =
        "# comment\n1002  Advanced Micro Devices, Inc. [AMD/ATI]\n\t73bf  Navi 21\n\t\t1002 73bf  Sub\n"
        "1af5  Some Vendor\n\t0001  Widget\nC 03  Display controller\n\t00  VGA\n";
    EXPECT_EQ(lookupPciName(ids, 0x1002, 0x73bf), "AMD Navi 21");
    EXPECT_EQ(lookupPciName(ids, 0x1af5, 0x0001), "Some Vendor Widget");
    // A known vendor with an unlisted device still gives a label made from the ids.
    EXPECT_EQ(lookupPciName(ids, 0x1002, 0x1111), "AMD GPU 1002:1111");
    // Device 0001 exists in the table, but under 1af5. A device line counts only below its own
    // vendor, and an unknown vendor gives no name at all.
    EXPECT_FALSE(lookupPciName(ids, 0x10de, 0x0001));
    EXPECT_FALSE(lookupPciName("", 0x1002, 0x73bf));
}

TEST(HostSystem, FiguresFromTheFixtureTree) {
    LinuxSystemInfoSource sys{SystemRoot(kFixture)};
    EXPECT_EQ(sys.bootTime(), 1797255971);
    // value_or turns a missing reading into 0, so the test fails on the comparison and does not
    // access an empty optional.
    EXPECT_DOUBLE_EQ(sys.uptimeSeconds().value_or(0), 697.09);
    EXPECT_EQ(sys.osVersion(), "12.0.0");
    EXPECT_EQ(sys.hardwareModel(), "ThinkPad X1 Carbon Gen 9");
    EXPECT_EQ(sys.cpuBrand(), "12th Gen Intel(R) Core(TM) i7-1260P");
    auto cores = sys.coreCounts();
    // Logical CPUs are counted, not physical cores: this processor has four performance cores with
    // two threads each and eight efficiency cores with one, hence 8 and 8.
    EXPECT_EQ(cores.performance, 8);
    EXPECT_EQ(cores.efficiency, 8);
    EXPECT_EQ(hostName(SystemRoot(kFixture)), "Dana's \"Work\" Laptop");
}

TEST(HostSystem, DistributionNameAsOsReleaseGivesIt) {
    auto fixture = readOsRelease(SystemRoot(kFixture));
    ASSERT_TRUE(fixture);
    EXPECT_EQ(fixture->name, "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(fixture->version, "12.0.0");

    // The name joins NAME and VERSION, while the version comes from VERSION_ID alone. So the
    // Ubuntu case, which has no VERSION, shows a bare name although its version is known. A file
    // with neither name nor version still gives a result, with an empty name.
    const struct {
        const char* text;
        const char* name;
        std::optional<std::string> version;
    } cases[] = {
        {"NAME=\"Fedora Linux\"\nVERSION=\"40 (Workstation Edition)\"\nVERSION_ID=40\n",
         "Fedora Linux 40 (Workstation Edition)", "40.0.0"},
        {"PRETTY_NAME=\"\"\nNAME=Arch\n", "Arch", std::nullopt},  // an empty pretty name is no name
        {"NAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\n", "Ubuntu", "22.04.0"},
        {"ID=custom\n", "", std::nullopt},
    };
    for (const auto& c : cases) {
        TempTree tree;
        tree.write("usr/lib/os-release", c.text);  // the fallback file when /etc has none
        auto os = readOsRelease(SystemRoot(tree.root()));
        ASSERT_TRUE(os) << c.text;
        EXPECT_EQ(os->name, c.name) << c.text;
        EXPECT_EQ(os->version, c.version) << c.text;
    }
    // No file in either place gives no result, which callers can tell apart from a file that lacks
    // a name.
    TempTree none;
    EXPECT_FALSE(readOsRelease(SystemRoot(none.root())));
}

TEST(HostSystem, MissingSourcesAndFallbacks) {
    TempTree tree;
    // This one source stays in use while files appear in the tree below, so the later calls show
    // which figures it reads again and which it settled at the first call.
    LinuxSystemInfoSource sys{SystemRoot(tree.root())};
    EXPECT_FALSE(sys.bootTime());
    EXPECT_FALSE(sys.uptimeSeconds());
    EXPECT_FALSE(sys.osVersion());
    EXPECT_FALSE(sys.hardwareModel());
    EXPECT_FALSE(sys.cpuBrand());
    EXPECT_FALSE(sys.coreCounts().performance);

    // The zeroed buffer and the length one byte short keep the name terminated even if gethostname
    // cuts it.
    char real[256] = {};
    ASSERT_EQ(::gethostname(real, sizeof real - 1), 0);
    EXPECT_EQ(hostName(SystemRoot(tree.root())), real);
    // A pretty name of blanks only counts as unset, so the kernel's host name is still used.
    tree.write("etc/machine-info", "PRETTY_HOSTNAME=\"  \"\n");
    EXPECT_EQ(hostName(SystemRoot(tree.root())), real);

    // From here the files exist but hold nothing usable: btime has no number after it and the
    // uptime does not start with one.
    tree.write("proc/stat", "cpu  1 2 3 4 5\nbtime\n");
    tree.write("proc/uptime", "abc 1.0\n");
    tree.write("usr/lib/os-release", "NAME=Arch\n");  // rolling release: no VERSION_ID
    // The length is given because a plain C string would stop at the first null. The text has 30
    // characters, so 32 bytes add two nulls, which must not show up in the model.
    tree.write("sys/firmware/devicetree/base/model", std::string("Raspberry Pi 4 Model B Rev 1.4\0", 32));
    tree.write("sys/devices/system/cpu/online", "0-3\n");
    EXPECT_FALSE(sys.bootTime());
    EXPECT_FALSE(sys.uptimeSeconds());
    EXPECT_FALSE(sys.osVersion());
    EXPECT_FALSE(sys.hardwareModel());  // read once: the machine's model does not change while it runs
    EXPECT_EQ(sys.coreCounts().performance, 4);  // CPUs going on or off line are counted on every call
    LinuxSystemInfoSource board{SystemRoot(tree.root())};
    EXPECT_EQ(board.hardwareModel(), "Raspberry Pi 4 Model B Rev 1.4");
    // Without capacity files the CPUs all count as performance cores, and efficiency has no value
    // instead of 0.
    EXPECT_FALSE(board.coreCounts().efficiency);

    // big.LITTLE: two cores of the highest capacity, four of a lower one.
    tree.write("sys/devices/system/cpu/online", "0-5\n");
    // The faster CPUs are the last two, 4 and 5, so taking the first CPU's capacity as the highest
    // would give the wrong split.
    for (int i = 0; i < 6; ++i)
        tree.write("sys/devices/system/cpu/cpu" + std::to_string(i) + "/cpu_capacity", i < 4 ? "446\n" : "1024\n");
    auto cores = LinuxSystemInfoSource{SystemRoot(tree.root())}.coreCounts();
    EXPECT_EQ(cores.performance, 2);
    EXPECT_EQ(cores.efficiency, 4);
}

TEST(HostSystem, VersionsEnvFilesAndCpuLists) {
    struct V {
        const char* in;
        std::optional<std::string> out;
    } versions[] = {{"12", "12.0.0"}, {"22.04", "22.04.0"}, {"39", "39.0.0"}, {"15.6.1", "15.6.1"},
                    {"1.2.3.4", "1.2.3"}, {"3.19.1_alpha", "3.19.1"}, {"rolling", std::nullopt}, {"", std::nullopt}};
    // Missing parts are filled with zeros, a fourth part is cut and a suffix after the number is
    // dropped; text without a leading number gives no version.
    for (const auto& v : versions) EXPECT_EQ(threePartVersion(v.in), v.out) << v.in;

    // A is set twice and the later line wins. Single quotes keep the dollar sign as it is, and
    // double quotes resolve the backslash escapes.
    const std::string env = "# c\nA=plain\nB=\"double quoted\"\nC='single $x'\nD=\"esc \\\"q\\\"\"\nA=later\n";
    EXPECT_EQ(envFileValue(env, "A"), "later");
    EXPECT_EQ(envFileValue(env, "B"), "double quoted");
    EXPECT_EQ(envFileValue(env, "C"), "single $x");
    EXPECT_EQ(envFileValue(env, "D"), "esc \"q\"");
    EXPECT_FALSE(envFileValue(env, "E"));
    struct E {
        const char* text;
        const char* key;
        std::optional<std::string> want;
    } envs[] = {
        {"  A = spaced \n", "A", " spaced"},     // the key is trimmed, the value kept as written
        {"A=\n", "A", ""},
        {"A", "A", std::nullopt},                // no "="
        {"AB=1\nB=2", "B", "2"},                // whole keys, a last line without line feed
        {"A=1\r\n", "A", "1"},                 // a carriage return is white space at the line's end
        {"#A=1\n", "A", std::nullopt},
        {"A=x=y\n", "A", "x=y"},
        {"A=\"open\n", "A", "open"},           // an unclosed quote ends with its line
        {"A=tail\\", "A", "tail\\"},         // a last backslash stays
        {"\n\n\nA=after empty lines", "A", "after empty lines"},
    };
    for (const auto& e : envs) EXPECT_EQ(envFileValue(e.text, e.key), e.want) << e.text;

    // Ranges include both ends, so 0-3,8-11 is 4 + 4 = 8. One bad part voids the whole list: a
    // trailing comma after 0-3 gives no count, not 4.
    struct L {
        const char* in;
        std::optional<int64_t> n;
    } lists[] = {{"0", 1}, {"0-7", 8}, {"0-3,8-11", 8}, {"0,2,4", 3}, {"", std::nullopt}, {"3-1", std::nullopt},
                 {"0-", std::nullopt}, {"0-3,", std::nullopt}};
    for (const auto& l : lists) EXPECT_EQ(countCpuList(l.in), l.n) << l.in;
}
