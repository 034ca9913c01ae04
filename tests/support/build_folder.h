// A folder under the build folder for tests that count written bytes: it lies
// on the disk the build writes to, where a temporary folder may be a tmpfs
// whose writes reach no disk and count nowhere.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace tavro::test {

struct BuildFolder {
    std::string path;
    explicit BuildFolder(const std::string& prefix = "written") {
        std::string tmpl = std::string(TAVRO_BIN_DIR) + "/../tests/" + prefix + "-XXXXXX";
        if (::mkdtemp(tmpl.data())) path = tmpl;
    }
    ~BuildFolder() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    BuildFolder(const BuildFolder&) = delete;
    BuildFolder& operator=(const BuildFolder&) = delete;
};

// Writes `bytes` to `path` and waits for them to reach the disk. Only system
// calls: it serves children of a forked test too. Ends the process on failure.
inline void writeFileSynced(const std::string& path, size_t bytes) {
    static char block[1 << 16];
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) ::_exit(4);
    for (size_t left = bytes; left > 0;) {
        ssize_t n = ::write(fd, block, std::min(left, sizeof block));
        if (n <= 0) ::_exit(5);
        left -= static_cast<size_t>(n);
    }
    ::fdatasync(fd);
    ::close(fd);
}

}  // namespace tavro::test
