#include "helper-core/process_collector.h"
#include "platform/unified_log.h"

#include "support/proc_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

using namespace tavro::core;
using tavro::platform::LogRecord;
using tavro::platform::ProcSource;
using tavro::platform::SystemRoot;
using tavro::test::ManualClock;
using tavro::test::ProcFixture;

namespace {

constexpr std::uint64_t kSecond = 1'000'000'000ULL;

struct LogCapture {
    std::mutex m;
    std::vector<std::string> lines;
    LogCapture() {
        tavro::platform::setLogSink([this](const LogRecord& r) {
            std::lock_guard l(m);
            lines.push_back(r.message);
        });
    }
    ~LogCapture() { tavro::platform::setLogSink(nullptr); }
    size_t count(const std::string& message) {
        std::lock_guard l(m);
        return std::count(lines.begin(), lines.end(), message);
    }
};

struct DiskNetFixture : ::testing::Test {
    ProcFixture fx;
    ManualClock clock;
    std::shared_ptr<ProcessCollector> make(ProcessCollector::Options o = {}) {
        o.source = ProcSource(SystemRoot(fx.root()), clock.fn());
        if (o.networkToolPath.empty()) o.networkToolPath = "/nonexistent/tavro-nettop";
        return ProcessCollector::create(std::move(o));
    }
    void io(std::int32_t pid, const std::string& name, std::uint64_t read, std::uint64_t written) {
        fx.add({.pid = pid, .name = name, .io = std::make_pair(read, written)});
    }
    static void waitForRun(ProcessCollector& c) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (c.isCollectingNetwork() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
};

const ProcessNetworkInfo* entry(const std::vector<ProcessNetworkInfo>& list, std::int64_t pid) {
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.pid == pid; });
    return it == list.end() ? nullptr : &*it;
}

}  // namespace

TEST_F(DiskNetFixture, DiskRatesNeedABaselineAndMoreThanATenthOfASecond) {
    auto c = make();
    io(10, "writer", 0, 1000);
    io(11, "reader", 5000, 0);
    io(12, "quiet", 0, 0);
    io(13, "reused", 9000, 9000);
    EXPECT_TRUE(c->collectDiskStats(5).empty());  // first call: baseline only

    clock.advance(kSecond / 20);
    io(10, "writer", 0, 2000);
    EXPECT_TRUE(c->collectDiskStats(5).empty());  // 0.05 s: too close, but the baseline moves

    clock.advance(kSecond / 2);
    io(10, "writer", 0, 2123);    // 123 bytes in 0.5 s
    io(11, "reader", 6000, 0);    // read only
    io(12, "quiet", 0, 0);
    io(13, "reused", 10, 20);     // counters went down: a new process under the old pid
    auto rates = c->collectDiskStats(5);
    ASSERT_EQ(rates.size(), 2u);
    EXPECT_EQ(rates[0].pid, 11);
    EXPECT_EQ(rates[0].readBytesPerSec, 2000.0);
    EXPECT_EQ(rates[0].writeBytesPerSec, 0.0);
    EXPECT_EQ(rates[1].pid, 10);
    EXPECT_EQ(rates[1].name, "writer");
    EXPECT_EQ(rates[1].writeBytesPerSec, 246.0);
}

TEST_F(DiskNetFixture, DiskLimitCutsOnlyTheAnswerAndBadProcessesAreSkipped) {
    auto c = make();
    for (int i = 0; i < 30; ++i) io(100 + i, "p" + std::to_string(i), 1, 1);
    io(200, "locked", 1, 1);
    io(201, "gone", 1, 1);
    c->collectDiskStats(5);
    clock.advance(kSecond);
    for (int i = 0; i < 30; ++i) io(100 + i, "p" + std::to_string(i), 1 + 100 * (i + 1), 1);
    io(200, "locked", 500, 500);
    std::filesystem::remove(fx.dir(200) + "/io");
    std::filesystem::create_directories(fx.dir(200) + "/io");  // unreadable
    fx.remove(201);                                           // exited between passes
    auto top = c->collectDiskStats(5);
    ASSERT_EQ(top.size(), 20u);
    EXPECT_EQ(top[0].pid, 129);  // busiest first
    // The full list stays for the watched totals, whatever the limit.
    EXPECT_EQ(c->aggregateByPrefix("p").diskReadBytesPerSec, 100.0 * (30 * 31 / 2));

    clock.advance(kSecond);
    for (int i = 0; i < 30; ++i) io(100 + i, "p" + std::to_string(i), 10000, 1);
    EXPECT_TRUE(c->collectDiskStats(0).empty());
    EXPECT_TRUE(c->collectDiskStats(-3).empty());
    EXPECT_GT(c->aggregateByExactName("p0").diskReadBytesPerSec, 0.0);
}

