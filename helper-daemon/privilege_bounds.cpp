/*
 * Reduces the process to what reading /proc needs, in two steps that each return an empty string
 * on success or a text naming the failed step. The first shrinks the capability sets and sets
 * no_new_privs; the second installs a seccomp filter that answers a list of system calls with
 * EPERM. The order matters: the filter refuses capset, which the first step may need, and without
 * CAP_SYS_ADMIN the kernel accepts a filter only once no_new_privs is set. Both belong before any
 * other thread starts, as capabilities are held per thread.
 */
#include "helper-daemon/privilege_bounds.h"

#include "platform/fs_util.h"

#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <vector>

namespace tavro::helperd {

namespace {

// One bit per capability number, in the three sets that capget and capset exchange.
struct CapSets {
    std::uint64_t effective = 0, permitted = 0, inheritable = 0;
};

// Reads the sets of the calling thread, which pid 0 in the header stands for. On false, errno is
// still that of capget, and callers may report it.
bool readCaps(CapSets& out) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    // Version 3 of the interface splits each set into two 32-bit words, the low one first:
    // capability 38 is bit 6 of data[1] and becomes bit 38 here.
    auto join = [&](auto member) {
        return static_cast<std::uint64_t>(data[0].*member) | (static_cast<std::uint64_t>(data[1].*member) << 32);
    };
    out.effective = join(&__user_cap_data_struct::effective);
    out.permitted = join(&__user_cap_data_struct::permitted);
    out.inheritable = join(&__user_cap_data_struct::inheritable);
    return true;
}

// The reverse of readCaps: splits each set into its two words and applies all three at once to the
// calling thread.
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
    // A missing, unreadable or out-of-range value falls back to the constant of the build's
    // headers. The bound of 64 keeps the shift in bit() defined for every number up to the result.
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

// Bits 2 and 19, so the mask is 0x80004. CAP_DAC_READ_SEARCH passes the read checks on files and
// directories, CAP_SYS_PTRACE the ptrace access checks that guard other users' entries in /proc.
std::uint64_t procReadingCapabilities() { return bit(CAP_DAC_READ_SEARCH) | bit(CAP_SYS_PTRACE); }

// Works from the outside in: ambient set, bounding set, then the thread's own sets, and
// no_new_privs last. An error returns at once and leaves the earlier steps in force, so the caller
// should not carry on after one.
std::string keepOnlyProcReadingCapabilities() {
    const std::uint64_t keep = procReadingCapabilities();
    CapSets now;
    if (!readCaps(now)) return platform::errnoText("reading the capabilities", errno);
    // EINVAL is let through because a kernel without ambient capabilities answers so, and then
    // there is nothing to clear.
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
        return platform::errnoText("clearing the ambient capabilities", errno);
    // Without CAP_SETPCAP (not started as root) the bounding set cannot
    // change, and nothing outside the permitted set can be used anyway.
    if (now.effective & bit(CAP_SETPCAP)) {
        // This has to come before writeCaps, which takes away the CAP_SETPCAP that each drop
        // needs.
        for (int cap = 0, last = lastCapability(); cap <= last; ++cap) {
            // Skips the kept capabilities and those already out of the bounding set, so running
            // this again drops nothing twice.
            if ((keep & bit(cap)) || ::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) != 1) continue;
            if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0)
                return platform::errnoText("dropping capability " + std::to_string(cap) + " from the bounding set", errno);
        }
    }
    // Under its unit the sets are already these (and capset is filtered out).
    const CapSets kept{now.permitted & keep, now.permitted & keep, 0};
    // Masking with the permitted set means nothing is gained: a process started without these
    // capabilities ends up with none. One that is permitted but not effective does become
    // effective.
    if (now.permitted != kept.permitted || now.effective != kept.effective || now.inheritable != 0) {
        if (!writeCaps(kept)) return platform::errnoText("keeping only the /proc reading capabilities", errno);
        CapSets after;
        // Reads the sets back, so that success rests on what the kernel now reports and not only
        // on the return value of capset.
        if (!readCaps(after) || after.permitted != kept.permitted || after.effective != kept.effective ||
            after.inheritable != 0)
            return "the capabilities did not change as asked";
    }
    // The flag cannot be cleared once set and passes to children; with it, execve grants no
    // privileges through set-user-ID bits or file capabilities.
    if (::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 1 && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return platform::errnoText("setting no_new_privs", errno);
    if (::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 1) return "no_new_privs did not take effect";
    return {};
}

