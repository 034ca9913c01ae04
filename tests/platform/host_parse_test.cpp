/*
 * Checks the parsing helpers at their edges: splitting text into fields and lines, reading one
 * trimmed line or an unsigned number from a file, and listing folders. The splitters work on
 * string views and are compared with literal lists. The file helpers run against a TempTree, by
 * path and through a KeptFile, and both ways must agree.
 */
#include "platform/host_parse.h"
#include "support/temp_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

using namespace tavro::platform;
using tavro::test::TempTree;

namespace {

using Views = std::vector<std::string_view>;

}  // namespace

TEST(HostParse, FieldsAndLinesOfOddText) {
    struct F {
        std::string_view line;
        Views want;
    } fields[] = {
        {"a b", {"a", "b"}},
        {"  \ta\t\t b  ", {"a", "b"}},
        {"a\rb c\n", {"a\rb", "c\n"}},  // only blanks and tabs separate
        {"   ", {}},
        {"", {}},
    };
    // Both splitters run over the same cases: firstFields must give the leading part of what
    // splitFields gives, up to the room in its array.
    for (const auto& c : fields) {
        EXPECT_EQ(splitFields(c.line), c.want) << c.line;
        std::string_view three[3];
        const size_t n = firstFields(c.line, three);
        EXPECT_EQ(n, std::min<size_t>(c.want.size(), 3)) << c.line;
        for (size_t i = 0; i < n; ++i) EXPECT_EQ(three[i], c.want[i]) << c.line;
    }
    // With more fields than slots the count stops at the array's size, and the last slot holds
    // just its own field, not the rest of the line.
    std::string_view two[2];
    EXPECT_EQ(firstFields("a b c d", two), 2u);
    EXPECT_EQ(two[1], "b");

    // Each line feed ends one line, so the case with four of them gives four lines, three of them
    // empty. Only the line feed is removed; a carriage return before it stays in the line.
    struct L {
        std::string_view text;
        Views want;
    } lines[] = {
        {"a\nb\n", {"a", "b"}},
        {"a\nb", {"a", "b"}},           // a last line without line feed counts
        {"\n\na\n\n", {"", "", "a", ""}},  // empty lines are lines
        {"\n", {""}},
        {"", {}},
        {"a\r\n", {"a\r"}},
    };
    for (const auto& c : lines) EXPECT_EQ(splitLines(c.text), c.want) << c.text;
}

TEST(HostParse, TrimmedFilesAndNumbers) {
    TempTree tree;
    // Text and number are judged apart: one past UINT64_MAX, a sign or an inner blank leaves the
    // line readable but gives no number.
    struct Case {
        std::string text;
        std::optional<std::string> line;
        std::optional<uint64_t> number;
    } cases[] = {
        {"42\n", "42", 42},
        {"  42 \t\nsecond line\n", "42", 42},
        {"\n42\n", "", std::nullopt},  // the first line only, even empty
        {"   \n", "", std::nullopt},
        {"", "", std::nullopt},
        {"18446744073709551615", "18446744073709551615", UINT64_MAX},
        {"18446744073709551616", "18446744073709551616", std::nullopt},
        {"4 2", "4 2", std::nullopt},
        {"-1", "-1", std::nullopt},
    };
    for (const auto& c : cases) {
        tree.write("value", c.text);
        EXPECT_EQ(readTrimmedFile(tree.root() + "/value"), c.line) << c.text;
        EXPECT_EQ(readUnsignedFile(tree.root() + "/value"), c.number) << c.text;
        // The same KeptFile is read twice in a row, so the second read has to start from the
        // beginning of the file again.
        KeptFile kept(tree.root() + "/value");
        EXPECT_EQ(readTrimmedFile(kept), c.line) << c.text;
        EXPECT_EQ(readUnsignedFile(kept), c.number) << c.text;
    }
    // A missing file gives no value, whereas a blank first line gives an empty text.
    EXPECT_FALSE(readTrimmedFile(tree.root() + "/missing"));
    EXPECT_FALSE(readUnsignedFile(tree.root() + "/missing"));
}

// A folder larger than one read of its entries is listed whole, each name once.
TEST(HostParse, FolderEntriesOfALargeFolder) {
    TempTree tree;
    std::set<std::string> made;
    for (int i = 0; i < 400; ++i) {
        // The padding makes each name 47 to 49 bytes long, over 19,000 bytes for all 400, so that
        // the listing needs more than one read.
        std::string name = "entry_" + std::to_string(i) + std::string(40, 'x');
        tree.write("many/" + name, "");
        made.insert(name);
    }
    tree.mkdir("many/sub");
    made.insert("sub");

    // A multiset keeps repeats: the set comparison finds missing or extra names, and the size
    // comparison finds a name reported twice.
    std::multiset<std::string> seen;
    EXPECT_TRUE(forEachFolderEntry(tree.root() + "/many", [&](std::string_view name) { seen.emplace(name); }));
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), made);
    EXPECT_EQ(seen.size(), made.size());
    auto listed = listFolder(tree.root() + "/many");
    EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), made);

    tree.mkdir("empty");
    int calls = 0;
    EXPECT_TRUE(forEachFolderEntry(tree.root() + "/empty", [&](std::string_view) { ++calls; }));
    EXPECT_EQ(calls, 0);
    // The return value tells a folder that cannot be listed from an empty one. listFolder gives an
    // empty list for both.
    for (const std::string& bad : {std::string("/missing"), "/many/entry_0" + std::string(40, 'x')}) {  // none; a file
        EXPECT_FALSE(forEachFolderEntry(tree.root() + bad, [&](std::string_view) { ++calls; })) << bad;
        EXPECT_TRUE(listFolder(tree.root() + bad).empty()) << bad;
    }
    EXPECT_EQ(calls, 0);
}
