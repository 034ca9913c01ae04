#include "platform/host_disk.h"

#include "platform/host_parse.h"

#include <cerrno>
#include <sys/statvfs.h>

namespace tavro::platform {

namespace {
constexpr uint64_t kSectorBytes = 512;  // diskstats counts 512-byte sectors on every device
}

std::vector<DiskStatsRow> parseDiskStats(std::string_view text) {
    std::vector<DiskStatsRow> rows;
    for (auto line : splitLines(text)) {
        // major minor name reads merged sectors ms writes merged sectors ms ...
        auto f = splitFields(line);
        if (f.size() < 10) continue;
        auto reads = parseUnsigned(f[3]), readSectors = parseUnsigned(f[5]);
        auto writes = parseUnsigned(f[7]), writeSectors = parseUnsigned(f[9]);
        if (!reads || !readSectors || !writes || !writeSectors) continue;
        if (*readSectors > UINT64_MAX / kSectorBytes || *writeSectors > UINT64_MAX / kSectorBytes) continue;
        DiskStatsRow row;
        row.name = std::string(f[2]);
        row.counters.readsCompleted = *reads;
        row.counters.writesCompleted = *writes;
        row.counters.bytesRead = *readSectors * kSectorBytes;
        row.counters.bytesWritten = *writeSectors * kSectorBytes;
        rows.push_back(std::move(row));
    }
    return rows;
}

bool isPhysicalDisk(const SystemRoot& root, const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return false;
    for (std::string_view prefix : {"loop", "ram", "zram", "dm-", "md", "nbd"})
        if (name.rfind(prefix, 0) == 0) return false;
    return pathExists(root.path("/sys/block/" + name + "/device"));
}

std::optional<DiskCapacity> LinuxDiskSource::capacity(std::string* error) {
    struct statvfs st {};
    const std::string path = root_.path("/");
    if (::statvfs(path.c_str(), &st) != 0) {
        if (error) *error = errnoText("statvfs " + path, errno);
        return std::nullopt;
    }
    const uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
    return DiskCapacity{static_cast<uint64_t>(st.f_blocks) * unit, static_cast<uint64_t>(st.f_bavail) * unit};
}

std::optional<DiskIoCounters> LinuxDiskSource::ioCounters() {
    auto text = readFile(root_.path("/proc/diskstats"));
    if (!text) return std::nullopt;
    std::optional<DiskIoCounters> total;
    for (const auto& row : parseDiskStats(*text)) {
        if (!isPhysicalDisk(root_, row.name)) continue;
        if (!total) total.emplace();
        total->bytesRead += row.counters.bytesRead;
        total->bytesWritten += row.counters.bytesWritten;
        total->readsCompleted += row.counters.readsCompleted;
        total->writesCompleted += row.counters.writesCompleted;
    }
    return total;
}

}  // namespace tavro::platform
