/*
 * Checks the lookup of a user's processes by name, first on a made-up proc tree, then on the
 * kernel's own. In the made-up tree only pid 10 meets every condition, and each other entry breaks
 * one of them. The second test looks up the test process itself, so the fixture's idea of the file
 * format is not the only one tried.
 */
#include "platform/process_lookup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace tavro::platform;

namespace {
void fakeProcess(const fs::path& root, const std::string& pid, const std::string& comm, const std::string& uid,
                 const std::string& state = "S (sleeping)") {
    fs::create_directories(root / "proc" / pid);
    std::ofstream(root / "proc" / pid / "comm") << comm << "\n";
    // Uid lists the real, effective, saved and filesystem ids in that order. Only the first two
    // are set, so comparing either of the others would lose pid 10.
    std::ofstream(root / "proc" / pid / "status")
        << "Name:\t" << comm << "\nState:\t" << state << "\nUid:\t" << uid << "\t" << uid << "\t0\t0\n";
}
}  // namespace

TEST(ProcessLookup, OnlyTheUsersLiveProcessesWithTheExactName) {
    std::string tmpl = (fs::temp_directory_path() / "tavro-procs.XXXXXX").string();
    // mkdtemp writes the generated name over the X's, hence the mutable string.
    fs::path root = ::mkdtemp(tmpl.data());
    fakeProcess(root, "10", "tavro-endpoint", "1000");
    fakeProcess(root, "11", "tavro-endpoint", "1001");              // another user
    fakeProcess(root, "12", "tavro-endpoint-helper", "1000");       // longer name
    fakeProcess(root, "13", "tavro-endpoin", "1000");               // shorter name
    fakeProcess(root, "14", "tavro-endpoint", "1000", "Z (zombie)");
    fakeProcess(root, "15", "tavro-endpoint", "10000");             // uid that only shares a prefix
    fs::create_directories(root / "proc" / "self");
    fs::create_directories(root / "proc" / "16");                   // vanished while listed
    auto pids = processesOfUserNamed("tavro-endpoint", 1000, SystemRoot(root.string()));
    EXPECT_EQ(pids, std::vector<pid_t>{10});
    fs::remove_all(root);
}

TEST(ProcessLookup, FindsThisProcessOnTheRealProcFolder) {
    auto comm = readFile("/proc/self/comm");
    ASSERT_TRUE(comm);
    // The kernel ends comm with a newline, which is not part of the name.
    comm->pop_back();
    auto pids = processesOfUserNamed(*comm, ::getuid());
    EXPECT_NE(std::find(pids.begin(), pids.end(), ::getpid()), pids.end());
}
