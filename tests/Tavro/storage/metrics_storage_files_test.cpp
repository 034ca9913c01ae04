// The append path: folders, file periods, the cached handle, torn lines and
// failing disks.
#include "store_test_support.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <csignal>
#include <system_error>
#include <functional>
#include <optional>

using namespace tavro::storage;
using namespace tavro::storage::testing;
using namespace std::chrono_literals;

namespace {

AlertEvent alertAt(SystemTime t, std::string type = "cpu_high") {
    AlertEvent e;
    e.timestamp = t;
    e.hostname = "desk-01";
    e.alert = {std::move(type), "CPU usage exceeded threshold", "95.2%", "90%", std::nullopt, std::nullopt};
    return e;
}

mode_t modeOf(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

}  // namespace

TEST_F(StoreTest, FirstLineCreatesThePeriodFileWithPrivateModes) {
    auto& s = open();
    s.appendToCurrentFile(R"({"timestamp":"a"})" "\n");
    EXPECT_EQ(readAll(dayFile("2026-12-14")), "{\"timestamp\":\"a\"}\n");
    EXPECT_EQ(modeOf(metricsDir()), 0700u);
    EXPECT_EQ(modeOf(root / "logs/Tavro Endpoint"), 0700u);
    EXPECT_EQ(modeOf(dayFile("2026-12-14")), 0600u);
    s.appendToCurrentFile(R"({"timestamp":"b"})");  // a missing line feed is added
    EXPECT_EQ(readAll(dayFile("2026-12-14")), "{\"timestamp\":\"a\"}\n{\"timestamp\":\"b\"}\n");
}

TEST_F(StoreTest, DailyThenHourlyThenDailyRotation) {
    auto& s = open();
    s.appendToCurrentFile("{\"n\":1}\n");
    s.updateConfig({.rotationPolicy = "hourly"});
    s.appendToCurrentFile("{\"n\":2}\n");
    advance(1h);
    s.appendToCurrentFile("{\"n\":3}\n");
    s.updateConfig({.rotationPolicy = "daily"});
    s.appendToCurrentFile("{\"n\":4}\n");
    EXPECT_EQ(readAll(dayFile("2026-12-14")), "{\"n\":1}\n{\"n\":4}\n");
    EXPECT_EQ(readAll(dayFile("2026-12-14-10")), "{\"n\":2}\n");
    EXPECT_EQ(readAll(dayFile("2026-12-14-11")), "{\"n\":3}\n");

    setClock(localTime(2026, 12, 15, 0, 0, 1));  // past local midnight
    s.appendToCurrentFile("{\"n\":5}\n");
    EXPECT_EQ(readAll(dayFile("2026-12-15")), "{\"n\":5}\n");
    EXPECT_EQ(s.currentMetricsFile(), dayFile("2026-12-15").string());
    EXPECT_EQ(readAll(dayFile("2026-12-14")), "{\"n\":1}\n{\"n\":4}\n");
}

// The file's name is the day (or hour) of the zone in force; a zone change
// shows in the next name once the store reads the zone again, which a settings
// change or close() makes it do at once.
TEST_F(StoreTest, PeriodFollowsATimeZoneChange) {
    struct ZoneGuard {
        std::optional<std::string> old;
        ZoneGuard() {
            if (const char* z = ::getenv("TZ")) old = z;
        }
        ~ZoneGuard() {
            if (old) ::setenv("TZ", old->c_str(), 1);
            else ::unsetenv("TZ");
            ::tzset();
        }
    } guard;
    using namespace std::chrono;
    ::setenv("TZ", "UTC0", 1);
    setClock(sys_days{2026y / 12 / 14} + 23h + 30min);
    auto& s = open({.rotationPolicy = "hourly"});
    s.appendToCurrentFile("{\"n\":1}\n");
    EXPECT_EQ(s.currentMetricsFile(), dayFile("2026-12-14-23").string());

    ::setenv("TZ", "XST-9", 1);  // nine hours east: already the next morning
    s.updateConfig({.rotationPolicy = "hourly"});
    s.appendToCurrentFile("{\"n\":2}\n");
    EXPECT_EQ(readAll(dayFile("2026-12-15-08")), "{\"n\":2}\n");

    ::setenv("TZ", "YST+10", 1);  // ten hours west of UTC: back on the 14th
    s.close();
    s.updateConfig({.rotationPolicy = "daily"});
    s.appendToCurrentFile("{\"n\":3}\n");
    advance(24h);
    s.appendToCurrentFile("{\"n\":4}\n");
    EXPECT_EQ(readAll(dayFile("2026-12-14")), "{\"n\":3}\n");
    EXPECT_EQ(readAll(dayFile("2026-12-15")), "{\"n\":4}\n");
    EXPECT_EQ(readAll(dayFile("2026-12-14-23")), "{\"n\":1}\n");

    // Before 1970 the days still start at local midnight.
    setClock(sys_days{1969y / 12 / 31} + 9h + 59min);  // 23:59 the day before, ten hours west
    s.appendToCurrentFile("{\"n\":5}\n");
    EXPECT_EQ(readAll(dayFile("1969-12-30")), "{\"n\":5}\n");
}

TEST_F(StoreTest, CachedHandleFollowsDeletionReplacementAndClose) {
    auto& s = open();
    s.appendToCurrentFile("{\"n\":1}\n");
    fs::remove(dayFile("2026-12-14"));  // another program deletes the file
    s.appendToCurrentFile("{\"n\":2}\n");
    EXPECT_EQ(readAll(dayFile("2026-12-14")), "{\"n\":2}\n");

    writeAll(metricsDir() / "other", "{\"x\":0}\n");  // another file moved into place
    fs::rename(metricsDir() / "other", dayFile("2026-12-14"));
    s.appendToCurrentFile("{\"n\":3}\n");
    EXPECT_EQ(readAll(dayFile("2026-12-14")), "{\"x\":0}\n{\"n\":3}\n");

    s.close();
    s.appendToCurrentFile("{\"n\":4}\n");
    EXPECT_EQ(readAll(dayFile("2026-12-14")), "{\"x\":0}\n{\"n\":3}\n{\"n\":4}\n");

    // a restart on the same day appends to the existing file
    open();
    store->appendToCurrentFile("{\"n\":5}\n");
    EXPECT_EQ(linesOf(readAll(dayFile("2026-12-14"))).back(), "{\"n\":5}");
}

// The folders are held open between saves: when another folder, or a link,
// takes the place of the metrics or base folder, the next line goes to the
// folder now at the path (never through a link), and nothing more is written
// into the folder that was moved away.
TEST_F(StoreTest, HeldFoldersFollowTheirPaths) {
    const fs::path base = root / "Tavro Endpoint";
    const fs::path moved = root / "moved";
    struct Case {
        const char* name;
        std::function<void()> change;
        fs::path movedFile;  // the file that must not grow
        bool refused;        // a link now stands at the path
    };
    const std::vector<Case> cases{
        {"metrics folder replaced by a new one",
         [&] {
             fs::rename(metricsDir(), moved);
             fs::create_directory(metricsDir());
         },
         moved / "metrics-2026-12-14.jsonl", false},
        {"metrics folder deleted", [&] { fs::remove_all(metricsDir()); }, {}, false},
        {"metrics folder replaced by a link to it",
         [&] {
             fs::rename(metricsDir(), moved);
             fs::create_directory_symlink(moved, metricsDir());
         },
         moved / "metrics-2026-12-14.jsonl", true},
        {"base folder replaced by a link to it",
         [&] {
             fs::rename(base, moved);
             fs::create_directory_symlink(moved, base);
         },
         moved / "metrics/metrics-2026-12-14.jsonl", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(base);  // a link itself, when one was placed there
        fs::remove_all(moved);
        auto& s = open();
        s.saveAlertEvent(alertAt(*clockTime, "first"));
        c.change();
        const std::string before = c.movedFile.empty() ? "" : readAll(c.movedFile);
        std::string error;
        try {
            s.saveAlertEvent(alertAt(*clockTime, "second"));
        } catch (const std::system_error& e) {
            error = e.what();
            EXPECT_EQ(e.code().value(), ELOOP);
        }
        if (!c.movedFile.empty()) EXPECT_EQ(readAll(c.movedFile), before);
        if (c.refused) {
            EXPECT_NE(error.find("is a symbolic link, refused as a data folder"), std::string::npos) << error;
        } else {
            EXPECT_TRUE(error.empty()) << error;
            const auto lines = linesOf(readAll(dayFile("2026-12-14")));
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(lines[0].find("\"second\""), std::string::npos) << lines[0];
        }
        store.reset();
    }
}

// A crash mid-write leaves a last line without its line feed: the next line
// must start on a line of its own instead of being glued to the torn one.
TEST_F(StoreTest, AppendAfterTornLastLineStartsOnANewLine) {
    fs::create_directories(metricsDir());
    fs::create_directories(uploadDir());
    writeAll(dayFile("2026-12-14"), "{\"n\":1}\n{\"n\":2,\"cut");
    writeAll(uploadDir() / "pending.jsonl", "{\"n\":1}\n{\"n\":2,\"cut");
    auto& s = open({.uploadEnabled = true});
    s.saveAlertEvent(alertAt(*clockTime));
    s.saveAlertEvent(alertAt(*clockTime));
    for (const auto& file : {dayFile("2026-12-14"), uploadDir() / "pending.jsonl"}) {
        auto lines = linesOf(readAll(file));
        ASSERT_EQ(lines.size(), 4u) << file;
        EXPECT_EQ(lines[1], "{\"n\":2,\"cut");
        EXPECT_EQ(lines[2].rfind("{\"timestamp\":", 0), 0u);
        EXPECT_EQ(lines[3], lines[2]);
    }
    EXPECT_EQ(s.reader().loadAlertEvents("2026-12-14").size(), 2u);
}

TEST_F(StoreTest, StorageOffWritesNothingAnywhere) {
    auto& s = open({.storageEnabled = false, .uploadEnabled = true});
    EXPECT_NO_THROW(s.saveAlertEvent(alertAt(*clockTime)));
    EXPECT_TRUE(fs::is_empty(metricsDir()));
    EXPECT_FALSE(fs::exists(uploadDir()));
}

TEST_F(StoreTest, TextThatIsNotUtf8IsRefusedAndNothingIsWritten) {
    auto& s = open();
    try {
        s.appendToCurrentFile("{\"name\":\"\xff\xfe\"}\n");
        FAIL() << "no error";
    } catch (const StorageException& e) {
        EXPECT_EQ(e.error(), StorageError::encodingFailed);
    }
    EXPECT_FALSE(fs::exists(dayFile("2026-12-14")));
}

TEST_F(StoreTest, MetricsFolderThatIsAFileGivesTypedErrorsAndEmptyReaders) {
    fs::create_directories(root / "Tavro Endpoint");
    writeAll(metricsDir(), "not a folder");
    auto& s = open();
    try {
        s.saveAlertEvent(alertAt(*clockTime));
        FAIL() << "no error";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOTDIR);
    }
    EXPECT_TRUE(s.reader().availableDays().empty());
    EXPECT_TRUE(s.reader().loadAllAlertEvents().empty());
    EXPECT_EQ(s.upkeep().health().totalFilesCount, 0);
    s.clearAll();
    EXPECT_EQ(readAll(metricsDir()), "not a folder");
}

// A file that cannot grow (a file-size limit, EFBIG from the kernel itself):
// the save throws the file system's error, the lines stored before stay
// intact, and no half line is left behind for the next append. (A full disk
// is the same path with ENOSPC: AFullDiskKeepsWholeLinesAndLosesNone.)
TEST_F(StoreTest, AFileThatCannotGrowReportsTheErrorAndKeepsEarlierLines) {
    const auto base = root / "limit";
    fs::create_directories(base);
    struct rlimit saved {};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 40 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto s = std::make_unique<MetricsStorage>(MonitorConfig{}, StorageLocation{base.string(), (base / "logs").string()},
                                              [t = clockTime] { return *t; });
    const std::string line = "{\"timestamp\":\"" + std::string(1000, 'x') + "\"}\n";
    int written = 0;
    int error = 0;
    for (int i = 0; i < 200 && !error; ++i) {
        try {
            s->appendToCurrentFile(line);
            ++written;
        } catch (const std::system_error& e) {
            error = e.code().value();
        }
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_EQ(error, EFBIG);
    EXPECT_GT(written, 10);
    const auto text = readAll(base / "metrics/metrics-2026-12-14.jsonl");
    EXPECT_EQ(text.size(), line.size() * static_cast<size_t>(written));  // whole lines only
    for (const auto& l : linesOf(text)) EXPECT_EQ(l + "\n", line);
}

TEST_F(StoreTest, AuditLineFormat) {
    CapturedLog log;
    auto& s = open();
    s.logAudit("clear_all", {{"files_deleted", "0"}});
    s.logAudit("monitor_stop");
    s.logAudit("prune_age", {{"files_deleted", "3"}, {"retention_days", "7"}});
    EXPECT_EQ(log.audits(), (std::vector<std::string>{"[clear_all] files_deleted=0", "[monitor_stop]",
                                                      "[prune_age] files_deleted=3, retention_days=7"}));
}
