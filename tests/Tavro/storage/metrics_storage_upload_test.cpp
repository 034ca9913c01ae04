// The upload queue: copies, swaps into batches, the record estimate, clearing.
#include "store_test_support.h"

#include <atomic>
#include <functional>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <set>
#include <thread>

using namespace tavro::storage;
using namespace tavro::storage::testing;
using namespace std::chrono_literals;

namespace {
AlertEvent alertAt(SystemTime t) {
    AlertEvent e;
    e.timestamp = t;
    e.hostname = "desk-01";
    e.alert = {"memory_critical", "Memory pressure is critical", "critical", "critical", std::nullopt, std::nullopt};
    return e;
}
std::string batchName(SystemTime t) {
    return "uploading-" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count()) +
           ".jsonl";
}
}  // namespace

TEST_F(StoreTest, QueueCopiesEveryStoredLineByteForByte) {
    auto& s = open({.uploadEnabled = true});
    s.saveAlertEvent(alertAt(*clockTime));
    s.saveAlertEvent(alertAt(*clockTime + 1s));
    EXPECT_EQ(readAll(uploadDir() / "pending.jsonl"), readAll(dayFile("2026-12-14")));
    EXPECT_EQ(linesOf(readAll(uploadDir() / "pending.jsonl")).size(), 2u);

    s.updateConfig({.uploadEnabled = false});
    s.saveAlertEvent(alertAt(*clockTime));
    EXPECT_EQ(linesOf(readAll(uploadDir() / "pending.jsonl")).size(), 2u);
}

TEST_F(StoreTest, QueueCopyFailureOnlyWarnsAndTheLineStaysInTheMetricsFile) {
    CapturedLog log;
    fs::create_directories(root / "Tavro Endpoint");
    writeAll(uploadDir(), "a file where the upload folder belongs");
    auto& s = open({.uploadEnabled = true});
    EXPECT_NO_THROW(s.saveAlertEvent(alertAt(*clockTime)));
    EXPECT_EQ(linesOf(readAll(dayFile("2026-12-14"))).size(), 1u);
    auto warnings = log.warnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("copyToUploadQueue (alert) failed: "), std::string::npos);
}

TEST_F(StoreTest, PendingUploadCountFromByteEstimates) {
    struct Case { size_t pending, batch; std::int64_t count; };
    const Case cases[] = {{2200, 1100, 3}, {2199, 1100, 2}, {1099, 0, 0}, {0, 0, 0}, {0, 1100, 1}};
    for (const auto& c : cases) {
        fs::remove_all(uploadDir());
        fs::create_directories(uploadDir());
        if (c.pending) writeAll(uploadDir() / "pending.jsonl", std::string(c.pending, 'x'));
        if (c.batch) writeAll(uploadDir() / "uploading-1765700000.jsonl", std::string(c.batch, 'x'));
        writeAll(uploadDir() / "notes.txt", std::string(5000, 'x'));  // not part of the queue
        EXPECT_EQ(open().uploadQueue().pendingCount(), c.count) << c.pending << "+" << c.batch;
    }
}

// The queue's figures are read every sample and its folder is listed again
// only when it changed: each change made from outside, right after a reading
// (in the same clock tick, as a fast writer would), shows in the next.
TEST_F(StoreTest, QueueFiguresFollowTheFolderChangedFromOutside) {
    auto& q = open().uploadQueue();
    const auto batch = [&](const std::string& name) { return uploadDir() / name; };
    struct Step {
        const char* what;
        std::function<void()> change;
        std::int64_t bytes, setAsideEvents;
    };
    const Step steps[] = {
        {"no folder", [] {}, 0, 0},
        {"folder made with a batch", [&] { fs::create_directories(uploadDir()); writeAll(batch("uploading-100.jsonl"), std::string(1100, 'x')); }, 1100, 0},
        {"second batch", [&] { writeAll(batch("uploading-200.jsonl"), std::string(500, 'x')); }, 1600, 0},
        {"pending file", [&] { writeAll(batch("pending.jsonl"), std::string(7, 'x')); }, 1607, 0},
        {"pending grows", [&] { writeAll(batch("pending.jsonl"), std::string(9, 'x')); }, 1609, 0},
        {"set-aside file", [&] { writeAll(batch("rejected-uploading-1.jsonl"), "{\"a\":1}\n{\"a\":2}\n"); }, 1609, 2},
        {"batch renamed over another", [&] { fs::rename(batch("uploading-200.jsonl"), batch("uploading-100.jsonl")); }, 509, 2},
        {"batch removed", [&] { fs::remove(batch("uploading-100.jsonl")); }, 9, 2},
        {"folder replaced", [&] {
             fs::rename(uploadDir(), root / "old-upload");
             fs::create_directories(uploadDir());
             writeAll(batch("uploading-300.jsonl"), std::string(300, 'x'));
         }, 300, 0},
        {"folder removed", [&] { fs::remove_all(uploadDir()); }, 0, 0},
    };
    for (int round = 0; round < 2; ++round) {
        for (const auto& step : steps) {
            step.change();
            EXPECT_EQ(q.pendingBytes(), step.bytes) << step.what;
            EXPECT_EQ(q.setAsideSummary().events, step.setAsideEvents) << step.what;
            // Read again with nothing changed: the same figures.
            EXPECT_EQ(q.pendingBytes(), step.bytes) << step.what;
        }
        fs::remove_all(root / "old-upload");
    }
}

