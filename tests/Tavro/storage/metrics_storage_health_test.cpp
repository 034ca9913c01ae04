// Pruning by size and age, the health summary and clearAll.
#include "store_test_support.h"

using namespace tavro::storage;
using namespace tavro::storage::testing;
using namespace std::chrono_literals;

namespace {
// Binary megabyte, 1,048,576 bytes: the same divisor the health figures use, so a file built from
// it can sit exactly on maxStorageMB.
constexpr size_t MB = 1024 * 1024;

// A file of `bytes` bytes made of whole lines whose stamps are `stamp`.
std::string linesOfSize(size_t bytes, const std::string& stamp) {
    // The part common to each line. With a one-letter stamp it is 24 bytes, so a 200-byte line
    // takes 173 pad letters and the 3 closing bytes.
    const std::string line = "{\"timestamp\":\"" + stamp + "\",\"pad\":\"";
    std::string out;
    while (out.size() + 200 < bytes) out += line + std::string(200 - line.size() - 3, 'p') + "\"}\n";
    // The last line takes up the 1 to 200 bytes the loop left over, which makes the total exactly
    // `bytes`. That rest must hold at least the prefix and the 3 closing bytes, as the pad length
    // is unsigned. MB / 2 leaves 88 bytes after 2,621 full lines, so 61 pad letters.
    out += line + std::string(bytes - out.size() - line.size() - 3, 'p') + "\"}\n";
    return out;
}
}  // namespace

// After a prune the next check must see the real size: with a stale summary it
// deleted another slice of the oldest files.
TEST_F(StoreTest, SizePruningStopsAtTheTargetAndTheNextCheckSeesTheRealSize) {
    CapturedLog log;
    fs::create_directories(metricsDir());
    writeAll(dayFile("2026-12-12"), linesOfSize(MB / 2, "a"));
    writeAll(dayFile("2026-12-13"), linesOfSize(MB / 2, "b"));
    auto& s = open({.maxStorageMB = 1});
    s.appendToCurrentFile(linesOfSize(MB / 4, "c"));  // the current file, 2026-12-14
    ASSERT_GT(s.upkeep().health().pendingSizeMB, 1.0);        // 1.25 MB, now cached for 30 s

    s.upkeep().pruneIfNeeded();  // target 0.8 MB: the oldest file goes, then 0.75 MB remain
    EXPECT_FALSE(fs::exists(dayFile("2026-12-12")));
    EXPECT_TRUE(fs::exists(dayFile("2026-12-13")));
    EXPECT_TRUE(fs::exists(dayFile("2026-12-14")));
    s.upkeep().pruneIfNeeded();  // within 30 s of the first check
    EXPECT_TRUE(fs::exists(dayFile("2026-12-13")));
    EXPECT_NEAR(s.upkeep().health().pendingSizeMB, 0.75, 0.001);

    const auto infos = log.messages();
    // The exact 1.25 MB prints as 1.2. One such message for two checks means that the second one
    // found 0.75 MB, under the limit, and stopped there.
    EXPECT_EQ(std::count(infos.begin(), infos.end(), "Storage size 1.2MB exceeds max 1MB, pruning"), 1);
    EXPECT_EQ(log.audits(),
              std::vector<std::string>{"[prune_size] files_deleted=1, reason=exceeded_max_storage_mb, target_mb=0.8"});
}

// The current file alone, at 1.5 MB, is over the 1 MB limit. Pruning can therefore not reach its
// target and must stop when only that file is left.
TEST_F(StoreTest, SizePruningNeverDeletesTheCurrentFile) {
    CapturedLog log;
    fs::create_directories(metricsDir());
    writeAll(dayFile("2026-12-13"), linesOfSize(MB / 4, "b"));
    auto& s = open({.maxStorageMB = 1});
    s.appendToCurrentFile(linesOfSize(MB + MB / 2, "c"));
    s.upkeep().pruneIfNeeded();
    // Makes the second check measure the folder again rather than depend on a summary cached less
    // than 30 s ago.
    s.upkeep().forgetHealth();
    s.upkeep().pruneIfNeeded();
    EXPECT_FALSE(fs::exists(dayFile("2026-12-13")));
    EXPECT_TRUE(fs::exists(dayFile("2026-12-14")));
    EXPECT_EQ(log.audits().size(), 1u);  // the second check has nothing left to delete
    const auto infos = log.messages();
    // Both checks find too much, first 1.75 MB and then 1.5 MB, so the size message appears twice,
    // while the audit line is written only for the check that deleted something. rfind with
    // position 0 tests for a prefix, which leaves the printed sizes open.
    EXPECT_EQ(std::count_if(infos.begin(), infos.end(), [](auto& m) { return m.rfind("Storage size", 0) == 0; }), 2);
}

