#include "platform/host_memory.h"

#include "platform/host_parse.h"

#include <array>
#include <map>
#include <string>

namespace tavro::platform {

namespace {

// The wanted keys of one file and the first good value of each. The files
// hold a few hundred lines, of which a dozen are wanted: each line is matched
// against the short list, nothing is kept of the others.
template <size_t N>
struct WantedValues {
    std::array<std::string_view, N> keys;
    std::array<std::optional<uint64_t>, N> values{};

    // The slot of `key` while it has no value yet.
    std::optional<uint64_t>* open(std::string_view key) {
        for (size_t i = 0; i < N; ++i)
            if (!values[i] && keys[i] == key) return &values[i];
        return nullptr;
    }
    std::optional<uint64_t> operator[](std::string_view key) const {
        for (size_t i = 0; i < N; ++i)
            if (keys[i] == key) return values[i];
        return std::nullopt;
    }
};

// "Name:   1234 kB" lines; values in bytes.
template <size_t N>
void scanMeminfo(std::string_view text, WantedValues<N>& wanted) {
    LineCursor lines(text);
    for (std::string_view line; lines.next(line);) {
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        auto* slot = wanted.open(trimmed(line.substr(0, colon)));
        if (!slot) continue;
        FieldCursor rest(line.substr(colon + 1));
        auto value = parseUnsigned(rest.next());
        if (!value) continue;
        uint64_t scale = rest.next() == "kB" ? 1024 : 1;
        if (*value > UINT64_MAX / scale) continue;
        *slot = *value * scale;
    }
}

// "name 1234" lines.
template <size_t N>
void scanVmstat(std::string_view text, WantedValues<N>& wanted) {
    LineCursor lines(text);
    for (std::string_view line; lines.next(line);) {
        std::string_view fields[3];
        if (firstFields(line, fields) != 2) continue;
        if (auto* slot = wanted.open(fields[0])) *slot = parseUnsigned(fields[1]);
    }
}

std::optional<int64_t> counter(std::optional<uint64_t> v) {
    if (!v || *v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(*v);
}

}  // namespace

std::optional<MemoryPressureStall> parsePressure(std::string_view text) {
    std::optional<double> some, full;
    LineCursor lines(text);
    for (std::string_view line; lines.next(line);) {
        FieldCursor fields(line);
        const auto kind = fields.next();
        for (auto field = fields.next(); !field.empty(); field = fields.next()) {
            if (field.rfind("avg10=", 0) != 0) continue;
            auto value = parseReal(field.substr(6));
            if (!value || *value < 0) continue;
            if (kind == "some") some = *value;
            else if (kind == "full") full = *value;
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
    LineCursor lines(*text);
    for (std::string_view line; lines.next(line);) {
        std::string_view fields[3];
        if (firstFields(line, fields) < 3 || fields[2].rfind("zram", 0) != 0) continue;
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
        std::string_view figures[3];
        if (firstFields(*stat, figures) < 3) continue;
        if (auto used = parseUnsigned(figures[2])) sum = sum.value_or(0) + *used;
    }
    mmStats_ = std::move(found);  // devices no longer listed close their files
    return sum;
}

MemoryReading LinuxMemorySource::read() {
    MemoryReading r;
    if (auto text = readFile(root_.path("/proc/meminfo"))) {
        WantedValues<11> m{{"MemTotal", "MemFree", "Active", "Inactive", "Unevictable", "KernelStack", "PageTables",
                            "SUnreclaim", "Zswap", "SwapTotal", "SwapFree"}};
        scanMeminfo(*text, m);
        r.totalBytes = m["MemTotal"];
        r.freeBytes = m["MemFree"];
        r.activeBytes = m["Active"];
        r.inactiveBytes = m["Inactive"];
        auto unevictable = m["Unevictable"], stack = m["KernelStack"], tables = m["PageTables"], slab = m["SUnreclaim"];
        if (unevictable || stack || tables || slab)
            r.wiredBytes = unevictable.value_or(0) + stack.value_or(0) + tables.value_or(0) + slab.value_or(0);
        r.compressedBytes = m["Zswap"];
        auto swapTotal = m["SwapTotal"], swapFree = m["SwapFree"];
        r.swapTotalBytes = swapTotal;
        r.swapFreeBytes = swapFree;
        if (swapTotal && swapFree) r.swapUsedBytes = *swapTotal >= *swapFree ? *swapTotal - *swapFree : 0;
    }
    if (auto zram = zramBytes()) r.compressedBytes = r.compressedBytes.value_or(0) + *zram;
    if (auto text = readFile(root_.path("/proc/vmstat"))) {
        WantedValues<4> v{{"pgmajfault", "nr_vmscan_write", "pswpin", "pswpout"}};
        scanVmstat(*text, v);
        r.pageIns = counter(v["pgmajfault"]);
        r.pageOuts = counter(v["nr_vmscan_write"]);
        r.swapIns = counter(v["pswpin"]);
        r.swapOuts = counter(v["pswpout"]);
    }
    if (auto text = readFile(root_.path("/proc/pressure/memory"))) {
        if (auto stall = parsePressure(*text)) r.pressureLevel = pressureLevelFor(*stall);
    }
    return r;
}

}  // namespace tavro::platform
