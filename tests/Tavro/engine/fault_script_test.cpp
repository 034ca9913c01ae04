// The fault script: the real engine (tavro-engine-driver) collecting every
// second against the collector stand-in, on a machine that misbehaves the way
// users' machines do. Each run counts the samples written to the day files,
// the storage failures, what is still queued, what the collector received and
// what the queue's budget dropped, and checks:
//   - nothing is lost that had a place to go: a sample that could be queued
//     reaches the collector, or its drop is counted in the log;
//   - no hang: the engine saves at least once per two collection intervals
//     and ends on time;
//   - the queue never grows past its budget;
//   - each failure is logged once per change of state.
// Runs that need a mount (a full tmpfs, a read-only bind mount) skip, saying
// so, where this process may not mount.
#include "Tavro/engine/support/engine_driver_run.h"
#include "platform/json_codec.h"
#include "platform/preferences.h"
#include "support/hec_standin.h"
#include "support/qt_app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <set>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>

using namespace tavro;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A mount undone when the run ends, also when it fails.
struct MountGuard {
    std::string target;
    bool mounted = false;
    ~MountGuard() {
        if (mounted) ::umount2(target.c_str(), MNT_DETACH);
    }
};

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

std::string today() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

std::uintmax_t folderBytes(const std::string& folder) {
    std::uintmax_t total = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
        std::error_code sizeError;
        if (e.is_regular_file(sizeError)) {
            const auto size = e.file_size(sizeError);
            if (!sizeError) total += size;
        }
    }
    return total;
}

class FaultScript : public ::testing::Test {
protected:
    struct Run {
        int status = 0;
        double seconds = 0;
        json::Json out;
        std::string err;
        std::int64_t stored = 0, errors = 0, dropped = 0, longestGapMs = 0;
        std::vector<std::string> written;  // sample timestamps in the day files
        std::vector<std::string> queued;   // sample timestamps still in the queue
        std::set<std::string> received;    // sample timestamps the collector accepted
        std::uintmax_t largestQueue = 0;   // bytes of the upload folder, polled
    };

    void SetUp() override {
        test::qtApp();
        cert_ = test::TestCertificate::generate();
        collector_ = std::make_unique<test::HecStandIn>(&cert_);
        collector_->setScript([this](const test::RecordedRequest& r) {
            if (refusing_) return test::ScriptedReply::json(503, R"({"text":"Server is busy","code":9})");
            if (r.method == "POST") {
                std::lock_guard lock(mutex_);
                for (auto& t : test::eventTimestamps(r.body)) accepted_.insert(t);
            }
            return test::ScriptedReply::success();
        });
    }

    // Upload to the stand-in every `uploadSeconds`, one sample a second, no
    // process lists (smaller, quicker samples), INFO lines in the file log.
    void writeSettings(bool upload = true) {
        fs::create_directories(home_.config() + "/com.menix.tavro");
        platform::Preferences prefs(home_.config() + "/com.menix.tavro/preferences.json", "");
        ASSERT_EQ(prefs.update({{"uploadEnabled", upload},
                                {"hecEndpoint", collector_->url("/services/collector/event")},
                                {"verifySSL", false},
                                {"hecToken", "fault-token"},
                                {"intervalSeconds", 1},
                                {"collectProcesses", false},
                                {"logLevel", 1}}),
                  "");
    }