namespace {

#if defined(__x86_64__)
constexpr std::uint32_t kNativeArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kNativeArch = AUDIT_ARCH_AARCH64;
#elif defined(__i386__)
constexpr std::uint32_t kNativeArch = AUDIT_ARCH_I386;
#else
#error "the system-call filter needs this architecture's AUDIT_ARCH value"
#endif

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kLeakCheckerTraces = true;  // the sanitizers' leak check stops the threads with ptrace
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports the sanitizer through __has_feature. Its test is nested because a compiler without
// that macro could not parse the call on the same line as the defined() check.
constexpr bool kLeakCheckerTraces = true;
#else
constexpr bool kLeakCheckerTraces = false;
#endif
#else
constexpr bool kLeakCheckerTraces = false;
#endif

// The calls of the unit's refused groups that this architecture has.
std::vector<long> refusedCalls() {
    // Each entry has its own #ifdef because the call tables differ between architectures. The list
    // must stay at 255 entries or fewer: the filter's first jump spans the whole list, and its
    // offset has only 8 bits.
    std::vector<long> calls = {
    // @clock
#ifdef __NR_adjtimex
        __NR_adjtimex,
#endif
#ifdef __NR_clock_adjtime
        __NR_clock_adjtime,
#endif
#ifdef __NR_clock_settime
        __NR_clock_settime,
#endif
#ifdef __NR_settimeofday
        __NR_settimeofday,
#endif
    // @chown
#ifdef __NR_chown
        __NR_chown,
#endif
#ifdef __NR_fchown
        __NR_fchown,
#endif
#ifdef __NR_fchownat
        __NR_fchownat,
#endif
#ifdef __NR_lchown
        __NR_lchown,
#endif
    // @module
#ifdef __NR_init_module
        __NR_init_module,
#endif
#ifdef __NR_finit_module
        __NR_finit_module,
#endif
#ifdef __NR_delete_module
        __NR_delete_module,
#endif
    // @raw-io
#ifdef __NR_ioperm
        __NR_ioperm,
#endif
#ifdef __NR_iopl
        __NR_iopl,
#endif
    // @reboot
#ifdef __NR_reboot
        __NR_reboot,
#endif
#ifdef __NR_kexec_load
        __NR_kexec_load,
#endif
#ifdef __NR_kexec_file_load
        __NR_kexec_file_load,
#endif
    // @swap
#ifdef __NR_swapon
        __NR_swapon,
#endif
#ifdef __NR_swapoff
        __NR_swapoff,
#endif
    // @mount
#ifdef __NR_mount
        __NR_mount,
#endif
#ifdef __NR_umount2
        __NR_umount2,
#endif
#ifdef __NR_pivot_root
        __NR_pivot_root,
#endif
#ifdef __NR_chroot
        __NR_chroot,
#endif
#ifdef __NR_fsopen
        __NR_fsopen,
#endif
#ifdef __NR_fsconfig
        __NR_fsconfig,
#endif
#ifdef __NR_fsmount
        __NR_fsmount,
#endif
#ifdef __NR_fspick
        __NR_fspick,
#endif
#ifdef __NR_move_mount
        __NR_move_mount,
#endif
#ifdef __NR_open_tree
        __NR_open_tree,
#endif
#ifdef __NR_mount_setattr
        __NR_mount_setattr,
#endif
    // the rest of @privileged
#ifdef __NR_acct
        __NR_acct,
#endif
#ifdef __NR_bpf
        __NR_bpf,
#endif
#ifdef __NR_capset
        __NR_capset,
#endif
#ifdef __NR_fanotify_init
        __NR_fanotify_init,
#endif
#ifdef __NR_nfsservctl
        __NR_nfsservctl,
#endif
#ifdef __NR_open_by_handle_at
        __NR_open_by_handle_at,
#endif
#ifdef __NR_quotactl
        __NR_quotactl,
#endif
#ifdef __NR_quotactl_fd
        __NR_quotactl_fd,
#endif
#ifdef __NR_setdomainname
        __NR_setdomainname,
#endif
#ifdef __NR_sethostname
        __NR_sethostname,
#endif
#ifdef __NR_setfsuid
        __NR_setfsuid,
#endif
#ifdef __NR_setfsgid
        __NR_setfsgid,
#endif
#ifdef __NR_setgroups
        __NR_setgroups,
#endif
#ifdef __NR_setresuid
        __NR_setresuid,
#endif
#ifdef __NR_setresgid
        __NR_setresgid,
#endif
#ifdef __NR_setreuid
        __NR_setreuid,
#endif
#ifdef __NR_setregid
        __NR_setregid,
#endif
#ifdef __NR_setuid
        __NR_setuid,
#endif
#ifdef __NR_setgid
        __NR_setgid,
#endif
#ifdef __NR_vhangup
        __NR_vhangup,
#endif
    // @obsolete
#ifdef __NR__sysctl
        __NR__sysctl,
#endif
#ifdef __NR_afs_syscall
        __NR_afs_syscall,
#endif
#ifdef __NR_create_module
        __NR_create_module,
#endif
#ifdef __NR_get_kernel_syms
        __NR_get_kernel_syms,
#endif
#ifdef __NR_getpmsg
        __NR_getpmsg,
#endif
#ifdef __NR_putpmsg
        __NR_putpmsg,
#endif
#ifdef __NR_query_module
        __NR_query_module,
#endif
#ifdef __NR_security
        __NR_security,
#endif
#ifdef __NR_sysfs
        __NR_sysfs,
#endif
#ifdef __NR_tuxcall
        __NR_tuxcall,
#endif
#ifdef __NR_uselib
        __NR_uselib,
#endif
#ifdef __NR_ustat
        __NR_ustat,
#endif
#ifdef __NR_vserver
        __NR_vserver,
#endif
    // @debug
#ifdef __NR_lookup_dcookie
        __NR_lookup_dcookie,
#endif
#ifdef __NR_perf_event_open
        __NR_perf_event_open,
#endif
#ifdef __NR_pidfd_getfd
        __NR_pidfd_getfd,
#endif
    // @cpu-emulation
#ifdef __NR_modify_ldt
        __NR_modify_ldt,
#endif
#ifdef __NR_vm86
        __NR_vm86,
#endif
#ifdef __NR_vm86old
        __NR_vm86old,
#endif
    };
#ifdef __NR_ptrace
    // Kept apart from the list because it depends on the build: ptrace is refused unless the
    // address sanitizer is on.
    if (!kLeakCheckerTraces) calls.push_back(__NR_ptrace);
#endif
    return calls;
}

// A plain instruction has no branches, so both offsets are zero. In a jump, jt and jf count the
// instructions to skip after the jump itself when the test is true or false.
sock_filter statement(std::uint16_t code, std::uint32_t k) { return {code, 0, 0, k}; }
sock_filter jump(std::uint16_t code, std::uint32_t k, std::uint8_t jt, std::uint8_t jf) { return {code, jt, jf, k}; }

}  // namespace

