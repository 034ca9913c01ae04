/*
 * Checks the value types behind the dashboard charts: nearest-point search, text formatting, the
 * compact form of a sample, row identity and the defaults of empty records. Most tests run a table
 * of cases through one function and name the failing case in the message. The compact form is
 * built both straight from a sample and through a store, and the two must agree. No files or event
 * loop are needed; samples come from the shared support header.
 */
#include "Tavro/dashboard/data/chart_types.h"

#include "dashboard_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace tavro::dashboard;
using namespace tavro::dashboard::dashtest;
using namespace std::chrono_literals;

namespace {
// Offsets count from one fixed instant, so results don't depend on the clock; negative offsets are
// fine.
Date at(int seconds) { return Date(std::chrono::seconds(1'800'000'000 + seconds)); }

// Values count up from 0 in list order, so a point's value tells its index even where dates
// repeat.
Series seriesAt(std::initializer_list<int> seconds) {
    Series s;
    int value = 0;
    for (int t : seconds) s.emplace_back(at(t), value++, "v");
    return s;
}
}  // namespace

// A null result is expected only for the empty series. At 15 between 10 and 20 both are 5 s away
// and the earlier wins (value 0); at 16 the distances are 6 and 4, so the later wins (value 1).
TEST(ChartTypes, ClosestPointFollowsTheSearchRules) {
    struct Case {
        const char* what;
        Series series;
        int target;
        std::optional<double> expectedValue;  // values count 0, 1, 2, ... in series order
    } cases[] = {
        {"empty series", {}, 5, std::nullopt},
        {"one point, far away", seriesAt({100}), -100000, 0},
        {"before the first", seriesAt({10, 20, 30}), 0, 0},
        {"after the last", seriesAt({10, 20, 30}), 99, 2},
        {"exactly on a point", seriesAt({10, 20, 30}), 20, 1},
        {"on a date several points share: the first", seriesAt({10, 20, 20, 20, 30}), 20, 1},
        {"half-way: the earlier", seriesAt({10, 20}), 15, 0},
        {"nearer to the later", seriesAt({10, 20}), 16, 1},
    };
    for (const auto& c : cases) {
        const ChartPoint* p = closestPoint(c.series, at(c.target));
        ASSERT_EQ(p != nullptr, c.expectedValue.has_value()) << c.what;
        if (p) {
            EXPECT_EQ(p->value(), *c.expectedValue) << c.what;
        }
    }
}

// The unit is chosen before rounding: 1023.9 is below 1024 and so stays in MB, though it prints as
// 1024. From 1024 on the figure is divided and shown with one decimal, 1536 / 1024 = 1.5.
TEST(ChartTypes, MemoryAndRateTexts) {
    struct Case {
        double mb;
        const char* text;
    } memory[] = {{0, "0 MB"}, {1023.4, "1023 MB"}, {1023.9, "1024 MB"}, {1024, "1.0 GB"}, {1536, "1.5 GB"}};
    for (const auto& c : memory) {
        ProcessSnapshot p;
        p.memoryMB = c.mb;
        EXPECT_EQ(p.formattedMemory(), c.text) << c.mb;
    }
    // Negative rates print as zero. Both directions get the same number, so one table checks both
    // formatters.
    struct Rate {
        double bytes;
        const char* text;
    } rates[] = {{0, "0 B/s"}, {-5, "0 B/s"}, {0.4, "0 B/s"}, {1023, "1023 B/s"},
                 {1024, "1.0 KB/s"}, {1'048'576, "1.0 MB/s"}, {3.5 * 1'048'576, "3.5 MB/s"}};
    for (const auto& c : rates) {
        DiskProcessSnapshot d;
        d.readBytesPerSec = c.bytes;
        d.writeBytesPerSec = c.bytes;
        EXPECT_EQ(d.formattedRead(), c.text) << c.bytes;
        EXPECT_EQ(d.formattedWrite(), c.text) << c.bytes;
    }
}

TEST(ChartTypes, CompactMetricTakesListsAndSystemInformationOnlyWhenAsked) {
    auto s = sample("2026-12-14T10:00:00.000+01:00");
    s.memory->pressureString = "warning";
    s.cpu->thermalState = "fair";
    s.processes.emplace();
    // "a" has no CPU figure and "b" no memory figure; the compact form turns each missing one into
    // 0, as the comparison of topCPU below shows.
    s.processes->topCPU = std::vector{proc(1, "a", std::nullopt, 12.5), proc(2, "b", 30.0)};
    s.processes->topNetwork = std::vector{core::ProcessNetworkInfo{7, "net", 10, 20}};
    s.system.emplace();
    s.system->hardwareModel = "20L8S02E00";

    struct Case {
        bool fromStore;
        bool withSystem;
    } cases[] = {{false, false}, {false, true}, {true, false}, {true, true}};
    // Built once the sample is complete, so that both routes start from the same figures.
    auto store = storeOf({s});
    for (const auto& c : cases) {
        const auto m = c.fromStore ? store->compactMetric(store->at(0), c.withSystem) : CompactMetric::from(s, c.withSystem);
        SCOPED_TRACE(::testing::Message() << "store " << c.fromStore << " system " << c.withSystem);
        EXPECT_EQ(m.timestamp, s.timestamp);
        EXPECT_EQ(m.hostname, "host-a");
        EXPECT_EQ(m.memoryActiveMB, 2048);
        EXPECT_EQ(m.pressureString, "warning");
        EXPECT_EQ(m.thermalState, "fair");
        ASSERT_TRUE(m.topCPU);
        EXPECT_EQ(*m.topCPU, (std::vector<CompactProcess>{{"a", 0, 12.5}, {"b", 30, 0}}));
        EXPECT_FALSE(m.topMemory);  // listed nowhere: absent, not empty
        // CPU count, total memory, network processes and system record come only on request,
        // though the sample holds all four.
        EXPECT_EQ(m.cpuCount.has_value(), c.withSystem);
        EXPECT_EQ(m.totalMemoryMB.has_value(), c.withSystem);
        EXPECT_EQ(m.topNetwork.has_value(), c.withSystem);
        EXPECT_EQ(m.system.has_value(), c.withSystem);
        if (c.withSystem) {
            EXPECT_EQ(*m.cpuCount, 8);
            EXPECT_EQ(m.topNetwork->front().name, "net");
            EXPECT_EQ(m.system->hardwareModel, "20L8S02E00");
        }
    }
}

// Identity belongs to the object, not its content: equal date, value and label still give two ids,
// and only a copy shares one.
TEST(ChartTypes, EveryConstructionIsANewRowCopiesKeepTheirIdentity) {
    ChartPoint a(at(0), 1, "In"), b(at(0), 1, "In");
    EXPECT_NE(a.id(), b.id());
    ChartPoint copy = a;
    EXPECT_EQ(copy.id(), a.id());
    EXPECT_NE(ProcessAggregate().id, ProcessAggregate().id);
}

TEST(ChartTypes, SmallRulesOfTheRecords) {
    // Missing, zero and negative counts fall back to 8; a positive one is used as it is.
    EXPECT_EQ(perCoreDivisor(std::nullopt), 8);
    EXPECT_EQ(perCoreDivisor(0), 8);  // a failed count never divides by zero
    EXPECT_EQ(perCoreDivisor(-2), 8);
    EXPECT_EQ(perCoreDivisor(10), 10);

    EXPECT_EQ(DashboardError::loadFailed("disk gone").errorDescription(), "Failed to load metrics: disk gone");
    EXPECT_EQ(DashboardError::storageNotAvailable().errorDescription(), "Metrics storage is not available");

    // No peak gives a dash rather than "0%"; 87.6 rounds to 88.
    EXPECT_EQ(formatPeakCpu(std::nullopt), "\u2014");
    EXPECT_EQ(formatPeakCpu(PeakValue{87.6, at(0)}), "88%");

    CachedChartData empty;
    // Runs to kSeriesCount, so every index the type declares is checked. Peak states start as the
    // text "Unknown", while absent figures stay empty optionals.
    for (int i = 0; i < CachedChartData::kSeriesCount; ++i) EXPECT_TRUE(empty.series(i).empty());
    EXPECT_EQ(empty.peakThermalState, "Unknown");
    EXPECT_EQ(empty.peakMemoryPressure, "Unknown");
    EXPECT_FALSE(empty.latestMetrics);
    EXPECT_FALSE(empty.avgCpuUsage);
}
