// The shared sample store (time order, hosts, ranges) and the time helpers.
#include "Tavro/dashboard/data/sample_store.h"
#include "Tavro/dashboard/data/timestamps.h"

#include "dashboard_test_support.h"

#include <gtest/gtest.h>

using namespace tavro::dashboard;
using namespace tavro::dashboard::dashtest;

namespace {
// Reads the stored text back in view order, which lets a test compare order and exact spelling at
// once.
std::vector<std::string> timestampsOf(const SampleView& v) {
    std::vector<std::string> out;
    for (size_t i = 0; i < v.size(); ++i) out.emplace_back(v.store().timestamp(v[i]));
    return out;
}
}  // namespace

TEST(SampleStore, TimeOrderIsByInstantNotByTextAndStable) {
    // Night of the change back from summer time: 02:30+02:00 (00:30 UTC)
    // comes before 02:10+01:00 (01:10 UTC), though its text sorts after.
    const std::vector<std::string> read = {
        "2026-10-25T02:10:00.000+01:00",  // 01:10Z
        "not a time",
        "2026-10-25T02:30:00.000+02:00",  // 00:30Z
        "2026-10-25T01:30:00Z",           // 01:30Z, no fraction
        "2026-10-25T02:10:00.000+01:00",  // equal instant: after its twin
    };
    std::vector<SystemMetrics> samples;
    // The host name records the reading position, the one thing that tells the two samples with
    // equal timestamps apart.
    for (size_t i = 0; i < read.size(); ++i) samples.push_back(sample(read[i], "h" + std::to_string(i)));
    auto view = viewOf(samples);
    EXPECT_EQ(timestampsOf(view),
              (std::vector<std::string>{"not a time", "2026-10-25T02:30:00.000+02:00", "2026-10-25T02:10:00.000+01:00",
                                        "2026-10-25T02:10:00.000+01:00", "2026-10-25T01:30:00Z"}));
    // Equal instants keep their reading order: h0 was read before h4.
    EXPECT_EQ(view.store().hostname(view[2]), "h0");
    EXPECT_EQ(view.store().hostname(view[3]), "h4");
    // Text that does not parse sorts ahead of all dated samples, so index 1 is where the usable
    // times begin.
    EXPECT_EQ(view.firstParsed(), 1u);

    // Ranges hold parsed samples only, both ends included.
    auto r = view.range(*parseTimestamp("2026-10-25T02:10:00.000+01:00"), *parseTimestamp("2026-10-25T01:30:00Z"));
    // From 01:10 to 01:30 UTC: the two twins on the lower end and the one sample on the upper end.
    EXPECT_EQ(r.size(), 3u);
    EXPECT_TRUE(view.range(*parseTimestamp("2026-10-26T00:00:00Z"), *parseTimestamp("2026-10-27T00:00:00Z")).empty());
}

// Capital A (0x41) comes before small b (0x62). The beta samples are read with the later one
// first, so the group has to follow time and not reading order.
TEST(SampleStore, HostsSortByByteValueAndGroupsKeepTimeOrder) {
    auto view = viewOf({sample("2026-12-14T10:00:02.000+01:00", "beta"), sample("2026-12-14T10:00:01.000+01:00", "Alpha"),
                        sample("2026-12-14T10:00:00.000+01:00", "beta")});
    EXPECT_EQ(view.hostnames(), (std::vector<std::string>{"Alpha", "beta"}));
    auto groups = view.groupByHost();
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].first, "Alpha");
    EXPECT_EQ(groups[1].first, "beta");
    EXPECT_EQ(timestampsOf(groups[1].second),
              (std::vector<std::string>{"2026-12-14T10:00:00.000+01:00", "2026-12-14T10:00:02.000+01:00"}));
}

TEST(SampleStore, KeepsListsAbsentOrEmptyAndOnlyTheNewestSystemRecordPerHost) {
    auto a = sample("2026-12-14T10:00:00.000+01:00", "one");
    a.processes.emplace();
    // A list that is present but empty must stay distinct from one that was not recorded, as
    // topMemory is here.
    a.processes->topCPU = std::vector<core::ProcessMetricInfo>{};
    a.processes->topDisk.emplace();
    // Nine rows go in so that the cut to five shows.
    for (int i = 0; i < 9; ++i) a.processes->topDisk->push_back({i, "d", 1, 2});
    a.system.emplace();
    a.system->hardwareModel = "old";
    auto b = sample("2026-12-14T10:00:05.000+01:00", "one");
    b.system.emplace();
    b.system->hardwareModel = "new";
    auto c = sample("2026-12-14T10:00:01.000+01:00", "two");
    c.system.emplace();
    c.system->hardwareModel = "two's";
    auto store = storeOf({b, a, c});  // read out of order
    // at takes the reading position, not the time position: b is 0, a is 1 and c is 2.
    const auto& sa = store->at(1);
    EXPECT_TRUE(sa.has(DashboardSample::hasTopCPU));
    EXPECT_TRUE(store->topCPU(sa).empty());
    EXPECT_FALSE(sa.has(DashboardSample::hasTopMemory));
    EXPECT_EQ(store->topDisk(sa).size(), 5u);  // what a read-out can show
    // Host "one" has a newer record in b, so a gives up its own. Sample c is older than b too, but
    // belongs to another host and keeps its record.
    EXPECT_EQ(store->systemInfo(sa), nullptr);
    ASSERT_NE(store->systemInfo(store->at(0)), nullptr);
    EXPECT_EQ(store->systemInfo(store->at(0))->hardwareModel, "new");
    ASSERT_NE(store->systemInfo(store->at(2)), nullptr);
    EXPECT_EQ(store->systemInfo(store->at(2))->hardwareModel, "two's");
}