// The limit itself is still allowed: only a size above maxStorageMB starts a prune. With an
// at-or-above comparison this file would go, since it is not the current one.
TEST_F(StoreTest, ExactlyAtTheLimitNothingIsPruned) {
    fs::create_directories(metricsDir());
    writeAll(dayFile("2026-12-13"), std::string(MB, 'x'));
    auto& s = open({.maxStorageMB = 1});
    s.upkeep().pruneIfNeeded();
    EXPECT_TRUE(fs::exists(dayFile("2026-12-13")));
}

// Linux file systems may have no creation time: age falls back to the
// modification time. The test moves the clock, not the files.
TEST_F(StoreTest, AgePruningWithTheClockMoved) {
    struct Case { std::chrono::hours moved; bool deleted; };
    // One case on each side of the 7-day retention: 8 days deletes, 6 days keeps.
    for (const auto& c : {Case{8 * 24h, true}, Case{6 * 24h, false}}) {
        CapturedLog log;
        fs::remove_all(metricsDir());
        // The operating system stamps the files with real time, so the store's clock has to start
        // at real time too; with the fixture's fixed date the ages would be meaningless.
        setClock(std::chrono::system_clock::now());
        auto& s = open({.retentionDays = 7});
        s.appendToCurrentFile("{\"n\":1}\n");
        // The name says 2000 but the file is new. It must share the fate of `first`, which shows
        // that age comes from the file's times and not from its name.
        writeAll(metricsDir() / "metrics-2000-01-01.jsonl", "{\"n\":0}\n");
        // Noted before the clock moves, because the next append makes another file the current
        // one.
        const auto first = *s.currentMetricsFile();
        advance(c.moved);
        s.appendToCurrentFile("{\"n\":2}\n");  // a new current file
        s.upkeep().pruneByAge();
        EXPECT_EQ(fs::exists(first), !c.deleted);
        EXPECT_EQ(fs::exists(metricsDir() / "metrics-2000-01-01.jsonl"), !c.deleted);
        EXPECT_TRUE(fs::exists(*s.currentMetricsFile()));
        if (c.deleted) EXPECT_EQ(log.audits(), std::vector<std::string>{"[prune_age] files_deleted=2, retention_days=7"});
        else EXPECT_TRUE(log.audits().empty());
    }
}

// The clear_all audit line is written even when there was nothing to delete, whereas an empty
// queue adds no line of its own.
TEST_F(StoreTest, ClearAllOfAnEmptyStore) {
    CapturedLog log;
    auto& s = open();
    s.clearAll();
    EXPECT_EQ(log.audits(), std::vector<std::string>{"[clear_all] files_deleted=0"});
}

TEST_F(StoreTest, ClearAllDeletesFilesAndQueueAndStartsAnew) {
    CapturedLog log;
    auto& s = open({.uploadEnabled = true});
    s.appendToCurrentFile("{\"n\":1}\n");
    writeAll(dayFile("2026-12-13"), "{\"n\":0}\n");
    writeAll(metricsDir() / "notes.txt", "kept");
    s.uploadQueue().copy("{\"n\":1}\n");
    writeAll(uploadDir() / "uploading-5.jsonl", "{}\n");
    writeAll(uploadDir() / "uploading-6.jsonl", "{}\n");
    // Fills the cache with 2 as well as checking it; without this call the zero expected after
    // clearAll would not show that the cache was emptied. notes.txt is not counted.
    EXPECT_EQ(s.upkeep().health().totalFilesCount, 2);

    s.clearAll();
    // The queue is cleared before the metrics files. Its 3 files are the pending one made by
    // copy() and the two batches; the 2 are the day files.
    EXPECT_EQ(log.audits(), (std::vector<std::string>{"[clear_upload_queue] files_deleted=3", "[clear_all] files_deleted=2"}));
    EXPECT_EQ(s.upkeep().health().totalFilesCount, 0);  // cache emptied
    EXPECT_TRUE(fs::exists(metricsDir() / "notes.txt"));
    EXPECT_EQ(s.uploadQueue().pendingCount(), 0);
    EXPECT_FALSE(s.currentMetricsFile());
    s.appendToCurrentFile("{\"n\":2}\n");
    // The store must open a new file here. Had it gone on writing to the deleted one, the line
    // would have no file at this path.
    EXPECT_EQ(readAll(dayFile("2026-12-14")), "{\"n\":2}\n");
}

