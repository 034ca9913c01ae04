#include "helper-core/disk_rates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

using tavro::core::DiskRates;

namespace {

// One process of a pass: its pid, start time and bytes read; unread: listed, its io not readable.
struct Seen {
    std::int32_t pid;
    std::uint64_t startTime;
    std::uint64_t bytesRead;
    bool unread = false;
};

// Bytes a second of each process given a rate in the pass's measurement (one second after the previous).
std::map<std::int32_t, double> pass(DiskRates& rates, const std::vector<Seen>& seen, std::uint64_t atSecond) {
    static const tavro::core::ProcessName name = "worker";
    std::vector<DiskRates::Row> rows;
    std::vector<std::pair<std::int32_t, std::uint64_t>> listed;
    for (const auto& s : seen) {
        listed.emplace_back(s.pid, s.startTime);
        if (!s.unread) rows.push_back({s.pid, false, s.startTime, &name, {s.bytesRead, 0}, 0});
    }
    std::map<std::int32_t, double> out;
    for (const auto& r : rates.measure(rows, listed, atSecond * 1'000'000'000).rates)
        out[static_cast<std::int32_t>(r.pid)] = r.readBytesPerSec;
    return out;
}

}  // namespace

// A process is measured against its own counters of the previous pass; one
// started since counts from 0; one that was there but could not be read then
// (whatever came before) is not measured for that interval, and a reused pid
// is a new process.
TEST(DiskRates, EachProcessAgainstItsOwnPreviousCountersOrFromZeroWhenNew) {
    DiskRates rates;
    pass(rates, {{10, 1, 1000}, {11, 1, 0, true}, {12, 1, 500}, {13, 1, 100}}, 1);
    auto r = pass(rates, {{10, 1, 1600}, {11, 1, 9000}, {12, 1, 500, true}, {13, 7, 300}, {14, 1, 40}}, 2);
    EXPECT_EQ(r, (std::map<std::int32_t, double>{{10, 600}, {13, 300}, {14, 40}}))
        << "10 moved by 600; 11 unread before; 12 unread now; 13 a reused pid, from 0; 14 new, from 0";
    r = pass(rates, {{10, 1, 1600}, {11, 1, 9100}, {12, 1, 800}, {13, 7, 300}, {14, 1, 40}}, 3);
    EXPECT_EQ(r, (std::map<std::int32_t, double>{{11, 100}}))
        << "12 was unread in the pass before, so its bytes since are not known";
}

// The kept counters are one table, rewritten in its own room each pass: as
// the processes grow many, become few (and the room shrinks) and many again,
// with new, ended and reused pids anywhere in it, each process is still
// measured against its own counters. Every process has read `pass x pid`
// bytes, so one measured against its own previous counters shows `pid` bytes a
// second and one new since (or a reused pid) shows `pass x pid`; any other
// figure is another process's counters. Pid 7 reaps a child over passes 3..4:
// its figure then is its thread's bytes since the counters read in pass 2,
// kept through pass 3, in which it did not run.
TEST(DiskRates, AKeptTableFollowsGrowingShrinkingAndReusedPidsAsOneTable) {
    struct Step {
        std::vector<std::int32_t> pids;    // ascending; 7 is always there
        std::vector<std::int32_t> reused;  // started again since the pass before
    };
    auto range = [](std::int32_t from, std::int32_t to, std::int32_t step) {
        std::vector<std::int32_t> out;
        for (std::int32_t p = from; p <= to; p += step) out.push_back(p);
        return out;
    };
    auto with7 = [](std::vector<std::int32_t> pids) {
        pids.push_back(7);
        std::sort(pids.begin(), pids.end());
        pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
        return pids;
    };
    const std::vector<Step> steps{
        {with7(range(100, 400, 3)), {}},                      // 1: the baseline
        {with7(range(10, 600, 2)), {106, 400}},               // 2: more, new ones on both sides and between
        {with7(range(300, 330, 1)), {300}},                   // 3: few
        {with7(range(8, 900, 5)), {308, 328}},                // 4: many again
        {with7(range(8, 900, 5)), {}},                        // 5: the same
    };
    static const tavro::core::ProcessName name = "worker";
    DiskRates rates;
    std::map<std::int32_t, std::uint64_t> started;  // pid -> start time, of the pass before
    const std::vector<DiskRates::ThreadCounters> threads2{{7, {1000, 0}}}, threads4{{7, {1300, 0}}};
    for (size_t n = 0; n < steps.size(); ++n) {
        const std::uint64_t at = n + 1;
        std::map<std::int32_t, std::uint64_t> now;
        std::vector<DiskRates::Row> rows;
        for (std::int32_t pid : steps[n].pids) {
            const bool reused = std::count(steps[n].reused.begin(), steps[n].reused.end(), pid) > 0;
            auto before = started.find(pid);
            now[pid] = before == started.end() ? at : reused ? before->second + 100 : before->second;
            DiskRates::Row r{pid, false, now[pid], &name, {at * static_cast<std::uint64_t>(pid), 0}, 0};
            if (pid == 7) {
                // Single-threaded with reaped children: its thread is read when it ran.
                r.childFigures = at >= 4 ? 9 : 5;
                r.process = {at >= 4 ? 1'000'000u : 700u, 0};
                if (at == 2) r.threads = &threads2;
                if (at == 3) r.stood = true;
                if (at == 4) r.threads = &threads4;
            }
            rows.push_back(r);
        }
        const auto measured = rates.measure(rows, {}, at * 1'000'000'000);
        if (n > 0) {
            std::map<std::int32_t, double> got, want;
            for (const auto& r : measured.rates) got[static_cast<std::int32_t>(r.pid)] = r.readBytesPerSec;
            for (const auto& [pid, start] : now) {
                if (pid == 7) continue;
                auto before = started.find(pid);
                want[pid] = before != started.end() && before->second == start ? pid : static_cast<double>(at * pid);
            }
            if (at == 4) want[7] = 300;  // its thread since pass 2
            EXPECT_EQ(got, want) << "pass " << at;
            EXPECT_TRUE(measured.unknown.empty()) << "pass " << at;
        }
        started = std::move(now);
    }
}