TEST_F(DiskNetFixture, NetworkOutputParsing) {
    fx.add({.pid = 812, .name = "firefox-esr"});
    auto c = make();
    const std::string header = "time,process,x,y,bytes_in,bytes_out\n";
    ASSERT_TRUE(c->applyNettopOutput(header +
                                     "t,Web.Content.812,,,100,200\n"
                                     "t,Web.Content.900,,,100,200\n"
                                     "t,nodigits.abc,,,1,1\n"
                                     "t,down.901,,,5000,5000\n"
                                     "t,short.902,,,1\n"
                                     "t,big.1099511627776,,,1,1\n"));
    EXPECT_TRUE(c->collectNetworkStats(5).empty());  // the first run only sets the baseline
    ASSERT_TRUE(c->applyNettopOutput(header +
                                     "  t,Web.Content.812,,,150,260  \n"
                                     "t,Web.Content.900,,,+130,200\n"
                                     "t,down.901,,,4000,5001\n"
                                     "time,process,x,y,bytes_in,bytes_out\n"
                                     "t,nodigits.abc,,,9,9\n"
                                     "t,short.902,,,1\n"
                                     "\n"));
    auto stats = c->collectNetworkStats(10);
    ASSERT_EQ(stats.size(), 3u);
    auto* ff = entry(stats, 812);
    ASSERT_TRUE(ff);
    EXPECT_EQ(ff->name, "firefox-esr");  // the process's own name wins
    EXPECT_EQ(ff->bytesIn, 50);
    EXPECT_EQ(ff->bytesOut, 60);
    auto* wc = entry(stats, 900);
    ASSERT_TRUE(wc);
    EXPECT_EQ(wc->name, "Web.Content");  // no such process here: the tool's name
    EXPECT_EQ(wc->bytesIn, 30);
    EXPECT_EQ(wc->bytesOut, 0);
    auto* down = entry(stats, 901);
    ASSERT_TRUE(down);
    EXPECT_EQ(down->bytesIn, 0);  // fell below the baseline
    EXPECT_EQ(down->bytesOut, 1);
    EXPECT_EQ(stats[0].pid, 812);  // busiest first
    EXPECT_EQ(c->collectNetworkStats(1).size(), 1u);
    EXPECT_TRUE(c->collectNetworkStats(0).empty());
    waitForRun(*c);
}

TEST_F(DiskNetFixture, TwoSamplesOfOneRunCountEachPidOnce) {
    fx.add({.pid = 40, .name = "curl"});
    fx.add({.pid = 41, .name = "curl"});
    auto c = make();
    auto sample = [](std::int64_t a, std::int64_t b) {
        return "time,process,bytes_in,bytes_out\nt,curl.40," + std::to_string(a) + ",0\nt,curl.41," +
               std::to_string(b) + ",0\n";
    };
    // Runs print two samples each, counters cumulative.
    c->applyNettopOutput(sample(1000, 10) + sample(1000, 10));
    c->applyNettopOutput(sample(1500, 10) + sample(1700, 30));  // x = 700, y = 20 since the last run
    auto stats = c->collectNetworkStats(10);
    ASSERT_EQ(stats.size(), 2u);
    EXPECT_EQ(entry(stats, 40)->bytesIn, 700);
    EXPECT_EQ(entry(stats, 41)->bytesIn, 20);
    auto w = c->aggregateByExactName("curl");
    EXPECT_EQ(w.networkBytesIn, 720);
    waitForRun(*c);
}

TEST_F(DiskNetFixture, UnusableOutputLeavesEverythingAsItWas) {
    fx.add({.pid = 50, .name = "app"});
    auto c = make();
    const std::string good = "time,process,bytes_in,bytes_out\nt,app.50,10,10\n";
    c->applyNettopOutput(good);
    c->applyNettopOutput("time,process,bytes_in,bytes_out\nt,app.50,30,10\n");
    ASSERT_EQ(c->collectNetworkStats(5).size(), 1u);

    LogCapture logs;
    EXPECT_FALSE(c->applyNettopOutput("time,process,bytes_in,bytes_out\nt,app\xff.50,99,99\n"));
    // Overlong forms and surrogates are not UTF-8 either.
    EXPECT_FALSE(c->applyNettopOutput("time,process,bytes_in,bytes_out\nt,app\xC0\xAF.50,99,99\n"));
    EXPECT_FALSE(c->applyNettopOutput("time,process,bytes_in,bytes_out\nt,app\xED\xA0\x80.50,99,99\n"));
    EXPECT_FALSE(c->applyNettopOutput("time,process,in,out\nt,app.50,99,99\n"));
    EXPECT_FALSE(c->applyNettopOutput(""));
    EXPECT_EQ(logs.count("⚠️ Failed to decode nettop output"), 3u);
    EXPECT_EQ(logs.count("⚠️ Failed to find bytes_in/bytes_out columns in nettop header"), 2u);
    auto stats = c->collectNetworkStats(5);
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0].bytesIn, 20);

    // A header with no usable rows empties the baseline: the next run yields nothing.
    EXPECT_TRUE(c->applyNettopOutput("time,process,bytes_in,bytes_out\n"));
    c->applyNettopOutput("time,process,bytes_in,bytes_out\nt,app.50,90,90\n");
    EXPECT_TRUE(c->collectNetworkStats(5).empty());
    waitForRun(*c);
}

