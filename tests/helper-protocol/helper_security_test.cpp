/*
 * Checks which processes pass as peers. A copy of /bin/sleep is put into a temporary installation
 * under a chosen name and started, and its token is validated against a requirement and a trust
 * policy; the verdict rests on the file's name, place, owner and mode and on the token's uid, not
 * on what the program does. A table covers these with the exact error expected, and the tests
 * after it cover ended peers, replaced files, tokens read from sockets and the production policy.
 */
#include "helper-protocol/helper_security.h"
#include "support/helper_test_install.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

using namespace tavro::helper;
using tavro::testsupport::ChildProcess;
using tavro::testsupport::TempInstall;

namespace {

const char* kSleep = "/bin/sleep";

// The uid is whatever the caller states, so a test can present a peer of another user without the
// rights to start one.
PeerToken tokenOf(pid_t pid, uid_t uid) { return peerTokenFromCredentials(ucred{pid, uid, ::getegid()}); }

struct Case {
    const char* name;
    const char* installedAs;                          // the running copy's name in bin/
    std::string_view requirement;
    std::function<void(TempInstall&)> arrange;        // spoils the installation
    std::function<TrustPolicy(TempInstall&)> policy;  // empty: the test user's policy
    // Empty means that validation must succeed; the status is then not looked at.
    std::optional<HelperSecurityError::Case> error;
    std::int32_t status;
    bool otherUser = false;  // the peer runs as a user other than the operator
};

}  // namespace

