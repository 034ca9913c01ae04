// The readers: days, the files of a day, alert lines, and damaged input.
#include "store_test_support.h"

#include <atomic>
#include <thread>

using namespace tavro::storage;
using namespace tavro::storage::testing;
using namespace std::chrono_literals;

namespace {
// Builds one alert line without its newline, so that callers can end it with "\n" or "\r\n", or
// cut it. The arguments go in unescaped and must not need JSON escaping.
std::string alertLine(const std::string& stamp, const std::string& type) {
    return R"({"timestamp":")" + stamp + R"(","hostname":"h","eventType":"alert","alert":{"type":")" + type +
           R"(","message":"m","value":"v"}})";
}
// Cuts paths down to file names, so that the expected lists do not depend on where the test folder
// lies.
std::vector<std::string> names(const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    for (auto& p : paths) out.push_back(fs::path(p).filename().string());
    return out;
}
}  // namespace

TEST_F(StoreTest, AvailableDaysAndTheFilesOfADay) {
    auto& s = open();
    for (auto n : {"metrics-2026-12-01.jsonl", "metrics-2026-12-02-13.jsonl", "metrics-2026-12-02.jsonl",
                   "metrics-2026-12-10.jsonl", "metrics-2026-12-1-05.jsonl", "metrics-short.jsonl", "other.jsonl",
                   "metrics-2026-12-03.txt"})
        writeAll(metricsDir() / n, "{}\n");
    // A day is at most the first ten characters after "metrics-", unchecked: "2026-12-1-05" gives
    // "2026-12-1-" and "short" stays as it is. The two files of 2026-12-02 give one entry, and the
    // order is descending by text, where '0' comes after '-'.
    EXPECT_EQ(s.reader().availableDays(), (std::vector<std::string>{"short", "2026-12-10", "2026-12-1-", "2026-12-02", "2026-12-01"}));
    const auto files = *s.reader().metricsFiles();
    EXPECT_EQ(names(DayFileReader::filterFilesForDay(files, "2026-12-02")),
              (std::vector<std::string>{"metrics-2026-12-02-13.jsonl", "metrics-2026-12-02.jsonl"}));
    // Day "2026-12-1" must not pick up metrics-2026-12-10.jsonl, so a plain prefix match would not
    // do.
    EXPECT_EQ(names(DayFileReader::filterFilesForDay(files, "2026-12-1")),
              (std::vector<std::string>{"metrics-2026-12-1-05.jsonl"}));
}

TEST_F(StoreTest, AlertEventsNewestFirstAcrossDays) {
    auto& s = open();
    writeAll(dayFile("2026-12-01"), alertLine("2026-12-01T08:00:00Z", "a") + "\n" + alertLine("2026-12-01T23:00:00Z", "b") + "\n");
    // The hour file comes before the day file of the same date, which is why "c" precedes "d"
    // although both have the stamp 03:00.
    writeAll(dayFile("2026-12-02-03"), alertLine("2026-12-02T03:00:00Z", "c") + "\n");
    writeAll(dayFile("2026-12-02"), alertLine("2026-12-02T03:00:00Z", "d") + "\n" + alertLine("2026-12-02T01:00:00Z", "e") + "\n");
    std::vector<std::string> order;
    for (auto& e : s.reader().loadAllAlertEvents()) order.push_back(e.alert.type);
    EXPECT_EQ(order, (std::vector<std::string>{"c", "d", "e", "b", "a"}));  // equal dates keep file order
    order.clear();
    for (auto& e : s.reader().loadAlertEvents("2026-12-02")) order.push_back(e.alert.type);
    EXPECT_EQ(order, (std::vector<std::string>{"c", "d", "e"}));
}

TEST_F(StoreTest, MissingFolderGivesEmptyReaders) {
    auto& s = open();
    fs::remove_all(metricsDir());
    // A folder that cannot be listed gives an empty optional, as does a named file that is
    // missing; the readers that return lists give empty lists instead.
    EXPECT_FALSE(s.reader().metricsFiles());
    EXPECT_TRUE(s.reader().availableDays().empty());
    EXPECT_TRUE(s.reader().loadAllAlertEvents().empty());
    EXPECT_TRUE(s.reader().loadAlertEvents("2026-12-14").empty());
    EXPECT_FALSE(s.reader().loadAlertEventsFromFile((metricsDir() / "none.jsonl").string()));
}

// Damaged lines are skipped one by one; one bad byte never costs the rest of
// the file.
TEST_F(StoreTest, DamagedLinesAreSkippedOneByOne) {
    auto& s = open();
    const std::string good = alertLine("2026-12-14T09:00:00Z", "cpu_high");
    const std::string huge = R"({"timestamp":"2026-12-14T09:00:01Z","hostname":")" + std::string(3 * 1024 * 1024, 'h') +
                             R"(","eventType":"alert","alert":{"type":"big","message":"m","value":"v"}})";
    writeAll(dayFile("2026-12-14"),
             good + "\n" +
             "not json at all\n" +
             "\r\n\n" +
             "{\"eventType\":\"alert\",\"name\":\"\xff\xfe\"}\n" +  // not UTF-8
             huge + "\n" +
             good + "\r\n" +
             alertLine("2026-12-14T09:00:02Z", "torn").substr(0, 60));  // torn last line
    auto events = s.reader().loadAlertEventsFromFile(dayFile("2026-12-14").string());
    ASSERT_TRUE(events);
    // The three are the first good line, the 3 MB one and the good one ending in "\r\n". The torn
    // line stops inside its "eventType" key and does not parse.
    ASSERT_EQ(events->size(), 3u);
    EXPECT_EQ((*events)[1].alert.type, "big");
    EXPECT_EQ((*events)[1].hostname.size(), 3u * 1024 * 1024);
}

// A file cut short while it is read: the reader returns what it saw, whole
// lines only, and never crashes.
TEST_F(StoreTest, FileTruncatedWhileRead) {
    auto& s = open();
    std::string text;
    for (int i = 0; i < 2000; ++i) text += alertLine("2026-12-14T09:00:00Z", "n" + std::to_string(i)) + "\n";
    const auto path = dayFile("2026-12-14");
    writeAll(path, text);
    std::atomic<bool> stop{false};
    // Cuts the file to between a half and an eighth of its size, then writes it whole again, until
    // told to stop.
    std::thread cutter([&] {
        for (int round = 0; !stop; ++round) {
            fs::resize_file(path, text.size() / (2 + round % 7));
            std::this_thread::yield();
            writeAll(path, text);
        }
    });
    for (int i = 0; i < 20; ++i) {
        auto events = s.reader().loadAlertEventsFromFile(path.string());
        // A read that collides with the rewriting may give no result at all, which is accepted.
        if (!events) continue;
        EXPECT_LE(events->size(), 2000u);
        // Use EXPECT and not ASSERT in this loop: ASSERT would return while the thread is still
        // joinable, and its destructor would end the whole test program.
        for (size_t k = 0; k < events->size(); ++k) EXPECT_EQ((*events)[k].alert.type[0], 'n');
    }
    stop = true;
    cutter.join();
}
