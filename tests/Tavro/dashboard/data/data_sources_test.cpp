// Reading stored days through the store and picked files and folders.
#include "Tavro/dashboard/data/data_sources.h"

#include "dashboard_test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace tavro::dashboard;
using namespace tavro::dashboard::dashtest;

namespace {

// Adds direct access to storage, without a view model, on the folders that environment() also
// uses.
class DataSources : public DashboardTest {
protected:
    // Each call opens a new storage object over the same folders; files written before the call
    // are there for it to find.
    std::shared_ptr<storage::MetricsStorage> store() {
        return std::make_shared<storage::MetricsStorage>(model::MonitorConfig{},
                                                         storage::StorageLocation{base().string(), (root / "logs").string()});
    }
    // Lists host names in view order, which makes both the order and the number of samples visible
    // in one comparison.
    std::vector<std::string> hostsInOrder(const SampleView& v) {
        std::vector<std::string> out;
        for (size_t i = 0; i < v.size(); ++i) out.push_back(v.store().hostname(v[i]));
        return out;
    }
};

}  // namespace

// Writes a day as three kinds of line mixed together, then reads it back by kind: samples, watched
// events and alerts each come out through their own function, and the torn line only raises a
// counter.
TEST_F(DataSources, StoredDayReadsHourAndDayFilesInTimeOrderWithItsEvents) {
    // The day file holds two hosts, watched and alert lines and a torn last line;
    // an hour file of the same day holds earlier samples but sorts first by name.
    writeFile(dayFile("2026-12-14"),
              {line(sample("2026-12-14T11:00:00.000+01:00", "beta")), watchedLine("2026-12-14T10:00:00.000Z", "Xcode", 5),
               line(sample("2026-12-14T11:00:01.000+01:00", "Alpha")), alertLine("2026-12-14T10:00:05Z", "cpu_high"),
               alertLine("2026-12-14T10:30:00Z", "memory_warning"), R"({"timestamp":"2026-12-14T11:00:02.000+01:00","hostn)"},
              false);
    // 09:00 here against 11:00 in the day file, so its sample has to come out first. The hour file
    // belongs to the day and adds no entry of its own to the list of days.
    writeFile(dayFile("2026-12-14-09"), {line(sample("2026-12-14T09:00:00.000+01:00", "beta"))});
    // Shows up as an available day, but its sample must stay out of the 14th.
    writeFile(dayFile("2026-12-13"), {line(sample("2026-12-13T09:00:00.000+01:00", "beta"))});
    auto st = store();
    EXPECT_EQ(readAvailableDays(*st), (std::vector<std::string>{"2026-12-14", "2026-12-13"}));

    std::vector<double> progress;
    ReadControl control;
    control.progress = [&](double f) { progress.push_back(f); };
    auto read = readStoredDay(*st, "2026-12-14", control);
    ASSERT_FALSE(read.cancelled);
    auto view = SampleView::all(read.samples);
    // The first "beta" is from the hour file, the other two from the day file; the case of "Alpha"
    // is kept.
    EXPECT_EQ(hostsInOrder(view), (std::vector<std::string>{"beta", "beta", "Alpha"}));
    EXPECT_EQ(read.unreadableLines, 1);  // the torn last line
    ASSERT_FALSE(progress.empty());
    // The last report has to be exactly the full 1.0, however many came before.
    EXPECT_DOUBLE_EQ(progress.back(), 1.0);

    auto watched = readWatchedEvents(*st, std::string("2026-12-14"));
    ASSERT_EQ(watched.size(), 1u);
    EXPECT_EQ(watched[0].watched.pattern, "Xcode");
    auto alerts = readAlertEvents(*st, std::string("2026-12-14"));
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_EQ(alerts[0].alert.type, "memory_warning");  // newest first
    EXPECT_EQ(readWatchedEvents(*st, std::nullopt).size(), 1u);  // every file
}

