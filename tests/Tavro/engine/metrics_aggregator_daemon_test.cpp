// The aggregator with the real helper client against the real daemon server on
// a test socket. Both sides check each other's executable, so the test runs a
// copy of this test program, installed as "tavro-endpoint" beside the test
// daemon, with the child case below.
#include "Tavro/engine/metrics_aggregator.h"
#include "Tavro/engine/window_sample.h"
#include "Tavro/model/line_codec.h"
#include "platform/host_disk.h"
#include "platform/json_codec.h"
#include "platform/subprocess.h"
#include "support/helper_client_test_access.h"
#include "support/helper_test_access.h"
#include "support/build_folder.h"
#include "support/cpu_clock.h"
#include "support/helper_test_install.h"
#include "support/scripted_process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <iostream>
#include <latch>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace tavro;

namespace {

const std::string kChildFlag = "--aggregator-child=";
const std::string kWindowChildFlag = "--window-child=";

// "--aggregator-child=<socket>,<bin>,<root>" when this process is the child.
std::vector<std::string> childArguments(const std::string& flag = kChildFlag) {
    for (const auto& a : ::testing::internal::GetArgvs())
        if (a.rfind(flag, 0) == 0) {
            std::vector<std::string> parts;
            std::string rest = a.substr(flag.size());
            size_t pos;
            while ((pos = rest.find(',')) != std::string::npos) {
                parts.push_back(rest.substr(0, pos));
                rest = rest.substr(pos + 1);
            }
            parts.push_back(rest);
            return parts;
        }
    return {};
}

// The test daemon, installed with a copy of this program beside it as the
// installed application, serving on the install's socket.
struct TestDaemon {
    testsupport::TempInstall install;
    std::string self;  // the copy of this program
    std::optional<testsupport::ChildProcess> process;

    // False when the test daemon, built with the tests, is missing. `consoleUser`
    // stands at the console, as the desktop user does.
    bool start(std::optional<uid_t> consoleUser = std::nullopt) {
        const std::string program = std::string(TAVRO_BIN_DIR) + "/../tests/tavro-helper-testdaemon";
        if (!std::filesystem::exists(program)) {
            ADD_FAILURE() << program << " is missing: it is built with the tests";
            return false;
        }
        install.put(program, "tavro-endpoint-helper");
        self = install.put(std::filesystem::read_symlink("/proc/self/exe").string(), "tavro-endpoint");
        std::vector<std::string> args{install.socketPath(), install.bin(), install.root()};
        if (consoleUser) args.push_back(std::to_string(*consoleUser));
        process.emplace(install.bin() + "/tavro-endpoint-helper", args);
        return true;
    }
    bool listening() {
        return testsupport::waitUntil([&] {
            struct stat st {};
            return ::stat(install.socketPath().c_str(), &st) == 0;
        });
    }
    // Runs the copy of this program, as a caller of the daemon, with `flag`; the
    // line it printed after "SAMPLE ".
    std::string runCopy(const std::string& filter, const std::string& flag) {
        platform::SubprocessOptions o;
        o.timeout = std::chrono::milliseconds(60000);
        o.captureStandardError = true;
        auto run = platform::runSubprocess(
            self, {"--gtest_filter=" + filter, flag + install.socketPath() + "," + install.bin() + "," + install.root()},
            o);
        EXPECT_TRUE(run.exited && run.exitCode == 0) << run.standardOutput << run.standardError;
        auto at = run.standardOutput.find("SAMPLE ");
        if (at == std::string::npos) {
            ADD_FAILURE() << run.standardOutput;
            return {};
        }
        return run.standardOutput.substr(at + 7, run.standardOutput.find('\n', at) - at - 7);
    }
};

}  // namespace

// Runs only inside the installed copy: one stored collection through the daemon.
// (A test named ChildProcess is not listed to CTest.)
TEST(AggregatorWithTheRealDaemon, ChildProcess) {
    auto args = childArguments();
    if (args.size() != 3) GTEST_SKIP() << "runs only as the installed copy";
    auto client = engine::HelperClientTestAccess::make(args[0], helper::TrustPolicyTestAccess::forTestUser(args[1], args[2]),
                                                       3.0);
    auto tracker = std::make_shared<engine::HelperStateTracker>();
    engine::MetricsAggregator aggregator(std::move(client), tracker);
    model::MonitorConfig config;
    config.collectCPU = config.collectMemory = config.collectPower = config.collectGPU = config.collectSystem = false;
    // The first collection of a connection measures no CPU shares, disk rates or network bytes.
    auto first = aggregator.collectAll(config, true);
    std::cout << "FIRST " << model::lines::encode(first) << std::endl;
    auto sample = aggregator.collectAll(config, true);
    std::cout << "SAMPLE " << model::lines::encode(sample) << std::endl;
}