TEST_F(StoreTest, SwapTurnsPendingIntoTheNewestBatch) {
    auto& s = open({.uploadEnabled = true});
    EXPECT_TRUE(s.uploadQueue().swapPendingForUpload().empty());  // no folder, nothing pending

    fs::create_directories(uploadDir());
    writeAll(uploadDir() / "uploading-1000000000.jsonl", "{\"old\":1}\n");
    writeAll(uploadDir() / "pending.jsonl", "");
    EXPECT_EQ(s.uploadQueue().swapPendingForUpload(), std::vector<std::string>{(uploadDir() / "uploading-1000000000.jsonl").string()});
    EXPECT_TRUE(fs::exists(uploadDir() / "pending.jsonl"));  // empty: not swapped

    s.saveAlertEvent(alertAt(*clockTime));
    const auto pendingBytes = readAll(uploadDir() / "pending.jsonl");
    auto batches = s.uploadQueue().swapPendingForUpload();
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0], (uploadDir() / "uploading-1000000000.jsonl").string());
    EXPECT_EQ(batches[1], (uploadDir() / batchName(*clockTime)).string());
    EXPECT_EQ(readAll(batches[1]), pendingBytes);
    EXPECT_FALSE(fs::exists(uploadDir() / "pending.jsonl"));

    s.saveAlertEvent(alertAt(*clockTime));  // the next line starts a new queue file
    EXPECT_EQ(linesOf(readAll(uploadDir() / "pending.jsonl")).size(), 1u);

    s.uploadQueue().remove(batches[0]);
    s.uploadQueue().remove(batches[1]);
    EXPECT_EQ(s.uploadQueue().swapPendingForUpload().size(), 1u);
}

// POSIX rename would replace the first batch of the second and lose its lines.
TEST_F(StoreTest, SecondSwapInTheSameSecondFailsAndLosesNothing) {
    CapturedLog log;
    auto& s = open({.uploadEnabled = true});
    s.saveAlertEvent(alertAt(*clockTime));
    const auto first = s.uploadQueue().swapPendingForUpload();
    ASSERT_EQ(first.size(), 1u);
    const auto firstBytes = readAll(first[0]);

    s.saveAlertEvent(alertAt(*clockTime + 5s));
    s.saveAlertEvent(alertAt(*clockTime + 6s));
    const auto pendingBytes = readAll(uploadDir() / "pending.jsonl");
    const auto second = s.uploadQueue().swapPendingForUpload();
    EXPECT_EQ(second, first);  // no new batch this run
    EXPECT_EQ(readAll(first[0]), firstBytes);
    EXPECT_EQ(readAll(uploadDir() / "pending.jsonl"), pendingBytes);
    auto errors = log.errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("Failed to swap pending file: "), std::string::npos);

    advance(1s);  // the next run swaps them
    const auto third = s.uploadQueue().swapPendingForUpload();
    ASSERT_EQ(third.size(), 2u);
    EXPECT_EQ(readAll(third[1]), pendingBytes);
}

// Appends racing with an uploader that swaps, reads and deletes batches: every
// line is either read from a batch or still pending, exactly once and whole.
TEST_F(StoreTest, SwapsRacingWithAppendsLoseNoLine) {
    auto& s = open({.uploadEnabled = true});
    std::atomic<bool> done{false};
    constexpr int perWriter = 400;
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; ++w)
        writers.emplace_back([&s, w] {
            for (int i = 0; i < perWriter; ++i)
                s.uploadQueue().copy("{\"w\":" + std::to_string(w) + ",\"i\":" + std::to_string(i) + "}\n");
        });
    std::multiset<std::string> seen;
    std::thread uploader([&] {
        while (!done) {
            advance(1s);
            for (const auto& b : s.uploadQueue().swapPendingForUpload()) {
                for (auto& l : linesOf(readAll(b))) seen.insert(l);
                s.uploadQueue().remove(b);
            }
        }
    });
    for (auto& t : writers) t.join();
    done = true;
    uploader.join();
    for (auto& l : linesOf(readAll(uploadDir() / "pending.jsonl"))) seen.insert(l);
    EXPECT_EQ(seen.size(), 3u * perWriter);
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 3u * perWriter);
    for (const auto& l : seen) EXPECT_EQ(l.front(), '{') << l;
}

