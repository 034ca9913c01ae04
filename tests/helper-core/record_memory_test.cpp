/*
 * Checks the memory behaviour of names and record lists: how names of different lengths hold their
 * text, and who keeps a list's storage alive once the arena it was filled under is gone. The name
 * tests run one table of texts through construction, copy, move and assignment. The arena tests
 * fill lists while a RecordArena is in scope, then read or free them after its scope has ended, in
 * places from another thread. Whether storage really went back is asked of the kernel, page by
 * page, so addresses of freed lists are kept but not read through.
 */
#include "helper-core/process_name.h"
#include "helper-core/process_records.h"
#include "helper-core/record_list.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace tavro::core;

namespace {

const std::vector<std::string>& names() {
    // The text with a nul inside is built with its length, 10, since a plain literal would end at
    // the nul and give 3 characters.
    static const std::vector<std::string> table = {
        "",
        "a",
        "fourteen-bytes",
        "fifteen-bytes!!",     // the longest kept inline
        "sixteen-bytes!!!",    // the shortest kept apart
        "kworker/u32:1-ext4-rsv-conversion",
        std::string("nul\0inside", 10),
        "\xc3\xa9t\xc3\xa9 \xe2\x80\x94 \"quoted\" \\ /",
        std::string(300, 'x'),
    };
    return table;
}

// Whether the page holding `p` is mapped in this process.
bool mapped(const void* p) {
    // msync takes only a page-aligned address, so the pointer is rounded down to its page; the
    // mask relies on the page size being a power of two. ENOMEM is how the kernel reports an
    // unmapped range, so any other error still counts as mapped.
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    auto* at = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(p) & ~(page - 1));
    return ::msync(at, page, MS_ASYNC) == 0 || errno != ENOMEM;
}

}  // namespace

TEST(ProcessName, HoldsEveryNameWithItsTerminator) {
    static_assert(sizeof(ProcessName) == 16);
    for (const auto& text : names()) {
        SCOPED_TRACE(text.size());
        const ProcessName name(text);
        EXPECT_EQ(name.view(), text);
        EXPECT_EQ(name.size(), text.size());
        EXPECT_EQ(name.empty(), text.empty());
        // Reads one past the text, the place where C callers expect the terminator; for the text
        // with a nul inside, this is index 10, not 3.
        EXPECT_EQ(name.c_str()[text.size()], '\0');
        EXPECT_EQ(name.str(), text);
        EXPECT_EQ(static_cast<std::string>(name), text);
        std::ostringstream out;
        out << name;
        EXPECT_EQ(out.str(), text);
    }
}

TEST(ProcessName, CopiesMovesAndAssignmentsBetweenEveryPairOfForms) {
    for (const auto& a : names()) {
        for (const auto& b : names()) {
            SCOPED_TRACE(std::to_string(a.size()) + " <- " + std::to_string(b.size()));
            // Fresh names for each pair, so that every form is overwritten by every other, itself
            // included.
            ProcessName x(a), y(b);
            x = y;  // copy
            EXPECT_EQ(x, b);
            EXPECT_EQ(y, b);
            ProcessName z(a);
            z = std::move(y);  // move leaves the source empty
            EXPECT_EQ(z, b);
            EXPECT_TRUE(y.empty());
            ProcessName w(std::move(z));
            EXPECT_EQ(w, b);
            EXPECT_TRUE(z.empty());
            w = std::string_view(a);
            EXPECT_EQ(w, a);
            // From its own text, whichever form it has.
            w = w.view();
            EXPECT_EQ(w, a);
            // The source lies inside the name's own storage, so it has to be read before that
            // storage is released or overwritten. The 16-byte text leaves its last 8 bytes, which
            // crosses from the form kept apart to the inline one.
            w = w.view().substr(w.size() / 2);
            EXPECT_EQ(w, std::string_view(a).substr(a.size() / 2));
            auto& self = w;
            // Assigning a name to itself must leave its text as it was.
            w = self;
            EXPECT_EQ(w, std::string_view(a).substr(a.size() / 2));
        }
    }
}

TEST(ProcessName, ComparesAsItsText) {
    const ProcessName a("alpha"), b("beta"), longer(std::string(40, 'b'));
    EXPECT_EQ(a, "alpha");
    EXPECT_EQ(a, std::string("alpha"));
    EXPECT_EQ(a, std::string_view("alpha"));
    EXPECT_NE(a, b);
    EXPECT_LT(a, b);
    // The second byte decides, 'b' before 'e', although the left name has 40 bytes and the right
    // one 4.
    EXPECT_LT(longer, b);  // byte by byte, whatever the form
    EXPECT_GT(longer, std::string_view("bb"));
    EXPECT_EQ(ProcessName(std::string(40, 'b')), longer);
}