TEST_F(DiskNetFixture, ToolThatHangsOrCannotStartBlocksNothing) {
    fx.add({.pid = 60, .name = "app"});
    LogCapture logs;
    {
        auto missing = make();
        missing->collectNetworkStats(5);
        waitForRun(*missing);
        EXPECT_EQ(logs.count("❌ Failed to run /nonexistent/tavro-nettop: No such file or directory"), 1u)
            << (logs.lines.empty() ? "" : logs.lines.back());
    }

    ProcessCollector::Options o;
    o.networkToolPath = "/bin/sleep";
    o.networkToolArguments = {"30"};
    o.networkToolTimeout = 0.25;
    auto hang = make(o);
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(hang->collectNetworkStats(5).empty());  // never waits for the tool
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    EXPECT_TRUE(hang->isCollectingNetwork());
    EXPECT_TRUE(hang->collectNetworkStats(5).empty());  // in flight: starts nothing
    waitForRun(*hang);
    EXPECT_FALSE(hang->isCollectingNetwork());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(logs.count("⚠️ Subprocess /bin/sleep timed out after 0.25s, terminating"), 1u);
}

TEST_F(DiskNetFixture, ToolOutputIsReadThroughTheRunner) {
    fx.add({.pid = 70, .name = "srv"});
    std::string file = fx.root() + "/out.csv";
    ProcessCollector::Options o;
    o.networkToolPath = "/bin/cat";
    o.networkToolArguments = {file};
    auto c = make(o);
    std::ofstream(file) << "time,process,bytes_in,bytes_out\nt,srv.70,100,100\n";
    c->collectNetworkStats(5);
    waitForRun(*c);
    std::ofstream(file, std::ios::trunc) << "time,process,bytes_in,bytes_out\nt,srv.70,400,150\n";
    c->collectNetworkStats(5);
    waitForRun(*c);
    auto stats = c->collectNetworkStats(5);
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0].bytesIn, 300);
    EXPECT_EQ(stats[0].bytesOut, 50);
}

// The real tool over a real local TCP transfer: our process's bytes grow by the
// transferred size and no more.
TEST(ProcessCollectorNetworkLive, LocalTransferIsCountedOnce) {
    ProcessCollector::Options o;
    o.networkToolPath = std::string(TAVRO_BIN_DIR) + "/tavro-nettop";
    if (::access(o.networkToolPath.c_str(), X_OK) != 0) GTEST_SKIP() << "tavro-nettop not built";
    auto c = ProcessCollector::create(std::move(o));

    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(server, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len);
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    int peer = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(peer, 0);

    auto wait = [&] {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (c->isCollectingNetwork() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    c->collectNetworkStats(5);  // run 1: baseline
    wait();

    constexpr size_t kBytes = 1 << 20;
    std::thread reader([&] {
        std::vector<char> buf(65536);
        size_t got = 0;
        while (got < kBytes) {
            ssize_t n = ::read(peer, buf.data(), buf.size());
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
    });
    std::vector<char> data(kBytes, 'x');
    size_t sent = 0;
    while (sent < kBytes) {
        ssize_t n = ::write(client, data.data() + sent, kBytes - sent);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    reader.join();

    c->collectNetworkStats(5);  // run 2: the transfer
    wait();
    auto stats = c->collectNetworkStats(50);
    auto* self = entry(stats, ::getpid());
    ASSERT_TRUE(self);
    EXPECT_GE(self->bytesIn, static_cast<std::int64_t>(kBytes));
    EXPECT_LT(self->bytesIn, static_cast<std::int64_t>(kBytes + kBytes / 10));
    EXPECT_GE(self->bytesOut, static_cast<std::int64_t>(kBytes));
    EXPECT_LT(self->bytesOut, static_cast<std::int64_t>(kBytes + kBytes / 10));
    ::close(peer);
    ::close(client);
    ::close(server);
}
