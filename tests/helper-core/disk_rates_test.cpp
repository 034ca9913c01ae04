#include "helper-core/disk_rates.h"

#include <gtest/gtest.h>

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
    static const std::string name = "worker";
    std::vector<DiskRates::Row> rows;
    std::vector<std::pair<std::int32_t, std::uint64_t>> listed;
    for (const auto& s : seen) {
        listed.emplace_back(s.pid, s.startTime);
        if (!s.unread) rows.push_back({s.pid, s.startTime, &name, {s.bytesRead, 0}, 0});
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
