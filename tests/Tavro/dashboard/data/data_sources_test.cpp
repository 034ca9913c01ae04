// Reading stored days through the store and picked files and folders.
#include "Tavro/dashboard/data/data_sources.h"

#include "dashboard_test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace tavro::dashboard;
using namespace tavro::dashboard::dashtest;

namespace {

class DataSources : public DashboardTest {
protected:
    std::shared_ptr<storage::MetricsStorage> store() {
        return std::make_shared<storage::MetricsStorage>(model::MonitorConfig{},
                                                         storage::StorageLocation{base().string(), (root / "logs").string()});
    }
    std::vector<std::string> hostsInOrder(const SampleView& v) {
        std::vector<std::string> out;
        for (size_t i = 0; i < v.size(); ++i) out.push_back(v.store().hostname(v[i]));
        return out;
    }
};

}  // namespace

TEST_F(DataSources, StoredDayReadsHourAndDayFilesInTimeOrderWithItsEvents) {
    // The day file holds two hosts, watched and alert lines and a torn last line;
    // an hour file of the same day holds earlier samples but sorts first by name.
    writeFile(dayFile("2026-12-14"),
              {line(sample("2026-12-14T11:00:00.000+01:00", "beta")), watchedLine("2026-12-14T10:00:00.000Z", "Xcode", 5),
               line(sample("2026-12-14T11:00:01.000+01:00", "Alpha")), alertLine("2026-12-14T10:00:05Z", "cpu_high"),
               alertLine("2026-12-14T10:30:00Z", "memory_warning"), R"({"timestamp":"2026-12-14T11:00:02.000+01:00","hostn)"},
              false);
    writeFile(dayFile("2026-12-14-09"), {line(sample("2026-12-14T09:00:00.000+01:00", "beta"))});
    writeFile(dayFile("2026-12-13"), {line(sample("2026-12-13T09:00:00.000+01:00", "beta"))});
    auto st = store();
    EXPECT_EQ(readAvailableDays(*st), (std::vector<std::string>{"2026-12-14", "2026-12-13"}));

    std::vector<double> progress;
    ReadControl control;
    control.progress = [&](double f) { progress.push_back(f); };
    auto read = readStoredDay(*st, "2026-12-14", control);
    ASSERT_FALSE(read.cancelled);
    auto view = SampleView::all(read.samples);
    EXPECT_EQ(hostsInOrder(view), (std::vector<std::string>{"beta", "beta", "Alpha"}));
    ASSERT_FALSE(progress.empty());
    EXPECT_DOUBLE_EQ(progress.back(), 1.0);

    auto watched = readWatchedEvents(*st, std::string("2026-12-14"));
    ASSERT_EQ(watched.size(), 1u);
    EXPECT_EQ(watched[0].watched.pattern, "Xcode");
    auto alerts = readAlertEvents(*st, std::string("2026-12-14"));
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_EQ(alerts[0].alert.type, "memory_warning");  // newest first
    EXPECT_EQ(readWatchedEvents(*st, std::nullopt).size(), 1u);  // every file
}

TEST_F(DataSources, AnUnreadableMetricsFolderIsNoDataWithAWarningNamingIt) {
    tavro::test::LogCapture log;
    fs::create_directories(base());
    writeFile(metricsDir(), {"not a folder"});  // the folder's place holds a file
    auto st = store();
    EXPECT_TRUE(readAvailableDays(*st).empty());
    EXPECT_EQ(readStoredDay(*st, "2026-12-14", {}).samples->size(), 0u);
    EXPECT_GE(log.count("ui", "cannot list the metrics folder " + metricsDir().string()), 1u);
}

TEST_F(DataSources, PickedPathsExpandToJsonlFilesOnly) {
    const auto dir = root / "picked";
    for (const char* name : {"b.jsonl", "a.jsonl", "UPPER.JSONL", "notes.txt", ".jsonl", ".hidden.jsonl", "sub/c.jsonl"})
        writeFile(dir / name, {line(sample("2026-12-14T10:00:00.000+01:00"))});
    auto files = expandPickedPaths({dir.string(), (dir / "notes.txt").string(), (root / "missing.jsonl").string(),
                                    (dir / "a.jsonl").string()});
    // A hidden file named ".jsonl" has no extension; ".hidden.jsonl" does.
    EXPECT_EQ(files, (std::vector<std::string>{(dir / ".hidden.jsonl").string(), (dir / "a.jsonl").string(),
                                               (dir / "b.jsonl").string(), (dir / "a.jsonl").string()}));
    EXPECT_FALSE(hasJsonlExtension(".jsonl"));
    EXPECT_TRUE(hasJsonlExtension("x.jsonl"));
    EXPECT_FALSE(hasJsonlExtension("x.jsonl.bak"));

    EXPECT_EQ(externalSourceLabel({"/data/one.jsonl"}), "one.jsonl");
    EXPECT_EQ(externalSourceLabel({"/data/folder/"}), "folder");
    EXPECT_EQ(externalSourceLabel({"/a.jsonl", "/b.jsonl", "/c"}), "3 files");
    EXPECT_EQ(externalSourceLabel({}), "0 files");
}

