// Reading a stored day in parallel byte ranges: the samples of the day's hour
// files and day file in time order, whatever the cut of the ranges; cancel
// and progress; damaged lines skip only themselves.
#include "store_test_support.h"

#include "Tavro/model/line_codec.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <sys/stat.h>
#include <thread>

using namespace tavro::storage;
using namespace tavro::storage::testing;
using tavro::model::SystemMetrics;

namespace {

std::string sampleLine(const std::string& stamp, const std::string& host = "h") {
    SystemMetrics s;
    s.timestamp = stamp;
    s.hostname = host;
    s.cpu = tavro::model::CPUMetrics{1.5, 1.25, 1.0, 8, 18.8};
    return tavro::model::lines::encode(s);
}

std::vector<std::string> hostsOf(const std::vector<SystemMetrics>& samples) {
    std::vector<std::string> out;
    for (const auto& s : samples) out.push_back(s.hostname);
    return out;
}

}  // namespace

TEST_F(StoreTest, ADayReadsInTimeOrderWhateverTheRanges) {
    auto& s = open();
    // The day file was written after a switch back from hour files: its
    // samples interleave with the hour file's by their instants, in two zones.
    writeAll(dayFile("2026-12-14-09"),
             sampleLine("2026-12-14T09:00:00.000+01:00", "h09-a") + "\n" +   // 08:00Z
             sampleLine("2026-12-14T09:30:00.000+01:00", "h09-b") + "\n");   // 08:30Z
    writeAll(dayFile("2026-12-14"),
             sampleLine("2026-12-14T07:59:59.500Z", "d-1") + "\n" +
             R"({"event_type":"watched_process","timestamp":"2026-12-14T08:10:00.000Z","hostname":"w"})" "\n" +
             "not json\n" +
             sampleLine("2026-12-14T08:00:00.000Z", "d-2") + "\r\n" +        // equal instant: after the hour file's
             "\n" +
             sampleLine("2026-12-14T08:15:00.000Z", "d-3") + "\n" +
             R"({"timestamp":"2026-12-14T08:20:00Z","hostname":"h","eventType":"alert","alert":{}})" "\n" +
             sampleLine("no date", "d-undated") + "\n" +
             sampleLine("2026-12-14T08:45:00.000Z", "d-4").substr(0, 40) + "\n" +  // torn
             sampleLine("2026-12-14T10:00:00.000Z", "d-5"));                    // no line feed at the end
    writeAll(dayFile("2026-12-15"), sampleLine("2026-12-15T00:00:00.000Z", "other day") + "\n");

    const std::vector<std::string> expected = {"d-1", "h09-a", "d-2", "d-3", "h09-b", "d-5", "d-undated"};
    EXPECT_EQ(hostsOf(s.reader().loadMetrics("2026-12-14")), expected);
    for (std::uint64_t range : {1, 2, 7, 64, 100, 333, 4096}) {
        for (unsigned threads : {1u, 3u, 8u}) {
            DayReadOptions o;
            o.rangeBytes = range;
            o.threads = threads;
            const DayRead read = s.reader().loadMetrics("2026-12-14", o);
            EXPECT_FALSE(read.cancelled);
            EXPECT_EQ(hostsOf(read.samples), expected) << "range " << range << ", threads " << threads;
        }
    }
    // The same records the one-file reader gives, only reordered.
    auto plain = *s.reader().loadMetricsFromFile(dayFile("2026-12-14").string());
    auto day = s.reader().loadMetrics("2026-12-14");
    for (const auto& p : plain) EXPECT_NE(std::find(day.begin(), day.end(), p), day.end()) << p.hostname;
}

