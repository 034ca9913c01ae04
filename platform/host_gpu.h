// Graphics devices of this machine from /sys/class/drm/card<N>/device:
// model from the product name or the PCI ids, utilisation and memory where the
// driver exposes them (amdgpu: gpu_busy_percent, mem_info_*).
#pragma once

#include "platform/fs_util.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::platform {

struct GpuDevice {
    std::string card;  // "card0"
    std::optional<std::string> model;
    std::optional<int64_t> busyPercent;
    std::optional<int64_t> vramUsedBytes;
    std::optional<int64_t> vramTotalBytes;
    std::optional<int64_t> gttUsedBytes;
};

class GpuSource {
public:
    virtual ~GpuSource() = default;
    // Every graphics device in card order; empty on a machine without one.
    virtual std::vector<GpuDevice> devices() = 0;
};

// Vendor and device names of a pci.ids text for the given ids, as
// "<vendor> <device>"; nullopt when the vendor is not listed.
std::optional<std::string> lookupPciName(std::string_view pciIds, uint32_t vendor, uint32_t device);

class LinuxGpuSource : public GpuSource {
public:
    explicit LinuxGpuSource(SystemRoot root = SystemRoot()) : root_(std::move(root)) {}
    std::vector<GpuDevice> devices() override;

private:
    std::string pciModel(uint32_t vendor, uint32_t device);

    SystemRoot root_;
    std::mutex namesMutex_;
    std::map<std::pair<uint32_t, uint32_t>, std::string> names_;  // looked up once per id pair
};

}  // namespace tavro::platform
