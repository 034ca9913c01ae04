/*
 * Checks the one-line JSON form of an alert record in both directions. cpuAlert() supplies the
 * event to encode and builds a new one on each call, so a test can alter its own. The encoding
 * tests compare the text and read it back; the decoding test feeds hand-written lines to the
 * decoder and checks which are accepted. Times are written in UTC with whole seconds, and members
 * without a value are left out.
 */
#include "Tavro/storage/alert_event.h"

#include <gtest/gtest.h>

using namespace tavro::storage;
using namespace std::chrono;

namespace {

AlertEvent cpuAlert() {
    AlertEvent e;
    e.timestamp = sys_days{2026y / 12 / 14} + 9h + 30min + 5s + 750ms;
    e.hostname = "desk-01";
    e.alert.type = "cpu_high";
    e.alert.message = "CPU usage exceeded threshold";
    e.alert.value = "95.2%";
    e.alert.threshold = "90%";
    // The second process has no CPU figure but a memory figure of 0.0. The line must keep the two
    // apart: cpuPercent is missing for it, while memoryMB is written as 0.0.
    e.alert.topCPUProcesses = std::vector<AlertProcessInfo>{{412, "ffmpeg", 180.4, 96.5}, {7, "kworker", std::nullopt, 0.0}};
    return e;
}

}  // namespace

TEST(AlertRecords, LineFormatWithWholeSecondsAndAbsentMembers) {
    const auto line = encodeAlertEvent(cpuAlert());
    EXPECT_EQ(line,
              R"({"timestamp":"2026-12-14T09:30:05Z","hostname":"desk-01","eventType":"alert","alert":{"type":"cpu_high",)"
              R"("message":"CPU usage exceeded threshold","value":"95.2%","threshold":"90%","topCPUProcesses":[)"
              R"({"pid":412,"name":"ffmpeg","cpuPercent":180.4,"memoryMB":96.5},{"pid":7,"name":"kworker","memoryMB":0.0}]}})");
    const auto back = decodeAlertEvent(line);
    ASSERT_TRUE(back);
    auto expected = cpuAlert();
    // Encoding cuts the fraction off and does not round: 09:30:05.750 is written as 09:30:05Z. The
    // expected event is cut the same way, as the 750 ms cannot come back.
    expected.timestamp = floor<seconds>(expected.timestamp);
    EXPECT_EQ(*back, expected);
}

TEST(AlertRecords, EmptyProcessListIsWrittenAsAbsent) {
    auto e = cpuAlert();
    // The optional holds a list here, but an empty one. It is written like an optional without a
    // list, so the difference does not survive in the line.
    e.alert.topCPUProcesses = std::vector<AlertProcessInfo>{};
    const auto line = encodeAlertEvent(e);
    EXPECT_EQ(line.find("topCPUProcesses"), std::string::npos);
    EXPECT_EQ(line.find("topMemoryProcesses"), std::string::npos);
}

TEST(AlertRecords, Decoding) {
    struct Case { const char* line; bool ok; };
    const Case cases[] = {
        // no threshold, no process lists
        {R"({"timestamp":"2026-12-14T09:30:05Z","hostname":"h","eventType":"alert","alert":{"type":"memory_warning","message":"Memory pressure is warning","value":"warning"}})", true},
        // offset instead of Z; unknown members ignored
        {R"({"timestamp":"2026-12-14T10:30:05+01:00","hostname":"h","eventType":"alert","extra":1,"alert":{"type":"t","message":"m","value":"v"}})", true},
        // no eventType: not an alert
        {R"({"timestamp":"2026-12-14T09:30:05Z","hostname":"h","alert":{"type":"t","message":"m","value":"v"}})", false},
        // a sample-style stamp with fraction is not this format's date
        {R"({"timestamp":"2026-12-14T09:30:05.123+01:00","hostname":"h","eventType":"alert","alert":{"type":"t","message":"m","value":"v"}})", false},
        // wrong kinds
        {R"({"timestamp":"2026-12-14T09:30:05Z","hostname":"h","eventType":"alert","alert":{"type":"t","message":"m","value":95.2}})", false},
        {R"({"timestamp":"2026-12-14T09:30:05Z","hostname":"h","eventType":"alert","alert":{"type":"t","message":"m","value":"v","topCPUProcesses":[{"pid":"1","name":"x"}]}})", false},
        {R"({"timestamp":"2026-12-14T09:30:05Z","hostname":"h","eventType":"alert","alert":{"type":"t","message":"m","value":"v","topCPUProcesses":[{"pid":1}]}})", false},
        // a watched-process line is not an alert
        {R"({"event_type":"watched_process","timestamp":"2026-12-14T09:30:05.100Z","hostname":"h","watched":{}})", false},
        {R"({"timestamp":"not a date","hostname":"h","eventType":"alert","alert":{"type":"t","message":"m","value":"v"}})", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decodeAlertEvent(c.line).has_value(), c.ok) << c.line;
    }
    // Refers to the offset line by its place in the table, so keep that line second. 10:30:05 at
    // +01:00 is the same instant as 09:30:05Z.
    const auto shifted = decodeAlertEvent(cases[1].line);
    ASSERT_TRUE(shifted);
    EXPECT_EQ(formatAlertDate(shifted->timestamp), "2026-12-14T09:30:05Z");
}