// Both reading functions must return an empty result instead of throwing, and the log must carry
// the folder's path.
TEST_F(DataSources, AnUnreadableMetricsFolderIsNoDataWithAWarningNamingIt) {
    tavro::test::LogCapture log;
    fs::create_directories(base());
    writeFile(metricsDir(), {"not a folder"});  // the folder's place holds a file
    auto st = store();
    EXPECT_TRUE(readAvailableDays(*st).empty());
    // `samples` points to an empty store here, not to null, so callers can ask for its size
    // without a check.
    EXPECT_EQ(readStoredDay(*st, "2026-12-14", {}).samples->size(), 0u);
    // At least once, because two calls above meet the same folder and the test doesn't fix which
    // of them logs.
    EXPECT_GE(log.count("ui", "cannot list the metrics folder " + metricsDir().string()), 1u);
}

// Covers both ways of picking: a folder, which is listed, and single files, which are checked one
// by one.
TEST_F(DataSources, PickedPathsExpandToJsonlFilesOnly) {
    const auto dir = root / "picked";
    for (const char* name : {"b.jsonl", "a.jsonl", "UPPER.JSONL", "notes.txt", ".jsonl", ".hidden.jsonl", "sub/c.jsonl"})
        writeFile(dir / name, {line(sample("2026-12-14T10:00:00.000+01:00"))});
    // The folder gives its own entries sorted by name, without those in "sub" and without
    // "UPPER.JSONL", as case counts. The text file and the missing file are dropped even though
    // they were picked directly. "a.jsonl" appears twice: once from the folder and once by itself,
    // since duplicates are kept.
    auto files = expandPickedPaths({dir.string(), (dir / "notes.txt").string(), (root / "missing.jsonl").string(),
                                    (dir / "a.jsonl").string()});
    // A hidden file named ".jsonl" has no extension; ".hidden.jsonl" does.
    EXPECT_EQ(files, (std::vector<std::string>{(dir / ".hidden.jsonl").string(), (dir / "a.jsonl").string(),
                                               (dir / "b.jsonl").string(), (dir / "a.jsonl").string()}));
    EXPECT_FALSE(hasJsonlExtension(".jsonl"));
    EXPECT_TRUE(hasJsonlExtension("x.jsonl"));
    // Only the last extension counts.
    EXPECT_FALSE(hasJsonlExtension("x.jsonl.bak"));

    // One path gives its last component, with a trailing slash ignored; any other number of paths
    // gives a count. The count takes paths as picked, so "/c" is included and an empty list is "0
    // files".
    EXPECT_EQ(externalSourceLabel({"/data/one.jsonl"}), "one.jsonl");
    EXPECT_EQ(externalSourceLabel({"/data/folder/"}), "folder");
    EXPECT_EQ(externalSourceLabel({"/a.jsonl", "/b.jsonl", "/c"}), "3 files");
    EXPECT_EQ(externalSourceLabel({}), "0 files");
}