TEST(AggregatorWithTheRealDaemon, StoredSampleCarriesTheDaemonsLists) {
    if (!childArguments().empty()) GTEST_SKIP() << "parent only";
    TestDaemon daemon;
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(daemon.listening());

    auto line = daemon.runCopy("AggregatorWithTheRealDaemon.ChildProcess", kChildFlag);
    ASSERT_FALSE(line.empty());
    auto decoded = model::lines::decodeSample(line);
    ASSERT_TRUE(decoded) << line;
    auto sample = *decoded;

    EXPECT_EQ(sample.processCollectionStatus, model::ProcessCollectionStatus::ok);
    ASSERT_TRUE(sample.processes);
    ASSERT_TRUE(sample.processes->topCPU && sample.processes->topMemory);
    EXPECT_GT(sample.processes->topCPU->size(), 0u);
    EXPECT_LE(sample.processes->topCPU->size(), 20u);
    EXPECT_GT(sample.processes->processCount.value_or(0), 0);
    // Stored collections add the daemon's disk and network lists.
    EXPECT_TRUE(sample.processes->topNetwork);
    EXPECT_TRUE(sample.processes->topDisk);
    EXPECT_TRUE(sample.disk && sample.network);
}

// This test program is not the installed application: the daemon turns it
// away, and after the debounce the banner says so, whatever the service
// manager would answer.
TEST(AggregatorWithTheRealDaemon, ARefusedProgramIsToldSo) {
    if (!childArguments().empty()) GTEST_SKIP() << "parent only";
    TestDaemon daemon;
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(daemon.listening());
    auto& install = daemon.install;
    auto tracker = std::make_shared<engine::HelperStateTracker>();
    tracker->setOnDebounceReached([] { return engine::HelperBannerState::notRegistered; });
    engine::MetricsAggregator aggregator(
        engine::HelperClientTestAccess::make(install.socketPath(),
                                             helper::TrustPolicyTestAccess::forTestUser(install.bin(), install.root()), 10.0),
        tracker);
    model::MonitorConfig config;
    config.collectCPU = config.collectMemory = config.collectPower = config.collectGPU = config.collectSystem = false;
    for (int i = 0; i < engine::HelperStateTracker::bannerDebounceThreshold; ++i) {
        auto sample = aggregator.collectAll(config, false);
        EXPECT_EQ(sample.processCollectionStatus, model::ProcessCollectionStatus::helperUnavailable);
        EXPECT_FALSE(sample.processes);
    }
    EXPECT_EQ(tracker->bannerState(), engine::HelperBannerState::refused);
}

namespace {

// The machine's disk counters as a window reads them, once armed: the first
// reading opens the window and lets the writer go; the next one waits until the
// writer's first bytes are on the disk, so they fall inside the window.
class WindowDiskSource : public platform::DiskSource {
public:
    std::optional<platform::DiskCapacity> capacity(std::string* error) override { return real_.capacity(error); }
    std::optional<platform::DiskIoCounters> ioCounters() override {
        std::unique_lock lock(lock_);
        if (state_ == State::open) changed_.wait(lock, [&] { return synced_; });
        auto counters = real_.ioCounters();
        if (state_ == State::armed) {
            state_ = State::open;
            opening = counters;
            changed_.notify_all();
        } else if (state_ == State::open) {
            state_ = State::closed;
            closing = counters;
        }
        return counters;
    }
    void arm() {
        std::lock_guard lock(lock_);
        state_ = State::armed;
    }
    void waitForOpening() {
        std::unique_lock lock(lock_);
        changed_.wait(lock, [&] { return state_ != State::idle && state_ != State::armed; });
    }
    void synced() {
        std::lock_guard lock(lock_);
        synced_ = true;
        changed_.notify_all();
    }
    // Lets the writer go should the window never have opened.
    void done() {
        std::lock_guard lock(lock_);
        if (state_ == State::armed) state_ = State::closed;
        changed_.notify_all();
    }
    // Bytes written to the counted disks between the window's two readings;
    // -1 when the counters were not read at both ends.
    std::int64_t windowBytes() {
        std::lock_guard lock(lock_);
        if (!opening || !closing) return -1;
        return static_cast<std::int64_t>(closing->bytesWritten - opening->bytesWritten);
    }

private:
    enum class State { idle, armed, open, closed };
    platform::LinuxDiskSource real_;
    std::mutex lock_;
    std::condition_variable changed_;
    State state_ = State::idle;
    bool synced_ = false;
    std::optional<platform::DiskIoCounters> opening, closing;
};

}  // namespace

