/*
 * Decides whether the process at the other end of a socket is one of the program's own
 * executables. The peer's identity comes from the socket or from received credentials and is kept
 * in a PeerToken, with a pidfd where one can be had. validate() then compares the executable of
 * that pid with the names the requirement allows in the policy's folder, checks ownership of the
 * file and the folders above it, and finally asks the pidfd whether the process is still running.
 * Returning normally means acceptance; a refusal is thrown with a case and a status.
 */
#include "helper-protocol/helper_security.h"

#include "platform/fs_util.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#ifndef SO_PEERPIDFD
// Older system headers lack this name. On a kernel without the option getsockopt fails, and
// tavroAuditToken opens the pidfd by process id instead.
#define SO_PEERPIDFD 77
#endif

namespace tavro::helper {

namespace {

const char* caseName(HelperSecurityError::Case c) {
    switch (c) {
        case HelperSecurityError::Case::invalidAuditToken: return "invalidAuditToken";
        case HelperSecurityError::Case::requirementCompileFailed: return "requirementCompileFailed";
        case HelperSecurityError::Case::validationFailed: return "validationFailed";
    }
    return "validationFailed";
}

// An unknown requirement reads "requirementCompileFailed(22): unknown requirement"; with an empty
// detail the text ends at the bracket.
std::string describeError(HelperSecurityError::Case c, std::int32_t status, const std::string& detail) {
    std::string s = std::string(caseName(c)) + "(" + std::to_string(status) + ")";
    if (!detail.empty()) s += ": " + detail;
    return s;
}

// Null is an ordinary result: the process may be gone, or the kernel or headers may lack the call.
// validate() polls only when the token holds a descriptor.
std::shared_ptr<UniqueFd> openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) return std::make_shared<UniqueFd>(static_cast<int>(fd));
#endif
    (void)pid;
    return nullptr;
}

// readlink adds no terminating zero, so the string is built from the returned length. On failure
// the result is empty and `err` holds the errno; on success `err` is 0.
std::string readLink(const std::string& path, int& err) {
    char buf[PATH_MAX + 1];
    ssize_t n = ::readlink(path.c_str(), buf, PATH_MAX);
    if (n < 0) {
        err = errno;
        return {};
    }
    err = 0;
    return std::string(buf, static_cast<std::size_t>(n));
}

// "/opt/a" gives "/opt", and "/opt" and "/" both give "/". Repeated calls thus end at "/", which
// the loop in checkOwnership needs in order to finish.
std::string parentOf(const std::string& dir) {
    auto slash = dir.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return dir.substr(0, slash);
}

[[noreturn]] void fail(std::int32_t status, std::string detail) {
    throw HelperSecurityError(HelperSecurityError::Case::validationFailed, status, std::move(detail));
}

// The file, then every folder above it up to the trust root: owned by the trusted
// owner, not writable by group or others, no symbolic links.
void checkOwnership(const std::string& file, const TrustPolicy& policy) {
    struct stat st {};
    // lstat does not follow a symbolic link in the last part of the path, so a link fails the
    // regular-file test here and the folder test below.
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) fail(HelperSecurityStatus::wrongExecutable, file + " is not a regular file");
    if (st.st_uid != policy.trustedOwner()) fail(HelperSecurityStatus::untrustedOwner, file + " has an untrusted owner");
    if (st.st_mode & (S_IWGRP | S_IWOTH)) fail(HelperSecurityStatus::writableByOthers, file + " is writable by group or others");
    // Starts at the install folder rather than at the file's parent; validate() builds or matches
    // `file` as a name directly inside it, so the two are the same.
    std::string dir = policy.installDir();
    for (;;) {
        if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) fail(HelperSecurityStatus::wrongExecutable, dir + " is not a folder");
        if (st.st_uid != policy.trustedOwner()) fail(HelperSecurityStatus::untrustedOwner, dir + " has an untrusted owner");
        if (st.st_mode & (S_IWGRP | S_IWOTH)) fail(HelperSecurityStatus::writableByOthers, dir + " is writable by group or others");
        // The test follows the checks, so the trust root itself is checked too. For /opt/a with
        // root "/", the walk covers /opt/a, /opt and "/".
        if (dir == policy.trustRoot() || dir == "/") break;
        dir = parentOf(dir);
    }
}

}  // namespace

// The base class is initialised first, so describeError reads `detail` before it is moved into
// detail_.
HelperSecurityError::HelperSecurityError(Case c, std::int32_t status, std::string detail)
    : std::runtime_error(describeError(c, status, detail)), case_(c), status_(status), detail_(std::move(detail)) {}

PeerToken tavroAuditToken(int socketFd) {
    ucred cr{};
    socklen_t len = sizeof cr;
    // The kernel gives pid 0 for a peer that this process's pid namespace cannot see, and such a
    // peer cannot be looked up in /proc.
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &cr, &len) != 0 || len != sizeof cr || cr.pid <= 0)
        throw TavroAuditTokenError();
    PeerToken token{cr.pid, cr.uid, cr.gid, nullptr};
    int pidfd = -1;
    socklen_t fdlen = sizeof pidfd;
    // Asked for first because this descriptor refers to the peer process itself, while opening by
    // number finds whoever holds the pid now. The shared UniqueFd lets copies of the token use one
    // descriptor, closed with the last of them.
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &fdlen) == 0 && pidfd >= 0)
        token.pidfd = std::make_shared<UniqueFd>(pidfd);
    else
        token.pidfd = openPidfd(cr.pid);
    return token;
}

