// The aggregator with the real helper client against the real daemon server on
// a test socket. Both sides check each other's executable, so the test runs a
// copy of this test program, installed as "tavro-endpoint" beside the test
// daemon, with the child case below.
#include "Tavro/engine/metrics_aggregator.h"
#include "platform/json_codec.h"
#include "platform/subprocess.h"
#include "support/helper_client_test_access.h"
#include "support/helper_test_access.h"
#include "support/helper_test_install.h"
#include "Tavro/model/line_codec.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

using namespace tavro;

namespace {

const std::string kChildFlag = "--aggregator-child=";

// "--aggregator-child=<socket>,<bin>,<root>" when this process is the child.
std::vector<std::string> childArguments() {
    for (const auto& a : ::testing::internal::GetArgvs())
        if (a.rfind(kChildFlag, 0) == 0) {
            std::vector<std::string> parts;
            std::string rest = a.substr(kChildFlag.size());
            size_t pos;
            while ((pos = rest.find(',')) != std::string::npos) {
                parts.push_back(rest.substr(0, pos));
                rest = rest.substr(pos + 1);
            }
            parts.push_back(rest);
            return parts;
        }
    return {};
}

}  // namespace

// Runs only inside the installed copy: one stored collection through the daemon.
TEST(AggregatorWithTheRealDaemon, Child) {
    auto args = childArguments();
    if (args.size() != 3) GTEST_SKIP() << "runs only as the installed copy";
    auto client = engine::HelperClientTestAccess::make(args[0], helper::TrustPolicyTestAccess::forTestUser(args[1], args[2]),
                                                       3.0);
    auto tracker = std::make_shared<engine::HelperStateTracker>();
    engine::MetricsAggregator aggregator(std::move(client), tracker);
    model::MonitorConfig config;
    config.collectCPU = config.collectMemory = config.collectPower = config.collectGPU = config.collectSystem = false;
    auto sample = aggregator.collectAll(config, true);
    std::cout << "SAMPLE " << model::lines::encode(sample) << std::endl;
}

TEST(AggregatorWithTheRealDaemon, StoredSampleCarriesTheDaemonsLists) {
    if (!childArguments().empty()) GTEST_SKIP() << "parent only";
    const std::string daemonProgram = std::string(TAVRO_BIN_DIR) + "/../tests/tavro-helper-testdaemon";
    if (!std::filesystem::exists(daemonProgram)) GTEST_SKIP() << "no test daemon built";
    testsupport::TempInstall install;
    install.put(daemonProgram, "tavro-endpoint-helper");
    std::string self = install.put(std::filesystem::read_symlink("/proc/self/exe").string(), "tavro-endpoint");
    testsupport::ChildProcess daemon(install.bin() + "/tavro-endpoint-helper",
                                     {install.socketPath(), install.bin(), install.root()});
    ASSERT_TRUE(testsupport::waitUntil([&] {
        struct stat st {};
        return ::stat(install.socketPath().c_str(), &st) == 0;
    }));

    platform::SubprocessOptions o;
    o.timeout = std::chrono::milliseconds(60000);
    o.captureStandardError = true;
    auto run = platform::runSubprocess(
        self,
        {"--gtest_filter=AggregatorWithTheRealDaemon.Child",
         kChildFlag + install.socketPath() + "," + install.bin() + "," + install.root()},
        o);
    ASSERT_TRUE(run.exited && run.exitCode == 0) << run.standardOutput << run.standardError;
    auto at = run.standardOutput.find("SAMPLE ");
    ASSERT_NE(at, std::string::npos) << run.standardOutput;
    auto line = run.standardOutput.substr(at + 7, run.standardOutput.find('\n', at) - at - 7);
    auto decoded = model::lines::decodeSample(line);
    ASSERT_TRUE(decoded) << line;
    auto sample = *decoded;

    EXPECT_EQ(sample.processCollectionStatus, model::ProcessCollectionStatus::ok);
    ASSERT_TRUE(sample.processes);
    ASSERT_TRUE(sample.processes->topCPU && sample.processes->topMemory);
    EXPECT_GT(sample.processes->topCPU->size(), 0u);
    EXPECT_LE(sample.processes->topCPU->size(), 20u);
    EXPECT_GT(sample.processes->processCount.value_or(0), 0);
    // Stored collections add the in-process lists.
    EXPECT_TRUE(sample.processes->topNetwork);
    EXPECT_TRUE(sample.processes->topDisk);
    EXPECT_TRUE(sample.disk && sample.network);
}
