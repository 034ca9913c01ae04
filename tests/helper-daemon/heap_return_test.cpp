#include "helper-daemon/heap_return.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using tavro::helperd::HeapReturn;

// Memory goes back once after the processes became far fewer, when their
// count has held for a few passes (what the larger passes held is freed over
// the passes after the fall), and never while the count holds or only moves.
TEST(HeapReturn, GivenBackOnceAfterTheCountFellFarAndSettled) {
    struct Case {
        std::string name;
        std::vector<std::int64_t> counts;  // one a pass
        std::vector<size_t> givenBackAt;   // passes
    };
    const std::vector<Case> cases{
        {"a large row ending at once", {130, 130, 10130, 10130, 10130, 130, 130, 130, 130, 130, 130}, {8}},
        {"ending over several passes", {10130, 10130, 7000, 4000, 1000, 130, 130, 130, 130, 130}, {8}},
        {"falling again before it settled", {10130, 130, 130, 60, 60, 60, 60, 60}, {6}},
        {"every large row", {130, 2130, 2130, 130, 130, 130, 130, 10130, 130, 131, 129, 140, 140}, {6, 11}},
        {"a small count moving", {130, 300, 130, 360, 110, 130, 130, 130, 130}, {}},
        {"a large count churning", {10000, 9800, 10100, 9000, 9900, 9700, 9700, 9700, 9700}, {}},
        {"a fall by less than a quarter", {10130, 8000, 8000, 8000, 8000, 8000}, {}},
    };
    for (const auto& c : cases) {
        size_t pass = 0;
        std::vector<size_t> given;
        HeapReturn heap([&] { given.push_back(pass); });
        for (; pass < c.counts.size(); ++pass) {
            const bool gave = heap.afterPass(c.counts[pass]);
            EXPECT_EQ(gave, !given.empty() && given.back() == pass) << c.name;
        }
        EXPECT_EQ(given, c.givenBackAt) << c.name;
    }
}
