/*
 * Checks the two collectors that turn platform readings into metric records, with in-memory
 * sources in place of the machine's own. Each test keeps a shared pointer to its fake source, so
 * it can change the readings between collect() calls and see which of them reach the record. Time
 * is passed in as a function where it matters: a hand-moved clock for the GPU cache and a fixed
 * wall clock for the uptime.
 */
#include "Tavro/engine/gpu_collector.h"
#include "Tavro/engine/system_info_collector.h"
#include "support/line_json.h"

#include <gtest/gtest.h>

using namespace tavro;
using engine::GPUCollector;
using engine::SystemInfoCollector;
using namespace std::chrono_literals;

namespace {

// walks counts how often the devices were listed, which tells a cached answer from a fresh one.
struct FakeGpu : platform::GpuSource {
    std::vector<platform::GpuDevice> list;
    int walks = 0;
    std::vector<platform::GpuDevice> devices() override {
        ++walks;
        return list;
    }
};

}  // namespace

TEST(GPUCollector, NoDeviceNoRecord) {
    auto src = std::make_shared<FakeGpu>();
    GPUCollector c(src);
    EXPECT_FALSE(c.collect());
}

TEST(GPUCollector, FiguresFromTheFirstDeviceWithUtilisation) {
    auto src = std::make_shared<FakeGpu>();
    platform::GpuDevice intel{"card0", "Intel Iris Xe", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    // 135 lies above 100 to reach the cap; 1000 and 24 add up to the allocated 1024, while 5000
    // enters no figure checked here.
    platform::GpuDevice amd{"card1", "AMD Navi 21", 135, 1000, 5000, 24};
    platform::GpuDevice later{"card2", "Other", 10, 1, 1, 1};
    src->list = {intel, amd, later};
    auto m = GPUCollector(src).collect();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->model, "Intel Iris Xe");  // the first model found stays
    EXPECT_EQ(m->deviceUtilization, 100);  // capped
    EXPECT_EQ(m->inUseMemoryBytes, 1000);
    EXPECT_EQ(m->allocatedMemoryBytes, 1024);  // VRAM + GTT
    EXPECT_FALSE(m->coreCount || m->rendererUtilization || m->tilerUtilization || m->topGPU);

    // The collector above was a temporary, so its cached record cannot answer for this new list.
    src->list = {platform::GpuDevice{"card0", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
    auto bare = GPUCollector(src).collect();
    ASSERT_TRUE(bare);  // a device that reports nothing still is a GPU
    EXPECT_EQ(tavro::test::lineJson(*bare).dump(), "{}");
}

TEST(GPUCollector, CachedForTwoSeconds) {
    auto src = std::make_shared<FakeGpu>();
    src->list = {platform::GpuDevice{"card0", "A", 10, std::nullopt, std::nullopt, std::nullopt}};
    GPUCollector::Clock::time_point t{};
    // The lambda holds t by reference: moving t moves the collector's clock.
    GPUCollector c(src, [&] { return t; });
    auto first = c.collect();
    t += 1s;
    src->list[0].busyPercent = 90;
    EXPECT_EQ(c.collect(), first);
    EXPECT_EQ(src->walks, 1);
    // 2.5 s after the first walk, past the two seconds a record is kept, so the 90 set earlier now
    // shows.
    t += 1500ms;
    EXPECT_EQ(c.collect()->deviceUtilization, 90);
    EXPECT_EQ(src->walks, 2);

    src->list.clear();  // the empty answer is cached as well
    t += 3s;
    EXPECT_FALSE(c.collect());
    t += 1s;
    EXPECT_FALSE(c.collect());
    EXPECT_EQ(src->walks, 3);
}

namespace {

// boot and uptime start empty, so a test picks the route by which uptime is found.
struct FakeSystem : platform::SystemInfoSource {
    std::optional<int64_t> boot;
    std::optional<double> uptime;
    platform::CoreCounts cores;
    std::optional<std::string> brand = "AMD EPYC";
    std::optional<int64_t> bootTime() override { return boot; }
    std::optional<double> uptimeSeconds() override { return uptime; }
    std::optional<std::string> osVersion() override { return "12.0.0"; }
    std::optional<std::string> hardwareModel() override { return std::nullopt; }
    std::optional<std::string> cpuBrand() override { return brand; }
    platform::CoreCounts coreCounts() override { return cores; }
};

struct FakeConsole : platform::ConsoleUserSource {
    std::optional<platform::ConsoleUser> user;
    std::optional<platform::ConsoleUser> consoleUser() const override { return user; }
};

}  // namespace

TEST(SystemInfoCollector, UptimeFromBootTimeWithFallback) {
    auto sys = std::make_shared<FakeSystem>();
    auto console = std::make_shared<FakeConsole>();
    SystemInfoCollector c(sys, console, [] { return int64_t{1'700'000'000}; });
    // 5 h 15 min is 18900 s, or 5.25 h.
    sys->boot = 1'700'000'000 - 5 * 3600 - 900;
    auto m = c.collect();
    EXPECT_EQ(m.uptimeSeconds, 5 * 3600 + 900);
    EXPECT_EQ(m.uptimeHours, 5.3);  // 5.25 rounds half away from zero
    EXPECT_EQ(m.macOSVersion, "12.0.0");
    EXPECT_FALSE(m.hardwareModel);
    EXPECT_FALSE(m.consoleUser);
    EXPECT_FALSE(m.gpuCores);

    // The difference would be -100,000,000 s, so the source's own uptime is used; 7199.9 is cut to
    // 7199, not rounded.
    sys->boot = 1'800'000'000;  // clock before the boot time
    sys->uptime = 7199.9;
    EXPECT_EQ(c.collect().uptimeSeconds, 7199);
    sys->boot.reset();
    sys->uptime.reset();
    auto none = c.collect();
    EXPECT_FALSE(none.uptimeSeconds || none.uptimeHours);

    console->user = platform::ConsoleUser{"dana", 1000, 1000, "/home/dana", "/bin/bash", "", "", "", ""};
    EXPECT_EQ(c.collect().consoleUser, "dana");
}

TEST(SystemInfoCollector, ChipDescription) {
    // The CPU figure is the sum of both kinds, 8 + 4 = 12. The split in brackets needs both counts
    // above zero: 0 and 10 give a plain 10-core CPU. Without a brand there is no description,
    // whatever the counts.
    struct Case {
        std::optional<std::string> brand;
        std::optional<int64_t> p, e, gpu;
        std::optional<std::string> want;
    } cases[] = {
        {"B", 8, 4, 19, "B with 12-core CPU (8P+4E), 19-core GPU"},
        {"B", 0, 10, std::nullopt, "B with 10-core CPU"},
        {"B", 16, std::nullopt, std::nullopt, "B with 16-core CPU"},
        {"B", std::nullopt, std::nullopt, 8, "B with 8-core GPU"},
        {"B", std::nullopt, std::nullopt, std::nullopt, "B"},
        {std::nullopt, 8, 4, 19, std::nullopt},
    };
    for (const auto& k : cases) {
        model::SystemInfo info;
        info.cpuBrand = k.brand;
        info.performanceCores = k.p;
        info.efficiencyCores = k.e;
        info.gpuCores = k.gpu;
        SystemInfoCollector::buildChipDescription(info);
        EXPECT_EQ(info.chipDescription, k.want) << k.want.value_or("-");
    }

    auto sys = std::make_shared<FakeSystem>();
    // collect() builds the description itself, and equal counts still show the split.
    sys->cores = {8, 8};
    auto m = SystemInfoCollector(sys, std::make_shared<FakeConsole>()).collect();
    EXPECT_EQ(m.performanceCores, 8);
    EXPECT_EQ(m.efficiencyCores, 8);
    EXPECT_EQ(m.chipDescription, "AMD EPYC with 16-core CPU (8P+8E)");
}
