#include "platform/host_memory.h"

#include "platform/host_parse.h"

#include <map>
#include <string>

namespace tavro::platform {

namespace {

// "Name:   1234 kB" lines; values in bytes.
std::map<std::string, uint64_t, std::less<>> parseMeminfo(std::string_view text) {
    std::map<std::string, uint64_t, std::less<>> out;
    for (auto line : splitLines(text)) {
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        auto fields = splitFields(line.substr(colon + 1));
        if (fields.empty()) continue;
        auto value = parseUnsigned(fields[0]);
        if (!value) continue;
        uint64_t scale = (fields.size() > 1 && fields[1] == "kB") ? 1024 : 1;
        if (*value > UINT64_MAX / scale) continue;
        out.emplace(std::string(trimmed(line.substr(0, colon))), *value * scale);
    }
    return out;
}

// "name 1234" lines.
std::map<std::string, uint64_t, std::less<>> parseVmstat(std::string_view text) {
    std::map<std::string, uint64_t, std::less<>> out;
    for (auto line : splitLines(text)) {
        auto fields = splitFields(line);
        if (fields.size() != 2) continue;
        if (auto value = parseUnsigned(fields[1])) out.emplace(std::string(fields[0]), *value);
    }
    return out;
}

template <class Map>
std::optional<uint64_t> lookup(const Map& map, std::string_view key) {
    auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    return it->second;
}

std::optional<int64_t> counter(const std::map<std::string, uint64_t, std::less<>>& map, std::string_view key) {
    auto v = lookup(map, key);
    if (!v || *v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(*v);
}

}  // namespace

std::optional<MemoryPressureStall> parsePressure(std::string_view text) {
    std::optional<double> some, full;
    for (auto line : splitLines(text)) {
        auto fields = splitFields(line);
        if (fields.size() < 2) continue;
        for (size_t i = 1; i < fields.size(); ++i) {
            if (fields[i].rfind("avg10=", 0) != 0) continue;
            auto value = parseReal(fields[i].substr(6));
            if (!value || *value < 0) continue;
            if (fields[0] == "some") some = *value;
            else if (fields[0] == "full") full = *value;
        }
    }
    if (!some) return std::nullopt;
    return MemoryPressureStall{*some, full.value_or(0.0)};
}

int pressureLevelFor(const MemoryPressureStall& s) {
    if (s.fullAvg10 >= kPressureCriticalFull || s.someAvg10 >= kPressureCriticalSome) return 4;
    if (s.someAvg10 >= kPressureWarningSome || s.fullAvg10 >= kPressureWarningFull) return 2;
    return 1;
}

// zram devices hold compressed pages too; mm_stat's third figure is the memory
// they use. The devices are the zram rows of /proc/diskstats (every whole disk
// has one), read anyway for the disk figures; a device's mm_stat stays open
// while it is listed. A kept file of a removed device fails its read, so one
// removed and made again under the same name is read afresh at once.
std::optional<uint64_t> LinuxMemorySource::zramBytes() {
    auto text = readFile(root_.path("/proc/diskstats"));
    if (!text) return std::nullopt;
    std::lock_guard lock(lock_);
    std::map<std::string, KeptFile> found;
    std::optional<uint64_t> sum;
    for (auto line : splitLines(*text)) {
        auto fields = splitFields(line);
        if (fields.size() < 3 || fields[2].rfind("zram", 0) != 0) continue;
        std::string name(fields[2]);
        if (name.find('/') != std::string::npos || found.count(name)) continue;
        auto it = mmStats_.find(name);
        KeptFile& file = found.emplace(name, it != mmStats_.end() ? std::move(it->second)
                                                                : KeptFile(root_.path("/sys/block/" + name + "/mm_stat")))
                             .first->second;
        const bool wasOpen = file.open();
        auto stat = readTrimmedFile(file);
        if (!stat && wasOpen) stat = readTrimmedFile(file);
        if (!stat) continue;
        auto figures = splitFields(*stat);
        if (figures.size() < 3) continue;
        if (auto used = parseUnsigned(figures[2])) sum = sum.value_or(0) + *used;
    }
    mmStats_ = std::move(found);  // devices no longer listed close their files
    return sum;
}

MemoryReading LinuxMemorySource::read() {
    MemoryReading r;
    if (auto text = readFile(root_.path("/proc/meminfo"))) {
        auto m = parseMeminfo(*text);
        r.totalBytes = lookup(m, "MemTotal");
        r.freeBytes = lookup(m, "MemFree");
        r.activeBytes = lookup(m, "Active");
        r.inactiveBytes = lookup(m, "Inactive");
        auto unevictable = lookup(m, "Unevictable"), stack = lookup(m, "KernelStack"),
             tables = lookup(m, "PageTables"), slab = lookup(m, "SUnreclaim");
        if (unevictable || stack || tables || slab)
            r.wiredBytes = unevictable.value_or(0) + stack.value_or(0) + tables.value_or(0) + slab.value_or(0);
        r.compressedBytes = lookup(m, "Zswap");
        auto swapTotal = lookup(m, "SwapTotal"), swapFree = lookup(m, "SwapFree");
        r.swapTotalBytes = swapTotal;
        r.swapFreeBytes = swapFree;
        if (swapTotal && swapFree) r.swapUsedBytes = *swapTotal >= *swapFree ? *swapTotal - *swapFree : 0;
    }
    if (auto zram = zramBytes()) r.compressedBytes = r.compressedBytes.value_or(0) + *zram;
    if (auto text = readFile(root_.path("/proc/vmstat"))) {
        auto v = parseVmstat(*text);
        r.pageIns = counter(v, "pgmajfault");
        r.pageOuts = counter(v, "nr_vmscan_write");
        r.swapIns = counter(v, "pswpin");
        r.swapOuts = counter(v, "pswpout");
    }
    if (auto text = readFile(root_.path("/proc/pressure/memory"))) {
        if (auto stall = parsePressure(*text)) r.pressureLevel = pressureLevelFor(*stall);
    }
    return r;
}

}  // namespace tavro::platform
