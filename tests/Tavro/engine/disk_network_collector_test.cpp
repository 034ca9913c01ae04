/*
 * Checks the capacity figures, transfer rates and packet counts that the disk and network
 * collectors work out from scripted readings. A clock moved by hand stands in for real time, so a
 * rate has one exact answer. The disk collector reads the counters when it is built and divides
 * later differences by the time between the two readings; a recent reading may be served from a
 * cache, and collect(true) makes the reading it used the next baseline. The network collector
 * keeps the counters from its previous call and reports differences for the primary interface,
 * with active tunnels listed beside it.
 */
#include "Tavro/engine/disk_collector.h"
#include "Tavro/engine/network_collector.h"

#include <gtest/gtest.h>

#include <map>

using namespace tavro;
using engine::DiskCollector;
using engine::NetworkCollector;
using namespace std::chrono_literals;

namespace {

struct FakeDisk : platform::DiskSource {
    std::optional<platform::DiskCapacity> cap = platform::DiskCapacity{494384795648ull, 123456789012ull};
    std::optional<platform::DiskIoCounters> io = platform::DiskIoCounters{0, 0, 0, 0};
    // Counts real reads of the counters, which is how the tests tell a fresh reading from a cached
    // one.
    int ioReads = 0;
    // The error text is written when the capacity is missing and left alone otherwise; the caller
    // passes a string to receive it.
    std::optional<platform::DiskCapacity> capacity(std::string* error) override {
        if (!cap) *error = "statvfs /: No such file or directory";
        return cap;
    }
    std::optional<platform::DiskIoCounters> ioCounters() override {
        ++ioReads;
        return io;
    }
};

struct Clock {
    DiskCollector::Clock::time_point t{};
    DiskCollector::NowFn fn() {
        // The returned function holds a pointer to this object, so the clock must stay in place
        // and outlive the collector. The tests declare it first, which destroys it last.
        return [this] { return t; };
    }
};

}  // namespace

// Sizes are divided by 10^9, not 2^30: 494384795648 bytes give 494.4. Used space is total less
// free, 370.9, and 370.9 of 494.4 rounds to 75 %.
TEST(DiskCollector, CapacityInDecimalGigabytes) {
    auto src = std::make_shared<FakeDisk>();
    DiskCollector c(src);
    auto m = c.collect(true);
    EXPECT_EQ(m.totalGB, 494.4);
    EXPECT_EQ(m.freeGB, 123.5);
    EXPECT_EQ(m.usedGB, 370.9);
    EXPECT_EQ(m.percentUsed, 75);

    // A disk of size zero reads 0 % instead of dividing by zero. That differs from a failed
    // capacity call, below, which leaves all four figures absent.
    src->cap = platform::DiskCapacity{0, 0};
    auto empty = c.collect(true);
    EXPECT_EQ(empty.totalGB, 0.0);
    EXPECT_EQ(empty.percentUsed, 0);

    src->cap.reset();
    auto failed = c.collect(true);
    EXPECT_FALSE(failed.totalGB || failed.freeGB || failed.usedGB || failed.percentUsed);
}

TEST(DiskCollector, RatesAgainstTheBaseline) {
    auto src = std::make_shared<FakeDisk>();
    src->io = platform::DiskIoCounters{1000, 5000, 0, 0};
    Clock clock;
    DiskCollector c(src, clock.fn());
    clock.t += 2s;
    // 10485760 bytes more over 2 s is 10240 KB / 2 = 5120 KB/s. The expected 1280 transfers per
    // second are the same bytes counted in blocks of 4096: 2560 / 2.
    src->io = platform::DiskIoCounters{1000 + 10485760, 5000, 0, 0};
    auto m = c.collect(true);
    EXPECT_EQ(m.readKBPerSec, 5120.0);
    EXPECT_EQ(m.writeKBPerSec, 0.0);
    EXPECT_EQ(m.transfersPerSec, 1280.0);
}

// A writer at 50,000 KB/s (51.2 MB/s, 48.8 MiB/s): counters that rise with the clock.
struct SteadyWriter : FakeDisk {
    // Borrowed from the test, which keeps the clock alive for as long as the source.
    Clock* clock;
    explicit SteadyWriter(Clock* c) : clock(c) {}
    std::optional<platform::DiskIoCounters> ioCounters() override {
        ++ioReads;
        // The counter depends on the clock alone, so reading it more or less often cannot change
        // the true rate: 51,200,000 / 1024 = 50,000 KB/s.
        const double seconds = std::chrono::duration<double>(clock->t.time_since_epoch()).count();
        return platform::DiskIoCounters{0, static_cast<uint64_t>(seconds * 51'200'000.0), 0, 0};
    }
};

