/*
 * Checks the file log and the static Logger in front of it. A line given to FileLog::write may
 * wait in a buffer; drain finishes work under way but leaves waiting lines unwritten, so the tests
 * can tell buffered lines from written ones. Fixture supplies a folder, preferences and a movable
 * clock for the FileLog tests that share it. They cover the threshold, flush triggers, rotation
 * and unusable destinations, and the Logger test then compares captured system log records with
 * the file.
 */
#include "Tavro/model/logger.h"

#include "platform/fs_util.h"
#include "platform/subprocess.h"
#include "support/log_capture.h"
#include "support/tavro_temp_dir.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <csignal>

#include <atomic>
#include <mutex>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

using namespace tavro::model;
using namespace tavro::platform;
using tavro::test::TempDir;

namespace {

using tavro::test::LogCapture;

// A file log in "<tmp>/Tavro Endpoint/tavro.log" (the folder name has a space) with its own
// preferences and a clock the test moves.
struct Fixture {
    // Declared first because the other paths derive from it, and so destroyed last, after the log
    // and the preferences that use the folder.
    TempDir dir;
    Preferences prefs{dir / "prefs/preferences.json", ""};
    // Shared with the clock function given to the log, which keeps its own pointer. The atomic
    // lets the test move the time even if the log reads it on another thread.
    std::shared_ptr<std::atomic<long long>> nowMs = std::make_shared<std::atomic<long long>>(0);
    std::string folder = dir / "Tavro Endpoint";
    std::string path = folder + "/tavro.log";
    std::unique_ptr<FileLog> log;

    // The gzip path is a parameter so that a test can name a program that does not exist.
    explicit Fixture(std::string gzip = "/usr/bin/gzip") {
        auto clock = nowMs;
        log = std::make_unique<FileLog>(
            path, prefs, "test.logger.file",
            [clock] { return FileLog::SteadyClock::time_point(std::chrono::milliseconds(clock->load())); },
            std::move(gzip));
    }
    // Waits for pending work without forcing out buffered lines. A missing file gives a marker
    // text, which keeps it apart from a file that exists but is empty.
    std::string contents() {
        log->drain();
        return readFile(path).value_or("<missing>");
    }
    // Zero stands for a missing file as well as an empty one, so a test that cares about the
    // difference must call readFile itself.
    size_t lines() {
        auto c = contents();
        return c == "<missing>" ? 0 : static_cast<size_t>(std::count(c.begin(), c.end(), '\n'));
    }
};

// The -t option makes gzip check the archive's integrity without unpacking it to disk.
bool gzipIntact(const std::string& path) {
    return runSubprocess("/usr/bin/gzip", {"-t", path}).succeeded();
}

}  // namespace

// Values outside the levels, such as 9 and -1, fall back to 2 (warnings and up). The text "1" is
// read as the number 1, and verboseLogging on its own does not lower the threshold.
TEST(FileLog, ThresholdComesFromTheLogLevelPreference) {
    struct Case {
        const char* name;
        std::optional<PrefValue> logLevel;
        bool verbose;
        int expected;
    } cases[] = {
        {"absent", std::nullopt, false, 2}, {"debug", PrefValue(0), false, 0},
        {"error", PrefValue(3), false, 3},  {"too high", PrefValue(9), false, 2},
        {"negative", PrefValue(-1), false, 2}, {"text", PrefValue("1"), false, 1},
        {"legacy verbose alone", std::nullopt, true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        if (c.logLevel) ASSERT_EQ(f.prefs.set("logLevel", *c.logLevel), "");
        if (c.verbose) ASSERT_EQ(f.prefs.set("verboseLogging", true), "");
        EXPECT_EQ(f.log->configuredLogLevel(), c.expected);
        f.log->write("d", Logger::Level::debug, Logger::Category::general);
        f.log->write("i", Logger::Level::info, Logger::Category::general);
        f.log->write("w", Logger::Level::warn, Logger::Category::general);
        // The error must come last: it passes every threshold tried here and flushes the lines
        // waiting before it, so the count below sees them all.
        f.log->write("e", Logger::Level::error, Logger::Category::general);
        // Four levels are written and those below the threshold are dropped: a threshold of 2
        // leaves the warning and the error, 4 - 2 = 2 lines.
        EXPECT_EQ(f.lines(), static_cast<size_t>(4 - c.expected));
    }
}

TEST(FileLog, LineFormat) {
    Fixture f;
    f.log->write("❌ disk gone", Logger::Level::error, Logger::Category::storage);
    f.log->write("two\nlines", Logger::Level::error, Logger::Category::ui);
    auto text = f.contents();
    // The timestamp has milliseconds but no zone suffix. The cross mark is part of the message
    // passed in, as FileLog adds no prefix of its own.
    std::regex first(R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\] \[ERROR\] \[storage\] ❌ disk gone\n)");
    EXPECT_TRUE(std::regex_search(text, first)) << text;
    // A line break inside a message cannot start a line of its own.
    EXPECT_NE(text.find("] [ERROR] [ui] two\\nlines\n"), std::string::npos) << text;
}