// Puts good samples among event lines, damage, an oversized file and two paths that are not
// regular files. Each good sample must survive, and the read must return at all.
TEST_F(DataSources, PickedFilesSkipOnlyWhatCannotBeASampleAndNeverBlock) {
    tavro::test::LogCapture log;
    const auto dir = root / "picked";
    // A process may carry the name "event_type"; those words inside a sample must not turn the
    // line into an event.
    auto withEventTypeProcess = sample("2026-12-14T10:00:03.000+01:00", "host-a");
    withEventTypeProcess.processes.emplace();
    withEventTypeProcess.processes->topCPU = std::vector{proc(1, "event_type", 3.0)};
    auto wide = sample("2026-12-14T10:00:04.000+01:00", "host-a");
    wide.processes.emplace();
    wide.processes->topCPU = std::vector{proc(2, std::string(300 * 1024, 'w'), 1.0)};  // a 300 KiB line
    // A sample line whose host name is not UTF-8: only that line goes.
    auto notUtf8 = line(sample("2026-12-14T10:00:05.000+01:00", "HOSTX"));
    // The bytes are swapped after encoding, so the encoder never sees the invalid one. Both texts
    // are five bytes long, which leaves the rest of the line in place.
    notUtf8.replace(notUtf8.find("HOSTX"), 5, "ho\xffst");
    // The samples are out of order on purpose: the first line is from 10:00:02 and the last from
    // 10:00:01, so the reader has to sort.
    writeFile(dir / "mixed.jsonl",
              {line(sample("2026-12-14T10:00:02.000+01:00")), watchedLine("2026-12-14T09:00:00.000Z", "p", 1),
               alertLine("2026-12-14T09:00:00Z", "cpu_high"), notUtf8,
               "{not json", line(withEventTypeProcess), line(wide),
               line(sample("2026-12-14T10:00:01.000+01:00"))},
              false);  // the last line has no line feed
    // The night the clocks go back: text order is not time order.
    writeFile(dir / "dst.jsonl", {line(sample("2026-10-25T02:10:00.000+01:00")), line(sample("2026-10-25T02:30:00.000+02:00"))});
    {
        // The inner scope closes the stream, so all 20 MB are on disk before the read starts.
        std::ofstream big(dir / "big.jsonl", std::ios::binary);
        std::string block(1 << 20, 'x');
        for (int i = 0; i < 20; ++i) big << block;  // 20 MB, no line break
    }
    // Opening a pipe for reading normally waits for a writer, and none ever comes here. /dev/zero,
    // linked below, never reaches an end. The reader must find out the file type before it tries
    // to read either.
    ASSERT_EQ(::mkfifo((dir / "pipe.jsonl").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir / "zero.jsonl");

    auto files = expandPickedPaths({dir.string()});
    // Five with the pipe and the link: expansion goes by name and leaves the file type to the
    // reader.
    ASSERT_EQ(files.size(), 5u);
    auto read = readPickedFiles(files, {});
    ASSERT_FALSE(read.cancelled);
    auto view = SampleView::all(read.samples);
    // Two from dst.jsonl and five from mixed.jsonl: the two plain samples, the "event_type"
    // process, the wide line and the one with the bad host name.
    ASSERT_EQ(view.size(), 7u);
    // In UTC, 02:30+02:00 is 00:30 and 02:10+01:00 is 01:10, so the larger clock text comes first.
    EXPECT_EQ(view.store().timestamp(view[0]), "2026-10-25T02:30:00.000+02:00");  // time order, not text order
    EXPECT_EQ(view.store().timestamp(view[1]), "2026-10-25T02:10:00.000+01:00");
    EXPECT_EQ(view.store().timestamp(view[2]), "2026-12-14T10:00:01.000+01:00");
    EXPECT_EQ(view.store().name(view.store().topCPU(view[4])[0].name), "event_type");
    // The long name comes back whole: 300 * 1024 = 307200 bytes.
    EXPECT_EQ(view.store().name(view.store().topCPU(view[5])[0].name).size(), 300u * 1024);
    // The line whose host name was not UTF-8 is no machine of its own: the file's one host.
    EXPECT_EQ(view.store().hostname(view[6]), "host-a");
    // "{not json" and the 20 MB line are counted, in the result and in the log.
    EXPECT_EQ(read.unreadableLines, 2);
    EXPECT_EQ(1u, log.count("ui", (dir / "pipe.jsonl").string() + ": not a regular file"));
    EXPECT_EQ(1u, log.count("ui", (dir / "zero.jsonl").string() + ": not a regular file"));
    // Each file gets one message with its own count, while unreadableLines adds them up over all
    // files.
    EXPECT_EQ(1u, log.count("ui", "1 line could not be read in " + (dir / "big.jsonl").string()));
    EXPECT_EQ(1u, log.count("ui", "1 line could not be read in " + (dir / "mixed.jsonl").string()));
}

namespace {

// A sample line with two processes; the markers are replaced per case.
std::string damagedLine(std::string host = "host-a", std::string load = "1.5", std::string name = "cc1plus",
                        std::string cpu = "90", std::string pid = "12", std::string status = "ok") {
    // The arguments are pasted in without escaping, so each must be JSON text already. That is
    // what allows damage: pid 12 gives a number, "\"12\"" a string, and a load of 1e999 a number
    // no double can hold.
    return R"({"timestamp":"2026-12-14T10:00:00.000+01:00","hostname":")" + host +
           R"(","cpu":{"load_1m":)" + load +
           R"(,"load_5m":1,"load_15m":1,"cpu_count":8,"load_percent":18.75,"cpu_user":20,"cpu_sys":10},)"
           R"("memory":{"mem_active_mb":2048},"processes":{"top_cpu_processes":[{"pid":11,"name":")" + name +
           R"(","cpu_percent":)" + cpu + R"(},{"pid":)" + pid +
           R"(,"name":"make","cpu_percent":5}]},"process_collection_status":")" + status + R"("})";
}

}  // namespace