// Every stored sample reads the true rate at any interval, popup refreshes in
// between included: a cached reading counts from the time it was really read.
TEST(DiskCollector, SteadyWriterReadsTheTrueRateAtEveryInterval) {
    // In the two popup cases the popup's reading is 0.7 s or 1.3 s old when the stored sample is
    // taken, young enough for the cache. Dividing by the time of the call would then be wrong: in
    // the first 1 s round, 300 ms of writing spread over a full second would read 15,000 KB/s.
    struct Case {
        const char* name;
        std::chrono::milliseconds interval;
        std::chrono::milliseconds popupAfter;  // 0: no popup refresh between stored samples
    };
    for (const Case& tc : {Case{"1 s", 1000ms, 0ms}, Case{"2 s", 2000ms, 0ms}, Case{"1 s with popup", 1000ms, 300ms},
                           Case{"2 s with popup", 2000ms, 700ms}, Case{"500 ms", 500ms, 0ms}}) {
        SCOPED_TRACE(tc.name);
        Clock clock;
        // Moves away from the clock's zero, so the baseline read by the constructor is a large
        // count, as on a machine that has been up for a while.
        clock.t += 100s;
        auto src = std::make_shared<SteadyWriter>(&clock);
        DiskCollector c(src, clock.fn());
        for (int i = 0; i < 6; ++i) {
            if (tc.popupAfter > 0ms) {
                clock.t += tc.popupAfter;
                EXPECT_EQ(c.collect(false).writeKBPerSec, 50000.0) << "popup " << i;
                // Goes on by the rest of the interval, so stored samples stay exactly one interval
                // apart with or without a popup.
                clock.t += tc.interval - tc.popupAfter;
            } else {
                clock.t += tc.interval;
            }
            auto m = c.collect(true);
            EXPECT_EQ(m.writeKBPerSec, 50000.0) << "sample " << i;
            EXPECT_EQ(m.readKBPerSec, 0.0);
            EXPECT_EQ(m.transfersPerSec, 12500.0);
        }
    }
}

TEST(DiskCollector, CacheServesReadingsNewerThanTheBaseline) {
    auto src = std::make_shared<FakeDisk>();
    Clock clock;
    DiskCollector c(src, clock.fn());
    clock.t += 2s;
    src->io = platform::DiskIoCounters{4096, 4096, 0, 0};
    c.collect(false);  // popup: a fresh read, cached
    // Taken after the popup, so the checks below count further reads and don't depend on how many
    // came before.
    const int reads = src->ioReads;
    clock.t += 1s;
    // These values must not show in the next result, which comes from the cached reading. They are
    // first seen 200 ms later, by the read that follows.
    src->io = platform::DiskIoCounters{999999, 999999, 0, 0};
    auto m = c.collect(true);
    EXPECT_EQ(src->ioReads, reads);  // the 1.5 s cache, read 2 s after the baseline
    EXPECT_EQ(m.readKBPerSec, 2.0);  // 4096 bytes over those 2 s, not over 3
    clock.t += 200ms;
    EXPECT_EQ(c.collect(true).readKBPerSec, 810.5);  // (999999 - 4096) / 1024 / 1.2 s
    EXPECT_EQ(src->ioReads, reads + 1);  // the cached reading is the baseline now: read anew
}

// A window opened by seed() spans from a real reading at its start, though a
// younger cached one exists, and its end is read anew, not from that cache.
TEST(DiskCollector, SeedOpensASpanFromARealReading) {
    auto src = std::make_shared<FakeDisk>();
    Clock clock;
    DiskCollector c(src, clock.fn());
    clock.t += 2s;
    src->io = platform::DiskIoCounters{0, 1024, 0, 0};
    c.collect(false);  // cached
    clock.t += 500ms;
    src->io = platform::DiskIoCounters{0, 2048, 0, 0};
    const int reads = src->ioReads;
    // The popup's reading is 0.5 s old here and would still be young enough for the cache, yet
    // seed() reads the counters again and starts the window from 2048 bytes.
    c.seed();
    EXPECT_EQ(src->ioReads, reads + 1);
    clock.t += 1s;
    src->io = platform::DiskIoCounters{0, 2048 + 10240, 0, 0};
    // Measured from the popup's reading instead, it would be 11 KiB over 1.5 s, about 7.3 KB/s.
    EXPECT_EQ(c.collect(true).writeKBPerSec, 10.0);  // 10 KiB over the 1 s since the seed
    EXPECT_EQ(src->ioReads, reads + 2);
}