TEST_F(DataSources, PickedFilesSkipOnlyWhatCannotBeASampleAndNeverBlock) {
    tavro::test::LogCapture log;
    const auto dir = root / "picked";
    auto withEventTypeProcess = sample("2026-12-14T10:00:03.000+01:00", "host-a");
    withEventTypeProcess.processes.emplace();
    withEventTypeProcess.processes->topCPU = std::vector{proc(1, "event_type", 3.0)};
    auto wide = sample("2026-12-14T10:00:04.000+01:00", "host-a");
    wide.processes.emplace();
    wide.processes->topCPU = std::vector{proc(2, std::string(300 * 1024, 'w'), 1.0)};  // a 300 KiB line
    // A sample line whose host name is not UTF-8: only that line goes.
    auto notUtf8 = line(sample("2026-12-14T10:00:05.000+01:00", "HOSTX"));
    notUtf8.replace(notUtf8.find("HOSTX"), 5, "ho\xffst");
    writeFile(dir / "mixed.jsonl",
              {line(sample("2026-12-14T10:00:02.000+01:00")), watchedLine("2026-12-14T09:00:00.000Z", "p", 1),
               alertLine("2026-12-14T09:00:00Z", "cpu_high"), notUtf8,
               "{not json", line(withEventTypeProcess), line(wide),
               line(sample("2026-12-14T10:00:01.000+01:00"))},
              false);  // the last line has no line feed
    // The night the clocks go back: text order is not time order.
    writeFile(dir / "dst.jsonl", {line(sample("2026-10-25T02:10:00.000+01:00")), line(sample("2026-10-25T02:30:00.000+02:00"))});
    {
        std::ofstream big(dir / "big.jsonl", std::ios::binary);
        std::string block(1 << 20, 'x');
        for (int i = 0; i < 20; ++i) big << block;  // 20 MB, no line break
    }
    ASSERT_EQ(::mkfifo((dir / "pipe.jsonl").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir / "zero.jsonl");

    auto files = expandPickedPaths({dir.string()});
    ASSERT_EQ(files.size(), 5u);
    auto read = readPickedFiles(files, {});
    ASSERT_FALSE(read.cancelled);
    auto view = SampleView::all(read.samples);
    ASSERT_EQ(view.size(), 6u);
    EXPECT_EQ(view.store().timestamp(view[0]), "2026-10-25T02:30:00.000+02:00");  // time order, not text order
    EXPECT_EQ(view.store().timestamp(view[1]), "2026-10-25T02:10:00.000+01:00");
    EXPECT_EQ(view.store().timestamp(view[2]), "2026-12-14T10:00:01.000+01:00");
    EXPECT_EQ(view.store().name(view.store().topCPU(view[4])[0].name), "event_type");
    EXPECT_EQ(view.store().name(view.store().topCPU(view[5])[0].name).size(), 300u * 1024);
    EXPECT_EQ(1u, log.count("ui", (dir / "pipe.jsonl").string() + ": not a regular file"));
    EXPECT_EQ(1u, log.count("ui", (dir / "zero.jsonl").string() + ": not a regular file"));
    EXPECT_EQ(1u, log.count("ui", "over 16 MiB in " + (dir / "big.jsonl").string()));
}

TEST_F(DataSources, ACancelledReadStopsAndSaysSo) {
    std::vector<std::string> lines;
    for (int i = 0; i < 2000; ++i) lines.push_back(line(sample("2026-12-14T10:00:00.000+01:00")));
    writeFile(root / "many.jsonl", lines);
    std::atomic<bool> cancel{true};
    ReadControl control;
    control.cancel = &cancel;
    auto read = readPickedFiles({(root / "many.jsonl").string()}, control);
    EXPECT_TRUE(read.cancelled);
    EXPECT_EQ(read.samples->size(), 0u);
    writeFile(dayFile("2026-12-14"), lines);
    EXPECT_TRUE(readStoredDay(*store(), "2026-12-14", control).cancelled);
}