// Runs only inside the installed copy: two busy threads and a disk writer
// while one sample is measured over a window, as tavro-sample does.
TEST(SampleOverAWindow, ChildProcess) {
    auto args = childArguments(kWindowChildFlag);
    if (args.size() != 3) GTEST_SKIP() << "runs only as the installed copy";
    auto client = std::shared_ptr<engine::TavroHelperClient>(engine::HelperClientTestAccess::make(
        args[0], helper::TrustPolicyTestAccess::forTestUser(args[1], args[2]), 3.0));
    auto disks = std::make_shared<WindowDiskSource>();
    engine::MetricsAggregator::Parts parts;
    parts.disk = std::make_unique<engine::DiskCollector>(disks);
    engine::MetricsAggregator aggregator(client, std::make_shared<engine::HelperStateTracker>(), std::move(parts));
    model::MonitorConfig config;
    config.collectPower = config.collectGPU = config.collectSystem = false;

    std::atomic<bool> stop{false};
    std::vector<std::thread> load;
    std::latch busy(2);
    for (int i = 0; i < 2; ++i)
        load.emplace_back([&] {
            busy.count_down();
            volatile std::uint64_t x = 0;
            while (!stop.load(std::memory_order_relaxed)) x = x + 1;
        });
    test::BuildFolder folder("window-writer");
    const std::string file = folder.path + "/written";
    auto written = [] { return platform::ProcSource().io(::getpid()).value_or(platform::ProcIo{}).writeBytes; };
    const auto writtenBefore = written();
    std::atomic<std::uint64_t> wrote{0};
    disks->arm();
    load.emplace_back([&] {
        disks->waitForOpening();
        std::string block(1 << 20, 'x');
        do {
            int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd >= 0) {
                for (int i = 0; i < 4; ++i)
                    wrote += static_cast<std::uint64_t>(std::max<ssize_t>(0, ::write(fd, block.data(), block.size())));
                ::fdatasync(fd);
                ::close(fd);
            }
            disks->synced();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (!stop.load());
    });
    busy.wait();
    // The share of a CPU this process really had around the window: on a busy
    // machine the two threads get what the scheduler gives them.
    auto cpuSeconds = [] { return testsupport::clockSeconds(CLOCK_PROCESS_CPUTIME_ID); };
    const double cpuBefore = cpuSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    auto sample = engine::collectOverWindow(aggregator, *client, config, std::chrono::milliseconds(1000));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    const double percent = (cpuSeconds() - cpuBefore) / wall * 100.0;
    disks->done();
    stop = true;
    for (auto& t : load) t.join();
    // Whether the build folder's file system counts written bytes at all (a tmpfs counts none).
    const bool counted = wrote > 0 && written() - writtenBefore >= wrote;
    std::cout << "SAMPLE " << ::getpid() << " " << (counted ? 1 : 0) << " " << percent << " " << disks->windowBytes()
              << " " << model::lines::encode(sample) << std::endl;
}