TEST(HelperSecurity, ValidatesThePeerExecutableItsOwnershipAndUser) {
    // The test user owns the installed files and takes the place that root has in production, so
    // me + 1 serves as the uid of somebody else.
    const uid_t me = ::geteuid();
    // In the rows with their own policy, make takes the folder, the trusted owner, the daemon's
    // uid and the trust root. Moving me + 1 from the second place to the third therefore turns a
    // wrong owner into a wrong user. The last rows show that another user may run the application
    // but not the operator's tools.
    std::vector<Case> cases = {
        {"application passes the caller requirement", "tavro-endpoint", HelperSecurity::callerRequirement, {}, {}, {}, 0},
        {"control tool passes the caller requirement", "tavro-helperctl", HelperSecurity::callerRequirement, {}, {}, {}, 0},
        {"daemon passes the daemon requirement", "tavro-endpoint-helper", HelperSecurity::daemonRequirement, {}, {}, {}, 0},
        {"application fails the daemon requirement", "tavro-endpoint", HelperSecurity::daemonRequirement, {}, {},
         HelperSecurityError::Case::validationFailed, HelperSecurityStatus::wrongExecutable},
        {"daemon fails the caller requirement", "tavro-endpoint-helper", HelperSecurity::callerRequirement, {}, {},
         HelperSecurityError::Case::validationFailed, HelperSecurityStatus::wrongExecutable},
        {"group-writable executable", "tavro-endpoint", HelperSecurity::callerRequirement,
         [](TempInstall& t) { ::chmod((t.bin() + "/tavro-endpoint").c_str(), 0775); }, {},
         HelperSecurityError::Case::validationFailed, HelperSecurityStatus::writableByOthers},
        {"user-writable folder above it", "tavro-endpoint", HelperSecurity::callerRequirement,
         [](TempInstall& t) { ::chmod(t.bin().c_str(), 0777); }, {}, HelperSecurityError::Case::validationFailed,
         HelperSecurityStatus::writableByOthers},
        {"files of another owner", "tavro-endpoint", HelperSecurity::callerRequirement, {},
         [me](TempInstall& t) { return TrustPolicyTestAccess::make(t.bin(), me + 1, me, t.root()); },
         HelperSecurityError::Case::validationFailed, HelperSecurityStatus::untrustedOwner},
        {"daemon not running as the daemon user", "tavro-endpoint-helper", HelperSecurity::daemonRequirement, {},
         [me](TempInstall& t) { return TrustPolicyTestAccess::make(t.bin(), me, me + 1, t.root()); },
         HelperSecurityError::Case::validationFailed, HelperSecurityStatus::wrongUser},
        {"copy outside the install folder", "tavro-endpoint", HelperSecurity::callerRequirement, {},
         [](TempInstall& t) {
             // The policy names this empty folder while the process runs from bin/, so the file's
             // name is right and only its place is wrong.
             std::string other = t.root() + "/other";
             ::mkdir(other.c_str(), 0755);
             return TrustPolicyTestAccess::forTestUser(other, t.root());
         },
         HelperSecurityError::Case::validationFailed, HelperSecurityStatus::wrongExecutable},
        {"unknown requirement text", "tavro-endpoint", "identifier \"com.example\"", {}, {},
         HelperSecurityError::Case::requirementCompileFailed, EINVAL},
        {"application run by another user", "tavro-endpoint", HelperSecurity::callerRequirement, {}, {}, {}, 0, true},
        {"control tool run by another user", "tavro-helperctl", HelperSecurity::callerRequirement, {}, {},
         HelperSecurityError::Case::validationFailed, HelperSecurityStatus::operatorToolNotRoot, true},
        {"sample tool run by another user", "tavro-sample", HelperSecurity::callerRequirement, {}, {},
         HelperSecurityError::Case::validationFailed, HelperSecurityStatus::operatorToolNotRoot, true},
        {"sample tool run by the operator", "tavro-sample", HelperSecurity::callerRequirement, {}, {}, {}, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempInstall t;
        std::string exe = t.put(kSleep, c.installedAs);
        if (c.arrange) c.arrange(t);
        // Started after the installation was spoiled, so the check meets the changed modes;
        // sleeping 30 seconds keeps the process alive meanwhile.
        ChildProcess peer(exe, {"30"});
        TrustPolicy policy = c.policy ? c.policy(t) : t.policy();
        // Only the uid in the token changes; the process itself still runs as the test user.
        const uid_t uid = c.otherUser ? me + 1 : me;
        if (!c.error) {
            EXPECT_NO_THROW(HelperSecurity::validate(tokenOf(peer.pid(), uid), c.requirement, policy));
            continue;
        }
        try {
            HelperSecurity::validate(tokenOf(peer.pid(), uid), c.requirement, policy);
            ADD_FAILURE() << "validated";
        } catch (const HelperSecurityError& e) {
            // Both case and status are compared, or a row could pass by failing at some other
            // check.
            EXPECT_EQ(e, HelperSecurityError(*c.error, c.status)) << e.describe();
        }
    }
}

TEST(HelperSecurity, AnEndedPeerOrAReplacedExecutableNeverPasses) {
    TempInstall t;
    std::string exe = t.put(kSleep, "tavro-endpoint");
    // The executable replaced on disk after the peer started: the running image is another file.
    {
        ChildProcess peer(exe, {"30"});
        ::unlink(exe.c_str());
        // Same path and same content, but a new file: the process still runs the unlinked one. A
        // comparison of names alone would not notice.
        t.put(kSleep, "tavro-endpoint");
        EXPECT_THROW(HelperSecurity::validate(tokenOf(peer.pid(), ::geteuid()), HelperSecurity::callerRequirement, t.policy()),
                     HelperSecurityError);
    }
    // The peer ended before the check: its pid no longer names it.
    PeerToken token;
    {
        ChildProcess peer(exe, {"30"});
        // The token is taken while the process lives and kept outside the block, whose end also
        // ends the process.
        token = tokenOf(peer.pid(), ::geteuid());
    }
    EXPECT_THROW(HelperSecurity::validate(token, HelperSecurity::callerRequirement, t.policy()), HelperSecurityError);
    // An empty token names no process and must be refused like an ended one.
    EXPECT_THROW(HelperSecurity::validate(PeerToken{}, HelperSecurity::callerRequirement, t.policy()), HelperSecurityError);
}

TEST(HelperSecurity, PeerTokenComesFromTheKernelOrNotAtAll) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    UniqueFd a(sv[0]), b(sv[1]);
    // Both ends of the pair were made by this process, so the peer the kernel reports is the test
    // itself.
    PeerToken token = tavroAuditToken(a.get());
    EXPECT_EQ(token.pid, ::getpid());
    EXPECT_EQ(token.uid, ::geteuid());
    // The pointer and the descriptor it holds must both be there. A pidfd goes on naming this one
    // process even if its number is used again.
    ASSERT_TRUE(token.pidfd && *token.pidfd);

    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    UniqueFd r(pipefd[0]), w(pipefd[1]);
    // A pipe is no socket and has no peer credentials; the failure is thrown, so no half-filled
    // token comes back.
    EXPECT_THROW(tavroAuditToken(r.get()), TavroAuditTokenError);
}

TEST(HelperSecurity, ProductionPolicyIsThisInstallationOwnedByRoot) {
    TrustPolicy p = TrustPolicy::production();
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    ASSERT_GT(n, 0);
    // readlink does not terminate the text, so the string is built from the returned length.
    std::string self(buf, static_cast<std::size_t>(n));
    // The folder is all before the last slash: "/a/b/test" gives "/a/b".
    EXPECT_EQ(p.installDir(), self.substr(0, self.rfind('/')));
    // Root is expected whoever runs the test, so these values cannot come from the current user.
    EXPECT_EQ(p.trustedOwner(), 0u);
    EXPECT_EQ(p.daemonUid(), 0u);
    EXPECT_EQ(p.trustRoot(), "/");
    EXPECT_EQ(p.operatorUid(), 0u);
}
