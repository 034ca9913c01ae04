#include "helper-core/process_records.h"
#include "helper-daemon/helper_service.h"
#include "platform/json_codec.h"
#include "support/build_folder.h"
#include "support/helper_test_install.h"
#include "support/proc_fixture.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

using namespace tavro;
using helperd::TavroHelperService;
using testsupport::LogCapture;

namespace {

core::ProcessMetrics processes(TavroHelperService& service, std::int64_t limit, bool activity = false) {
    auto result = service.collectProcesses(limit, activity);
    EXPECT_FALSE(result.error);
    EXPECT_TRUE(result.data);
    return json::decode<core::ProcessMetrics>(result.data.value_or("{}"));
}

}  // namespace

TEST(HelperService, ProcessListIsCutPerListOnlyForAPositiveLimit) {
    TavroHelperService service;
    auto first = processes(service, 5);
    ASSERT_TRUE(first.topCPU && first.topMemory && first.processCount);
    EXPECT_LE(first.topCPU->size(), 5u);
    EXPECT_LE(first.topMemory->size(), 5u);
    EXPECT_GT(*first.processCount, 0);
    // A fresh connection's collector has no earlier sample: every CPU figure is 0.
    for (const auto& p : *first.topCPU) EXPECT_EQ(p.cpuPercent, 0.0) << p.name;
    for (const auto& p : *first.topMemory) EXPECT_FALSE(p.cpuPercent);

    for (std::int64_t limit : {0, -1}) {
        auto all = processes(service, limit);
        auto expected = std::min<std::size_t>(20, static_cast<std::size_t>(*all.processCount));
        EXPECT_EQ(all.topCPU->size(), expected) << limit;
        EXPECT_EQ(all.topMemory->size(), expected) << limit;
    }
    EXPECT_FALSE(processes(service, 20).topNetwork);
}

TEST(HelperService, FootprintsOfLiveProcessesAndTheCapOf10000Ids) {
    LogCapture log;
    TavroHelperService service;
    pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);

    auto r = service.memoryFootprint({::getpid(), gone, ::getpid()}, 3, {});
    ASSERT_TRUE(r.data);
    auto j = json::parse(*r.data);
    EXPECT_EQ(j.size(), 1u);
    ASSERT_TRUE(j.contains(std::to_string(::getpid())));
    EXPECT_GT(j[std::to_string(::getpid())].get<std::uint64_t>(), 0u);

    EXPECT_EQ(service.memoryFootprint({}, 0, {}).data, "{}");
    std::vector<std::int32_t> many(10000, 1);
    EXPECT_TRUE(service.memoryFootprint(many, many.size(), {}).data);
    many.push_back(1);
    auto refused = service.memoryFootprint(many, many.size(), {});
    EXPECT_FALSE(refused.data);
    EXPECT_EQ(refused.error, helper::pidArrayTooLargeError());
    EXPECT_EQ(log.count("rpc", "memoryFootprint rejected: 10001 PIDs exceeds cap"), 1u);
}

TEST(HelperService, FootprintMeasuresEachIdOnceAndStopsAtTheBudgetOrWhenTheCallerLeaves) {
    LogCapture log;
    TavroHelperService service;
    const auto self = static_cast<std::int32_t>(::getpid());
    // Each distinct id is measured once: the caller is asked about once per id measured.
    int asked = 0;
    helperd::CallControl counting(helper::Clock::now() + std::chrono::seconds(30), [&] {
        ++asked;
        return false;
    });
    std::vector<std::int32_t> repeated(9997, self);
    repeated.push_back(0);
    repeated.push_back(-5);
    repeated.push_back(1);
    auto r = service.memoryFootprint(repeated, repeated.size(), counting);
    ASSERT_TRUE(r.data) << (r.error ? r.error->description : "");
    EXPECT_EQ(asked, 2);  // self and 1; 0 and -5 are no process ids
    EXPECT_TRUE(json::parse(*r.data).contains(std::to_string(self)));

    // Out of budget: the error, and one line saying how far it got.
    helperd::CallControl spent(helper::Clock::now(), [] { return false; });
    auto late = service.memoryFootprint({self, 1}, 2, spent);
    EXPECT_FALSE(late.data);
    EXPECT_EQ(late.error, helper::timeBudgetExceededError());
    EXPECT_EQ(log.count("rpc", "memoryFootprint stopped: time budget exceeded after 0 of 2 PIDs"), 1u);

    // The caller has gone: nothing more is measured.
    int measuredAfterLeaving = 0;
    helperd::CallControl gone(helper::Clock::now() + std::chrono::seconds(30), [&] {
        ++measuredAfterLeaving;
        return true;
    });
    auto dropped = service.memoryFootprint({self, 1, 2}, 3, gone);
    EXPECT_FALSE(dropped.data);
    EXPECT_EQ(measuredAfterLeaving, 1);
}

// Asked for activity, a reply carries every process's disk rates and TCP bytes
// since the previous such call: the first sets the connection's baselines
// (its lists measure nothing), the next shows this process's writes.
TEST(HelperService, ActivityListsMeasureFromTheConnectionsPreviousCall) {
    test::ManualClock clock;  // a second between the calls
    core::ProcessCollector::Options options;
    options.source = platform::ProcSource(platform::SystemRoot(), clock.fn());
    TavroHelperService service(options);
    EXPECT_FALSE(processes(service, 20).topDisk) << "not asked for";
    auto first = processes(service, 20, true);
    ASSERT_TRUE(first.topDisk && first.topNetwork);
    EXPECT_TRUE(first.topDisk->empty());

    // Written under the build folder, on a disk that counts the bytes (a tmpfs counts none).
    test::BuildFolder folder("service-writes");
    ASSERT_FALSE(folder.path.empty());
    const auto before = platform::ProcSource().io(::getpid()).value_or(platform::ProcIo{}).writeBytes;
    test::writeFileSynced(folder.path + "/written", 2 << 20);
    const auto counted = platform::ProcSource().io(::getpid()).value_or(platform::ProcIo{}).writeBytes - before;
    clock.advance(1'000'000'000);
    auto second = processes(service, 20, true);
    ASSERT_TRUE(second.topDisk && second.topNetwork);
    if (counted < (2u << 20)) GTEST_SKIP() << "the build folder's file system counts no written bytes in /proc/<pid>/io";
    auto self = std::find_if(second.topDisk->begin(), second.topDisk->end(),
                             [](const auto& d) { return d.pid == ::getpid(); });
    ASSERT_NE(self, second.topDisk->end());
    EXPECT_GT(self->writeBytesPerSec, 0.0);
    EXPECT_LE(second.topDisk->size(), helper::kMaxActivityEntries);
}