    // One driver run of `seconds`; `during` runs on this thread about every
    // 20 ms with the seconds since the start.
    Run runDriver(int seconds, std::vector<std::string> extra = {},
                  const std::function<void(double)>& during = {}) {
        Run run;
        extra.insert(extra.end(), {"--upload-interval-seconds", "2"});
        const std::string out = home_.dir / "driver.out";
        const std::string err = home_.dir / "driver.err";
        const auto start = std::chrono::steady_clock::now();
        pid_t pid = test::spawnDriver(home_, seconds, extra, out, err);
        EXPECT_GT(pid, 0);
        if (pid <= 0) return run;
        const auto limit = start + std::chrono::seconds(seconds + 20);
        int status = 0;
        for (;;) {
            const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (during) during(elapsed);
            run.largestQueue = std::max(run.largestQueue, folderBytes(home_.upload()));
            if (::waitpid(pid, &status, WNOHANG) == pid) break;
            if (std::chrono::steady_clock::now() > limit) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                ADD_FAILURE() << "the engine did not end within " << seconds + 20 << " s";
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        run.status = status;
        run.err = readText(err);
        try {
            run.out = json::parse(readText(out));
            run.stored = run.out.value("samples_stored", std::int64_t{0});
            run.errors = run.out.value("storage_errors", std::int64_t{0});
            run.dropped = run.out.value("queue_dropped_records", std::int64_t{0});
            run.longestGapMs = run.out.value("longest_gap_ms", std::int64_t{0});
        } catch (const std::exception& e) {
            ADD_FAILURE() << "no report from the engine: " << e.what() << "\n" << run.err.substr(0, 2000);
        }
        run.written = test::sampleTimestampsIn(home_.metrics());
        run.queued = test::sampleTimestampsIn(home_.upload());
        {
            std::lock_guard lock(mutex_);
            run.received = accepted_;
        }
        std::printf("[fault] %s: stored=%lld storage_errors=%lld written=%zu still_queued=%zu received=%zu "
                    "dropped=%lld largest_queue=%zu longest_gap_ms=%lld seconds=%.1f\n",
                    ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                    static_cast<long long>(run.stored), static_cast<long long>(run.errors), run.written.size(),
                    run.queued.size(), run.received.size(), static_cast<long long>(run.dropped),
                    static_cast<size_t>(run.largestQueue), static_cast<long long>(run.longestGapMs), run.seconds);
        return run;
    }

    // The checks every run shares.
    void expectHealthy(const Run& run, int seconds, bool uploading = true) {
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
        // One save per interval (1 s): a hang of more than one interval shows as a gap over two.
        EXPECT_LE(run.longestGapMs, 2000) << "the engine stalled";
        EXPECT_GE(run.stored + run.errors, seconds - 2) << "samples went missing before the store";
        // Every sample written to a day file by the run (lines left from 2020
        // are the fixtures') was received, or its drop was counted.
        if (!uploading) return;
        std::int64_t missing = 0;
        for (const auto& t : run.written) missing += run.received.count(t) == 0 && t.rfind("2020-", 0) != 0;
        EXPECT_LE(missing, run.dropped) << "samples with a place to go were lost";
    }

    // The system log: standard error here, as this machine has no journal.
    bool systemLogIsStandardError() const { return !fs::exists("/run/systemd/journal/socket"); }

    bool tryMount(MountGuard& guard, const char* source, const std::string& target, const char* type,
                  unsigned long flags, const char* data) {
        guard.target = target;
        guard.mounted = ::mount(source, target.c_str(), type, flags, data) == 0;
        return guard.mounted;
    }

    test::Home home_;
    test::TestCertificate cert_;
    std::unique_ptr<test::HecStandIn> collector_;
    std::atomic<bool> refusing_{false};
    std::mutex mutex_;
    std::set<std::string> accepted_;
};

}  // namespace

// The data folder on a 2 MB tmpfs filled to 100 %; space comes back half way.
TEST_F(FaultScript, FullDataFolder) {
    writeSettings();
    fs::create_directories(home_.base());
    MountGuard tmpfs;
    if (!tryMount(tmpfs, "tmpfs", home_.base(), "tmpfs", 0, "size=2m,mode=0700"))
        GTEST_SKIP() << "cannot mount a tmpfs here (needs CAP_SYS_ADMIN): full-disk run skipped";
    const std::string filler = home_.base() + "/filler";
    {
        std::FILE* f = std::fopen(filler.c_str(), "wb");
        ASSERT_TRUE(f);
        std::string block(64 * 1024, 'f');
        while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
        }
        std::fclose(f);
    }
    bool freed = false;
    const int seconds = 10;
    auto run = runDriver(seconds, {}, [&](double elapsed) {
        if (!freed && elapsed > 5) freed = ::unlink(filler.c_str()) == 0;
    });
    expectHealthy(run, seconds);
    EXPECT_GE(run.errors, 2);
    EXPECT_GE(run.stored, 2);
    EXPECT_EQ(run.written.size(), static_cast<size_t>(run.stored));
    const std::string log = readText(home_.logFile());
    EXPECT_GE(occurrences(log, "Storage failed: "), 1);
    EXPECT_LE(occurrences(log, "Storage failed: "), 2);  // once per distinct failure, not per sample
    EXPECT_EQ(occurrences(log, "Storage working again after "), 1);
}

