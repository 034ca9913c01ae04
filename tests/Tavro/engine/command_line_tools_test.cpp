// The small tools as a person runs them: help goes to standard output with
// status 0, a wrong argument is a usage error (status 2, the usage on standard
// error), and an expected condition (no daemon to serve it, or one that turns
// it away) is one plain line.
#include "platform/subprocess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

using namespace tavro;

namespace {

platform::SubprocessResult run(const std::string& tool, const std::vector<std::string>& args) {
    platform::SubprocessOptions o;
    o.timeout = std::chrono::milliseconds(60000);
    o.captureStandardError = true;
    return platform::runSubprocess(std::string(TAVRO_BIN_DIR) + "/" + tool, args, o);
}

long lines(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

}  // namespace

TEST(CommandLineTools, HelpOnStandardOutputAndUsageErrors) {
    const char* tools[] = {"tavro-hostinfo", "tavro-helperctl", "tavro-sample", "tavro-proclist", "tavro-nettop",
                           "tavro-engine-driver"};
    for (const char* tool : tools) {
        SCOPED_TRACE(tool);
        for (const char* help : {"--help", "-h"}) {
            auto r = run(tool, {help});
            EXPECT_TRUE(r.succeeded()) << r.exitCode << " " << r.standardError;
            EXPECT_NE(r.standardOutput.find("sage: "), std::string::npos) << r.standardOutput;
            EXPECT_TRUE(r.standardError.empty()) << r.standardError;
        }
        auto bad = run(tool, {"--no-such-option"});
        EXPECT_TRUE(bad.exited && bad.exitCode == 2) << bad.exitCode;
        EXPECT_TRUE(bad.standardOutput.empty()) << bad.standardOutput;
        EXPECT_NE(bad.standardError.find("sage: "), std::string::npos) << bad.standardError;
    }
}

// Run from the build folder, the tools are not the installed ones the daemon
// serves (and no daemon may listen at all): each says so in one line.
TEST(CommandLineTools, ADaemonThatDoesNotServeThemIsOneLine) {
    auto sample = run("tavro-sample", {});
    EXPECT_TRUE(sample.succeeded()) << sample.standardError;
    EXPECT_EQ(lines(sample.standardOutput), 1) << "the sample";
    EXPECT_NE(sample.standardOutput.find("\"process_collection_status\":\"helper_unavailable\""), std::string::npos);
    EXPECT_EQ(lines(sample.standardError), 1) << sample.standardError;
    EXPECT_EQ(sample.standardError.rfind("tavro-sample: no process lists: the helper daemon ", 0), 0u)
        << sample.standardError;

    auto version = run("tavro-helperctl", {"version"});
    EXPECT_TRUE(version.exited && version.exitCode == 1);
    EXPECT_TRUE(version.standardOutput.empty());
    EXPECT_EQ(lines(version.standardError), 1) << version.standardError;
    EXPECT_EQ(version.standardError.rfind("tavro-helperctl: the helper daemon ", 0), 0u) << version.standardError;
}