TEST_F(StoreTest, ADayReadReportsProgressAndStopsWhenCancelled) {
    auto& s = open();
    std::string text;
    for (int i = 0; i < 2000; ++i) {
        char stamp[40];
        std::snprintf(stamp, sizeof stamp, "2026-12-14T%02d:%02d:%02d.000Z", i / 3600, i / 60 % 60, i % 60);
        text += sampleLine(stamp) + "\n";
    }
    writeAll(dayFile("2026-12-14"), text);

    std::mutex m;
    std::vector<double> reported;
    DayReadOptions o;
    o.rangeBytes = 4096;
    o.threads = 4;
    o.progress = [&](double f) {
        std::lock_guard lock(m);
        reported.push_back(f);
    };
    const DayRead whole = s.reader().loadMetrics("2026-12-14", o);
    EXPECT_EQ(whole.samples.size(), 2000u);
    ASSERT_FALSE(reported.empty());
    EXPECT_TRUE(std::is_sorted(reported.begin(), reported.end()));
    EXPECT_DOUBLE_EQ(reported.back(), 1.0);

    std::atomic<bool> cancel{true};
    o.cancel = &cancel;
    o.progress = nullptr;
    const DayRead before = s.reader().loadMetrics("2026-12-14", o);
    EXPECT_TRUE(before.cancelled);
    EXPECT_TRUE(before.samples.empty());

    // Cancelled from the first report on: the read ends early and returns nothing.
    cancel = false;
    o.progress = [&](double) { cancel = true; };
    const DayRead during = s.reader().loadMetrics("2026-12-14", o);
    EXPECT_TRUE(during.cancelled);
    EXPECT_TRUE(during.samples.empty());
}

// A day file rewritten while it is read (after its lines were counted):
// every line that starts in a range when the range is read still arrives,
// more of them than were counted included, in time order.
TEST_F(StoreTest, ADayFileRewrittenWhileReadLosesNoLine) {
    auto& s = open();
    auto text = [](int lines, const std::string& host, int hour) {
        std::string t;
        for (int i = 0; i < lines; ++i) {
            char stamp[40];
            std::snprintf(stamp, sizeof stamp, "2026-12-14T%02d:%02d:%02d.000Z", hour, i / 60, i % 60);
            t += sampleLine(stamp, host + std::to_string(i)) + "\n";
        }
        return t;
    };
    const std::string before = text(40, "long-host-name-of-the-first-write-", 1);
    std::string after = text(200, "h", 2);  // shorter lines: more of them in each range
    ASSERT_GT(after.size(), before.size());
    writeAll(dayFile("2026-12-14"), before);

    DayReadOptions o;
    o.threads = 1;
    o.rangeBytes = before.size() / 2 + 1;  // two ranges
    bool rewritten = false;
    o.progress = [&](double) {
        if (rewritten) return;
        rewritten = true;
        writeAll(dayFile("2026-12-14"), after);  // the same file, truncated and written anew
    };
    const DayRead read = s.reader().loadMetrics("2026-12-14", o);
    ASSERT_TRUE(rewritten);

    // The lines starting in each range as it was read: the first from the
    // first write, the second (up to the size the file had) from the second.
    std::vector<std::string> expected;
    auto startsIn = [&](const std::string& t, size_t from, size_t to) {
        for (size_t at = 0; at < t.size() && at < to; at = t.find('\n', at) + 1) {
            if (at >= from) expected.push_back(hostsOf({*tavro::model::lines::decodeSample(t.substr(at, t.find('\n', at) - at))})[0]);
        }
    };
    startsIn(before, 0, o.rangeBytes);
    startsIn(after, o.rangeBytes, before.size());
    ASSERT_GT(expected.size(), 40u);
    EXPECT_EQ(hostsOf(read.samples), expected);
}

