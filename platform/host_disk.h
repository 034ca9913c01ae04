// Disk figures of this machine: capacity of the root file system (statvfs) and
// the byte and transfer counters of the whole physical disks (/proc/diskstats).
#pragma once

#include "platform/fs_util.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::platform {

struct DiskCapacity {
    uint64_t totalBytes = 0;
    uint64_t availableBytes = 0;  // available to unprivileged users (f_bavail)
};

struct DiskIoCounters {
    uint64_t bytesRead = 0;
    uint64_t bytesWritten = 0;
    uint64_t readsCompleted = 0;
    uint64_t writesCompleted = 0;
};

class DiskSource {
public:
    virtual ~DiskSource() = default;
    // nullopt with `error` set when statvfs fails.
    virtual std::optional<DiskCapacity> capacity(std::string* error) = 0;
    // Summed over whole physical disks; nullopt when no such disk was found.
    virtual std::optional<DiskIoCounters> ioCounters() = 0;
};

// One /proc/diskstats row.
struct DiskStatsRow {
    std::string name;
    DiskIoCounters counters;
};
std::vector<DiskStatsRow> parseDiskStats(std::string_view text);
// The same rows handed to `fn` one by one, without allocating (the name's
// view lives until `fn` returns).
void forEachDiskStatsRow(std::string_view text,
                         const std::function<void(std::string_view name, const DiskIoCounters&)>& fn);

// A whole physical disk: listed in /sys/block with a backing "device", and not a
// loop, ram, zram, device-mapper or md device. Partitions are not in /sys/block.
bool isPhysicalDisk(const SystemRoot& root, std::string_view name);

class LinuxDiskSource : public DiskSource {
public:
    explicit LinuxDiskSource(SystemRoot root = SystemRoot()) : root_(std::move(root)) {}
    std::optional<DiskCapacity> capacity(std::string* error) override;
    std::optional<DiskIoCounters> ioCounters() override;

private:
    SystemRoot root_;
};

}  // namespace tavro::platform
