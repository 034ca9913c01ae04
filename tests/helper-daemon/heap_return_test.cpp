#include "helper-daemon/heap_return.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using tavro::helperd::HeapReturn;

namespace {

// `count` for `passes` passes.
std::vector<std::int64_t> repeat(std::int64_t count, size_t passes) { return std::vector<std::int64_t>(passes, count); }

std::vector<std::int64_t> operator+(std::vector<std::int64_t> a, const std::vector<std::int64_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

// Memory goes back at a pass where the processes became far fewer than at the
// pass before (so the next passes do not build on top of what it freed), after
// their count has held for a few passes (what the larger passes held is freed
// over the passes after the fall) and once more later (what is kept a while),
// and never while the count holds or only moves.
TEST(HeapReturn, GivenBackAfterTheCountFellFarAndSettled) {
    const size_t late = HeapReturn::latePasses;
    struct Case {
        std::string name;
        std::vector<std::int64_t> counts;  // one a pass
        std::vector<size_t> givenBackAt;   // passes
    };
    const std::vector<Case> cases{
        {"a large row ending at once", repeat(130, 2) + repeat(10130, 3) + repeat(130, 40), {5, 8, 8 + late}},
        {"ending over several passes", repeat(10130, 2) + std::vector<std::int64_t>{7000, 4000, 1000} + repeat(130, 40),
         {2, 3, 4, 5, 8, 8 + late}},
        {"ending slowly", repeat(10130, 2) + std::vector<std::int64_t>{9000, 8000, 7000, 6000, 5000} + repeat(5000, 30),
         {9, 9 + late}},
        {"falling again before it settled", std::vector<std::int64_t>{10130, 130, 130} + repeat(60, 40), {1, 6, 6 + late}},
        {"every large row",
         std::vector<std::int64_t>{130, 2130, 2130} + repeat(130, 4) + std::vector<std::int64_t>{10130, 130, 131, 129} +
             repeat(140, 30),
         {3, 6, 8, 11, 11 + late}},
        {"a small count moving", std::vector<std::int64_t>{130, 300, 130, 360, 110} + repeat(130, 30), {}},
        {"a large count churning", std::vector<std::int64_t>{10000, 9800, 10100, 9000, 9900} + repeat(9700, 30), {}},
        {"a fall by less than a quarter", std::vector<std::int64_t>{10130} + repeat(8000, 30), {}},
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
