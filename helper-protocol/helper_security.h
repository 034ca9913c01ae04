// The checks each side makes of the other: who the peer process is (kernel
// credentials of the socket) and whether it is the expected executable of this
// installation, owned by root and not writable by anyone else.
#pragma once

#include "helper-protocol/frame_socket.h"

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::helper {

// Reasons of a failed validation (the status of HelperSecurityError::validationFailed).
namespace HelperSecurityStatus {
inline constexpr std::int32_t wrongExecutable = 1;   // not the expected file of this installation
inline constexpr std::int32_t untrustedOwner = 2;    // file or a folder above it not owned by the trusted owner
inline constexpr std::int32_t writableByOthers = 3;  // file or a folder above it writable by group or others
inline constexpr std::int32_t wrongUser = 4;         // the daemon does not run as root
inline constexpr std::int32_t peerGone = 5;          // the process ended during the check (its pid may be reused)
inline constexpr std::int32_t operatorToolNotRoot = 6;  // an operator tool run by a user other than root
}  // namespace HelperSecurityStatus

class HelperSecurityError : public std::runtime_error {
public:
    enum class Case { invalidAuditToken, requirementCompileFailed, validationFailed };

    HelperSecurityError(Case c, std::int32_t status, std::string detail = {});

    Case kind() const { return case_; }
    std::int32_t status() const { return status_; }
    const std::string& detail() const { return detail_; }
    // The default textual description: the case with its status, then the detail.
    std::string describe() const { return what(); }
    // Same case and same status.
    bool operator==(const HelperSecurityError& o) const { return case_ == o.case_ && status_ == o.status_; }

private:
    Case case_;
    std::int32_t status_;
    std::string detail_;
};

// The peer's credentials could not be read from the socket.
class TavroAuditTokenError : public std::runtime_error {
public:
    enum class Case { unavailable };
    TavroAuditTokenError() : std::runtime_error("unavailable") {}
    Case kind() const { return Case::unavailable; }
    std::string describe() const { return what(); }
    bool operator==(const TavroAuditTokenError&) const { return true; }
};

// The peer process as the kernel reports it. `pidfd`, when the kernel offers one,
// pins the very process, so a pid reused during the check cannot pass for it.
struct PeerToken {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    std::shared_ptr<UniqueFd> pidfd;
};

// Daemon side: SO_PEERCRED of a connected socket, with SO_PEERPIDFD (or pidfd_open).
// Throws TavroAuditTokenError when no credentials can be read.
PeerToken tavroAuditToken(int socketFd);

// Client side: the daemon's SCM_CREDENTIALS that came with its reply.
PeerToken peerTokenFromCredentials(const ucred& credentials);

// Whom a side trusts. Production: the folder of this process's own executable,
// root as owner of the files and folders and as the daemon's user, checked up to "/".
// Only test code constructs another (through TrustPolicyTestAccess, defined in tests).
class TrustPolicy {
public:
    static TrustPolicy production();

    const std::string& installDir() const { return installDir_; }
    uid_t trustedOwner() const { return trustedOwner_; }
    uid_t daemonUid() const { return daemonUid_; }
    const std::string& trustRoot() const { return trustRoot_; }
    // The only user whose operator tools (tavro-helperctl, tavro-sample) are admitted.
    uid_t operatorUid() const { return operatorUid_; }

private:
    TrustPolicy(std::string installDir, uid_t trustedOwner, uid_t daemonUid, std::string trustRoot, uid_t operatorUid)
        : installDir_(std::move(installDir)),
          trustedOwner_(trustedOwner),
          daemonUid_(daemonUid),
          trustRoot_(std::move(trustRoot)),
          operatorUid_(operatorUid) {}
    friend struct TrustPolicyTestAccess;

    std::string installDir_;
    uid_t trustedOwner_;
    uid_t daemonUid_;
    std::string trustRoot_;
    uid_t operatorUid_;
};

// Executable names of this installation.
inline constexpr std::string_view kApplicationExecutable = "tavro-endpoint";
inline constexpr std::string_view kDaemonExecutable = "tavro-endpoint-helper";
inline constexpr std::string_view kControlToolExecutable = "tavro-helperctl";
inline constexpr std::string_view kSampleToolExecutable = "tavro-sample";

struct HelperSecurity {
    // What the daemon demands of every caller; kept as the fixed requirement texts.
    // On Linux the identifier in each text selects what is checked (see validate).
    static constexpr std::string_view callerRequirement =
        "anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] /* exists */ and certificate "
        "leaf[field.1.2.840.113635.100.6.1.13] /* exists */ and identifier \"com.menix.tavro\" and certificate "
        "leaf[subject.OU] = \"K7D2X9QZ4N\"";
    // What the application demands of the daemon.
    static constexpr std::string_view daemonRequirement =
        "anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] /* exists */ and certificate "
        "leaf[field.1.2.840.113635.100.6.1.13] /* exists */ and identifier \"com.menix.tavro.helper\" and "
        "certificate leaf[subject.OU] = \"K7D2X9QZ4N\"";

    // Passes when the peer's /proc/<pid>/exe is an expected executable in the policy's
    // install folder (the application, or an operator tool run by the operator user,
    // for the caller requirement; the daemon for the daemon requirement), that file
    // and every folder above it up to the trust root are owned by the trusted owner
    // and not writable by group or others, and, for the daemon requirement, the peer
    // runs as the daemon user. Throws HelperSecurityError.
    //
    // This names the executable a process started from, not the code it runs: any
    // user can start the application with injected code (LD_PRELOAD, a debugger) and
    // pass. The daemon's limits per connection and per user are the real boundary.
    static void validate(const PeerToken& peer, std::string_view requirement, const TrustPolicy& policy);
};

}  // namespace tavro::helper
