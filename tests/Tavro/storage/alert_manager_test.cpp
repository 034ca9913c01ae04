/*
 * Drives the alert manager with made-up samples on a clock the tests move by hand, so minutes of
 * load take no real time. A sample goes in through Fixture::at(), which sets the clock and returns
 * the events; notifications arrive separately at a server on the session bus, and
 * waitForNotifications() has to come before looking at them. The tests cover when an episode
 * starts, alerts, recovers and cools down, then what events and notifications say, and last what
 * happens with no notification service.
 */
#include "Tavro/storage/alert_manager.h"

#include "platform/unified_log.h"
#include "support/log_capture.h"
#include "support/notification_server.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

using namespace tavro::storage;
using tavro::core::ProcessMetricInfo;
using tavro::model::MonitorConfig;
using tavro::model::SystemMetrics;
using tavro::platform::qt::DesktopNotifications;
using tavro::test::NotificationServer;
using namespace std::chrono_literals;

namespace {

// Second zero of the tests, 09:00 UTC. It is the same instant as the stamp in sample(), which
// stays fixed while the clock moves on.
const SystemTime kStart = std::chrono::sys_days{std::chrono::year{2026} / 12 / 14} + 9h;

// An argument left without a value leaves its record out of the sample, which is not the same as a
// figure of zero. By default memory is at level 1, which the tests use as normal pressure, and
// there are no process lists.
SystemMetrics sample(std::optional<double> cpu, std::optional<std::int64_t> pressure = 1,
                     std::optional<std::vector<ProcessMetricInfo>> topCPU = std::nullopt,
                     std::optional<std::vector<ProcessMetricInfo>> topMemory = std::nullopt) {
    SystemMetrics m;
    m.timestamp = "2026-12-14T10:00:00.000+01:00";
    m.hostname = "desk-042";
    if (cpu) {
        m.cpu.emplace();
        // The total is split in two parts that add up to `cpu` again: 95.0 becomes 90.0 user and
        // 5.0 system. The thresholds are checked against the sum.
        m.cpu->userPercent = *cpu - 5.0;
        m.cpu->systemPercent = 5.0;
    }
    if (pressure) {
        m.memory.emplace();
        m.memory->pressureLevel = *pressure;
    }
    // One list is enough to create the record; the other then stays absent.
    if (topCPU || topMemory) {
        m.processes.emplace();
        m.processes->topCPU = std::move(topCPU);
        m.processes->topMemory = std::move(topMemory);
    }
    return m;
}

ProcessMetricInfo proc(std::int64_t pid, std::string name, std::optional<double> cpu, std::optional<double> mem = 100.0) {
    ProcessMetricInfo p;
    p.pid = pid;
    p.name = std::move(name);
    p.cpuPercent = cpu;
    p.memoryMB = mem;
    return p;
}

// A manager on a hand-moved clock, posting to the tests' own notification server.
struct Fixture {
    // The server comes before the manager, which needs its service name, and `now` comes before
    // the manager whose clock reads it. That clock holds a pointer to this fixture, so a fixture
    // must not be copied or moved.
    NotificationServer server{{"body"}};
    SystemTime now = kStart;
    AlertManager manager{[this] { return now; }, DesktopNotifications(QDBusConnection::sessionBus(), server.service())};
    MonitorConfig config;

