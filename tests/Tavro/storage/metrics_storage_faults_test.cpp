// What the store does when the machine misbehaves: a day file or the queue
// that cannot be written, a logs folder that cannot be made, FIFOs where files
// belong, symbolic links where folders belong, an upload queue that would grow
// for ever, and files whose names do not tell the order they were written in.
// Every fault is made so that it binds root too.
#include "store_test_support.h"

#include <fcntl.h>
#include <future>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

using namespace tavro::storage;
using namespace tavro::storage::testing;
using namespace std::chrono_literals;

namespace {

AlertEvent alertAt(SystemTime t, std::string message = "CPU usage exceeded threshold") {
    AlertEvent e;
    e.timestamp = t;
    e.hostname = "desk-01";
    e.alert = {"cpu_high", std::move(message), "95.2%", "90%", std::nullopt, std::nullopt};
    return e;
}

// Runs `fn` on its own thread. When it has not returned within the limit it
// is stuck on one of the FIFOs: opening their writing side releases it, and
// the call counts as a hang.
template <class Fn>
bool returnsWithin(Fn fn, const std::vector<fs::path>& fifos, std::chrono::milliseconds limit = 3s) {
    auto done = std::async(std::launch::async, fn);
    if (done.wait_for(limit) == std::future_status::ready) return true;
    while (done.wait_for(50ms) != std::future_status::ready) {
        for (const auto& f : fifos) {
            int fd = ::open(f.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
            fd = ::open(f.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // a writer waiting for a reader
            if (fd >= 0) {
                char buf[4096];
                while (::read(fd, buf, sizeof buf) > 0) {
                }
                ::close(fd);
            }
        }
    }
    return false;
}

std::uintmax_t folderBytes(const fs::path& folder) {
    std::uintmax_t total = 0;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.is_regular_file()) total += e.file_size();
    return total;
}

void setLastWrite(const fs::path& p, SystemTime t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = ns / 1'000'000'000;
    times[0].tv_nsec = times[1].tv_nsec = ns % 1'000'000'000;
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

}  // namespace

// A failed day-file write still queues the line: at day rollover the new
// day's file cannot be made (its name is taken by a folder, which stops root
// as well as anyone), while the upload folder is fine.
TEST_F(StoreTest, ADayFileThatCannotBeWrittenStillQueuesTheLine) {
    auto& s = open({.uploadEnabled = true});
    s.saveAlertEvent(alertAt(*clockTime));
    setClock(localTime(2026, 12, 15, 0, 0, 5));
    fs::create_directories(dayFile("2026-12-15"));
    int failures = 0;
    for (int i = 0; i < 5; ++i) {
        try {
            s.saveAlertEvent(alertAt(*clockTime + std::chrono::seconds(i)));
        } catch (const std::exception&) {
            ++failures;
        }
    }
    EXPECT_EQ(failures, 5);  // the caller still learns that storage failed
    EXPECT_EQ(linesOf(readAll(dayFile("2026-12-14"))).size(), 1u);
    EXPECT_EQ(linesOf(readAll(uploadDir() / "pending.jsonl")).size(), 6u);
}

// Lines the day file could not take before midnight wait in memory and go
// into the file of the day they were saved in once it takes lines again; if
// that day's file still fails, into the new day's file rather than nowhere.
TEST_F(StoreTest, LinesHeldOverMidnightGoIntoTheirOwnDay) {
    struct Case {
        const char* name;
        bool daysFileMended;
        std::size_t linesOn14th, linesOn15th;
    };
    for (const Case& c : {Case{"the 14th's file takes lines again", true, 2, 1},
                          Case{"the 14th's file still fails", false, 0, 3}}) {
        SCOPED_TRACE(c.name);
        store.reset();
        fs::remove_all(root / "Tavro Endpoint");
        setClock(localTime(2026, 12, 14, 23, 59, 50));
        auto& s = open({.uploadEnabled = true});
        fs::create_directories(dayFile("2026-12-14"));  // stops root as well as anyone
        for (int i = 0; i < 2; ++i) EXPECT_ANY_THROW(s.saveAlertEvent(alertAt(*clockTime + std::chrono::seconds(i))));
        EXPECT_EQ(s.heldForDayFile(), 2);
        if (c.daysFileMended) fs::remove(dayFile("2026-12-14"));
        setClock(localTime(2026, 12, 15, 0, 0, 5));
        EXPECT_NO_THROW(s.saveAlertEvent(alertAt(*clockTime)));
        EXPECT_EQ(s.heldForDayFile(), 0);
        if (c.daysFileMended) {
            EXPECT_EQ(linesOf(readAll(dayFile("2026-12-14"))).size(), c.linesOn14th);
        }
        EXPECT_EQ(linesOf(readAll(dayFile("2026-12-15"))).size(), c.linesOn15th);
    }
}

// And the other way round: a queue that cannot be written never keeps a line
// from the day file, and says so once per change of state with the count;
// the lines it could not take wait in memory and are queued once it can.
TEST_F(StoreTest, AQueueThatCannotBeWrittenWarnsOncePerChangeOfState) {
    CapturedLog log;
    fs::create_directories(root / "Tavro Endpoint");
    writeAll(uploadDir(), "a file where the upload folder belongs");
    auto& s = open({.uploadEnabled = true});
    for (int i = 0; i < 4; ++i) EXPECT_NO_THROW(s.saveAlertEvent(alertAt(*clockTime)));
    EXPECT_EQ(linesOf(readAll(dayFile("2026-12-14"))).size(), 4u);
    fs::remove(uploadDir());
    s.saveAlertEvent(alertAt(*clockTime));
    s.saveAlertEvent(alertAt(*clockTime));
    // The four lines the folder could not take waited in memory and come first.
    EXPECT_EQ(linesOf(readAll(uploadDir() / "pending.jsonl")).size(), 6u);
    EXPECT_EQ(s.uploadQueue().memoryLineCount(), 0);
    auto warnings = log.warnings();
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_NE(warnings[0].find("copyToUploadQueue (alert) failed: "), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[1].find("Upload queue writable again; 4 lines could not be queued"), std::string::npos)
        << warnings[1];
}

// The logs folder belongs to the file log: when it cannot be made, samples
// are still stored.
TEST_F(StoreTest, ALogsFolderThatCannotBeMadeNeverStopsStorage) {
    writeAll(root / "logs", "a file where the logs folder's parent belongs");
    auto& s = open({.uploadEnabled = true});
    EXPECT_NO_THROW(s.saveAlertEvent(alertAt(*clockTime)));
    EXPECT_NO_THROW(s.save(SystemMetrics{}));
    EXPECT_EQ(linesOf(readAll(dayFile("2026-12-14"))).size(), 2u);
    EXPECT_EQ(linesOf(readAll(uploadDir() / "pending.jsonl")).size(), 2u);
}

// With storage off nothing is written, and the caller is told so.
TEST_F(StoreTest, SavesReportWhetherTheyWroteAnything) {
    auto& s = open({.storageEnabled = false, .uploadEnabled = true});
    EXPECT_FALSE(s.save(SystemMetrics{}));
    EXPECT_FALSE(s.saveAlertEvent(alertAt(*clockTime)));
    s.updateConfig({});
    EXPECT_TRUE(s.save(SystemMetrics{}));
}

// FIFOs where the store's files belong: nothing waits on them, nothing is
// written into them, and each is named in a warning.
TEST_F(StoreTest, FifosAreNeverWaitedOnNorWrittenInto) {
    CapturedLog log;
    auto& s = open({.uploadEnabled = true});
    s.saveAlertEvent(alertAt(*clockTime));  // makes the folders
    const auto older = metricsDir() / "metrics-2026-12-01.jsonl";
    ASSERT_EQ(::mkfifo(older.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(dayFile("2026-12-15").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((uploadDir() / "uploading-1.jsonl").c_str(), 0600), 0);
    const std::vector<fs::path> fifos{older, dayFile("2026-12-15"), uploadDir() / "uploading-1.jsonl"};

    // Health and the readers at start-up: the older FIFO is skipped.
    s.upkeep().forgetHealth();
    StorageHealth health;
    EXPECT_TRUE(returnsWithin([&] { health = s.upkeep().health(); }, fifos));
    EXPECT_EQ(health.totalFilesCount, 1);
    EXPECT_TRUE(returnsWithin([&] { (void)s.reader().loadAllAlertEvents(); }, fifos));
    EXPECT_TRUE(returnsWithin([&] { (void)s.uploadQueue().swapPendingForUpload(); }, fifos));

    // The next day's file is a FIFO: the line goes to the queue only.
    setClock(localTime(2026, 12, 15, 0, 0, 5));
    std::string error;
    EXPECT_TRUE(returnsWithin(
        [&] {
            try {
                s.saveAlertEvent(alertAt(*clockTime));
            } catch (const std::exception& e) {
                error = e.what();
            }
        },
        fifos));
    EXPECT_NE(error.find("is not a regular file"), std::string::npos) << error;
    EXPECT_EQ(linesOf(readAll(uploadDir() / "pending.jsonl")).size(), 1u);

    // The open queue file is a FIFO: the day file still gets the line.
    setClock(localTime(2026, 12, 16, 0, 0, 5));
    fs::remove(uploadDir() / "pending.jsonl");
    ASSERT_EQ(::mkfifo((uploadDir() / "pending.jsonl").c_str(), 0600), 0);
    std::vector<fs::path> all = fifos;
    all.push_back(uploadDir() / "pending.jsonl");
    EXPECT_TRUE(returnsWithin([&] { s.saveAlertEvent(alertAt(*clockTime)); }, all));
    // The line the 15th's FIFO could not take waited in memory and comes first.
    EXPECT_EQ(linesOf(readAll(dayFile("2026-12-16"))).size(), 2u);
    EXPECT_EQ(s.heldForDayFile(), 0);

    const auto warnings = log.warnings();
    auto mentions = [&](const std::string& text) {
        return std::count_if(warnings.begin(), warnings.end(),
                             [&](const std::string& w) { return w.find(text) != std::string::npos; });
    };
    EXPECT_EQ(mentions("Skipping metrics-2026-12-01.jsonl in the metrics folder: not a regular file"), 1);
    EXPECT_GE(mentions("Skipping uploading-1.jsonl in the upload queue: not a regular file"), 1);
    EXPECT_EQ(mentions("pending.jsonl is not a regular file"), 1);
}

// Symbolic links where the data folders belong are refused: nothing is
// written through them and "clear" deletes nothing behind them.
TEST_F(StoreTest, SymlinkedDataFoldersAreRefused) {
    const auto elsewhere = root / "elsewhere";
    fs::create_directories(elsewhere);
    writeAll(elsewhere / "precious.jsonl", "keep me\n");
    for (const char* linked : {"metrics", "upload", "base"}) {
        SCOPED_TRACE(linked);
        CapturedLog log;
        fs::remove_all(root / "Tavro Endpoint");
        if (std::string(linked) == "base") {
            fs::create_directory_symlink(elsewhere, root / "Tavro Endpoint");
        } else {
            fs::create_directories(root / "Tavro Endpoint");
            fs::create_directory_symlink(elsewhere, root / "Tavro Endpoint" / linked);
        }
        auto& s = open({.uploadEnabled = true});
        std::string error;
        try {
            s.saveAlertEvent(alertAt(*clockTime));
        } catch (const std::system_error& e) {
            error = e.what();
            EXPECT_EQ(e.code().value(), ELOOP);
        }
        if (std::string(linked) == "upload") {
            EXPECT_TRUE(error.empty()) << error;  // the day file still gets the line
            EXPECT_EQ(log.warnings().size(), 1u);
        } else {
            EXPECT_NE(error.find("is a symbolic link, refused as a data folder"), std::string::npos) << error;
        }
        s.clearAll();
        (void)s.uploadQueue().swapPendingForUpload();
        EXPECT_TRUE(s.reader().availableDays().empty());
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(elsewhere)) left.push_back(e.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{"precious.jsonl"});
        EXPECT_EQ(readAll(elsewhere / "precious.jsonl"), "keep me\n");
        fs::remove(root / "Tavro Endpoint" / linked);
        store.reset();
    }
}

// The queue never grows past its budget (half of maxStorageMB): the oldest
// batches go first, whole, and every dropped record is counted in the log.
TEST_F(StoreTest, TheUploadQueueIsHeldToItsBudgetOldestFirst) {
    CapturedLog log;
    auto& s = open({.maxStorageMB = 1, .uploadEnabled = true});
    const auto budget = s.uploadQueue().budgetBytes();
    ASSERT_EQ(budget, 512 * 1024);
    const std::string line = R"({"timestamp":")" + std::string(1000, 'x') + "\"}\n";
    const int total = 1500;  // about three budgets' worth
    for (int i = 0; i < total; ++i) {
        s.uploadQueue().copy(line);
        if (i % 97 == 0) advance(1s);  // batches get names of their own second
        ASSERT_LE(folderBytes(uploadDir()), static_cast<std::uintmax_t>(budget)) << "after line " << i;
    }
    // What is left plus what was dropped is everything, and the drops were logged.
    std::int64_t left = 0;
    std::vector<std::string> batches;
    for (const auto& e : fs::directory_iterator(uploadDir())) {
        left += static_cast<std::int64_t>(linesOf(readAll(e.path())).size());
        if (e.path().filename() != "pending.jsonl") batches.push_back(e.path().filename().string());
    }
    EXPECT_EQ(left + s.uploadQueue().droppedRecords(), total);
    EXPECT_GT(s.uploadQueue().droppedRecords(), 0);
    std::int64_t logged = 0;
    for (const auto& w : log.warnings()) {
        auto at = w.find("dropped ");
        ASSERT_NE(at, std::string::npos) << w;
        logged += std::stoll(w.substr(at + 8));
    }
    EXPECT_EQ(logged, s.uploadQueue().droppedRecords());
    // The newest lines stayed: the last one written is still queued.
    EXPECT_EQ(readAll(uploadDir() / "pending.jsonl").substr(readAll(uploadDir() / "pending.jsonl").size() - line.size()),
              line);
    std::sort(batches.begin(), batches.end());
    ASSERT_FALSE(batches.empty());
    EXPECT_GT(batches.front(), "uploading-" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                                 localTime(2026, 12, 14, 10, 15).time_since_epoch())
                                                                 .count() +
                                                             1));
}