TEST(FileLog, BuffersUntilTenLinesAnErrorOrFiveSeconds) {
    {
        SCOPED_TRACE("ten lines");
        Fixture f;
        // At the default threshold info lines would be dropped, and the zero count below would
        // then prove nothing about buffering.
        ASSERT_EQ(f.prefs.set("logLevel", 1), "");
        for (int i = 0; i < 9; ++i) f.log->write("info", Logger::Level::info, Logger::Category::general);
        EXPECT_EQ(f.lines(), 0u);
        // The file does not even exist until the first flush, and the tenth line brings out all
        // ten at once.
        EXPECT_FALSE(readFile(f.path));
        f.log->write("tenth", Logger::Level::info, Logger::Category::general);
        EXPECT_EQ(f.lines(), 10u);
    }
    {
        SCOPED_TRACE("error flushes waiting lines");
        Fixture f;
        ASSERT_EQ(f.prefs.set("logLevel", 1), "");
        for (int i = 0; i < 3; ++i) f.log->write("info", Logger::Level::info, Logger::Category::general);
        EXPECT_EQ(f.lines(), 0u);
        // The error goes out together with the three waiting lines, in one flush: 3 + 1 = 4.
        f.log->write("bad", Logger::Level::error, Logger::Category::general);
        EXPECT_EQ(f.lines(), 4u);
    }
    {
        SCOPED_TRACE("five seconds");
        Fixture f;
        // The clock stands at 0 here. The write at 4999 ms still waits, while the one at 5000 ms
        // flushes all three lines, so the limit itself counts as reached.
        f.log->write("warn", Logger::Level::warn, Logger::Category::general);
        *f.nowMs = 4999;
        f.log->write("warn", Logger::Level::warn, Logger::Category::general);
        EXPECT_EQ(f.lines(), 0u);
        *f.nowMs = 5000;
        f.log->write("warn", Logger::Level::warn, Logger::Category::general);
        EXPECT_EQ(f.lines(), 3u);
    }
    {
        SCOPED_TRACE("flush");
        Fixture f;
        f.log->write("only", Logger::Level::warn, Logger::Category::general);
        EXPECT_EQ(f.lines(), 0u);
        f.log->flush();
        EXPECT_EQ(f.lines(), 1u);
    }
}