    // Notifications are on unless a test switches them off. The CPU threshold is left at the
    // configuration's default, which the expected texts show as 90%.
    Fixture() { config.alertShowNotification = true; }
    std::vector<AlertEvent> at(double seconds, const SystemMetrics& m) {
        // `seconds` counts from kStart and not from the previous call, so at(40, ...) after at(0,
        // ...) is 40 s later. Call it with rising times.
        now = kStart + std::chrono::duration_cast<SystemTime::duration>(std::chrono::duration<double>(seconds));
        return manager.checkAndAlert(m, config);
    }
};

// One sample at second `t`. A missing `cpu` or `pressure` means that the sample lacks that record.
struct Step {
    double t;
    std::optional<double> cpu;
    std::optional<std::int64_t> pressure;
};

std::vector<Step> steps(double from, double to, double every, std::optional<double> cpu,
                        std::optional<std::int64_t> pressure = 1) {
    std::vector<Step> out;
    // Includes both ends: steps(0, 40, 2, 95.0) gives 21 samples. The small margin keeps the last
    // one when adding up a fractional step lands just above `to`.
    for (double t = from; t <= to + 1e-9; t += every) out.push_back({t, cpu, pressure});
    return out;
}

// Puts the parts one after the other without sorting, so they have to be given in order of time.
std::vector<Step> join(std::initializer_list<std::vector<Step>> parts) {
    std::vector<Step> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(AlertManager, SustainRecoveryAndCooldown) {
    struct Case {
        const char* name;
        std::int64_t sustained, memorySustained, cooldownMinutes, memoryLevel;
        std::vector<Step> steps;
        // Expected alert times in seconds. With a 15-minute cooldown, constant load alerts at 0,
        // 900 and 1800. An episode that begins at 300 after an alert at 0 stays silent until 900.
        // Missing memory records count as recovery: with a sustain of 20 s they end the episode
        // after 10 s, at 20, so pressure from 22 on alerts at 42. Missing CPU figures do not count
        // as recovery.
        std::vector<double> cpuAlerts, memoryAlerts;
    };
    // With a sustain of 30 s, recovery takes 15 s. Low samples from 12 to 20 last only 8 s, so the
    // episode from 0 goes on and alerts at 30. Low samples from 12 to 28 last 16 s and end it; the
    // episode that starts at 30 alerts at 60.
    const Case cases[] = {
        {"CPU at the threshold does not exceed", 0, 0, 15, 0, {{0, 90.0, 1}, {2, 90.0, 1}}, {}, {}},
        {"CPU just above the threshold alerts at once", 0, 0, 15, 0, {{0, 90.1, 1}}, {0}, {}},
        {"sustain 30 s at 2 s steps", 30, 0, 15, 0, steps(0, 40, 2, 95.0), {30}, {}},
        {"a dip shorter than the recovery keeps the episode", 30, 0, 15, 0,
         join({steps(0, 10, 2, 95.0), steps(12, 20, 2, 50.0), steps(22, 40, 2, 95.0)}), {30}, {}},
        {"a dip of the recovery time starts a new episode", 30, 0, 15, 0,
         join({steps(0, 10, 2, 95.0), steps(12, 28, 2, 50.0), steps(30, 62, 2, 95.0)}), {60}, {}},
        {"cooldown while CPU stays high", 0, 0, 15, 0, steps(0, 1900, 60, 95.0), {0, 900, 1800}, {}},
        {"a new episode inside the cooldown stays silent", 0, 0, 15, 0,
         join({{{0, 95.0, 1}, {10, 50.0, 1}, {12, 50.0, 1}}, steps(300, 1000, 100, 95.0)}), {0, 900}, {}},
        {"samples without CPU figures leave the episode alone", 4, 0, 15, 0,
         {{0, 95.0, 1}, {2, std::nullopt, 1}, {4, 95.0, 1}}, {4}, {}},
        {"memory level 0 never alerts", 0, 0, 15, 0, steps(0, 20, 2, 10.0, 4), {}, {}},
        {"memory sustain", 0, 10, 15, 2, steps(0, 20, 2, 10.0, 2), {}, {10}},
        {"memory at a lower level than the setting does not exceed", 0, 0, 15, 4, steps(0, 10, 2, 10.0, 2), {}, {}},
        {"a sample without memory record starts the memory recovery", 0, 20, 15, 2,
         join({steps(0, 8, 2, 10.0, 2), steps(10, 20, 2, 10.0, std::nullopt), steps(22, 44, 2, 10.0, 2)}), {}, {42}},
        {"the first alert of each kind is never held back", 0, 0, 60, 2, {{0, 95.0, 4}}, {0}, {0}},
    };
    for (const auto& c : cases) {
        // A new manager for each case, as episodes and cooldowns would otherwise carry over from
        // the case before.
        Fixture f;
        f.config.alertSustainedSeconds = c.sustained;
        f.config.alertMemorySustainedSeconds = c.memorySustained;
        f.config.alertCooldownMinutes = c.cooldownMinutes;
        f.config.alertMemoryPressureLevel = c.memoryLevel;
        f.config.alertShowNotification = false;
        std::vector<double> cpuAlerts, memoryAlerts;
        for (const auto& s : c.steps) {
            for (const auto& e : f.at(s.t, sample(s.cpu, s.pressure))) {
                // Memory alerts have two types, memory_warning and memory_critical, so everything
                // that is not cpu_high is counted as memory.
                if (e.alert.type == "cpu_high") cpuAlerts.push_back(s.t);
                else memoryAlerts.push_back(s.t);
            }
        }
        EXPECT_EQ(cpuAlerts, c.cpuAlerts) << c.name;
        EXPECT_EQ(memoryAlerts, c.memoryAlerts) << c.name;
    }
}

TEST(AlertManager, RecoveryTimes) {
    struct Case {
        std::int64_t sustained;
        double recoveredAt;  // seconds after the first sample below
    };
    // max(sustained / 2, 1 s) for CPU.
    for (const Case& c : {Case{0, 1.0}, Case{30, 15.0}}) {
        Fixture f;
        f.config.alertSustainedSeconds = c.sustained;
        f.config.alertShowNotification = false;
        f.at(0, sample(95.0));
        // By now both cases have alerted: at 0 without a sustain, and here with one of 30 s, as 40
        // s have passed. The last check in this loop needs that alert.
        f.at(40, sample(95.0));
        // Recovery is counted from this first low sample and not from the last high one at 40. For
        // a sustain of 30 s it is still running at 114.5 and complete at exactly 115.
        f.at(100, sample(50.0));
        f.at(100 + c.recoveredAt - 0.5, sample(50.0));
        EXPECT_TRUE(f.manager.state().cpuThresholdExceededSince) << c.sustained;
        f.at(100 + c.recoveredAt, sample(50.0));
        EXPECT_FALSE(f.manager.state().cpuThresholdExceededSince) << c.sustained;
        EXPECT_FALSE(f.manager.state().cpuBelowThresholdSince);
        EXPECT_TRUE(f.manager.state().lastCPUAlertTime);  // survives recovery
    }
    // max(sustained / 2, 5 s) for memory: 5 s for any sustain up to 10 s.
    Fixture f;
    f.config.alertMemoryPressureLevel = 2;
    f.config.alertMemorySustainedSeconds = 10;
    f.config.alertShowNotification = false;
    // Level 4 starts the episode and the sample at 10 starts the recovery. At 14.9 only 4.9 s have
    // passed, so the episode is still open; at 15 the 5 s are reached and it ends.
    f.at(0, sample(10.0, 4));
    f.at(10, sample(10.0, 1));
    f.at(14.9, sample(10.0, 1));
    EXPECT_TRUE(f.manager.state().memoryPressureExceededSince);
    f.at(15, sample(10.0, 1));
    EXPECT_FALSE(f.manager.state().memoryPressureExceededSince);
}

TEST(AlertManager, EventsAndNotificationsOfOneSample) {
    Fixture f;
    f.config.alertMemoryPressureLevel = 2;
    std::vector<ProcessMetricInfo> topMemory;
    // Two more processes than an event lists, with falling memory figures and no CPU figures. This
    // shows both the cut after mem-4 and that a missing figure is not turned into zero.
    for (int i = 0; i < 7; ++i) topMemory.push_back(proc(100 + i, "mem-" + std::to_string(i), std::nullopt, 900.0 - i));
    // Both thresholds are passed in one sample, and the CPU event comes first. 95.24 checks the
    // rounding to one decimal, shown as 95.2%.
    auto events = f.at(0, sample(95.24, 4, std::vector{proc(1, "busy", 80.0)}, topMemory));
    ASSERT_EQ(events.size(), 2u);

    const AlertEvent& cpu = events[0];
    EXPECT_EQ(cpu.timestamp, kStart);
    EXPECT_EQ(cpu.hostname, "desk-042");
    EXPECT_EQ(cpu.eventType, "alert");
    EXPECT_EQ(cpu.alert.type, "cpu_high");
    EXPECT_EQ(cpu.alert.message, "CPU usage exceeded threshold");
    EXPECT_EQ(cpu.alert.value, "95.2%");
    EXPECT_EQ(cpu.alert.threshold, "90%");
    ASSERT_TRUE(cpu.alert.topCPUProcesses);
    EXPECT_EQ(cpu.alert.topCPUProcesses->at(0).name, "busy");
    ASSERT_TRUE(cpu.alert.topMemoryProcesses);
    ASSERT_EQ(cpu.alert.topMemoryProcesses->size(), 5u);  // the first five as listed
    EXPECT_EQ(cpu.alert.topMemoryProcesses->at(4).name, "mem-4");
    EXPECT_FALSE(cpu.alert.topMemoryProcesses->at(0).cpuPercent);  // absent stays absent

    const AlertEvent& mem = events[1];
    EXPECT_EQ(mem.alert.type, "memory_critical");
    EXPECT_EQ(mem.alert.message, "Memory pressure is critical");
    EXPECT_EQ(mem.alert.value, "critical");
    // The value comes from the sample, here level 4, and the threshold from the setting, here
    // level 2. That is why a critical event names "warning" as its threshold.
    EXPECT_EQ(mem.alert.threshold, "warning");

    // Notifications are posted apart from the returned events, so without this wait the server may
    // not have them all yet.
    f.manager.waitForNotifications();
    auto posted = f.server.posted();
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[0].summary, "High CPU Usage");
    EXPECT_EQ(posted[0].body, "CPU usage is at 95.2% (threshold: 90%)");
    EXPECT_EQ(posted[1].summary, "Critical Memory Pressure");
    EXPECT_EQ(posted[1].body, "Linux is reporting critical memory pressure. Close some applications to free memory.");

    // A warning-level sample under the same setting, after the cooldown.
    auto later = f.at(16 * 60, sample(10.0, 2));
    // CPU is at 10% here, so the one event left is the memory one. Its type follows the level of
    // the sample, not that of the earlier alert.
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].alert.type, "memory_warning");
    EXPECT_EQ(later[0].alert.value, "warning");
    EXPECT_EQ(later[0].alert.threshold, "warning");
    f.manager.waitForNotifications();
    EXPECT_EQ(f.server.posted().back().summary, "Warning: Memory Pressure");
}