// The metrics folder read-only at a day rollover: yesterday's file stays as
// it was, today's cannot be made; every sample goes to the queue and on.
TEST_F(FaultScript, ReadOnlyMetricsFolderAtRollover) {
    writeSettings();
    fs::create_directories(home_.metrics());
    const std::string yesterday = home_.metrics() + "/metrics-2020-01-01.jsonl";
    std::ofstream(yesterday) << "{\"timestamp\":\"2020-01-01T23:59:59.000+00:00\"}\n";
    MountGuard bind;
    if (!tryMount(bind, home_.metrics().c_str(), home_.metrics(), nullptr, MS_BIND, nullptr) ||
        ::mount(nullptr, home_.metrics().c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
        GTEST_SKIP() << "cannot make a read-only bind mount here (needs CAP_SYS_ADMIN): rollover run skipped";
    const int seconds = 6;
    auto run = runDriver(seconds);
    expectHealthy(run, seconds);
    EXPECT_EQ(run.stored, 0);
    EXPECT_GE(run.errors, seconds - 2);
    EXPECT_EQ(static_cast<std::int64_t>(run.received.size()), run.errors) << "a sample that could be queued is missing";
    EXPECT_EQ(readText(yesterday), "{\"timestamp\":\"2020-01-01T23:59:59.000+00:00\"}\n");
    EXPECT_EQ(occurrences(readText(home_.logFile()), "Storage failed: "), 1);
}

// The file log's folder cannot be made: collection, storage and upload go on,
// and the system log says so once.
TEST_F(FaultScript, UnwritableLogFolder) {
    writeSettings();
    fs::create_directories(home_.state());
    std::ofstream(home_.state() + "/Tavro Endpoint") << "a file where the log folder belongs";
    const int seconds = 5;
    auto run = runDriver(seconds);
    expectHealthy(run, seconds);
    EXPECT_EQ(run.errors, 0);
    EXPECT_GE(run.stored, seconds - 2);
    EXPECT_EQ(run.received.size(), run.written.size());
    if (systemLogIsStandardError()) {
        EXPECT_EQ(occurrences(run.err, "File log "), 1) << run.err.substr(0, 3000);
    }
}

// FIFOs at the preferences path, at today's day file and at an older *.jsonl:
// nothing waits on them.
TEST_F(FaultScript, FifosWhereFilesBelong) {
    // The preferences: the configuration tool and the engine read defaults.
    fs::create_directories(home_.config() + "/com.menix.tavro");
    const std::string prefs = home_.config() + "/com.menix.tavro/preferences.json";
    ASSERT_EQ(::mkfifo(prefs.c_str(), 0600), 0);
    pid_t tool = test::spawnIn(home_, std::string(TAVRO_BIN_DIR) + "/tavro-config", {});
    ASSERT_GT(tool, 0);
    const int toolStatus = test::waitExit(tool, 15s);
    EXPECT_TRUE(WIFEXITED(toolStatus) && WEXITSTATUS(toolStatus) == 0) << "tavro-config hung on a FIFO";
    auto first = runDriver(3);
    expectHealthy(first, 3, false);
    EXPECT_GE(first.stored, 1);  // the defaults store locally

    // The store's files: the day file gets nothing, the queue gets every sample.
    fs::remove(prefs);
    fs::remove_all(home_.base());
    writeSettings();
    fs::create_directories(home_.metrics());
    ASSERT_EQ(::mkfifo((home_.metrics() + "/metrics-2020-01-01.jsonl").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((home_.metrics() + "/metrics-" + today() + ".jsonl").c_str(), 0600), 0);
    const int seconds = 5;
    auto run = runDriver(seconds);
    expectHealthy(run, seconds);
    EXPECT_EQ(run.stored, 0);
    EXPECT_GE(run.errors, seconds - 2);
    EXPECT_EQ(static_cast<std::int64_t>(run.received.size()), run.errors);
    const std::string log = readText(home_.logFile());
    EXPECT_EQ(occurrences(log, "is not a regular file; nothing is written to it"), 1);
    EXPECT_EQ(occurrences(log, "Skipping metrics-2020-01-01.jsonl in the metrics folder: not a regular file"), 1);
}

// A symbolic link where the metrics folder belongs: refused, nothing written
// through it, every sample still queued and sent.
TEST_F(FaultScript, SymlinkedMetricsFolder) {
    writeSettings();
    const std::string elsewhere = home_.dir / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directories(home_.base());
    fs::create_directory_symlink(elsewhere, home_.metrics());
    const int seconds = 5;
    auto run = runDriver(seconds);
    expectHealthy(run, seconds);
    EXPECT_EQ(run.stored, 0);
    EXPECT_EQ(static_cast<std::int64_t>(run.received.size()), run.errors);
    EXPECT_TRUE(fs::is_empty(elsewhere));
    // Once from the saves, once from the readers; not once per sample.
    const std::string log = readText(home_.logFile());
    EXPECT_EQ(occurrences(log, "Storage failed: "), 1);
    EXPECT_EQ(occurrences(log, "Refusing to use the data folder: "), 1);
    EXPECT_EQ(occurrences(log, "is a symbolic link, refused as a data folder"), 2);
}

// A collector that refuses for most of the run (an hour, compressed by a
// 2 s upload interval and an 8 KiB queue): the queue stays within its
// budget, the oldest batches are dropped and counted, and everything else
// arrives once the collector is back.
TEST_F(FaultScript, CollectorRefusingForLong) {
    writeSettings();
    refusing_ = true;
    const int seconds = 18;
    auto run = runDriver(seconds, {"--queue-budget-kb", "8"}, [&](double elapsed) {
        if (elapsed > 13) refusing_ = false;
    });
    expectHealthy(run, seconds);
    EXPECT_EQ(run.errors, 0);
    EXPECT_LE(run.largestQueue, 8u * 1024u) << "the queue grew past its budget";
    EXPECT_GT(run.dropped, 0);
    EXPECT_TRUE(run.queued.empty());
    // Every drop is in the log, with its count.
    const std::string log = readText(home_.logFile());
    std::int64_t logged = 0;
    for (auto at = log.find("Upload queue over its budget"); at != std::string::npos;
         at = log.find("Upload queue over its budget", at + 1)) {
        const auto n = log.find(": dropped ", at);
        ASSERT_NE(n, std::string::npos);
        logged += std::stoll(log.substr(n + 10));
    }
    EXPECT_EQ(logged, run.dropped);
    // Each written sample arrived or was dropped (a batch dropped while its
    // request was under way may count as both).
    EXPECT_GE(static_cast<std::int64_t>(run.received.size()) + run.dropped,
              static_cast<std::int64_t>(run.written.size()));
}