TEST(FileLog, FirstWriteCreatesAPrivateFileWithExactlyTheBufferedLines) {
    Fixture f;
    // initialize creates the folder and the file before any line is written. The modes let only
    // the owner in, and the 0777 mask strips the file type bits that stat also returns.
    f.log->initialize();
    f.log->drain();
    EXPECT_EQ(readFile(f.path), "");
    struct stat st {};
    ASSERT_EQ(::stat(f.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(f.folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A second log skips initialize, so its first flush has to create the folder and the file. The
    // count of two shows that nothing but the buffered lines was written, with no header.
    Fixture g;
    g.log->write("a", Logger::Level::warn, Logger::Category::general);
    g.log->write("b", Logger::Level::error, Logger::Category::network);
    auto text = g.contents();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    EXPECT_NE(text.find("] [WARN] [general] a\n"), std::string::npos);
}

TEST(FileLog, RotatesAtTenMebibytesIntoShiftedGzipArchives) {
    Fixture f;
    ASSERT_EQ(ensureDirectory(f.folder), "");
    // Older archives, each marked by its content.
    for (int n = 1; n <= 3; ++n)
        ASSERT_EQ(writeFileAtomic(f.path + "." + std::to_string(n) + ".gz", "archive " + std::to_string(n)), "");

    // One byte short of the limit after the write: no rotation.
    const std::string probe = "[2024-01-01T00:00:00.000] [ERROR] [general] x\n";
    // Measured on a separate log so that the filler sizes below follow the real format. The
    // comparison with the probe confirms the length, which holds because the timestamp has a fixed
    // width.
    auto lineLength = [&] {
        Fixture measure;
        measure.log->write("x", Logger::Level::error, Logger::Category::general);
        return measure.contents().size();
    }();
    ASSERT_EQ(lineLength, probe.size());
    // Filler plus one line comes to exactly one byte under the limit. The error level makes the
    // line reach the file at once instead of waiting in the buffer.
    ASSERT_EQ(writeFileAtomic(f.path, std::string(FileLog::kRotationBytes - 1 - lineLength, 'a')), "");
    f.log->write("x", Logger::Level::error, Logger::Category::general);
    EXPECT_EQ(f.contents().size(), FileLog::kRotationBytes - 1);
    EXPECT_EQ(readFile(f.path + ".1.gz"), "archive 1");

    // Exactly the limit after the write: rotated and compressed.
    f.log->flush();  // let go of the file before the test replaces it
    ASSERT_EQ(writeFileAtomic(f.path, std::string(FileLog::kRotationBytes - lineLength, 'b')), "");
    f.log->write("x", Logger::Level::error, Logger::Category::general);
    f.log->drain();
    // Neither the log nor the uncompressed ".1" step remains; the content is now only in ".1.gz".
    EXPECT_FALSE(readFile(f.path));
    EXPECT_FALSE(readFile(f.path + ".1"));
    EXPECT_TRUE(gzipIntact(f.path + ".1.gz"));
    auto unpacked = runSubprocess("/usr/bin/gzip", {"-dc", f.path + ".1.gz"});
    ASSERT_TRUE(unpacked.succeeded());
    // The full size shows that the line which reached the limit went into the archive and was not
    // carried over to a new file.
    EXPECT_EQ(unpacked.standardOutput.size(), FileLog::kRotationBytes);
    // Each older archive moves up one number: 1 becomes 2 and 2 becomes 3. The old number 3 is
    // dropped, so at most three are kept.
    EXPECT_EQ(readFile(f.path + ".2.gz"), "archive 1");
    EXPECT_EQ(readFile(f.path + ".3.gz"), "archive 2");
    EXPECT_FALSE(readFile(f.path + ".4.gz"));

    // The next write starts a fresh file.
    f.log->write("fresh", Logger::Level::error, Logger::Category::general);
    auto text = f.contents();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    EXPECT_NE(text.find("fresh"), std::string::npos);
}

// The file already stands at the limit, so one more line triggers rotation. Compression cannot
// run, and the renamed ".1" must then stay, since it holds the only copy of those lines.
TEST(FileLog, MissingGzipLeavesTheRotatedFileUncompressed) {
    LogCapture capture;
    Fixture f("/nonexistent/gzip");
    ASSERT_EQ(ensureDirectory(f.folder), "");
    ASSERT_EQ(writeFileAtomic(f.path, std::string(FileLog::kRotationBytes, 'c')), "");
    f.log->write("x", Logger::Level::error, Logger::Category::general);
    f.log->drain();
    EXPECT_TRUE(readFile(f.path + ".1"));
    EXPECT_FALSE(readFile(f.path + ".1.gz"));
}

TEST(FileLog, UnwritableDestinationsLogOneClearLineAndNeverThrow) {
    struct Case {
        const char* name;
        // Builds the log path inside the case's temporary folder and first puts any obstacle
        // there, so it has to run before the log is constructed.
        std::function<std::string(const TempDir&)> path;
        const char* expected;
    } cases[] = {
        {"log folder cannot be created",
         [](const TempDir& d) {
             // A regular file stands where a parent folder is needed, so creating the folder fails
             // whatever the user's rights.
             EXPECT_EQ(writeFileAtomic(d / "blocker", "x"), "");
             return d / "blocker/Tavro Endpoint/tavro.log";
         },
         "cannot create the log folder"},
        // A full disk as the file-size limit shows it (binds root too).
        {"disk full", [](const TempDir& d) { return d / "tavro.log"; }, "File too large"},
        // Never waited on, never written into: a FIFO, a device.
        {"a FIFO at the log path",
         [](const TempDir& d) {
             EXPECT_EQ(::mkfifo((d / "tavro.log").c_str(), 0600), 0);
             return d / "tavro.log";
         },
         "not a regular file"},
        {"a device at the log path", [](const TempDir&) { return std::string("/dev/full"); }, "not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture capture;
        TempDir dir;
        Preferences prefs(dir / "preferences.json", "");
        const bool limit = std::string(c.name) == "disk full";
        struct rlimit saved {};
        ::getrlimit(RLIMIT_FSIZE, &saved);
        if (limit) {
            // By default this signal ends the process when a write passes the size limit. Once it
            // is ignored, the write fails with EFBIG instead, whose text is "File too large".
            std::signal(SIGXFSZ, SIG_IGN);
            struct rlimit tiny = saved;
            // Eight bytes is less than one log line. Only the soft limit is lowered, so it can be
            // raised again without special rights.
            tiny.rlim_cur = 8;
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
        }
        {
            // The inner block destroys the log while the size limit still applies and before the
            // records are read, so a message from its destructor would be counted too.
            FileLog log(c.path(dir), prefs, "test.logger.file");
            log.initialize();
            for (int i = 0; i < 3; ++i) log.write("lost", Logger::Level::error, Logger::Category::general);
            log.flush();
        }
        // Restored ahead of the assertions, because a failing ASSERT leaves the test at once and
        // would keep the limit for later tests.
        if (limit) ::setrlimit(RLIMIT_FSIZE, &saved);
        auto records = capture.records();
        // Initializing, three writes and a flush all meet the same obstacle, yet it is reported
        // once and not per attempt.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].type, LogType::Error);
        EXPECT_NE(records[0].message.find(c.expected), std::string::npos) << records[0].message;
    }
}

TEST(Logger, SendsEveryMessageToTheSystemLogWithPrefixes) {
    TempDir dir;
    ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    // The two variables are set before the first Logger call, so that its log file lands in the
    // temporary folder, as the path check further down confirms.
    LogCapture capture;
    Logger::error("upload failed", Logger::Category::network);
    Logger::error("save failed", "disk full", Logger::Category::storage);
    Logger::warning("slow", Logger::Category::collection);
    Logger::info("started");
    Logger::debug("detail", Logger::Category::ui);
    Logger::flush();
    auto r = capture.records();
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[0].subsystem, "com.menix.tavro");
    EXPECT_EQ(r[0].category, "network");
    EXPECT_EQ(r[0].type, LogType::Error);
    // Logger adds the mark itself for errors and warnings; info and debug messages pass unchanged.
    // A separate detail text is joined on with a colon, as in the next record.
    EXPECT_EQ(r[0].message, "❌ upload failed");
    EXPECT_EQ(r[1].message, "❌ save failed: disk full");
    EXPECT_EQ(r[2].message, "⚠️ slow");
    EXPECT_EQ(r[2].category, "collection");
    EXPECT_EQ(r[2].type, LogType::Warning);  // on standard error where no journal runs
    EXPECT_EQ(r[3].message, "started");
    EXPECT_EQ(r[3].type, LogType::Notice);  // in the journal only
    EXPECT_EQ(r[4].type, LogType::Debug);

    EXPECT_EQ(Logger::logFilePath(), dir / "state/Tavro Endpoint/tavro.log");
    EXPECT_EQ(Logger::fileLog().queueLabel(), "com.menix.tavro.logger.file");
    // Default threshold: only the errors and the warning reach the file.
    auto text = readFile(Logger::logFilePath()).value_or("");
    // Two errors and one warning make three lines. The info and debug messages were captured
    // above, so the threshold limits the file but not the system log.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
    EXPECT_EQ(text.find("started"), std::string::npos);
}

// Category names are lower case and matched exactly, so "General" finds nothing, while level names
// are written in capitals.
TEST(LoggerCategory, NamesRoundTrip) {
    for (auto c : {Logger::Category::general, Logger::Category::collection, Logger::Category::storage, Logger::Category::network,
                   Logger::Category::ui})
        EXPECT_EQ(categoryFromName(categoryName(c)), c);
    EXPECT_EQ(categoryFromName("General"), std::nullopt);
    EXPECT_EQ(levelText(Logger::Level::warn), "WARN");
    EXPECT_EQ(levelText(Logger::Level::fault), "FAULT");
}
