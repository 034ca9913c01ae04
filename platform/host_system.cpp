/*
 * Describes the machine from small files under a SystemRoot, with the kernel's clocks and
 * gethostname as further sources. envFileValue, threePartVersion and countCpuList work on text
 * alone, and the readers feed them. A figure that cannot be read or parsed comes back as nullopt,
 * while hostName always returns a string. The hardware model, CPU brand and capacity table are
 * cached under lock_ at first use, so the methods can be called in any order.
 */
#include "platform/host_system.h"

#include "platform/host_parse.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <map>
#include <unistd.h>
#include <vector>

namespace tavro::platform {

std::optional<std::string> envFileValue(std::string_view text, std::string_view key) {
    std::optional<std::string> found;
    LineCursor lines(text);
    for (std::string_view raw; lines.next(raw);) {
        auto line = trimmed(raw);
        if (line.empty() || line[0] == '#') continue;
        auto eq = line.find('=');
        if (eq == std::string_view::npos || trimmed(line.substr(0, eq)) != key) continue;
        auto value = line.substr(eq + 1);
        std::string out;
        char quote = 0;
        // Quotes switch the state and are dropped; a backslash yields the character after it,
        // except inside single quotes, where it is literal. So "a\"b" with its outer quotes
        // becomes a"b. A backslash at the very end has nothing to escape and is kept.
        for (size_t i = 0; i < value.size(); ++i) {
            char c = value[i];
            if (quote == 0 && (c == '"' || c == '\'')) quote = c;
            else if (quote != 0 && c == quote) quote = 0;
            else if (c == '\\' && quote != '\'' && i + 1 < value.size()) out.push_back(value[++i]);
            else out.push_back(c);
        }
        found = out;  // a later assignment wins, as in a shell
    }
    return found;
}

std::optional<std::string> threePartVersion(std::string_view versionId) {
    std::string_view parts[3] = {"0", "0", "0"};
    size_t count = 0;
    size_t i = 0;
    while (count < 3) {
        size_t start = i;
        while (i < versionId.size() && std::isdigit(static_cast<unsigned char>(versionId[i]))) ++i;
        // No digits at this position ends the scan, and parts not reached keep their "0": "12."
        // gives 12.0.0 and "9.4-beta" gives 9.4.0. Digits are copied as text, so the zero of "04"
        // survives, and a fourth number is ignored.
        if (i == start) break;
        parts[count++] = versionId.substr(start, i - start);
        if (i >= versionId.size() || versionId[i] != '.') break;
        ++i;
    }
    if (count == 0) return std::nullopt;
    std::string out;
    out.reserve(parts[0].size() + parts[1].size() + parts[2].size() + 2);
    out.append(parts[0]).append(".").append(parts[1]).append(".").append(parts[2]);
    return out;
}

std::optional<int64_t> countCpuList(std::string_view list) {
    list = trimmed(list);
    if (list.empty()) return std::nullopt;
    int64_t count = 0;
    size_t start = 0;
    // `<=` lets a trailing comma produce one last empty range, which fails to parse and refuses
    // the whole list. "0-3,8-11" adds 4 and 4 to give 8.
    while (start <= list.size()) {
        auto end = list.find(',', start);
        if (end == std::string_view::npos) end = list.size();
        auto range = list.substr(start, end - start);
        auto dash = range.find('-');
        auto lo = parseUnsigned(range.substr(0, dash));
        auto hi = dash == std::string_view::npos ? lo : parseUnsigned(range.substr(dash + 1));
        // hi < lo is tested before the subtraction, which would wrap on unsigned values. The limit
        // on the width keeps a corrupt range from yielding an absurd count.
        if (!lo || !hi || *hi < *lo || *hi - *lo > 1'000'000) return std::nullopt;
        count += static_cast<int64_t>(*hi - *lo + 1);
        start = end + 1;
    }
    return count;
}

std::optional<int64_t> LinuxSystemInfoSource::bootTime() {
    if (root_.root().empty()) {
        // What /proc/stat's btime says (the wall clock less the time since
        // boot), without reading the file the CPU figures have just read.
        struct timespec real {}, boot {};
        if (::clock_gettime(CLOCK_REALTIME, &real) == 0 && ::clock_gettime(CLOCK_BOOTTIME, &boot) == 0) {
            // Seconds and nanoseconds are joined before dividing so that a negative nanosecond
            // part borrows from the seconds: a wall clock of 1000.2 s and 100.7 s since boot leave
            // 899.5 s, reported as 899. CLOCK_BOOTTIME counts time spent suspended; a clock
            // without it would move the boot time forward after each resume.
            const std::int64_t ns = (static_cast<std::int64_t>(real.tv_sec) - boot.tv_sec) * 1000000000 +
                                    (static_cast<std::int64_t>(real.tv_nsec) - boot.tv_nsec);
            const std::int64_t seconds = ns >= 0 ? ns / 1000000000 : -((-ns + 999999999) / 1000000000);
            if (seconds > 0) return seconds;
        }
        return std::nullopt;
    }
    auto text = readFile(root_.path("/proc/stat"));
    if (!text) return std::nullopt;
    LineCursor lines(*text);
    for (std::string_view line; lines.next(line);) {
        std::string_view f[3];
        // The array has room for a third field so that a longer line counts 3 and is refused;
        // exactly two fields are accepted.
        if (firstFields(line, f) == 2 && f[0] == "btime") {
            auto v = parseSigned(f[1]);
            if (v && *v > 0) return v;
        }
    }
    return std::nullopt;
}

std::optional<double> LinuxSystemInfoSource::uptimeSeconds() {
    auto text = readTrimmedFile(root_.path("/proc/uptime"));
    if (!text) return std::nullopt;
    auto v = parseReal(FieldCursor(*text).next());
    if (!v || *v < 0) return std::nullopt;
    return v;
}

namespace {

// The first of the os-release files that can be read.
std::optional<std::string> osReleaseText(const SystemRoot& root) {
    // The first readable file decides, even if it lacks the wanted key; the two are not merged.
    for (const char* file : {"/etc/os-release", "/usr/lib/os-release"})
        if (auto text = readFileWhileUnchanged(root.path(file), 64 * 1024)) return text;
    return std::nullopt;
}

std::optional<std::string> versionIn(std::string_view osRelease) {
    auto id = envFileValue(osRelease, "VERSION_ID");
    return id ? threePartVersion(*id) : std::nullopt;
}

}  // namespace

std::optional<OsRelease> readOsRelease(const SystemRoot& root) {
    if (auto text = osReleaseText(root)) {
        OsRelease os;
        // A key set to blanks counts as missing, so an empty PRETTY_NAME still falls back to NAME.
        auto nonEmpty = [&](std::string_view key) {
            auto v = envFileValue(*text, key);
            return v && !trimmed(*v).empty() ? v : std::nullopt;
        };
        if (auto pretty = nonEmpty("PRETTY_NAME")) {
            os.name = *pretty;
        } else if (auto name = nonEmpty("NAME")) {
            os.name = *name;
            if (auto version = nonEmpty("VERSION")) os.name += " " + *version;
        }
        os.version = versionIn(*text);
        return os;
    }
    return std::nullopt;
}

std::optional<std::string> LinuxSystemInfoSource::osVersion() {
    auto text = osReleaseText(root_);
    return text ? versionIn(*text) : std::nullopt;
}

std::optional<std::string> LinuxSystemInfoSource::hardwareModel() {
    std::lock_guard lock(lock_);
    // The outer optional says whether the lookup was made, the inner one what it found, so a
    // machine without a model is not searched again.
    if (hardwareModel_) return *hardwareModel_;
    hardwareModel_ = [&]() -> std::optional<std::string> {
        if (auto name = readTrimmedFile(root_.path("/sys/class/dmi/id/product_name")); name && !name->empty())
            return name;
        // Boards without DMI (ARM) name themselves in the device tree, NUL-terminated.
        if (auto model = readFile(root_.path("/sys/firmware/devicetree/base/model"), 4096)) {
            // Building from c_str() ends the text at the first NUL, which would otherwise stay in
            // the string.
            std::string text(model->c_str());
            text = std::string(trimmed(text));
            if (!text.empty()) return text;
        }
        return std::nullopt;
    }();
    return *hardwareModel_;
}

std::optional<std::string> LinuxSystemInfoSource::cpuBrand() {
    std::lock_guard lock(lock_);
    if (cpuBrand_) return cpuBrand_;
    auto text = readFile(root_.path("/proc/cpuinfo"));
    if (!text) return std::nullopt;
    for (auto line : splitLines(*text)) {
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (trimmed(line.substr(0, colon)) != "model name") continue;
        auto value = trimmed(line.substr(colon + 1));
        // Only a found brand is cached; without one, the next call reads the file again.
        if (!value.empty()) return cpuBrand_ = std::string(value);
    }
    return std::nullopt;
}

CoreCounts LinuxSystemInfoSource::coreCounts() {
    CoreCounts counts;
    // Hybrid Intel parts list their two core kinds as separate PMUs. The
    // kernel registers them at boot or never, so a machine without them is
    // not asked again.
    std::optional<std::string> big, small;
    if (hybridPmus_.load(std::memory_order_relaxed)) {
        big = readTrimmedFile(root_.path("/sys/devices/cpu_core/cpus"));
        small = readTrimmedFile(root_.path("/sys/devices/cpu_atom/cpus"));
        // Unreadable lists alone do not settle the matter: the flag drops only when both folders
        // are absent too. Relaxed order is enough, as the flag publishes no other data.
        if (!big && !small && !pathExists(root_.path("/sys/devices/cpu_core")) &&
            !pathExists(root_.path("/sys/devices/cpu_atom")))
            hybridPmus_.store(false, std::memory_order_relaxed);
    }
    if (big && small) {
        counts.performance = countCpuList(*big);
        counts.efficiency = countCpuList(*small);
        if (counts.performance && counts.efficiency) return counts;
        // One of the two lists may have parsed; its count is cleared so that it does not mix with
        // the fallback below.
        counts = {};
    }
    auto online = readTrimmedFile(root_.path("/sys/devices/system/cpu/online"));
    auto total = online ? countCpuList(*online) : std::nullopt;
    if (!total) return counts;
    // big.LITTLE parts give their cores different capacities.
    std::lock_guard lock(lock_);
    if (!cpusByCapacity_) {
        const std::string cpuDir = root_.path("/sys/devices/system/cpu");
        cpusByCapacity_.emplace();
        for (const auto& name : listFolder(cpuDir)) {
            // Keeps cpu0, cpu1 and so on, and skips neighbours such as cpufreq and cpuidle, whose
            // suffix is no number.
            if (name.size() < 4 || name.rfind("cpu", 0) != 0 || !parseUnsigned(std::string_view(name).substr(3)))
                continue;
            if (auto cap = readUnsignedFile(cpuDir + "/" + name + "/cpu_capacity")) ++(*cpusByCapacity_)[*cap];
        }
    }
    const auto& byCapacity = *cpusByCapacity_;
    // The map is sorted by capacity, so its last entry is the fastest kind and all others count as
    // efficiency: 2 CPUs at 1024, 2 at 800 and 4 at 400 give 2 and 6. With one capacity or none,
    // the online total is used instead.
    if (byCapacity.size() > 1) {
        int64_t perf = byCapacity.rbegin()->second;
        int64_t all = 0;
        for (const auto& [cap, n] : byCapacity) all += n;
        counts.performance = perf;
        counts.efficiency = all - perf;
        return counts;
    }
    counts.performance = total;
    return counts;
}

std::string hostName(const SystemRoot& root) {
    if (auto text = readFileWhileUnchanged(root.path("/etc/machine-info"), 64 * 1024)) {
        if (auto pretty = envFileValue(*text, "PRETTY_HOSTNAME")) {
            auto value = std::string(trimmed(*pretty));
            if (!value.empty()) return value;
        }
    }
    char buf[HOST_NAME_MAX + 1] = {};
    // The call is given one byte less than the zeroed buffer holds, so the name is always
    // terminated.
    if (::gethostname(buf, sizeof buf - 1) != 0) return "localhost";
    return buf;
}

}  // namespace tavro::platform