// The daemon gives a new connection no CPU baseline and the disk counters need
// two readings: one request alone would show every share and rate as 0.
TEST(SampleOverAWindow, RatesAndSharesCoverTheWindow) {
    if (!childArguments().empty() || !childArguments(kWindowChildFlag).empty()) GTEST_SKIP() << "parent only";
    TestDaemon daemon;
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(daemon.listening());

    std::string line = daemon.runCopy("SampleOverAWindow.ChildProcess", kWindowChildFlag);
    ASSERT_FALSE(line.empty());
    std::istringstream fields(line);
    std::int64_t pid = 0;
    int counted = 0;
    double childPercent = 0;
    std::int64_t windowBytes = -1;  // written to the counted disks between the window's two readings
    fields >> pid >> counted >> childPercent >> windowBytes;
    ASSERT_GT(childPercent, 0.0);
    std::string json;
    std::getline(fields, json);
    auto decoded = model::lines::decodeSample(json.substr(1));
    ASSERT_TRUE(decoded);
    auto& sample = *decoded;
    ASSERT_EQ(sample.processCollectionStatus, model::ProcessCollectionStatus::ok);
    ASSERT_TRUE(sample.processes && sample.processes->topCPU && sample.processes->topDisk);

    auto cpu = std::find_if(sample.processes->topCPU->begin(), sample.processes->topCPU->end(),
                            [&](const auto& p) { return p.pid == pid; });
    ASSERT_NE(cpu, sample.processes->topCPU->end()) << "the busy child is among the busiest";
    // The share over the window is the share the child had around it, not 0
    // (no baseline) nor a share of some other span.
    EXPECT_GT(cpu->cpuPercent.value_or(0), childPercent / 2) << "the child had " << childPercent << "%";
    EXPECT_LT(cpu->cpuPercent.value_or(0), childPercent * 2) << "the child had " << childPercent << "%";
    auto disk = std::find_if(sample.processes->topDisk->begin(), sample.processes->topDisk->end(),
                             [&](const auto& p) { return p.pid == pid; });
    if (!counted)
        GTEST_SKIP() << "the build folder's file system counts no written bytes in /proc/<pid>/io (a tmpfs or the like)";
    ASSERT_NE(disk, sample.processes->topDisk->end()) << "the writer is missing from the disk list";
    EXPECT_GT(disk->writeBytesPerSec, 0.0);
    ASSERT_TRUE(sample.disk && sample.disk->writeKBPerSec);
    // The machine's figure counts whole physical disks only: where the test's
    // folder lies on another device (network block, device mapper) the
    // counted disks never see the child's writes, and 0 is right. The child
    // synced its first 4 MiB between the window's two readings.
    ASSERT_GE(windowBytes, 0) << "the disk counters were not read afresh at both ends of the window";
    if (windowBytes < (4 << 20))
        GTEST_SKIP() << "the child's writes did not reach a counted physical disk";
    EXPECT_GT(*sample.disk->writeKBPerSec, 0.0) << windowBytes << " bytes were written in the window";
}