TEST(RecordArena, ListsOutliveTheArenaAndItsThreadAndAreEqualToHeapLists) {
    std::vector<RecordList<ProcessMetricInfo>> kept;
    std::thread reader([&] {
        // The lists are not handed the arena; its being alive on this thread is what matters. It
        // ends with the lambda, before the lists are read.
        RecordArena arena;
        for (int i = 0; i < 2000; ++i) {
            RecordList<ProcessMetricInfo> list;
            list.push_back({i, i - 1, "process-" + std::to_string(i), 1.5, 2.5, "root"});
            list.push_back({i + 1, std::nullopt, std::string(30, 'n'), std::nullopt, 3.0, std::nullopt});
            kept.push_back(std::move(list));
        }
    });
    // The join comes before the first read of the lists, as the thread writes to them without a
    // lock.
    reader.join();
    for (int i = 0; i < 2000; ++i) {
        RecordList<ProcessMetricInfo> heap;
        heap.push_back({i, i - 1, "process-" + std::to_string(i), 1.5, 2.5, "root"});
        heap.push_back({i + 1, std::nullopt, std::string(30, 'n'), std::nullopt, 3.0, std::nullopt});
        ASSERT_EQ(kept[static_cast<size_t>(i)], heap);
    }
    // A copy made outside any arena comes from the heap and outlives the original.
    auto copy = kept.front();
    // Frees the originals, so the copy's name can be read below only if the copy has storage of
    // its own.
    kept.clear();
    EXPECT_EQ(copy.front().name, "process-0");
}

TEST(RecordArena, ABlockGoesBackWhenItsLastListIsFreedFromAnyThread) {
    std::vector<RecordList<std::int64_t>> lists;
    {
        // List i holds 100 copies of i, 800 bytes. Three lists for each 1024 bytes of a block make
        // about 2.3 blocks of numbers, so the first and last lists cannot share a block.
        RecordArena arena;
        // Enough small lists to fill several blocks.
        const size_t perBlock = RecordArena::kBlockBytes / 1024;
        for (size_t i = 0; i < 3 * perBlock; ++i) lists.emplace_back(100, static_cast<std::int64_t>(i));
    }
    const void* first = lists.front().data();
    const void* last = lists.back().data();
    // The arena has already ended here, so only the lists can be keeping these blocks mapped.
    ASSERT_TRUE(mapped(first));
    ASSERT_TRUE(mapped(last));
    // All but the first list freed, on another thread: its block stays.
    std::thread([&] { lists.erase(lists.begin() + 1, lists.end()); }).join();
    EXPECT_FALSE(mapped(last));
    ASSERT_TRUE(mapped(first));
    EXPECT_EQ(lists.front().size(), 100u);
    EXPECT_EQ(lists.front().back(), 0);
    lists.clear();
    EXPECT_FALSE(mapped(first));
}

TEST(RecordArena, NestsAndSendsLargeListsToTheHeap) {
    RecordList<std::int64_t> outer, inner, large, after;
    {
        RecordArena a;
        outer.assign(10, 1);
        {
            RecordArena b;
            // Filled under the inner arena and read after both have ended.
            inner.assign(10, 2);
            // Larger than any piece the arena cuts.
            large.assign(RecordArena::kLargestPiece / sizeof(std::int64_t) + 1, 3);
        }
        // The inner arena has ended but the outer one is still alive, so this covers allocating
        // after a nested scope closes.
        after.assign(10, 4);
    }
    RecordList<std::int64_t> heap(10, 5);
    // Growing a list from the arena outside it moves it to the heap.
    outer.resize(1000, 6);
    // The first element shows that the old contents came along in the move, the last that the new
    // ones were filled in.
    EXPECT_EQ(outer.front(), 1);
    EXPECT_EQ(outer.back(), 6);
    EXPECT_EQ(inner.back(), 2);
    EXPECT_EQ(large.back(), 3);
    EXPECT_EQ(after.back(), 4);
    EXPECT_EQ(heap.back(), 5);
}

TEST(RecordList, TakesPlainVectorsAndComparesAsOne) {
    std::vector<ProcessDiskInfo> plain{{1, "disk-writer", 10, 20}, {2, std::string(20, 'd'), 0, 5}};
    RecordList<ProcessDiskInfo> copied(plain);
    // Moves from a temporary copy, because the plain vector is used again below.
    RecordList<ProcessDiskInfo> moved{std::vector<ProcessDiskInfo>(plain)};
    EXPECT_EQ(copied, moved);
    ASSERT_EQ(copied.size(), 2u);
    EXPECT_EQ(copied[1].name, std::string(20, 'd'));
    ProcessMetrics m;
    m.topDisk = plain;
    // The round trip has to bring back the 20-byte name as well as the fields left at their
    // defaults.
    EXPECT_EQ(ProcessMetrics::fromJson(m.toJson()), m);
}
