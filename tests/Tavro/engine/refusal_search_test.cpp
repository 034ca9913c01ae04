// The search for refused events on its own: a file of numbered events, a
// collector that answers each request by a rule, and what the search makes
// of it — which events arrive, which are set aside, whether the file is left
// queued and why, and how many requests it took.
#include "Tavro/engine/refusal_search.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <numeric>
#include <set>
#include <string>
#include <vector>

using namespace tavro;
using namespace tavro::engine;
using storage::HECError;

namespace {

// Consecutive events of the file, as the file upload's requests are.
struct Span {
    std::vector<int> events;
    std::size_t size() const { return events.size(); }
};

Span slice(const Span& s, std::size_t from, std::size_t to) {
    return {{s.events.begin() + static_cast<std::ptrdiff_t>(from), s.events.begin() + static_cast<std::ptrdiff_t>(to)}};
}

// The collector's answer to a request of these events: none when it takes them all.
using Collector = std::function<std::optional<HECError>(const std::vector<int>&)>;

HECError invalidEvent(std::size_t at) { return HECError::hecRejected(6, "Invalid data format", static_cast<std::int64_t>(at)); }
HECError invalidUnnamed() { return HECError::hecRejected(6, "Invalid data format", std::nullopt); }

// Refuses the events in `bad`, wherever they stand, naming the first or not.
Collector refusing(std::set<int> bad, bool names = true) {
    return [bad, names](const std::vector<int>& events) -> std::optional<HECError> {
        for (std::size_t i = 0; i < events.size(); ++i)
            if (bad.count(events[i])) return names ? invalidEvent(i) : invalidUnnamed();
        return std::nullopt;
    };
}

// Refuses whatever stands at `place` of a request of more than `place` events.
Collector refusingPlace(std::size_t place) {
    return [place](const std::vector<int>& events) -> std::optional<HECError> {
        if (events.size() > place) return invalidEvent(place);
        return std::nullopt;
    };
}

struct Outcome {
    std::set<int> arrived;      // taken by the collector
    std::set<int> setAside;
    bool stopped = false, undecided = false, collectorRefusing = false;
    std::size_t requests = 0;
};

// Sends the file's requests of `perRequest` events, answers every request
// the search asks for in the order asked, as the file upload does.
Outcome run(int events, std::size_t perRequest, const Collector& collector, UploadContext context = {}) {
    using Search = RefusalSearch<Span>;
    Search search(context, slice);
    Outcome out;
    std::deque<Search::Send> queue;
    for (int first = 0; first < events; first += static_cast<int>(perRequest)) {
        Span s;
        for (int e = first; e < std::min(events, first + static_cast<int>(perRequest)); ++e) s.events.push_back(e);
        queue.push_back({s, Search::Role::request});
    }
    auto answerAll = [&] {
        while (!queue.empty()) {
            Search::Send sent = queue.front();
            queue.pop_front();
            ++out.requests;
            const auto answer = collector(sent.part.events);
            const auto step = search.answered(sent, answer);
            // Splunk takes the events before the one it names.
            for (std::size_t i = 0; i < step.accepted; ++i) out.arrived.insert(sent.part.events[i]);
            if (step.setAside) out.setAside.insert(sent.part.events[*step.setAside]);
            for (const auto& s : step.send) queue.push_back(s);
        }
    };
    answerAll();
    for (auto& s : search.judgeHeld()) queue.push_back(s);
    answerAll();
    search.end();
    out.stopped = search.stopped();
    out.undecided = search.undecided();
    out.collectorRefusing = search.collectorRefusing();
    return out;
}

std::set<int> allBut(int events, std::set<int> left) {
    std::set<int> out;
    for (int e = 0; e < events; ++e)
        if (!left.count(e)) out.insert(e);
    return out;
}

}  // namespace

