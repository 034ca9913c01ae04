/*
 * Pins the values a new settings record starts with, the list of its key names and the conversions
 * of the log level. The tests share no state and touch no files, since each works on records or
 * constants of its own. A deliberate change to a default, a key or a display text has to be made
 * here as well.
 */
#include "Tavro/model/monitor_config.h"

#include <gtest/gtest.h>

#include <set>

using namespace tavro::model;

TEST(MonitorConfig, FreshRecordHoldsTheDefaults) {
    MonitorConfig c;
    EXPECT_EQ(c.intervalSeconds, 2);
    EXPECT_FALSE(c.autoStart);
    EXPECT_EQ(c.captureDurationMinutes, 0);
    EXPECT_FALSE(c.headlessMode);
    EXPECT_FALSE(c.minimalUI);
    EXPECT_EQ(c.logLevel, LogLevel::warning);
    // The switches are grouped by their default, on here and off in the next loop. A failure says
    // only that one in the list differs, not which.
    for (bool on : {c.collectCPU, c.collectMemory, c.collectDisk, c.collectNetwork, c.collectProcesses, c.showPIDsInUI,
                    c.collectPower, c.collectGPU, c.collectSystem, c.storageEnabled, c.verifySSL,
                    c.alertShowNotification, c.alertLogEvents})
        EXPECT_TRUE(on);
    for (bool off : {c.aggregateProcesses, c.uploadEnabled, c.alertsEnabled, c.alertInBackground}) EXPECT_FALSE(off);
    EXPECT_EQ(c.maxStorageMB, 500);
    EXPECT_EQ(c.retentionDays, 7);
    EXPECT_EQ(c.rotationPolicy, "daily");
    EXPECT_EQ(c.hecEndpoint, "");
    EXPECT_EQ(c.hecToken, "");
    EXPECT_EQ(c.splunkIndex, "main");
    EXPECT_EQ(c.sourcetype, "macos:tavro");
    EXPECT_EQ(c.uploadIntervalMinutes, 5);
    EXPECT_EQ(c.alertCPUThreshold, 90);
    EXPECT_EQ(c.alertSustainedSeconds, 0);
    EXPECT_EQ(c.alertMemoryPressureLevel, 4);
    EXPECT_EQ(c.alertMemorySustainedSeconds, 0);
    EXPECT_EQ(c.alertCooldownMinutes, 15);
    EXPECT_TRUE(c.alertCPUNotificationTitle.empty() && c.alertCPUNotificationBody.empty() &&
                c.alertMemoryNotificationTitle.empty() && c.alertMemoryNotificationBody.empty());
    EXPECT_TRUE(c.watchedProcesses.empty());
}

TEST(MonitorConfig, CopiesAreIndependent) {
    MonitorConfig a;
    MonitorConfig b = a;
    // The list is the member a shallow copy would share, so it is changed along with a plain
    // number.
    b.watchedProcesses.push_back("Safari");
    b.intervalSeconds = 5;
    EXPECT_TRUE(a.watchedProcesses.empty());
    EXPECT_EQ(a.intervalSeconds, 2);
    EXPECT_NE(a, b);
}

TEST(MonitorConfig, KeysAreTheFortyOneFieldNamesInOrder) {
    const auto& keys = monitorConfigKeys();
    EXPECT_EQ(keys.front(), "intervalSeconds");
    EXPECT_EQ(keys.back(), "watchedProcesses");
    EXPECT_EQ(keys[5], "logLevel");
    EXPECT_EQ(keys[22], "hecToken");
    // A set holds each name once, so a key repeated among the 41 would bring the size down to 40.
    std::set<std::string_view> unique(keys.begin(), keys.end());
    EXPECT_EQ(unique.size(), 41u);
}

TEST(LogLevel, RawValuesAndDisplayNames) {
    struct Case {
        std::int64_t raw;
        std::optional<LogLevel> level;
    } cases[] = {{0, LogLevel::debug}, {1, LogLevel::info}, {2, LogLevel::warning}, {3, LogLevel::error},
                 {4, std::nullopt},    {-1, std::nullopt},  {7, std::nullopt}};
    // Numbers outside 0 to 3 give no level at all and are not moved to the nearest one, so both 4
    // and -1 yield nullopt.
    for (const auto& c : cases) EXPECT_EQ(LogLevels::fromRawValue(c.raw), c.level) << c.raw;
    EXPECT_EQ(displayName(LogLevel::debug), "Debug");
    EXPECT_EQ(displayName(LogLevel::info), "Info");
    EXPECT_EQ(displayName(LogLevel::warning), "Warning");
    EXPECT_EQ(displayName(LogLevel::error), "Errors Only");
    EXPECT_EQ(LogLevels::allCases[0], LogLevel::debug);
    EXPECT_EQ(LogLevels::allCases[3], LogLevel::error);
}