TEST_F(StoreTest, ClearUploadQueueRemovesEveryQueueFile) {
    CapturedLog log;
    auto& s = open();
    s.uploadQueue().clear();  // no folder
    fs::create_directories(uploadDir());
    s.uploadQueue().clear();  // empty folder
    EXPECT_TRUE(log.audits().empty());
    for (auto n : {"pending.jsonl", "uploading-1.jsonl", "uploading-2.jsonl"}) writeAll(uploadDir() / n, "{}\n");
    writeAll(uploadDir() / "keep.txt", "x");
    s.uploadQueue().clear();
    EXPECT_EQ(log.audits(), std::vector<std::string>{"[clear_upload_queue] files_deleted=3"});
    EXPECT_EQ(std::distance(fs::directory_iterator(uploadDir()), fs::directory_iterator()), 1);
}

// A sent batch that cannot be deleted (a folder made read-only, a wrong
// owner after a restore) is emptied when it can be, else remembered as sent:
// no later swap offers it, and only a real deletion counts as one.
TEST_F(StoreTest, ASentBatchThatCannotBeDeletedIsNeverOfferedAgain) {
    using Call = tavro::test::FaultyFiles::Call;
    auto& s = open({.uploadEnabled = true});
    fs::create_directories(uploadDir());
    writeAll(uploadDir() / "uploading-100.jsonl", "{\"a\":1}\n");
    writeAll(uploadDir() / "uploading-200.jsonl", "{\"b\":1}\n");
    // The folder unchangeable, its files not: emptied.
    disk->fail(Call::unlink, "/upload/uploading-", EACCES);
    EXPECT_EQ(s.uploadQueue().remove((uploadDir() / "uploading-100.jsonl").string()), QueueFileRemoval::emptied);
    EXPECT_EQ(fs::file_size(uploadDir() / "uploading-100.jsonl"), 0u);
    // The file unchangeable too: remembered.
    disk->fail(Call::openExisting, "/upload/uploading-200", EPERM);
    EXPECT_EQ(s.uploadQueue().remove((uploadDir() / "uploading-200.jsonl").string()), QueueFileRemoval::rememberedAsSent);
    EXPECT_TRUE(s.uploadQueue().swapPendingForUpload().empty());
    EXPECT_EQ(s.uploadQueue().pendingBytes(), 0);

    disk->heal();
    EXPECT_TRUE(s.uploadQueue().swapPendingForUpload().empty());
    EXPECT_FALSE(fs::exists(uploadDir() / "uploading-100.jsonl"));  // the empty one went once it could
    EXPECT_EQ(s.uploadQueue().remove((uploadDir() / "uploading-200.jsonl").string()), QueueFileRemoval::deleted);
    EXPECT_EQ(s.uploadQueue().remove((uploadDir() / "uploading-200.jsonl").string()), QueueFileRemoval::missing);
}

// Lines the folder cannot take wait in memory, in order and within a bound;
// taken for a run they are not written to the folder meanwhile; once sent
// they are gone, and the rest reach the folder when it takes lines again.
TEST_F(StoreTest, LinesTheFolderCannotTakeWaitInMemory) {
    fs::create_directories(root / "Tavro Endpoint");
    writeAll(uploadDir(), "a file where the upload folder belongs");
    auto& s = open({.uploadEnabled = true});
    auto& q = s.uploadQueue();
    for (int i = 0; i < 3; ++i) EXPECT_ANY_THROW(q.copy("{\"n\":" + std::to_string(i) + "}"));
    EXPECT_EQ(q.memoryLineCount(), 3);
    EXPECT_GT(q.pendingBytes(), 0);
    const auto taken = q.takeMemoryLines();
    ASSERT_EQ(taken, (std::vector<std::string>{"{\"n\":0}\n", "{\"n\":1}\n", "{\"n\":2}\n"}));
    fs::remove(uploadDir());
    q.copy("{\"n\":3}");  // the folder is back: the taken lines stay in memory
    EXPECT_EQ(readAll(uploadDir() / "pending.jsonl"), "{\"n\":3}\n");
    q.memoryLinesSent(2);  // the run sent two of them
    EXPECT_EQ(q.memoryLineCount(), 1);
    q.copy("{\"n\":4}");
    EXPECT_EQ(readAll(uploadDir() / "pending.jsonl"), "{\"n\":3}\n{\"n\":2}\n{\"n\":4}\n");
    EXPECT_EQ(q.memoryLineCount(), 0);

    // The bound: the oldest go first, counted as dropped.
    fs::remove_all(uploadDir());
    writeAll(uploadDir(), "gone again");
    const std::string big(UploadQueue::memoryBound / 4, 'x');
    for (int i = 0; i < 6; ++i) EXPECT_ANY_THROW(q.copy("{\"big\":\"" + big + "\"}"));
    EXPECT_EQ(q.memoryLineCount(), 3);
    EXPECT_EQ(q.droppedRecords(), 3);
}
