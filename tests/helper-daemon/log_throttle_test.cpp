#include "helper-daemon/log_throttle.h"
#include "support/helper_test_install.h"

#include <gtest/gtest.h>

using namespace tavro;
using helperd::LogThrottle;
using testsupport::LogCapture;

namespace {

// The throttle's clock: moved by the test alone.
LogThrottle::Clock::time_point fakeNow{};
LogThrottle::Clock::time_point now() { return fakeNow; }

}  // namespace

TEST(LogThrottle, OneLineOfAKindPerIntervalAndTheRestCounted) {
    LogCapture capture;
    platform::UnifiedLog log("com.menix.tavro.helper", "security");
    const auto interval = std::chrono::milliseconds(300);
    LogThrottle throttle(log, platform::LogType::Error, "Rejected caller", interval, &now);

    for (int i = 0; i < 5; ++i) throttle.log("Rejected caller pid=" + std::to_string(i));
    fakeNow += interval - std::chrono::milliseconds(1);
    throttle.flush();  // too early: the count waits for the interval
    EXPECT_EQ(capture.count("security", ""), 1u);
    EXPECT_EQ(capture.count("security", "Rejected caller pid=0"), 1u);
    EXPECT_EQ(throttle.pending(), 4u);

    fakeNow += std::chrono::milliseconds(1);
    throttle.flush();
    EXPECT_EQ(capture.count("security", "4 more \"Rejected caller\" lines suppressed"), 1u);
    EXPECT_EQ(throttle.pending(), 0u);
    throttle.flush();
    EXPECT_EQ(capture.count("security", ""), 2u);

    // The count also rides on the next line of the kind.
    fakeNow += interval;
    throttle.log("Rejected caller pid=10");
    throttle.log("Rejected caller pid=11");
    fakeNow += interval - std::chrono::milliseconds(1);
    throttle.log("Rejected caller pid=12");
    fakeNow += std::chrono::milliseconds(1);
    throttle.log("Rejected caller pid=13");
    EXPECT_EQ(capture.count("security", "Rejected caller pid=13 (2 similar lines suppressed)"), 1u);

    // Lines that are not limited (root's own) always go out, and do not touch the count.
    throttle.log("Rejected caller pid=14");
    throttle.log("Rejected caller pid=15", false);
    EXPECT_EQ(capture.count("security", "Rejected caller pid=15"), 1u);
    EXPECT_EQ(capture.count("security", "Rejected caller pid=14"), 0u);
    EXPECT_EQ(throttle.pending(), 1u);
    for (const auto& r : capture.records()) EXPECT_EQ(r.type, platform::LogType::Error);
}