// Files are ordered by the time they cover, not by name: after a switch from
// day files to hour files, the day's hour files are newer than its day file.
TEST_F(StoreTest, FilesAreOrderedByTheTimeTheyCover) {
    fs::create_directories(metricsDir());
    const std::string day = R"({"timestamp":"2026-12-14T09:59:00.000+01:00"})" "\n";
    const std::string hour = R"({"timestamp":"2026-12-14T11:30:00.000+01:00"})" "\n";
    writeAll(metricsDir() / "metrics-2026-12-13.jsonl", std::string(700 * 1024, 'a') + "\n");
    writeAll(dayFile("2026-12-14"), std::string(400 * 1024, 'b') + "\n" + day);
    writeAll(dayFile("2026-12-14-10"), hour);
    writeAll(dayFile("2026-12-14-11"), hour);
    setLastWrite(metricsDir() / "metrics-2026-12-13.jsonl", localTime(2026, 12, 13, 23, 59));
    setLastWrite(dayFile("2026-12-14"), localTime(2026, 12, 14, 9, 59));
    setLastWrite(dayFile("2026-12-14-10"), localTime(2026, 12, 14, 10, 59));
    setLastWrite(dayFile("2026-12-14-11"), localTime(2026, 12, 14, 11, 30));
    auto& s = open({.maxStorageMB = 1});
    EXPECT_EQ(*s.reader().metricsFiles(), (std::vector<std::string>{(metricsDir() / "metrics-2026-12-13.jsonl").string(),
                                                            dayFile("2026-12-14").string(),
                                                            dayFile("2026-12-14-10").string(),
                                                            dayFile("2026-12-14-11").string()}));
    EXPECT_EQ(s.upkeep().health().newestRecordTimestamp, "2026-12-14T11:30:00.000+01:00");
    // Pruning by size takes the oldest data first: the older day, then the
    // day file, never the newer hour files.
    s.upkeep().pruneOldestFiles(0.1);
    EXPECT_FALSE(fs::exists(metricsDir() / "metrics-2026-12-13.jsonl"));
    EXPECT_FALSE(fs::exists(dayFile("2026-12-14")));
    EXPECT_TRUE(fs::exists(dayFile("2026-12-14-10")));
}