TEST(Timestamps, ParsingAndOffsets) {
    EXPECT_TRUE(parseTimestamp("2026-12-14T10:00:00.123+01:00"));
    EXPECT_TRUE(parseTimestamp("2026-12-14T09:00:00Z"));
    EXPECT_TRUE(parseTimestamp("2026-12-14T09:00:00.5Z"));
    // A space in place of the T is refused.
    EXPECT_FALSE(parseTimestamp("2026-12-14 09:00:00"));
    // Compares instants, so the same moment written with another offset and without a fraction is
    // equal.
    EXPECT_EQ(*parseTimestamp("2026-12-14T10:00:00.000+01:00"), *parseTimestamp("2026-12-14T09:00:00Z"));

    struct Case {
        const char* text;
        // The sign covers hours and minutes together: -05:30 is -(5 × 3600 + 30 × 60) = -19800.
        std::optional<int> offset;  // seconds east of UTC; nothing = no zone
    } cases[] = {{"2026-12-14T10:00:00.000+02:00", 7200},  {"2026-12-14T10:00:00.000-05:30", -19800},
                 {"2026-12-14T10:00:00Z", 0},              {"2026-12-14T10:00:00", std::nullopt},
                 {"2026-12-14T10:00:00+15:00", std::nullopt} /* refused by the zone database */};
    for (const auto& c : cases) {
        auto zone = extractTimezone(c.text);
        ASSERT_EQ(zone.has_value(), c.offset.has_value()) << c.text;
        // Cases expecting no zone pass the check above with an empty optional, which must not be
        // dereferenced.
        if (zone) {
            EXPECT_EQ(zone->offsetFromUtc(QDateTime::currentDateTimeUtc()), *c.offset) << c.text;
        }
    }
    // The text need not be a valid date; the zone is taken from its end.
    EXPECT_EQ(extractTimezone("x Z")->id(), QTimeZone::utc().id());
}

TEST(Timestamps, SourceZoneIsTheDevicesWhenEveryOffsetMatchesElseTheFirstOffset) {
    const QTimeZone berlin("Europe/Berlin");
    // Samples of this machine across the change back from summer time.
    auto local = viewOf({sample("2026-10-25T01:30:00.000+02:00"), sample("2026-10-25T02:30:00.000+02:00"),
                         sample("2026-10-25T02:10:00.000+01:00"), sample("2026-10-25T04:00:00.000+01:00")});
    // Berlin goes from +02:00 to +01:00 at 01:00 UTC that night. The samples lie on both sides of
    // the change and each carries the offset Berlin had at its instant, so the named zone fits
    // them all.
    EXPECT_EQ(sourceTimeZone(local, berlin)->id(), berlin.id());
    // Another machine's samples: the first offset, fixed.
    auto india = viewOf({sample("2026-10-25T05:30:00.000+05:30"), sample("2026-10-25T06:30:00.000+05:30")});
    auto zone = sourceTimeZone(india, berlin);
    ASSERT_TRUE(zone);
    // For a fixed offset the moment asked about makes no difference, so the current time will do:
    // 5.5 × 3600 = 19800.
    EXPECT_EQ(zone->offsetFromUtc(QDateTime::currentDateTimeUtc()), 19800);
    // One offset that stays while the device changes: not the device's.
    auto frozen = viewOf({sample("2026-10-25T01:30:00.000+02:00"), sample("2026-10-25T05:00:00.000+02:00")});
    // 05:00+02:00 is 03:00 UTC, when Berlin is already at +01:00. The first sample matches, but
    // one mismatch is enough to rule the device's zone out.
    EXPECT_NE(sourceTimeZone(frozen, berlin)->id(), berlin.id());
    // Without samples there is no offset to go by, so no zone comes back, not even the device's.
    EXPECT_FALSE(sourceTimeZone(SampleView(), berlin));
}

TEST(Timestamps, TimeRangeShowsTheSamplesOwnClock) {
    // Month names and the AM/PM clock come from the locale, so it is fixed here. The setting holds
    // for the whole process, including tests that run later.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    auto start = parseTimestamp("2026-12-14T08:05:00.000+02:00");
    auto end = parseTimestamp("2026-12-14T17:45:00.000+02:00");
    // A bare offset is enough for extractTimezone. The times appear as written in the stamps,
    // whatever zone the test machine is in.
    EXPECT_EQ(formatTimeRange(start, end, extractTimezone("+02:00")), "Dec 14, 8:05 AM \u2013 Dec 14, 5:45 PM");
    EXPECT_EQ(formatTimeRange(start, start, extractTimezone("+02:00")), "Dec 14, 8:05 AM \u2013 Dec 14, 8:05 AM");
    // One missing end is enough for the placeholder, even though the other end is known.
    EXPECT_EQ(formatTimeRange(std::nullopt, end, std::nullopt), "No data");
}
