// A throw-away installation for the helper tests: a private temp folder with a
// bin/ folder the test user owns, copies of programs under the installed names,
// and the socket path. Plus a capture of the system log and a child process
// (support/child_process.h).
#pragma once

#include "support/child_process.h"
#include "support/helper_test_access.h"
#include "support/log_capture.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tavro::testsupport {

class TempInstall {
public:
    TempInstall() {
        char tmpl[] = "/tmp/tavro-helper-XXXXXX";
        if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
        root_ = tmpl;
        bin_ = root_ + "/bin";
        ::mkdir(bin_.c_str(), 0755);
        ::chmod(bin_.c_str(), 0755);
    }
    ~TempInstall() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    TempInstall(const TempInstall&) = delete;
    TempInstall& operator=(const TempInstall&) = delete;

    const std::string& root() const { return root_; }
    const std::string& bin() const { return bin_; }
    std::string socketPath() const { return root_ + "/helper.sock"; }

    // Copies `source` to `folder`/`name` with `mode`; returns the new path.
    std::string put(const std::string& source, const std::string& name, mode_t mode = 0755, std::string folder = {}) const {
        if (folder.empty()) folder = bin_;
        std::string dest = folder + "/" + name;
        std::filesystem::copy_file(source, dest, std::filesystem::copy_options::overwrite_existing);
        ::chmod(dest.c_str(), mode);
        return dest;
    }

    helper::TrustPolicy policy() const { return helper::TrustPolicyTestAccess::forTestUser(bin_, root_); }

private:
    std::string root_, bin_;
};

using test::LogCapture;

}  // namespace tavro::testsupport