// Builds a classic BPF program that the kernel runs on each system call: check the architecture,
// compare the number with each refused one, then allow. What is not listed stays allowed.
std::string installSystemCallFilter() {
    const std::vector<long> refused = refusedCalls();
    std::vector<sock_filter> program;
    // Another architecture's calls (i386 on x86_64) are refused whole.
    program.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    // A match skips the one refusal below. This check comes first because the same number means
    // different calls on different architectures.
    program.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, kNativeArch, 1, 0));
    program.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));
    // Replaces the architecture in the accumulator with the call number, which all later tests
    // compare.
    program.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
#if defined(__x86_64__)
    // x32 calls (their number has bit 30 set) are another ABI too.
    program.push_back(jump(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1));
    // Reached when the number is 0x40000000 or more; a smaller one jumps over it to the list.
    program.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));
#endif
    // With three refused calls the offsets are 3, 2 and 1: the first test skips two tests and the
    // allow, the last only the allow. All of them land on the final refusal.
    for (size_t i = 0; i < refused.size(); ++i) {
        // Equal: jump to the refusal after the remaining tests and the allow.
        const auto toRefusal = static_cast<std::uint8_t>(refused.size() - i);
        program.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(refused[i]), toRefusal, 0));
    }
    // The allow must stay directly before the refusal and both directly after the tests, since the
    // offsets above count on exactly this layout.
    program.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    program.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));
    // The length counts instructions, not bytes. The kernel copies the program during the call, so
    // the vector may go away afterwards.
    sock_fprog fprog{static_cast<unsigned short>(program.size()), program.data()};
    // All threads get it (none but this one exists yet; a later one inherits it).
    if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &fprog) != 0)
        return platform::errnoText("installing the system-call filter", errno);
    return {};
}

}  // namespace tavro::helperd