// Tries each damaged line alone first and counts what should survive, then writes all of them to
// files and expects both file readers to reach the same counts.
TEST_F(DataSources, DamagedSampleLinesKeepWhatCanBeReadAndTheRestIsCounted) {
    struct Case {
        const char* what;
        std::string line;
        bool kept;
        // The defaults from here on describe an undamaged line, so a case names only what its
        // damage changes.
        const char* host = "host-a";
        bool cpu = true;                 // the CPU record survives
        const char* firstName = "cc1plus";
        bool firstCpu = true;            // the first process keeps its CPU figure
        size_t processes = 2;
    };
    // Built by count, since a string made from the literal "\0" would be empty.
    const std::string ff = "\xff", nul(1, '\0');
    // Damage costs as little as possible. Each bad byte becomes one U+FFFD, so the two bytes of a
    // cut sequence give two. An invalid escape stays as text. An optional figure out of range is
    // dropped alone, a bad pid drops its process, and a bad required figure drops the CPU record.
    // A wrong host type, an unknown status or broken JSON loses the whole line.
    const Case cases[] = {
        {"a good line", damagedLine(), true},
        {"process name not UTF-8", damagedLine("host-a", "1.5", "cc" + ff + "1plus"), true, "host-a", true, "cc\xEF\xBF\xBD" "1plus"},
        {"cut UTF-8 sequence", damagedLine("host-a", "1.5", "cc\xe2\x82"), true, "host-a", true, "cc\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"host name not UTF-8", damagedLine("ho" + ff + "st"), true, "ho\xEF\xBF\xBDst"},
        {"NUL in a process name", damagedLine("host-a", "1.5", "cc" + nul + "1"), true, "host-a", true, "cc\xEF\xBF\xBD" "1"},
        {"NUL padding before the line", std::string(8, '\0') + damagedLine(), true},
        {"control character in a name", damagedLine("host-a", "1.5", "a\x01" "b"), true, "host-a", true, "a\xEF\xBF\xBD" "b"},
        {"bad escape in a name", damagedLine("host-a", "1.5", "a\\qb"), true, "host-a", true, "a\\qb"},
        {"process CPU out of range", damagedLine("host-a", "1.5", "cc1plus", "1e999"), true, "host-a", true, "cc1plus", false},
        {"pid out of range", damagedLine("host-a", "1.5", "cc1plus", "90", "99999999999999999999"), true, "host-a", true,
         "cc1plus", true, 1},
        {"pid of the wrong kind", damagedLine("host-a", "1.5", "cc1plus", "90", "\"12\""), true, "host-a", true, "cc1plus",
         true, 1},
        {"required CPU figure out of range", damagedLine("host-a", "1e999"), true, "host-a", false},
        {"unknown collection status", damagedLine("host-a", "1.5", "cc1plus", "90", "12", "weird"), false},
        {"host name of the wrong kind", R"({"timestamp":"2026-12-14T10:00:00.000+01:00","hostname":7,"process_collection_status":"ok"})", false},
        {"not JSON", "{not json", false},
        {"cut line", damagedLine().substr(0, 60), false},
        {"a number", "42", false},
    };
    std::vector<std::string> lines;
    // After the loop `kept` is 12, the good line included, and `unreadable` is 5; the file checks
    // below build on both.
    std::int64_t unreadable = 0;
    size_t kept = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        lines.push_back(c.line);
        // Strict decoding comes first and readOtherLine gets only what it refuses.
        if (auto strict = storage::DayFileReader::decodeSampleLine(c.line)) {
            EXPECT_STREQ(c.what, "a good line");  // only that one reads strictly
            ++kept;
            continue;
        }
        auto o = readOtherLine(c.line);
        EXPECT_EQ(o.unreadable(), !c.kept);
        unreadable += o.unreadable() ? 1 : 0;
        if (!c.kept) continue;
        ++kept;
        ASSERT_TRUE(o.salvaged);
        const auto& s = *o.salvaged;
        // At this level a damaged host name keeps its replacement character; the previous test
        // shows the file reader then giving such a line to the file's one host.
        EXPECT_EQ(s.hostname, c.host);
        EXPECT_EQ(s.cpu.has_value(), c.cpu);
        if (c.cpu) {
            EXPECT_EQ(s.cpu->userPercent, 20.0);  // the CPU figure outlives a bad process
        }
        ASSERT_TRUE(s.memory);
        EXPECT_EQ(s.memory->activeMB, 2048.0);
        // Has to hold before `top[0]` is used below; the size check also guards that access.
        ASSERT_TRUE(s.processes && s.processes->topCPU);
        const auto& top = *s.processes->topCPU;
        ASSERT_EQ(top.size(), c.processes);
        EXPECT_EQ(std::string(top[0].name.view()), c.firstName);
        EXPECT_EQ(top[0].cpuPercent.has_value(), c.firstCpu);
    }
    // Event lines and blank lines are neither samples nor damage.
    lines.push_back(watchedLine("2026-12-14T09:00:00.000Z", "p", 1));
    lines.push_back(alertLine("2026-12-14T09:00:00Z", "cpu_high"));
    // The last three lines are now watched event, alert and blank, which is the order the two
    // checks below index from the end.
    lines.push_back("   ");
    EXPECT_FALSE(readOtherLine(lines.back()).unreadable());
    EXPECT_TRUE(readOtherLine(lines[lines.size() - 3]).watched);

    // Both readers keep and count the same, and say so in the log.
    tavro::test::LogCapture log;
    writeFile(root / "damaged.jsonl", lines);
    auto picked = readPickedFiles({(root / "damaged.jsonl").string()}, {});
    // All these samples carry the same timestamp and still count as 12, so equal times are not
    // merged.
    EXPECT_EQ(picked.samples->size(), kept);
    EXPECT_EQ(picked.unreadableLines, unreadable);
    // The stored day also holds a line over 16 MiB between two good ones.
    lines.insert(lines.begin(), std::string(17 << 20, 'x'));
    // Inserted second but placed first, so the file starts with a good line, then the 17 MiB one,
    // then the cases. Reading has to pick up again after the long line.
    lines.insert(lines.begin(), damagedLine());
    writeFile(dayFile("2026-12-14"), lines);
    auto stored = readStoredDay(*store(), "2026-12-14", {});
    // One more good line and one more unreadable one: 13 and 6 from here on.
    ++kept, ++unreadable;
    EXPECT_EQ(stored.samples->size(), kept);
    EXPECT_EQ(stored.unreadableLines, unreadable);
    // One pass over the stored day also delivers its watched events and alerts, so no second read
    // is needed for them.
    ASSERT_TRUE(stored.watched && stored.alerts);
    EXPECT_EQ(stored.watched->size(), 1u);
    EXPECT_EQ(stored.alerts->size(), 1u);
    EXPECT_EQ(unreadableLinesText(unreadable), std::to_string(unreadable) + " lines could not be read");
    // The counter has been raised since the picked file was read, hence the minus one: 5 lines
    // there, 6 in the stored day.
    EXPECT_EQ(1u, log.count("ui", unreadableLinesText(unreadable - 1) + " in " + (root / "damaged.jsonl").string()));
    EXPECT_EQ(1u, log.count("ui", unreadableLinesText(unreadable) + " in " + dayFile("2026-12-14").string()));
    EXPECT_EQ(unreadableLinesText(1), "1 line could not be read");
    // No damage gives an empty text rather than "0 lines".
    EXPECT_EQ(unreadableLinesText(0), "");
}

// The flag is set before reading begins, so no sample may come through, and `cancelled` tells this
// result apart from an empty file.
TEST_F(DataSources, ACancelledReadStopsAndSaysSo) {
    std::vector<std::string> lines;
    for (int i = 0; i < 2000; ++i) lines.push_back(line(sample("2026-12-14T10:00:00.000+01:00")));
    writeFile(root / "many.jsonl", lines);
    std::atomic<bool> cancel{true};
    ReadControl control;
    // The control holds only a pointer, so the flag has to outlive the read; being atomic, it may
    // be set from another thread.
    control.cancel = &cancel;
    auto read = readPickedFiles({(root / "many.jsonl").string()}, control);
    EXPECT_TRUE(read.cancelled);
    EXPECT_EQ(read.samples->size(), 0u);
    writeFile(dayFile("2026-12-14"), lines);
    // The same control stops the stored-day reader, so cancelling works alike for both sources.
    EXPECT_TRUE(readStoredDay(*store(), "2026-12-14", control).cancelled);
}
