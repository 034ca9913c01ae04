// Running the real engine (tavro-engine-driver) in a throw-away home, and
// reading back what it wrote and what the collector stand-in received.
#pragma once

#include "support/tavro_temp_dir.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tavro::test {

// The XDG folders of one run, all below a temporary folder.
struct Home {
    TempDir dir;
    std::string config() const { return dir / ".config"; }
    std::string data() const { return dir / ".local/share"; }
    std::string state() const { return dir / ".local/state"; }
    std::string base() const { return data() + "/Tavro Endpoint"; }
    std::string metrics() const { return base() + "/metrics"; }
    std::string upload() const { return base() + "/upload"; }
    std::string logFile() const { return state() + "/Tavro Endpoint/tavro.log"; }
    std::vector<std::string> env() const {
        std::vector<std::string> e = {"HOME=" + dir.path(),
                                      "XDG_CONFIG_HOME=" + config(),
                                      "XDG_DATA_HOME=" + data(),
                                      "XDG_STATE_HOME=" + state(),
                                      "XDG_CACHE_HOME=" + (dir / ".cache"),
                                      "ASAN_OPTIONS=detect_leaks=0",
                                      "PATH=/usr/bin:/bin"};
        // Keep the session bus of the test run.
        if (const char* bus = ::getenv("DBUS_SESSION_BUS_ADDRESS"))
            e.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + bus);
        return e;
    }
};

// Starts a program of the build with the home's environment; its standard
// output and error go to the given files (or nowhere). The pid, or -1.
inline pid_t spawnIn(const Home& home, const std::string& exe, std::vector<std::string> args,
                     const std::string& out = "/dev/null", const std::string& err = "") {
    args.insert(args.begin(), exe);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto envStrings = home.env();
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!err.empty()) posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// The engine driver collecting every second for `seconds`.
inline pid_t spawnDriver(const Home& home, int seconds, std::vector<std::string> extra = {},
                         const std::string& out = "/dev/null", const std::string& err = "") {
    std::vector<std::string> args = {"--seconds", std::to_string(seconds), "--interval", "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    return spawnIn(home, std::string(TAVRO_BIN_DIR) + "/tavro-engine-driver", args, out, err);
}

// The exit status, or -1 after killing a program that outlived `limit`.
inline int waitExit(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
}

// The "timestamp" of every sample line in the files of a folder.
// Only files whose name begins with `prefix`, when one is given.
inline std::vector<std::string> sampleTimestampsIn(const std::string& folder, const std::string& prefix = {}) {
    std::vector<std::string> out;
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) return out;
    static const std::regex ts(R"re(^\{"timestamp":"([^"]+)")re");
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
        if (!e.is_regular_file(ec)) continue;
        if (!prefix.empty() && e.path().filename().string().rfind(prefix, 0) != 0) continue;
        std::ifstream in(e.path());
        for (std::string line; std::getline(in, line);) {
            std::smatch m;
            if (std::regex_search(line, m, ts)) out.push_back(m[1]);
        }
    }
    return out;
}

inline std::vector<std::string> sampleTimestampsWritten(const Home& home) { return sampleTimestampsIn(home.metrics()); }

// Sample timestamps of the events in one request body.
inline std::vector<std::string> eventTimestamps(const std::string& body) {
    std::vector<std::string> out;
    static const std::regex ts(R"re("event":\{"timestamp":"([^"]+)")re");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), ts); it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1]);
    return out;
}

}  // namespace tavro::test