TEST(DiskCollector, CountersBelowTheBaselineOrMissing) {
    auto src = std::make_shared<FakeDisk>();
    src->io = platform::DiskIoCounters{10000, 10000, 0, 0};
    Clock clock;
    DiskCollector c(src, clock.fn());
    // First the read counter falls below the baseline, then the write counter. Either one
    // withholds all three rates, though the other counter rose, and the baseline still moves, so
    // the second pair is compared with the first.
    for (auto io : {platform::DiskIoCounters{5000, 20000, 0, 0}, platform::DiskIoCounters{30000, 100, 0, 0}}) {
        clock.t += 2s;
        src->io = io;
        auto m = c.collect(true);
        EXPECT_FALSE(m.readKBPerSec || m.writeKBPerSec || m.transfersPerSec);
    }
    clock.t += 2s;
    src->io = platform::DiskIoCounters{30000 + 2048, 100, 0, 0};  // measured from the moved baseline
    EXPECT_EQ(c.collect(true).readKBPerSec, 1.0);

    clock.t += 2s;
    // Missing I/O counters take away the rates but not the capacity, which comes from a separate
    // call.
    src->io.reset();
    auto none = c.collect(true);
    EXPECT_FALSE(none.readKBPerSec);
    EXPECT_TRUE(none.totalGB);

    auto noDisks = std::make_shared<FakeDisk>();
    // Cleared before the collector is built, so its constructor finds no counters and is left
    // without a baseline. The counters that appear on the next line come too late for it.
    noDisks->io.reset();
    DiskCollector unseeded(noDisks, clock.fn());
    noDisks->io = platform::DiskIoCounters{1, 1, 0, 0};
    clock.t += 2s;
    EXPECT_FALSE(unseeded.collect(false).readKBPerSec);  // no baseline: no rates
    EXPECT_FALSE(unseeded.collect(true).readKBPerSec);   // stores the baseline
    clock.t += 2s;
    // The counters have not changed since the baseline was stored, so the rate is a real 0.0 and
    // no longer absent.
    EXPECT_EQ(unseeded.collect(true).readKBPerSec, 0.0);
}

namespace {

struct FakeNet : platform::NetworkSource {
    std::optional<std::string> route = "eth0";
    std::vector<platform::InterfaceState> list;
    // Kept apart from the interface list, so an interface can be listed without readable counters,
    // or lose them between two calls.
    std::map<std::string, platform::InterfaceCounters> stats;
    std::optional<std::string> defaultRouteInterface() override { return route; }
    std::vector<platform::InterfaceState> interfaces() override { return list; }
    std::optional<platform::InterfaceCounters> counters(const std::string& name) override {
        auto it = stats.find(name);
        if (it == stats.end()) return std::nullopt;
        return it->second;
    }
};

std::shared_ptr<FakeNet> typicalNet() {
    auto n = std::make_shared<FakeNet>();
    // Each entry is the name, then whether the interface is up, has a carrier and is the loopback.
    n->list = {{"lo", true, true, true}, {"eth0", true, true, false}, {"wlan0", true, false, false},
               {"tun0", true, true, false}, {"wg0", true, true, false}, {"wg0", true, true, false},
               {"ppp0", false, false, false}};
    n->stats["lo"] = {1, 1, 1, 1, 0, 0};
    // The order is packets in and out, bytes in and out, then errors in and out.
    n->stats["eth0"] = {100, 200, 10000, 20000, 1, 2};
    n->stats["tun0"] = {0, 0, 0, 0, 0, 0};
    n->stats["wg0"] = {5, 6, 700, 800, 0, 0};
    // Has traffic on purpose, so that being down is what keeps it out of the tunnel list, and not
    // being idle.
    n->stats["ppp0"] = {5, 6, 700, 800, 0, 0};
    return n;
}

}  // namespace