// --- a disk's errors, put under the store in-process ------------------------

namespace {

// The errno a save failed with, or 0 when it went through.
int saveError(MetricsStorage& s, SystemTime t) {
    try {
        s.saveAlertEvent(alertAt(t));
    } catch (const std::system_error& e) {
        return e.code().value();
    }
    return 0;
}

}  // namespace

// A full disk: each save throws ENOSPC, the part of a line the disk took is
// cut off again (the file keeps whole lines only), the queue still gets every
// line, and once there is room the lines held meanwhile come first, in order.
TEST_F(StoreTest, AFullDiskKeepsWholeLinesAndLosesNone) {
    auto& s = open({.uploadEnabled = true});
    s.saveAlertEvent(alertAt(*clockTime));
    const std::string before = readAll(dayFile("2026-12-14"));
    disk->fail(tavro::test::FaultyFiles::Call::write, "/metrics/", ENOSPC, 10);  // 10 bytes, then full
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(saveError(s, *clockTime + std::chrono::seconds(i)), ENOSPC);
    EXPECT_EQ(readAll(dayFile("2026-12-14")), before);
    EXPECT_EQ(s.heldForDayFile(), 3);
    EXPECT_EQ(linesOf(readAll(uploadDir() / "pending.jsonl")).size(), 4u);

    disk->heal();
    EXPECT_NO_THROW(s.saveAlertEvent(alertAt(*clockTime + std::chrono::seconds(4))));
    EXPECT_EQ(s.heldForDayFile(), 0);
    EXPECT_EQ(readAll(dayFile("2026-12-14")), readAll(uploadDir() / "pending.jsonl"));  // every line, in order
}

