#include "platform/host_memory.h"

#include "platform/host_parse.h"

#include <algorithm>
#include <array>
#include <map>
#include <string>

namespace tavro::platform {

namespace {

// The next blank- or tab-separated field of `rest`, taken off its front; empty at the end.
std::string_view nextField(std::string_view& rest) {
    size_t i = 0;
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
    size_t end = i;
    while (end < rest.size() && rest[end] != ' ' && rest[end] != '\t') ++end;
    std::string_view field = rest.substr(i, end - i);
    rest.remove_prefix(end);
    return field;
}

// Calls `line` with each line of `text`, without its line feed.
template <class Fn>
void forEachLine(std::string_view text, Fn&& line) {
    while (!text.empty()) {
        const size_t end = std::min(text.find('\n'), text.size());
        line(text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
    }
}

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
    forEachLine(text, [&](std::string_view line) {
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return;
        auto* slot = wanted.open(trimmed(line.substr(0, colon)));
        if (!slot) return;
        std::string_view rest = line.substr(colon + 1);
        auto value = parseUnsigned(nextField(rest));
        if (!value) return;
        uint64_t scale = nextField(rest) == "kB" ? 1024 : 1;
        if (*value > UINT64_MAX / scale) return;
        *slot = *value * scale;
    });
}

// "name 1234" lines.
template <size_t N>
void scanVmstat(std::string_view text, WantedValues<N>& wanted) {
    forEachLine(text, [&](std::string_view line) {
        auto* slot = wanted.open(nextField(line));
        if (!slot) return;
        const auto figure = nextField(line);
        if (figure.empty() || !nextField(line).empty()) return;
        *slot = parseUnsigned(figure);
    });
}

std::optional<int64_t> counter(std::optional<uint64_t> v) {
    if (!v || *v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(*v);
}

}  // namespace

std::optional<MemoryPressureStall> parsePressure(std::string_view text) {
    std::optional<double> some, full;
    forEachLine(text, [&](std::string_view line) {
        const auto kind = nextField(line);
        for (auto field = nextField(line); !field.empty(); field = nextField(line)) {
            if (field.rfind("avg10=", 0) != 0) continue;
            auto value = parseReal(field.substr(6));
            if (!value || *value < 0) continue;
            if (kind == "some") some = *value;
            else if (kind == "full") full = *value;
        }
    });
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
    forEachLine(*text, [&](std::string_view line) {
        nextField(line);
        nextField(line);
        const auto device = nextField(line);
        if (device.rfind("zram", 0) != 0) return;
        std::string name(device);
        if (name.find('/') != std::string::npos || found.count(name)) return;
        auto it = mmStats_.find(name);
        KeptFile& file = found.emplace(name, it != mmStats_.end() ? std::move(it->second)
                                                                : KeptFile(root_.path("/sys/block/" + name + "/mm_stat")))
                             .first->second;
        const bool wasOpen = file.open();
        auto stat = readTrimmedFile(file);
        if (!stat && wasOpen) stat = readTrimmedFile(file);
        if (!stat) return;
        std::string_view figures = *stat;
        nextField(figures);
        nextField(figures);
        if (auto used = parseUnsigned(nextField(figures))) sum = sum.value_or(0) + *used;
    });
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
