// System information of this machine: uptime and boot time (/proc), OS version
// (/etc/os-release), hardware model (/sys/class/dmi/id), CPU brand and core
// counts (/proc/cpuinfo, /sys/devices) and host name. The console user comes
// from platform/console_user.h.
#pragma once

#include "platform/fs_util.h"

#include <cstdint>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::platform {

struct CoreCounts {
    std::optional<int64_t> performance;  // all online logical CPUs on a machine with one core kind
    std::optional<int64_t> efficiency;   // only on hybrid machines
};

class SystemInfoSource {
public:
    virtual ~SystemInfoSource() = default;
    virtual std::optional<int64_t> bootTime() = 0;        // seconds since 1970, /proc/stat btime
    virtual std::optional<double> uptimeSeconds() = 0;    // /proc/uptime
    virtual std::optional<std::string> osVersion() = 0;   // "12.0.0"
    virtual std::optional<std::string> hardwareModel() = 0;
    virtual std::optional<std::string> cpuBrand() = 0;
    virtual CoreCounts coreCounts() = 0;
};

// Value of KEY=value in an os-release style text (quotes and backslash escapes
// removed); nullopt when the key is missing.
std::optional<std::string> envFileValue(std::string_view text, std::string_view key);

// VERSION_ID as three dot-separated numbers: "12" -> "12.0.0", "22.04" -> "22.04.0".
// nullopt when it does not start with a number.
std::optional<std::string> threePartVersion(std::string_view versionId);

// The distribution as os-release names it (/etc/os-release, else
// /usr/lib/os-release).
struct OsRelease {
    // PRETTY_NAME, else NAME and VERSION joined by a space, else NAME
    // ("Debian GNU/Linux 12 (bookworm)"); empty when none is set.
    std::string name;
    // VERSION_ID as threePartVersion makes it ("12.0.0"), as samples store it.
    std::optional<std::string> version;
};
std::optional<OsRelease> readOsRelease(const SystemRoot& root = SystemRoot());

// Number of CPUs in a kernel CPU list such as "0-3,8-11".
std::optional<int64_t> countCpuList(std::string_view list);

// The hardware model, the CPU brand and the capacities of the CPUs cannot
// change while the machine runs: each is read once per source; the rest on
// every call.
class LinuxSystemInfoSource : public SystemInfoSource {
public:
    explicit LinuxSystemInfoSource(SystemRoot root = SystemRoot()) : root_(std::move(root)) {}
    std::optional<int64_t> bootTime() override;
    std::optional<double> uptimeSeconds() override;
    std::optional<std::string> osVersion() override;
    std::optional<std::string> hardwareModel() override;
    std::optional<std::string> cpuBrand() override;
    CoreCounts coreCounts() override;

private:
    SystemRoot root_;
    std::mutex lock_;
    std::optional<std::optional<std::string>> hardwareModel_;
    std::optional<std::string> cpuBrand_;
    std::optional<std::map<uint64_t, int64_t>> cpusByCapacity_;
    std::atomic<bool> hybridPmus_{true};  // false once both PMUs proved absent
};

// PRETTY_HOSTNAME of <root>/etc/machine-info when set, else gethostname.
std::string hostName(const SystemRoot& root = SystemRoot());

}  // namespace tavro::platform