// The metrics folder read-only at a day rollover: yesterday's file stays as
// it was, today's cannot be made (EROFS); every line still reaches the queue.
TEST_F(StoreTest, AReadOnlyMetricsFolderAtRolloverStillQueuesEveryLine) {
    setClock(localTime(2026, 12, 14, 23, 59, 58));
    auto& s = open({.uploadEnabled = true});
    s.saveAlertEvent(alertAt(*clockTime));
    const std::string yesterday = readAll(dayFile("2026-12-14"));
    disk->fail(tavro::test::FaultyFiles::Call::openAppend, "/metrics/", EROFS);
    setClock(localTime(2026, 12, 15, 0, 0, 5));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(saveError(s, *clockTime + std::chrono::seconds(i)), EROFS);
    EXPECT_EQ(readAll(dayFile("2026-12-14")), yesterday);
    EXPECT_FALSE(fs::exists(dayFile("2026-12-15")));
    EXPECT_EQ(linesOf(readAll(uploadDir() / "pending.jsonl")).size(), 4u);
}

// An upload folder this user may not change (EACCES: its owner or mode
// changed under the running application): copies wait in memory, and the
// open queue file, which cannot be closed into a batch, hands its lines to
// memory too, from where a run sends them; the file is cut to nothing.
TEST_F(StoreTest, AnUploadFolderThatRefusesChangesHandsItsLinesToMemory) {
    auto& s = open({.uploadEnabled = true});
    auto& q = s.uploadQueue();
    q.copy(R"({"n":0})");
    q.copy(R"({"n":1})");
    disk->fail(tavro::test::FaultyFiles::Call::openAppend, "/upload/", EACCES);
    disk->fail(tavro::test::FaultyFiles::Call::rename, "/upload/", EACCES);
    EXPECT_ANY_THROW(q.copy(R"({"n":2})"));
    EXPECT_EQ(q.memoryLineCount(), 1);
    EXPECT_TRUE(q.swapPendingForUpload().empty());
    const auto taken = q.takeMemoryLines();
    EXPECT_EQ(std::multiset<std::string>(taken.begin(), taken.end()),
              (std::multiset<std::string>{"{\"n\":0}\n", "{\"n\":1}\n", "{\"n\":2}\n"}));
    EXPECT_EQ(fs::file_size(uploadDir() / "pending.jsonl"), 0u);
    q.memoryLinesSent(3);
    EXPECT_EQ(q.memoryLineCount(), 0);
}
