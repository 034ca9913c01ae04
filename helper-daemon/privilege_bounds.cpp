#include "helper-daemon/privilege_bounds.h"

#include "platform/fs_util.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace tavro::helperd {

namespace {

struct CapSets {
    std::uint64_t effective = 0, permitted = 0, inheritable = 0;
};

bool readCaps(CapSets& out) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    auto join = [&](auto member) {
        return static_cast<std::uint64_t>(data[0].*member) | (static_cast<std::uint64_t>(data[1].*member) << 32);
    };
    out.effective = join(&__user_cap_data_struct::effective);
    out.permitted = join(&__user_cap_data_struct::permitted);
    out.inheritable = join(&__user_cap_data_struct::inheritable);
    return true;
}

bool writeCaps(const CapSets& sets) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    for (int i = 0; i < 2; ++i) {
        data[i].effective = static_cast<std::uint32_t>(sets.effective >> (32 * i));
        data[i].permitted = static_cast<std::uint32_t>(sets.permitted >> (32 * i));
        data[i].inheritable = static_cast<std::uint32_t>(sets.inheritable >> (32 * i));
    }
    return ::syscall(SYS_capset, &header, data) == 0;
}

constexpr std::uint64_t bit(int cap) { return std::uint64_t{1} << cap; }

// The highest capability this kernel knows.
int lastCapability() {
    if (auto text = platform::readFile("/proc/sys/kernel/cap_last_cap", 64)) {
        try {
            const int last = std::stoi(*text);
            if (last >= 0 && last < 64) return last;
        } catch (const std::exception&) {
        }
    }
    return CAP_LAST_CAP;
}

}  // namespace

std::uint64_t procReadingCapabilities() { return bit(CAP_DAC_READ_SEARCH) | bit(CAP_SYS_PTRACE); }

std::string keepOnlyProcReadingCapabilities() {
    const std::uint64_t keep = procReadingCapabilities();
    CapSets now;
    if (!readCaps(now)) return platform::errnoText("reading the capabilities", errno);
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
        return platform::errnoText("clearing the ambient capabilities", errno);
    // Without CAP_SETPCAP (not started as root) the bounding set cannot
    // change, and nothing outside the permitted set can be used anyway.
    if (now.effective & bit(CAP_SETPCAP)) {
        for (int cap = 0, last = lastCapability(); cap <= last; ++cap) {
            if ((keep & bit(cap)) || ::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) != 1) continue;
            if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0)
                return platform::errnoText("dropping capability " + std::to_string(cap) + " from the bounding set", errno);
        }
    }
    // Under its unit the sets are already these (and capset is filtered out).
    const CapSets kept{now.permitted & keep, now.permitted & keep, 0};
    if (now.permitted != kept.permitted || now.effective != kept.effective || now.inheritable != 0) {
        if (!writeCaps(kept)) return platform::errnoText("keeping only the /proc reading capabilities", errno);
        CapSets after;
        if (!readCaps(after) || after.permitted != kept.permitted || after.effective != kept.effective ||
            after.inheritable != 0)
            return "the capabilities did not change as asked";
    }
    if (::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 1 && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return platform::errnoText("setting no_new_privs", errno);
    if (::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 1) return "no_new_privs did not take effect";
    return {};
}

}  // namespace tavro::helperd