TEST_F(StoreTest, ADayOfUnreadableOrMissingFilesIsEmpty) {
    auto& s = open();
    EXPECT_TRUE(s.reader().loadMetrics("2026-12-14").empty());
    fs::create_directory(dayFile("2026-12-14"));  // a folder with a file's name
    ASSERT_EQ(::mkfifo(dayFile("2026-12-14-01").c_str(), 0600), 0);  // never blocks the reader
    writeAll(dayFile("2026-12-14-02"), sampleLine("2026-12-14T02:00:00.000Z", "ok") + "\n");
    EXPECT_EQ(hostsOf(s.reader().loadMetrics("2026-12-14")), std::vector<std::string>{"ok"});
    fs::remove_all(metricsDir());
    const DayRead none = s.reader().loadMetrics("2026-12-14", DayReadOptions{});
    EXPECT_FALSE(none.cancelled);
    EXPECT_TRUE(none.samples.empty());
}

// Streaming a day: the samples in file and line order on the calling thread,
// with few ranges held at once, whatever the cut; cancel, progress and the
// files that could not be read.
TEST_F(StoreTest, ADayStreamsInFileAndLineOrderOnTheCallingThread) {
    auto& s = open();
    std::string text;
    std::vector<std::string> expected = {"hour-a", "hour-b"};
    for (int i = 0; i < 300; ++i) {
        char stamp[40];
        std::snprintf(stamp, sizeof stamp, "2026-12-14T%02d:%02d:%02d.000Z", 23 - i / 3600, i / 60 % 60, i % 60);
        text += sampleLine(stamp, "d-" + std::to_string(i)) + (i % 50 == 7 ? "\nnot json\n" : "\n");
        expected.push_back("d-" + std::to_string(i));
    }
    writeAll(dayFile("2026-12-14"), text);
    writeAll(dayFile("2026-12-14-09"), sampleLine("2026-12-14T09:00:00.000Z", "hour-a") + "\n" +
                                           sampleLine("2026-12-14T08:00:00.000Z", "hour-b") + "\n");
    ASSERT_EQ(::mkfifo(dayFile("2026-12-14-10").c_str(), 0600), 0);
    auto files = DayFileReader::filterFilesForDay(*s.reader().metricsFiles(), "2026-12-14");
    std::sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
        return a.size() > b.size() || (a.size() == b.size() && a < b);  // hour files first
    });
    // A FIFO among the files (the listing may leave it out): never blocks, named as unreadable.
    if (std::find(files.begin(), files.end(), dayFile("2026-12-14-10").string()) == files.end())
        files.insert(files.begin() + 1, dayFile("2026-12-14-10").string());

    const auto caller = std::this_thread::get_id();
    for (std::uint64_t range : {0, 100, 4096}) {
        for (unsigned threads : {1u, 4u}) {
            std::vector<std::string> hosts;
            std::vector<double> reported;
            bool elsewhere = false;
            DayReadOptions o;
            o.rangeBytes = range;
            o.threads = threads;
            o.progress = [&](double f) {
                elsewhere |= std::this_thread::get_id() != caller;
                reported.push_back(f);
            };
            const auto read = s.reader().forEachSampleInFiles(files, o, [&](SystemMetrics&& m) {
                elsewhere |= std::this_thread::get_id() != caller;
                hosts.push_back(m.hostname);
            });
            EXPECT_FALSE(read.cancelled);
            EXPECT_EQ(hosts, expected) << "range " << range << ", threads " << threads;
            EXPECT_EQ(read.unreadable, std::vector<std::string>{dayFile("2026-12-14-10").string()});
            EXPECT_FALSE(elsewhere);
            ASSERT_FALSE(reported.empty());
            EXPECT_TRUE(std::is_sorted(reported.begin(), reported.end()));
            EXPECT_DOUBLE_EQ(reported.back(), 1.0);
        }
    }

    // Cancelled after the first sample: nothing more comes, and it says so.
    std::atomic<bool> cancel{false};
    size_t taken = 0;
    DayReadOptions o;
    o.rangeBytes = 512;
    o.threads = 3;
    o.cancel = &cancel;
    const auto read = s.reader().forEachSampleInFiles(files, o, [&](SystemMetrics&&) {
        ++taken;
        cancel = true;
    });
    EXPECT_TRUE(read.cancelled);
    EXPECT_LT(taken, expected.size());
}