TEST(AlertManager, CustomTextsAndPlaceholders) {
    struct Case {
        const char* name;
        std::string cpuTitle, cpuBody, memTitle, memBody;
        std::vector<std::pair<std::string, std::string>> shown;  // (title, body) CPU then memory
    };
    // In the second case {level} stays as typed in the CPU body, and so does {Value}, because
    // names are matched with their case. In the memory body {level} becomes "critical", the word
    // for the sample's level 4.
    const Case cases[] = {
        {"placeholders replaced everywhere", "CPU {value}", "{value} over {threshold}, {value}!",
         "{level} / {threshold}", "{value}-{threshold}-{level}",
         {{"CPU {value}", "95.2% over 90%, 95.2%!"}, {"critical / warning", "critical-warning-critical"}}},
        {"{level} means nothing in CPU texts", "", "{level} {Value}", "", "Pressure {level}",
         {{"High CPU Usage", "{level} {Value}"}, {"Critical Memory Pressure", "Pressure critical"}}},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.config.alertMemoryPressureLevel = 2;
        f.config.alertCPUNotificationTitle = c.cpuTitle;
        f.config.alertCPUNotificationBody = c.cpuBody;
        f.config.alertMemoryNotificationTitle = c.memTitle;
        f.config.alertMemoryNotificationBody = c.memBody;
        ASSERT_EQ(f.at(0, sample(95.24, 4)).size(), 2u) << c.name;
        f.manager.waitForNotifications();
        auto posted = f.server.posted();
        ASSERT_EQ(posted.size(), 2u) << c.name;
        // Notifications are compared by position, so this relies on the CPU one being posted
        // before the memory one.
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(posted[i].summary, c.shown[i].first) << c.name;
            EXPECT_EQ(posted[i].body, c.shown[i].second) << c.name;
        }
    }
}