TEST(RefusalSearch, EachRefusedEventIsTriedAloneBeforeItIsSetAside) {
    struct Case {
        const char* name;
        int events;
        std::size_t perRequest;
        Collector collector;
        std::set<int> setAside;
        bool stopped, collectorRefusing;
        std::size_t mostRequests;
    };
    const Case cases[] = {
        {"a collector that takes everything", 180, 60, refusing({}), {}, false, false, 3},
        // The fault this search mends: a proxy refusing the second event of
        // every request set half of the events aside, each of which the
        // collector takes alone.
        {"the second event of every request refused", 180, 180, refusingPlace(1), {}, false, false, 180},
        {"the fifth event of every request refused", 180, 60, refusingPlace(4), {}, false, false, 180},
        {"a bad event in the middle, named", 180, 60, refusing({70}), {70}, false, false, 5},
        {"bad events first, in the middle and last, named", 180, 60, refusing({0, 67, 179}), {0, 67, 179}, false, false, 10},
        {"a bad event not named: found by halving", 180, 60, refusing({70}, false), {70}, false, false, 16},
        {"two bad events in one request, not named", 64, 64, refusing({5, 40}, false), {5, 40}, false, false, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome out = run(c.events, c.perRequest, c.collector);
        EXPECT_EQ(out.setAside, c.setAside);
        EXPECT_EQ(out.arrived, allBut(c.events, c.setAside));
        EXPECT_EQ(out.stopped, c.stopped);
        EXPECT_EQ(out.collectorRefusing, c.collectorRefusing);
        EXPECT_LE(out.requests, c.mostRequests);
    }
}

// A collector that refuses whatever comes first (a proxy mangling bodies, a
// parsing change on its side) sets nothing aside: the search stops within a
// few requests and says the collector refuses every event; one event refused
// with nothing else taken is left undecided, not set aside.
TEST(RefusalSearch, NothingIsSetAsideWhileTheCollectorTakesNothing) {
    struct Case {
        const char* name;
        int events;
        Collector collector;
        bool undecided, collectorRefusing;
        std::size_t mostRequests;
    };
    const Case cases[] = {
        {"the first event of every request refused, named", 500, refusingPlace(0), false, true, 3},
        {"every request refused, no event named", 500,
         [](const std::vector<int>&) -> std::optional<HECError> { return invalidUnnamed(); }, false, true, 20},
        {"a file of one event, refused", 1, refusing({0}), true, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome out = run(c.events, 500, c.collector);
        EXPECT_TRUE(out.setAside.empty());
        EXPECT_TRUE(out.arrived.empty());
        EXPECT_TRUE(out.stopped);
        EXPECT_EQ(out.undecided, c.undecided);
        EXPECT_EQ(out.collectorRefusing, c.collectorRefusing);
        EXPECT_LE(out.requests, c.mostRequests);
    }
    // The same lone event once the run saw the collector take other files' events: its own fault.
    UploadContext seen;
    seen.collectorTakesEvents = true;
    const Outcome judged = run(1, 500, refusing({0}), seen);
    EXPECT_EQ(judged.setAside, std::set<int>{0});
    EXPECT_FALSE(judged.stopped);
}

// A refusal about no event (the token, a busy collector) stops the file at
// once; the events before it in the file stay taken, nothing is set aside.
// A search that needs more halvings than a run allows stops too, and goes on
// in the next run.
TEST(RefusalSearch, OtherFailuresAndAnExhaustedSearchStopTheFile) {
    const Collector busyAfterTheFirst = [calls = std::make_shared<int>(0)](const std::vector<int>&) {
        return ++*calls == 1 ? std::nullopt
                             : std::optional<HECError>(HECError::httpError(503, R"({"text":"Server is busy","code":9})"));
    };
    Outcome out = run(180, 60, busyAfterTheFirst);
    EXPECT_TRUE(out.stopped);
    EXPECT_FALSE(out.collectorRefusing);
    EXPECT_EQ(out.arrived.size(), 60u);
    EXPECT_TRUE(out.setAside.empty());

    std::set<int> bad;
    for (int e = 1; e < 400; e += 2) bad.insert(e);
    out = run(400, 400, refusing(bad, false));
    EXPECT_TRUE(out.stopped);
    EXPECT_LE(out.requests, static_cast<std::size_t>(kMaxSplitRequests) + 1);
    for (int e : out.setAside) EXPECT_TRUE(bad.count(e)) << e;
    for (int e : out.arrived) EXPECT_FALSE(bad.count(e)) << e;
}