TEST_F(StoreTest, HealthFiguresAndTheirCache) {
    fs::create_directories(metricsDir());
    writeAll(dayFile("2026-12-12"), "{\"timestamp\":\"first\",\"x\":1}\n" + std::string(3000, ' ') + "\n");
    writeAll(dayFile("2026-12-13"), std::string(4000, ' ') + "\n");
    auto& s = open();
    // This line is 3,966 bytes long, so it still fits whole in the 4,096-byte window from which
    // the newest stamp is read.
    const std::string last = "{\"timestamp\":\"last\",\"pad\":\"" + std::string(3967 - 31, 'p') + "\"}\n";
    s.appendToCurrentFile(last);
    auto h = s.upkeep().health();
    EXPECT_EQ(h.totalFilesCount, 3);
    const auto bytes = fs::file_size(dayFile("2026-12-12")) + fs::file_size(dayFile("2026-12-13")) +
                       fs::file_size(dayFile("2026-12-14"));
    // Records are estimated from bytes, at 1,100 each, and rounded down: the files hold 3,029 +
    // 4,001 + 3,966 = 10,996 bytes, which gives 9.
    EXPECT_EQ(h.pendingRecords, static_cast<std::int64_t>(bytes / 1100));
    EXPECT_DOUBLE_EQ(h.pendingSizeMB, bytes / 1048576.0);
    EXPECT_EQ(h.oldestRecordTimestamp, "first");
    EXPECT_EQ(h.newestRecordTimestamp, "last");
    EXPECT_TRUE(h.lastWriteTimestamp.has_value());
    EXPECT_EQ(h.storageDirectory, metricsDir().string());

    s.appendToCurrentFile("{\"timestamp\":\"later\"}\n");
    EXPECT_EQ(s.upkeep().health(), h);  // within 30 s
    // Exactly 30 s is already too old for the cache, so the next call reads the files again.
    advance(30s);
    EXPECT_EQ(s.upkeep().health().newestRecordTimestamp, "later");

    // a last line longer than the 4,096-byte window gives no newest stamp
    s.appendToCurrentFile("{\"timestamp\":\"huge\",\"pad\":\"" + std::string(10000, 'p') + "\"}\n");
    advance(30s);
    EXPECT_FALSE(s.upkeep().health().newestRecordTimestamp.has_value());
}

// 3,000 + 4,000 + 4,000 bytes divide by 1,100 without a rest, giving 10 records, and 11,000 /
// 1,048,576 gives about 0.0105 MB.
TEST_F(StoreTest, HealthOfElevenThousandBytes) {
    fs::create_directories(metricsDir());
    writeAll(dayFile("2026-12-11"), std::string(3000, 'x'));
    writeAll(dayFile("2026-12-12"), std::string(4000, 'x'));
    writeAll(dayFile("2026-12-13"), std::string(4000, 'x'));
    auto h = open().upkeep().health();
    EXPECT_EQ(h.totalFilesCount, 3);
    EXPECT_EQ(h.pendingRecords, 10);
    EXPECT_NEAR(h.pendingSizeMB, 0.0105, 0.00005);
    EXPECT_FALSE(h.oldestRecordTimestamp.has_value());  // no "timestamp" key
    EXPECT_FALSE(h.lastWriteTimestamp.has_value());     // nothing written by this store
    // The summary has empty optionals here, so the round trip also shows that an absent stamp
    // comes back absent.
    auto back = StorageHealth::fromJson(h.toJson());
    EXPECT_EQ(back, h);
}