PeerToken peerTokenFromCredentials(const ucred& credentials) {
    return PeerToken{credentials.pid, credentials.uid, credentials.gid, openPidfd(credentials.pid)};
}

// Trusts the folder the running executable sits in. If the link cannot be read the folder stays
// empty, and validate() then refuses every peer.
TrustPolicy TrustPolicy::production() {
    int err = 0;
    std::string self = readLink("/proc/self/exe", err);
    std::string dir = self.empty() || self[0] != '/' ? std::string() : parentOf(self);
    return TrustPolicy(dir, 0, 0, "/", 0);
}

void HelperSecurity::validate(const PeerToken& peer, std::string_view requirement, const TrustPolicy& policy) {
    std::vector<std::string_view> names;
    bool daemon = false;
    if (requirement == callerRequirement) {
        names = {kApplicationExecutable, kControlToolExecutable, kSampleToolExecutable};
    } else if (requirement == daemonRequirement) {
        names = {kDaemonExecutable};
        daemon = true;
    } else {
        throw HelperSecurityError(HelperSecurityError::Case::requirementCompileFailed, EINVAL, "unknown requirement");
    }
    if (peer.pid <= 0) throw HelperSecurityError(HelperSecurityError::Case::invalidAuditToken, ESRCH, "no process id");
    // With an empty folder the comparison below would look for the executables directly under "/".
    if (policy.installDir().empty()) fail(HelperSecurityStatus::wrongExecutable, "own installation folder unknown");
    if (daemon && peer.uid != policy.daemonUid())
        fail(HelperSecurityStatus::wrongUser, "daemon runs as uid " + std::to_string(peer.uid));

    const std::string proc = "/proc/" + std::to_string(peer.pid);
    int err = 0;
    std::string exe = readLink(proc + "/exe", err);
    std::string matched;
    std::string_view matchedName;
    if (!exe.empty()) {
        // The path first: a file elsewhere is never opened or stat'ed (it may sit
        // on a file system its owner can stall).
        for (auto name : names) {
            // The whole path must match exactly. Linux appends " (deleted)" to the link of a file
            // that was removed, so a process still running a replaced executable does not match.
            if (exe == policy.installDir() + "/" + std::string(name)) {
                matched = exe;
                matchedName = name;
                break;
            }
        }
        if (matched.empty()) fail(HelperSecurityStatus::wrongExecutable, "unexpected executable " + exe);
        struct stat running {}, st {};
        // Follows the link to the file actually being run. The same path can name another file in
        // the peer's mount namespace or after a replacement, so device and inode must agree as
        // well.
        if (::stat((proc + "/exe").c_str(), &running) != 0)
            throw HelperSecurityError(HelperSecurityError::Case::invalidAuditToken, errno, "executable unreadable");
        if (::stat(matched.c_str(), &st) != 0 || st.st_dev != running.st_dev || st.st_ino != running.st_ino)
            fail(HelperSecurityStatus::wrongExecutable, "unexpected executable " + exe);
    } else if ((err == EACCES || err == EPERM) && daemon && peer.uid == 0 && ::geteuid() != 0) {
        // The kernel hides a root process's executable from other users; the daemon's
        // root uid is kernel-checked, so its process name has to do for the path.
        auto comm = platform::readFile(proc + "/comm", 64);
        // Linux keeps at most 15 characters of a process name, so the expected name is cut to
        // match; the newline that ends the comm file is removed before comparing.
        std::string expected = std::string(kDaemonExecutable).substr(0, 15);
        if (!comm || (comm->size() && comm->back() == '\n' ? comm->substr(0, comm->size() - 1) : *comm) != expected)
            fail(HelperSecurityStatus::wrongExecutable, "unexpected daemon process name");
        // Built from the policy, not read from the process, so that the ownership check still
        // covers the installed daemon. matchedName stays empty, which keeps the tool rule below
        // from applying.
        matched = policy.installDir() + "/" + std::string(kDaemonExecutable);
    } else {
        // Also taken when access is denied outside the daemon case above. ESRCH stands in when
        // readlink gave an empty path without an error.
        throw HelperSecurityError(HelperSecurityError::Case::invalidAuditToken, err ? err : ESRCH, "executable unreadable");
    }

    // The application may run as any user; these two tools only as the operator.
    if ((matchedName == kControlToolExecutable || matchedName == kSampleToolExecutable) && peer.uid != policy.operatorUid())
        fail(HelperSecurityStatus::operatorToolNotRoot, std::string(matchedName) + " run by uid " + std::to_string(peer.uid));

    checkOwnership(matched, policy);

    // Has to stay last. A pidfd becomes readable when its process ends, so one that is still quiet
    // shows that the pid was not passed to another process while /proc was being read. The zero
    // timeout makes poll return at once.
    if (peer.pidfd && *peer.pidfd) {
        pollfd p{peer.pidfd->get(), POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) fail(HelperSecurityStatus::peerGone, "process ended during the check");
    }
}

}  // namespace tavro::helper
