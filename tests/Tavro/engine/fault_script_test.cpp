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
//   - nothing is set aside that a healthy collector takes, and nothing is
//     received twice.
// The full data folder is the one run that mounts (a full tmpfs): it runs the
// engine in a user and mount namespace of its own (unshare), so it needs no
// privilege, and shows the whole road end to end. The store's other disk
// faults (read-only folders, a queue file that cannot be removed, EACCES)
// are put under it in-process (StoreFiles; the storage and upload run tests).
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
#include <map>
#include <set>
#include <sys/stat.h>
#include <thread>

using namespace tavro;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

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
        std::int64_t duplicates = 0;       // acceptances of a timestamp past its first
        std::vector<std::string> setAside; // sample timestamps in rejected-* files
        std::int64_t lost = 0;             // written samples neither received, set aside, queued nor dropped
        std::uintmax_t largestQueue = 0;   // bytes of the upload folder, polled
        std::uint64_t requests = 0;        // requests the collector answered
    };

    void SetUp() override {
        test::qtApp();
        cert_ = test::TestCertificate::generate();
        collector_ = std::make_unique<test::HecStandIn>(&cert_);
        collector_->setScript([this](const test::RecordedRequest& r) {
            if (r.method == "POST") ++requests_;
            if (refusing_) return test::ScriptedReply::json(503, R"({"text":"Server is busy","code":9})");
            if (r.method == "POST" && refusingEvents_)
                return test::ScriptedReply::json(
                    400, refusalNamesEvent_ ? R"({"text":"Invalid data format","code":6,"invalid-event-number":0})"
                                            : R"({"text":"Invalid data format","code":6})");
            if (r.method == "POST") {
                std::lock_guard lock(mutex_);
                for (auto& t : test::eventTimestamps(r.body)) ++accepted_[t];
            }
            return test::ScriptedReply::success();
        });
    }

    // Upload to the stand-in every `uploadSeconds`, one sample a second, no
    // process lists (smaller, quicker samples), INFO lines in the file log.
    void writeSettings(bool upload = true) {
        uploading_ = upload;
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
    // With `mounts`, the engine runs in a user and mount namespace of its
    // own after that shell text set its mounts up; what it leaves in the
    // data folder is copied out of the namespace (to base() + ".seen")
    // before the mounts go. `inside(path)` is a path as the namespace sees it.
    Run runDriver(int seconds, std::vector<std::string> extra = {},
                  const std::function<void(double)>& during = {}, const std::string& mounts = {}) {
        Run run;
        extra.insert(extra.end(), {"--upload-interval-seconds", "2"});
        const std::string out = home_.dir / "driver.out";
        const std::string err = home_.dir / "driver.err";
        const auto start = std::chrono::steady_clock::now();
        pid_t pid;
        if (mounts.empty()) {
            pid = test::spawnDriver(home_, seconds, extra, out, err);
        } else {
            const std::string seen = home_.base() + ".seen";
            std::vector<std::string> args = {"--user", "--map-root-user", "--mount", "--propagation", "private",
                                             "/bin/sh", "-ec",
                                             mounts + "\n\"$@\" || status=$?\ncp -a \"" + home_.base() + "\" \"" +
                                                 seen + "\"\nexit ${status:-0}",
                                             "sh", std::string(TAVRO_BIN_DIR) + "/tavro-engine-driver", "--seconds",
                                             std::to_string(seconds), "--interval", "1"};
            args.insert(args.end(), extra.begin(), extra.end());
            pid = test::spawnIn(home_, "/usr/bin/unshare", args, out, err);
            namespacePid_ = pid;
        }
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
        namespacePid_ = -1;
        const std::string base = mounts.empty() ? home_.base() : home_.base() + ".seen";
        run.written = test::sampleTimestampsIn(base + "/metrics");
        run.queued = test::sampleTimestampsIn(base + "/upload", "uploading-");
        const auto pending = test::sampleTimestampsIn(base + "/upload", "pending.jsonl");
        run.queued.insert(run.queued.end(), pending.begin(), pending.end());
        run.setAside = test::sampleTimestampsIn(base + "/upload", "rejected-");
        {
            std::lock_guard lock(mutex_);
            for (const auto& [t, times] : accepted_) {
                run.received.insert(t);
                run.duplicates += times - 1;
            }
        }
        run.requests = requests_;
        const std::set<std::string> queued(run.queued.begin(), run.queued.end());
        const std::set<std::string> aside(run.setAside.begin(), run.setAside.end());
        // Only where the samples had the collector to go to.
        for (const auto& t : run.written)
            run.lost += uploading_ && t.rfind("2020-", 0) != 0 && !run.received.count(t) && !queued.count(t) &&
                        !aside.count(t);
        run.lost = std::max<std::int64_t>(0, run.lost - run.dropped);
        std::printf("[fault] %s: stored=%lld storage_errors=%lld written=%zu still_queued=%zu received=%zu "
                    "set_aside=%zu lost=%lld duplicates=%lld dropped=%lld requests=%llu largest_queue=%zu "
                    "longest_gap_ms=%lld seconds=%.1f\n",
                    ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                    static_cast<long long>(run.stored), static_cast<long long>(run.errors), run.written.size(),
                    run.queued.size(), run.received.size(), run.setAside.size(), static_cast<long long>(run.lost),
                    static_cast<long long>(run.duplicates), static_cast<long long>(run.dropped),
                    static_cast<unsigned long long>(run.requests), static_cast<size_t>(run.largestQueue),
                    static_cast<long long>(run.longestGapMs), run.seconds);
        return run;
    }

    // A path as the engine's namespace sees it, while it runs.
    std::string inside(const std::string& path) const {
        return namespacePid_ > 0 ? "/proc/" + std::to_string(namespacePid_) + "/root" + path : path;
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
        EXPECT_EQ(run.duplicates, 0) << "samples received twice";
        EXPECT_TRUE(run.setAside.empty()) << "samples set aside that the collector takes";
    }

    // The system log: standard error here, as this machine has no journal.
    bool systemLogIsStandardError() const { return !fs::exists("/run/systemd/journal/socket"); }

    // Why no user and mount namespace can be made here, or empty when one can.
    // CI's machines give them; a container's seccomp or AppArmor profile (or
    // a kernel built or set without them) refuses the call.
    static std::string namespaceProblem() {
        static const std::string problem = [] {
            test::TempDir d;
            const std::string err = d / "unshare.err";
            const std::string cmd = "/usr/bin/unshare --user --map-root-user --mount /bin/true 2>'" + err + "'";
            if (std::system(cmd.c_str()) == 0) return std::string();
            const std::string why = readText(err);
            return "unshare of a user and mount namespace was refused here (" +
                   (why.empty() ? std::string("no reason given") : why) +
                   "): this container's security profile, or the kernel's settings, allow none";
        }();
        return problem;
    }

    test::Home home_;
    test::TestCertificate cert_;
    std::unique_ptr<test::HecStandIn> collector_;
    std::atomic<bool> refusing_{false};
    std::atomic<bool> refusingEvents_{false};  // "Invalid data format" for every request
    bool refusalNamesEvent_ = true;
    std::atomic<std::uint64_t> requests_{0};
    pid_t namespacePid_ = -1;
    bool uploading_ = false;  // the settings written send to the collector
    std::mutex mutex_;
    std::map<std::string, int> accepted_;  // timestamp -> times accepted
};

}  // namespace