TEST(AlertManager, EventsWithoutNotificationsWhenSwitchedOff) {
    Fixture f;
    f.config.alertShowNotification = false;
    f.config.alertMemoryPressureLevel = 2;
    EXPECT_EQ(f.at(0, sample(99.0, 4)).size(), 2u);
    // Waits although nothing is expected; without it a notification still on its way would go
    // unnoticed.
    f.manager.waitForNotifications();
    EXPECT_TRUE(f.server.posted().empty());
}

TEST(AlertManager, PeakProcessesOfTheEpisode) {
    Fixture f;
    f.config.alertSustainedSeconds = 4;
    f.config.alertShowNotification = false;
    // Peaks are kept by process name, not by pid. "a" has 50 as pid 10 and then 80 as pid 11, so
    // the whole later record is kept, with its pid and its 300 MB. "b" falls from 60 to 10 and
    // keeps 60. The list puts the highest first: a, then b.
    EXPECT_TRUE(f.at(0, sample(95.0, 1, std::vector{proc(10, "a", 50.0), proc(20, "b", 60.0)})).empty());
    EXPECT_TRUE(f.at(2, sample(95.0, 1, std::vector{proc(11, "a", 80.0, 300.0), proc(21, "b", 10.0)})).empty());
    auto events = f.at(4, sample(95.0));  // no process record in the alerting sample
    ASSERT_EQ(events.size(), 1u);
    const auto& peaks = events[0].alert.topCPUProcesses;
    ASSERT_TRUE(peaks);
    ASSERT_EQ(peaks->size(), 2u);
    EXPECT_EQ(peaks->at(0).name, "a");
    EXPECT_EQ(peaks->at(0).pid, 11);
    EXPECT_EQ(peaks->at(0).cpuPercent, 80.0);
    EXPECT_EQ(peaks->at(0).memoryMB, 300.0);
    EXPECT_EQ(peaks->at(1).name, "b");
    EXPECT_EQ(peaks->at(1).cpuPercent, 60.0);
    // None of the samples had a memory list, so the event has none either, rather than an empty
    // one.
    EXPECT_FALSE(events[0].alert.topMemoryProcesses);

    // The next alert of the same episode lists only what came after this one.
    f.config.alertCooldownMinutes = 1;
    // The alert came at 4, so with a cooldown of 60 s this sample cannot alert, but its processes
    // are still collected. At 64 the cooldown is just over. The peaks were cleared by the first
    // alert, so "a" is gone although its 80 is above the 70 of "c".
    f.at(30, sample(95.0, 1, std::vector{proc(30, "c", 70.0)}));
    auto next = f.at(64, sample(95.0));
    ASSERT_EQ(next.size(), 1u);
    ASSERT_TRUE(next[0].alert.topCPUProcesses);
    ASSERT_EQ(next[0].alert.topCPUProcesses->size(), 1u);
    EXPECT_EQ(next[0].alert.topCPUProcesses->at(0).name, "c");
}

