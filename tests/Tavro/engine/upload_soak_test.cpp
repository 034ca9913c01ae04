// The promise of the upload road: nothing stored is lost. The real engine
// (tavro-engine-driver) runs several times against the collector stand-in:
// first while the collector drops every connection, then while it answers
// 503, then killed with SIGKILL in the middle of an upload, then with the
// collector accepting. Every sample written must reach the collector; only
// the batch in flight at the kill may arrive twice.
#include "platform/preferences.h"
#include "platform/subprocess.h"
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

extern char** environ;

namespace {

struct Home {
    test::TempDir dir;
    std::string config() const { return dir / ".config"; }
    std::string data() const { return dir / ".local/share"; }
    std::vector<std::string> env() const {
        return {"HOME=" + dir.path(),
                "XDG_CONFIG_HOME=" + config(),
                "XDG_DATA_HOME=" + data(),
                "XDG_STATE_HOME=" + (dir / ".local/state"),
                "XDG_CACHE_HOME=" + (dir / ".cache"),
                "ASAN_OPTIONS=detect_leaks=0",
                "PATH=/usr/bin:/bin"};
    }
};

// Starts the driver; returns its pid.
pid_t spawnDriver(const Home& home, int seconds) {
    const std::string exe = std::string(TAVRO_BIN_DIR) + "/tavro-engine-driver";
    std::vector<std::string> args = {exe, "--seconds", std::to_string(seconds), "--interval", "1"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto envStrings = home.env();
    // Keep the session bus of the test run.
    if (const char* bus = ::getenv("DBUS_SESSION_BUS_ADDRESS"))
        envStrings.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + bus);
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

int waitExit(pid_t pid, std::chrono::seconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
}

std::vector<std::string> sampleTimestampsWritten(const Home& home) {
    std::vector<std::string> out;
    const fs::path metrics = home.data() + "/Tavro Endpoint/metrics";
    if (!fs::exists(metrics)) return out;
    static const std::regex ts(R"re(^\{"timestamp":"([^"]+)")re");
    for (const auto& e : fs::directory_iterator(metrics)) {
        std::ifstream in(e.path());
        for (std::string line; std::getline(in, line);) {
            std::smatch m;
            if (std::regex_search(line, m, ts)) out.push_back(m[1]);
        }
    }
    return out;
}

// Sample timestamps of the events in one request body.
std::vector<std::string> eventTimestamps(const std::string& body) {
    std::vector<std::string> out;
    static const std::regex ts(R"re("event":\{"timestamp":"([^"]+)")re");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), ts); it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1]);
    return out;
}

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
