/*
 * Holds the packaged systemd units to what the daemon needs, first as plain text compared line by
 * line with fixed settings and with constants from the daemon's code, then by running
 * systemd-analyze on copies in a temporary folder. The text test needs no systemd; the two that
 * run the tool skip themselves where it is absent. Units are read through one helper that turns an
 * unreadable file into empty text, so a missing unit shows up as failed expectations about its
 * contents.
 */
#include "helper-daemon/helper_server.h"
#include "helper-protocol/helper_protocol.h"
#include "platform/fs_util.h"
#include "platform/subprocess.h"
#include "support/helper_test_install.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

using namespace tavro;

namespace {

const std::string kUnits = TAVRO_PACKAGING_DIR;

std::string unit(const std::string& name) { return platform::readFile(kUnits + "/" + name).value_or(""); }

// Wrapping both sides in newlines makes only whole lines match, the first and last included:
// "User=root" is not found in "SocketUser=root", nor in a commented-out line.
bool hasLine(const std::string& text, const std::string& line) {
    return ("\n" + text + "\n").find("\n" + line + "\n") != std::string::npos;
}

}  // namespace

TEST(SystemdUnits, SocketActivatedRootServiceIsHardened) {
    std::string socket = unit("com.menix.tavro.helper.socket");
    std::string service = unit("com.menix.tavro.helper.service");
    EXPECT_TRUE(hasLine(socket, "ListenStream=" + std::string(helper::kHelperSocketPath)));
    EXPECT_TRUE(hasLine(socket, "DirectoryMode=0755"));
    EXPECT_TRUE(hasLine(socket, "SocketUser=root"));
    // systemd opens the listening socket itself, so the unit has to repeat the server's backlog
    // number; changing only one of them fails here.
    EXPECT_TRUE(hasLine(socket, "Backlog=" + std::to_string(helperd::kListenBacklog)));
    // As whole lines are compared, "AmbientCapabilities=" demands an empty value, and the lists
    // must match in order and spacing too.
    for (const char* line : {"User=root", "NoNewPrivileges=yes", "ProtectSystem=strict", "ProtectHome=read-only", "PrivateTmp=yes",
                             "CapabilityBoundingSet=CAP_DAC_READ_SEARCH CAP_SYS_PTRACE", "AmbientCapabilities=",
                             "RestrictAddressFamilies=AF_UNIX AF_NETLINK", "IPAddressDeny=any",
                             "SystemCallArchitectures=native", "SystemCallFilter=@system-service seccomp",
                             "MemoryDenyWriteExecute=yes", "UMask=0077",
                             "ExecStart=/opt/tavro-endpoint/bin/tavro-endpoint-helper"})
        EXPECT_TRUE(hasLine(service, line)) << line;
    // The daemon reads the host's socket table over netlink: a network
    // namespace of its own would show it none. IP traffic stays denied above.
    EXPECT_EQ(service.find("PrivateNetwork="), std::string::npos);
    // Searching for the bare key, here and above, refuses every value, even an explicit "no".
    EXPECT_EQ(service.find("JoinsNamespaceOf="), std::string::npos);
}

// The service as systemd rates it: "OK" is an exposure of at most 2.0.
TEST(SystemdUnits, TheServiceIsRatedOk) {
    const std::string analyze = "/usr/bin/systemd-analyze";
    if (::access(analyze.c_str(), X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
    testsupport::TempInstall dir;
    const std::string path = dir.root() + "/com.menix.tavro.helper.service";
    ASSERT_EQ(platform::writeFileAtomic(path, unit("com.menix.tavro.helper.service"), 0644), "");
    platform::SubprocessOptions o;
    o.timeout = std::chrono::milliseconds(60000);
    o.captureStandardError = true;
    // --threshold is in tenths: exposure 2.0 and below passes.
    auto r = platform::runSubprocess(analyze, {"security", "--offline=true", "--threshold=20", "--no-pager", path}, o);
    std::smatch level;
    const std::string all = r.standardOutput + r.standardError;
    // Group 1 is the number and group 2 the word, as in "1.8 OK". This must be an ASSERT: without
    // a match std::stod below would throw on empty text.
    ASSERT_TRUE(std::regex_search(all, level, std::regex(R"(Overall exposure level for [^:]+: ([0-9.]+) (\S+))"))) << all;
    EXPECT_LE(std::stod(level[1]), 2.0) << all;
    EXPECT_EQ(level[2], "OK") << all;
    EXPECT_TRUE(r.succeeded()) << all;
}

TEST(SystemdUnits, VerifyCleanly) {
    const std::string analyze = "/usr/bin/systemd-analyze";
    if (::access(analyze.c_str(), X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
    testsupport::TempInstall dir;
    // Verified against the daemon of this build: verify also checks that ExecStart exists.
    std::string service = std::regex_replace(unit("com.menix.tavro.helper.service"), std::regex("ExecStart=.*"),
                                             "ExecStart=" + std::string(TAVRO_BIN_DIR) + "/tavro-endpoint-helper");
    // The dot in the pattern stops at the line end, so only the ExecStart line was swapped and the
    // other settings are verified as packaged.
    ASSERT_EQ(platform::writeFileAtomic(dir.root() + "/com.menix.tavro.helper.service", service, 0644), "");
    ASSERT_EQ(platform::writeFileAtomic(dir.root() + "/com.menix.tavro.helper.socket", unit("com.menix.tavro.helper.socket"), 0644), "");
    platform::SubprocessOptions o;
    o.timeout = std::chrono::milliseconds(60000);
    o.captureStandardError = true;
    auto r = platform::runSubprocess(analyze, {"verify", dir.root() + "/com.menix.tavro.helper.socket",
                                               dir.root() + "/com.menix.tavro.helper.service"}, o);
    EXPECT_TRUE(r.succeeded()) << r.standardOutput << r.standardError;
    // A warning can come with a zero exit status, so these units must not be named in the output
    // either. Messages about other units of the host are let through.
    EXPECT_EQ(r.standardError.find("com.menix.tavro.helper"), std::string::npos) << r.standardError;
}