TEST(NetworkCollector, CountsAreDifferencesFromThePreviousCall) {
    auto net = typicalNet();
    NetworkCollector c(net);
    auto first = c.collect();
    EXPECT_EQ(first.interface, "eth0");
    EXPECT_FALSE(first.packetsIn || first.packetsOut || first.bytesIn || first.bytesOut || first.errorsIn ||
                 first.errorsOut);
    EXPECT_EQ(first.internetConnected, true);

    // Each count is taken by itself: bytes out falls from 20000 to 19000 and reads 0, while the
    // others keep their differences, such as 150 - 100 = 50 packets in. The disk rates would all
    // be withheld in that case.
    net->stats["eth0"] = {150, 260, 10500, 19000, 1, 5};  // bytes out went back
    auto second = c.collect();
    EXPECT_EQ(second.packetsIn, 50);
    EXPECT_EQ(second.packetsOut, 60);
    EXPECT_EQ(second.bytesIn, 500);
    EXPECT_EQ(second.bytesOut, 0);
    EXPECT_EQ(second.errorsIn, 0);
    EXPECT_EQ(second.errorsOut, 3);

    net->stats.erase("eth0");  // unreadable: counts absent, previous counters kept
    EXPECT_FALSE(c.collect().bytesIn);
    // The failed read did not replace the kept counters, so the difference spans both calls: 11500
    // - 10500 = 1000 bytes.
    net->stats["eth0"] = {150, 260, 11500, 19000, 1, 5};
    EXPECT_EQ(c.collect().bytesIn, 1000);
}

TEST(NetworkCollector, TunnelsListed) {
    auto net = typicalNet();
    // A tunnel's counts are present on the very first call and equal the interface's own counters,
    // whereas the primary interface needs an earlier call to give a difference.
    auto m = NetworkCollector(net).collect();
    ASSERT_TRUE(m.tunnelInterfaces);
    // tun0 is idle, the second wg0 entry is a repeat, ppp0 is down.
    ASSERT_EQ(m.tunnelInterfaces->size(), 1u);
    const auto& wg = m.tunnelInterfaces->front();
    EXPECT_EQ(wg.interface, "wg0");
    EXPECT_EQ(wg.packetsIn, 5);
    EXPECT_EQ(wg.packetsOut, 6);
    EXPECT_EQ(wg.bytesIn, 700);
    EXPECT_EQ(wg.bytesOut, 800);

    // With wg0 as the primary interface, tun0 idle and ppp0 down, nothing is left to list. The
    // list is then present but empty, not absent.
    net->route = "wg0";  // a tunnel that is the primary interface is never listed
    auto viaVpn = NetworkCollector(net).collect();
    EXPECT_EQ(viaVpn.interface, "wg0");
    EXPECT_TRUE(viaVpn.tunnelInterfaces && viaVpn.tunnelInterfaces->empty());
}

TEST(NetworkCollector, PrimaryInterfaceFallbacksAndReachability) {
    // A default route names the primary interface even when that interface is down or not in the
    // list. Without a route, a wired interface is preferred to wlan0 although it is listed later,
    // then comes another interface that is up and not the loopback, and "eth0" is the last resort.
    // Being connected takes both a route and a listed interface that is up with a carrier, so an
    // interface that is up without a route doesn't count.
    struct Case {
        const char* name;
        std::optional<std::string> route;
        std::vector<platform::InterfaceState> list;
        std::string primary;
        bool connected;
    } cases[] = {
        {"default route", "eth0", {{"eth0", true, true, false}}, "eth0", true},
        {"route on an interface without carrier", "eth0", {{"eth0", true, false, false}}, "eth0", false},
        {"route on a down interface", "eth0", {{"eth0", false, false, false}}, "eth0", false},
        {"route on an unknown interface", "eth5", {{"eth0", true, true, false}}, "eth5", false},
        {"no route: wired first", std::nullopt,
         {{"lo", true, true, true}, {"wlan0", true, true, false}, {"enp3s0", true, true, false}}, "enp3s0", false},
        {"no route: any up interface", std::nullopt, {{"lo", true, true, true}, {"wlan0", true, true, false}},
         "wlan0", false},
        {"nothing up", std::nullopt, {{"lo", true, true, true}, {"eth1", false, false, false}}, "eth0", false},
        {"no interfaces", std::nullopt, {}, "eth0", false},
    };
    for (const auto& k : cases) {
        auto net = std::make_shared<FakeNet>();
        net->route = k.route;
        net->list = k.list;
        // A new collector for each case, so no counters or primary interface carry over from the
        // one before. As this is a first call and no counters are set, the byte count must be
        // absent.
        auto m = NetworkCollector(net).collect();
        EXPECT_EQ(m.interface, k.primary) << k.name;
        EXPECT_EQ(m.internetConnected, k.connected) << k.name;
        EXPECT_TRUE(m.tunnelInterfaces && m.tunnelInterfaces->empty()) << k.name;
        EXPECT_FALSE(m.bytesIn) << k.name;
    }
}
