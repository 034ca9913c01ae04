/*
 * Reads disk capacity from statvfs and sums transfer counters over the physical disks in
 * /proc/diskstats. One row parser feeds both the list-building function and the live source, which
 * filters each row by name before adding it. The counters are cumulative, so a rate needs two
 * readings.
 */
#include "platform/host_disk.h"

#include "platform/host_parse.h"

#include <cerrno>
#include <sys/statvfs.h>

namespace tavro::platform {

namespace {
constexpr uint64_t kSectorBytes = 512;  // diskstats counts 512-byte sectors on every device
}

void forEachDiskStatsRow(std::string_view text,
                         const std::function<void(std::string_view name, const DiskIoCounters&)>& fn) {
    LineCursor lines(text);
    for (std::string_view line; lines.next(line);) {
        // major minor name reads merged sectors ms writes merged sectors ms ...
        std::string_view f[10];
        // Rows that are short, malformed or too large are dropped one at a time; the rest still
        // count.
        if (firstFields(line, f) < 10) continue;
        auto reads = parseUnsigned(f[3]), readSectors = parseUnsigned(f[5]);
        auto writes = parseUnsigned(f[7]), writeSectors = parseUnsigned(f[9]);
        if (!reads || !readSectors || !writes || !writeSectors) continue;
        // Checked before multiplying, as unsigned overflow would wrap to a small count without
        // notice. 8 sectors become 4096 bytes.
        if (*readSectors > UINT64_MAX / kSectorBytes || *writeSectors > UINT64_MAX / kSectorBytes) continue;
        DiskIoCounters counters;
        counters.readsCompleted = *reads;
        counters.writesCompleted = *writes;
        counters.bytesRead = *readSectors * kSectorBytes;
        counters.bytesWritten = *writeSectors * kSectorBytes;
        fn(f[2], counters);
    }
}

std::vector<DiskStatsRow> parseDiskStats(std::string_view text) {
    std::vector<DiskStatsRow> rows;
    forEachDiskStatsRow(text, [&](std::string_view name, const DiskIoCounters& counters) {
        rows.push_back(DiskStatsRow{std::string(name), counters});
    });
    return rows;
}

bool isPhysicalDisk(const SystemRoot& root, std::string_view name) {
    // The name becomes part of a path, so it must be a single component that cannot lead out of
    // /sys/block.
    if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") return false;
    for (std::string_view prefix : {"loop", "ram", "zram", "dm-", "md", "nbd"})
        if (name.rfind(prefix, 0) == 0) return false;
    std::string path = root.path("/sys/block/");
    path.append(name).append("/device");
    return pathExists(path);
}

std::optional<DiskCapacity> LinuxDiskSource::capacity(std::string* error) {
    struct statvfs st {};
    const std::string path = root_.path("/");
    if (::statvfs(path.c_str(), &st) != 0) {
        if (error) *error = errnoText("statvfs " + path, errno);
        return std::nullopt;
    }
    // f_blocks and f_bavail count in units of f_frsize; f_bsize serves only where the file system
    // leaves that at 0.
    const uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
    return DiskCapacity{static_cast<uint64_t>(st.f_blocks) * unit, static_cast<uint64_t>(st.f_bavail) * unit};
}

std::optional<DiskIoCounters> LinuxDiskSource::ioCounters() {
    auto text = readFile(root_.path("/proc/diskstats"));
    if (!text) return std::nullopt;
    // Stays empty until a physical disk turns up, which keeps "no disk" apart from a disk with
    // zero traffic. Partitions fail isPhysicalDisk, so their transfers are not added on top of
    // their disk's.
    std::optional<DiskIoCounters> total;
    forEachDiskStatsRow(*text, [&](std::string_view name, const DiskIoCounters& counters) {
        if (!isPhysicalDisk(root_, name)) return;
        if (!total) total.emplace();
        total->bytesRead += counters.bytesRead;
        total->bytesWritten += counters.bytesWritten;
        total->readsCompleted += counters.readsCompleted;
        total->writesCompleted += counters.writesCompleted;
    });
    return total;
}

}  // namespace tavro::platform