namespace {

const std::string kWatchingChildFlag = "--watching-child=";

std::uint64_t monotonicNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace

// Runs only inside the installed copy, as an ordinary user: for every line
// "<name>" on its input (at most one a second), one stored collection through
// the daemon and the watched total of that name, printed as
// "COLLECTED <start ns> <end ns> <watched total> <sample>".
TEST(WatchingThroughTheRealDaemon, ChildProcess) {
    auto args = childArguments(kWatchingChildFlag);
    if (args.size() != 3) GTEST_SKIP() << "runs only as the installed copy";
    // Root owns the installation and runs the daemon; this process runs as another user.
    auto client = engine::HelperClientTestAccess::make(args[0], helper::TrustPolicyTestAccess::make(args[1], 0, 0, args[2]),
                                                       3.0);
    engine::MetricsAggregator aggregator(std::move(client), std::make_shared<engine::HelperStateTracker>());
    model::MonitorConfig config;
    config.collectCPU = config.collectMemory = config.collectPower = config.collectGPU = config.collectSystem = false;
    std::string name;
    std::uint64_t previous = 0;
    while (std::getline(std::cin, name)) {
        // Collections come at most once a second, as the application's timer makes them.
        if (previous)
            std::this_thread::sleep_until(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(previous + 1'000'000'000)));
        const auto start = monotonicNs();
        previous = start;
        auto sample = aggregator.collectAll(config, true);
        const auto& processes = aggregator.processCollector();
        auto watched = processes->aggregateByExactName(name, processes->collectionSnapshot());
        const auto end = monotonicNs();
        std::cout << "COLLECTED " << start << " " << end << " " << json::encode(watched) << " "
                  << model::lines::encode(sample) << std::endl;
    }
}

// A root process writes; a desktop user's application, which may not read
// root's disk counters, gets its figures through the daemon: in its top disk
// list and in its watched total, as a fresh reading of the writer's counters
// over the same collection shows them.
TEST(AggregatorWithTheRealDaemon, ARootWriterReachesAnOrdinaryUsersApplication) {
    if (!childArguments().empty() || !childArguments(kWatchingChildFlag).empty()) GTEST_SKIP() << "parent only";
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the writer as root and the application as another user";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_TRUE(nobody);
    TestDaemon daemon;
    // The desktop user sits at the console: the daemon serves its calls at
    // full priority, where another user's wait niced behind a busy machine.
    ASSERT_TRUE(daemon.start(nobody->pw_uid));
    ASSERT_TRUE(daemon.listening());
    ASSERT_EQ(::chmod(daemon.install.root().c_str(), 0755), 0);  // the user may run the installed copy

    test::BuildFolder folder("daemon-writer");
    ASSERT_FALSE(folder.path.empty());
    const std::string file = folder.path + "/written";
    const std::string name = test::uniqueName("rootwr");
    test::ScriptedProcess writer(name, {}, [&](char) { test::writeFileSynced(file, 4 << 20); });
    ASSERT_TRUE(writer.started() && writer.waitStopped());
    auto written = [&] { return platform::ProcSource().io(writer.pid()).value_or(platform::ProcIo{}).writeBytes; };

    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const std::string flag = kWatchingChildFlag + daemon.install.socketPath() + "," + daemon.install.bin() + "," +
                             daemon.install.root();
    const pid_t app = ::fork();
    ASSERT_GE(app, 0);
    if (app == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(126);
        ::execl(daemon.self.c_str(), daemon.self.c_str(), "--gtest_filter=WatchingThroughTheRealDaemon.ChildProcess",
                flag.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    FILE* replies = ::fdopen(out[0], "r");
    struct Collected {
        std::uint64_t start = 0, end = 0;
        core::WatchedProcessMetrics watched;
        model::SystemMetrics sample;
    };
    auto collect = [&]() -> std::optional<Collected> {
        const std::string request = name + "\n";
        if (::write(in[1], request.data(), request.size()) != static_cast<ssize_t>(request.size())) return std::nullopt;
        char* line = nullptr;
        size_t size = 0;
        for (;;) {
            if (::getline(&line, &size, replies) <= 0) {
                std::free(line);
                return std::nullopt;
            }
            std::string text(line);
            if (text.rfind("COLLECTED ", 0) != 0) continue;
            std::free(line);
            std::istringstream fields(text.substr(10));
            Collected c;
            std::string watched;
            fields >> c.start >> c.end >> watched;
            std::string rest;
            std::getline(fields, rest);
            c.watched = json::decode<core::WatchedProcessMetrics>(watched);
            auto sample = model::lines::decodeSample(rest.substr(1));
            if (!sample) return std::nullopt;
            c.sample = *sample;
            return c;
        }
    };

    auto first = collect();  // the baseline
    ASSERT_TRUE(first);
    const auto before = written();
    ASSERT_TRUE(writer.command('w'));
    const auto fresh = written() - before;
    if (fresh < (4u << 20))
        GTEST_SKIP() << "the build folder's file system does not count written bytes in /proc/<pid>/io";
    auto second = collect();
    ASSERT_TRUE(second);
    ::close(in[1]);
    ::waitpid(app, nullptr, 0);
    std::fclose(replies);

    ASSERT_EQ(second->sample.processCollectionStatus, model::ProcessCollectionStatus::ok);
    // The collections' passes lie within these bounds: the rate times the
    // longest possible window is at least what was written, times the shortest at most.
    const double longest = static_cast<double>(second->end - first->start) / 1e9;
    const double shortest = static_cast<double>(second->start - first->end) / 1e9;
    auto expectRate = [&](double rate, const std::string& where) {
        EXPECT_GE(rate * longest, static_cast<double>(fresh) * 0.999) << where << ": " << rate << " B/s";
        EXPECT_LE(rate * shortest, static_cast<double>(fresh) * 1.001) << where << ": " << rate << " B/s";
    };
    EXPECT_EQ(second->watched.processCount, 1);
    expectRate(second->watched.diskWriteBytesPerSec, "watched total");
    ASSERT_TRUE(second->sample.processes && second->sample.processes->topDisk);
    const auto& top = *second->sample.processes->topDisk;
    auto listed = std::find_if(top.begin(), top.end(), [&](const auto& d) { return d.pid == writer.pid(); });
    ASSERT_NE(listed, top.end()) << "the root writer is missing from the user's top disk list: "
                                 << model::lines::encode(second->sample);
    expectRate(listed->writeBytesPerSec, "top disk list");
}