// The data folder on a 2 MB tmpfs filled to 100 %; space comes back half
// way. The samples of the full time wait in memory and reach the collector
// and then the day file.
TEST_F(FaultScript, FullDataFolder) {
    if (auto why = namespaceProblem(); !why.empty()) GTEST_SKIP() << why << ": full-disk run skipped";
    writeSettings();
    fs::create_directories(home_.base());
    const std::string filler = home_.base() + "/filler";
    const std::string mounts = "mount -t tmpfs -o size=2m,mode=0700 tmpfs '" + home_.base() + "'\n"
                               "dd if=/dev/zero of='" + filler + "' bs=64k 2>/dev/null || true";
    bool freed = false;
    const int seconds = 10;
    auto run = runDriver(seconds, {}, [&](double elapsed) {
        if (!freed && elapsed > 5) freed = ::unlink(inside(filler).c_str()) == 0;
    }, mounts);
    EXPECT_TRUE(freed) << "the filler could not be removed inside the engine's namespace";
    expectHealthy(run, seconds);
    EXPECT_GE(run.errors, 2);
    EXPECT_GE(run.stored, 2);
    EXPECT_EQ(run.lost, 0);
    // The samples that failed waited in memory and are in the day file now.
    EXPECT_EQ(static_cast<std::int64_t>(run.written.size()), run.stored + run.errors);
    const std::string log = readText(home_.logFile());
    EXPECT_GE(occurrences(log, "Storage failed: "), 1);
    EXPECT_LE(occurrences(log, "Storage failed: "), 2);  // once per distinct failure, not per sample
    EXPECT_EQ(occurrences(log, "Storage working again after "), 1);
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

// A collector that refuses every event for a while ("Invalid data format" at
// the first event of every request, as a proxy mangling bodies makes it
// answer), naming the event and not: nothing is set aside, a few requests a
// run, and everything arrives once, after it takes events again.
TEST_F(FaultScript, CollectorRefusingEverythingForAWhile) {
    for (const bool named : {true, false}) {
        SCOPED_TRACE(named ? "the collector names the first event" : "the collector names no event");
        fs::remove_all(home_.base());
        {
            std::lock_guard lock(mutex_);
            accepted_.clear();
        }
        requests_ = 0;
        refusalNamesEvent_ = named;
        writeSettings();
        refusingEvents_ = true;
        const int seconds = 16;
        std::uint64_t refusedRequests = 0;
        auto run = runDriver(seconds, {}, [&](double elapsed) {
            if (refusingEvents_ && elapsed > 9) {
                refusedRequests = requests_;
                refusingEvents_ = false;
            }
        });
        expectHealthy(run, seconds);
        EXPECT_EQ(run.errors, 0);
        EXPECT_EQ(run.lost, 0);
        EXPECT_TRUE(run.queued.empty());
        EXPECT_EQ(run.received.size(), run.written.size());
        // About five runs while it refused: a few requests each (each sent
        // compressed, then plain), not one per event.
        std::printf("[fault] %s: %llu requests refused in 9 s\n", named ? "named" : "unnamed",
                    static_cast<unsigned long long>(refusedRequests));
        EXPECT_LE(refusedRequests, named ? 40u : 80u);
    }
}