TEST(AlertManager, TestAlertAndPermission) {
    tavro::test::LogCapture log;  // let go of on every way out, failed checks too
    auto logged = [&](const std::string& text) { return log.count(text) > 0; };
    // The answer comes through a callback, so events are handled between short sleeps. It gives up
    // after about 5 s and leaves `answer` empty, which the check that follows reports as a
    // failure. The callback writes to a local variable, so this has to run before that variable
    // goes out of scope.
    auto waitForAnswer = [](std::optional<bool>& answer) {
        for (int i = 0; i < 500 && !answer; ++i) {
            QCoreApplication::processEvents();
            std::this_thread::sleep_for(10ms);
        }
    };

    // Outlives both managers below, so the count at the end can show that the second one posted
    // nothing here.
    NotificationServer server;
    {
        AlertManager manager([] { return kStart; }, DesktopNotifications(QDBusConnection::sessionBus(), server.service()));
        manager.requestPermission();
        manager.sendTestAlert();
        manager.waitForNotifications();
        EXPECT_TRUE(logged("Notification permission granted"));
        auto posted = server.posted();
        // Asking for permission shows nothing by itself; the one notification is the test alert.
        ASSERT_EQ(posted.size(), 1u);
        EXPECT_EQ(posted[0].summary, "Tavro Test Alert");
        EXPECT_EQ(posted[0].body, "This is a test notification. Alerts are working correctly.");
        std::optional<bool> answer;
        manager.checkPermissionStatus([&](bool granted) { answer = granted; });
        waitForAnswer(answer);
        EXPECT_EQ(answer, true);
    }
    {
        AlertManager manager([] { return kStart; },
                             DesktopNotifications(QDBusConnection::sessionBus(), "com.menix.tavro.test.nobody"));
        manager.requestPermission();
        manager.sendTestAlert();
        manager.waitForNotifications();
        // No notification service is no refusal: the log says what is missing.
        EXPECT_FALSE(logged("Notification permission denied"));
        // Two calls were made, the request and the test alert, and each leaves this message once.
        EXPECT_EQ(log.count("Notifications cannot be shown: no notification service runs on the session bus "
                            "(com.menix.tavro.test.nobody)"),
                  2);
        std::optional<bool> answer;
        manager.checkPermissionStatus([&](bool granted) { answer = granted; });
        waitForAnswer(answer);
        // With no service to ask, the callback still gets an answer, and it is false rather than
        // missing.
        EXPECT_EQ(answer, false);

        // Alerts still come back as events; the failed post is logged.
        MonitorConfig config;
        // The default configuration has no sustain time that would hold back the first sample, so
        // 99% alerts at once. Memory is at level 1 and adds no second event.
        EXPECT_EQ(manager.checkAndAlert(sample(99.0), config).size(), 1u);
        manager.waitForNotifications();
        EXPECT_TRUE(logged("Failed to send notification: "));
    }
    // Still only the test alert of the first block.
    EXPECT_EQ(server.posted().size(), 1u);
}

}  // namespace
