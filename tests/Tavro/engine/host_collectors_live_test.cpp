// Every collector against this machine's real /proc and /sys: the figures are
// sane and every record can be written.
#include "Tavro/engine/cpu_collector.h"
#include "Tavro/engine/disk_collector.h"
#include "Tavro/engine/gpu_collector.h"
#include "Tavro/engine/memory_collector.h"
#include "Tavro/engine/network_collector.h"
#include "Tavro/engine/system_info_collector.h"
#include "Tavro/model/line_codec.h"

#include <gtest/gtest.h>

#include <thread>

using namespace tavro;

TEST(HostCollectorsLive, ThisMachine) {
    engine::CPUCollector cpu;
    engine::MemoryCollector memory;
    engine::DiskCollector disk;
    engine::NetworkCollector network;
    engine::GPUCollector gpu;
    engine::SystemInfoCollector system;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    model::SystemMetrics s;
    s.timestamp = "2026-01-01T00:00:00.000+00:00";
    s.hostname = "test";
    s.cpu = cpu.collect(true);
    s.memory = memory.collect();
    s.disk = disk.collect(true);
    network.collect();
    s.network = network.collect();
    s.gpu = gpu.collect();
    s.system = system.collect();

    EXPECT_GE(s.cpu->cpuCount, 1);
    if (s.cpu->userPercent) {
        // Each share is rounded to 0.1 on its own, so the three may add up to 100.15.
        EXPECT_LE(*s.cpu->userPercent + *s.cpu->systemPercent + *s.cpu->idlePercent, 100.2);
    }
    ASSERT_TRUE(s.memory->totalMB);
    EXPECT_GT(*s.memory->totalMB, 0);
    ASSERT_TRUE(s.disk->totalGB);
    EXPECT_GE(*s.disk->totalGB, *s.disk->freeGB);
    EXPECT_TRUE(s.network->interface && !s.network->interface->empty());
    EXPECT_TRUE(s.system->uptimeSeconds);
    EXPECT_EQ(model::lines::decodeSample(model::lines::encode(s)), s);
}
