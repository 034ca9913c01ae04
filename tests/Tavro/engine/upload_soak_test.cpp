// The promise of the upload road: nothing stored is lost. The real engine
// (tavro-engine-driver) runs several times against the collector stand-in:
// first while the collector drops every connection, then while it answers
// 503, then killed with SIGKILL in the middle of an upload, then with the
// collector accepting. Every sample written must reach the collector; only
// the batch in flight at the kill may arrive twice.
#include "platform/preferences.h"
#include "platform/subprocess.h"
#include "Tavro/engine/support/engine_driver_run.h"
#include "support/hec_standin.h"
#include "support/qt_app.h"
#include "support/tavro_temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

using namespace tavro;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using test::eventTimestamps;
using test::Home;
using test::sampleTimestampsWritten;
using test::spawnDriver;
using test::waitExit;

}  // namespace

TEST(UploadSoak, NothingStoredIsLostThroughOutagesErrorsAndAKill) {
    test::qtApp();
    const std::string driver = std::string(TAVRO_BIN_DIR) + "/tavro-engine-driver";
    ASSERT_TRUE(fs::exists(driver));

    auto cert = test::TestCertificate::generate();
    test::HecStandIn collector(&cert);
    enum Phase { down, busy, slowAccept, accept };
    std::atomic<int> phase{down};
    collector.setScript([&](const test::RecordedRequest&) {
        switch (phase.load()) {
        case down: {
            test::ScriptedReply r;
            r.raw = std::string();  // close without an answer
            return r;
        }
        case busy: return test::ScriptedReply::json(503, R"({"text":"Server is busy","code":9})");
        case slowAccept: {
            auto r = test::ScriptedReply::success();
            r.delay = 3s;
            return r;
        }
        default: return test::ScriptedReply::success();
        }
    });

    Home home;
    {
        const std::string folder = home.config() + "/com.menix.tavro";
        fs::create_directories(folder);
        platform::Preferences prefs(folder + "/preferences.json", home.dir / "no-managed-file");
        ASSERT_EQ(prefs.update({{"uploadEnabled", true},
                                {"hecEndpoint", collector.url("/services/collector/event")},
                                {"verifySSL", false},
                                {"intervalSeconds", 1},
                                {"collectProcesses", false},
                                // A token left in the preferences from before is still read.
                                {"hecToken", "soak-token"}}),
                  "");
    }

    // Collector dropping connections, then busy: everything stays queued.
    for (Phase p : {down, busy}) {
        phase = p;
        pid_t pid = spawnDriver(home, 2);
        ASSERT_GT(pid, 0);
        int status = waitExit(pid);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    const size_t requestsBeforeKill = collector.requests().size();
    EXPECT_GE(requestsBeforeKill, 2u);

    // Killed while the collector holds an upload request.
    phase = slowAccept;
    pid_t pid = spawnDriver(home, 2);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(collector.waitForRequests(requestsBeforeKill + 1, 30s));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    const size_t requestsAtKill = collector.requests().size();

    // The collector back: the next run delivers everything.
    phase = accept;
    pid = spawnDriver(home, 2);
    ASSERT_GT(pid, 0);
    int status = waitExit(pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    const auto written = sampleTimestampsWritten(home);
    ASSERT_GE(written.size(), 6u);
    const std::set<std::string> writtenSet(written.begin(), written.end());
    ASSERT_EQ(writtenSet.size(), written.size());

    // What the collector took: requests answered with success, plus the
    // request in flight at the kill (it may have been indexed).
    const auto requests = collector.requests();
    std::map<std::string, int> accepted;
    std::set<std::string> inFlightAtKill;
    for (size_t i = 0; i < requests.size(); ++i) {
        if (requests[i].method != "POST") continue;
        const bool atKill = i >= requestsBeforeKill && i < requestsAtKill;
        const bool answeredOk = i >= requestsAtKill;
        if (!atKill && !answeredOk) continue;
        for (const auto& t : eventTimestamps(requests[i].body)) {
            ++accepted[t];
            if (atKill) inFlightAtKill.insert(t);
        }
    }
    for (const auto& t : writtenSet) EXPECT_TRUE(accepted.count(t)) << "lost sample " << t;
    for (const auto& [t, n] : accepted) {
        EXPECT_TRUE(writtenSet.count(t)) << "unknown event " << t;
        if (n > 1) {
            EXPECT_TRUE(inFlightAtKill.count(t)) << "duplicate outside the killed batch " << t;
        }
    }
    // The queue is empty at the end.
    const fs::path upload = home.data() + "/Tavro Endpoint/upload";
    for (const auto& e : fs::directory_iterator(upload))
        EXPECT_EQ(fs::file_size(e.path()), 0u) << e.path();
}
