#include "fs_util.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavro::platform {

std::string errnoText(std::string_view what, int err) {
    return std::string(what) + ": " + std::strerror(err);
}

std::string folderOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string fileNameOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::optional<std::string> readFile(const std::string& path, size_t maxBytes) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
        if (out.size() > maxBytes) {
            out.resize(maxBytes);
            break;
        }
    }
    ::close(fd);
    return out;
}

std::string writeFileAtomic(const std::string& path, std::string_view contents, mode_t mode) {
    std::string tmpl = path + ".tmp-XXXXXX";
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return errnoText("create " + tmpl, errno);
    auto fail = [&](const std::string& what) {
        int err = errno;
        ::close(fd);
        ::unlink(tmpl.c_str());
        return errnoText(what, err);
    };
    if (::fchmod(fd, mode) != 0) return fail("chmod " + tmpl);
    size_t off = 0;
    while (off < contents.size()) {
        ssize_t n = ::write(fd, contents.data() + off, contents.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("write " + tmpl);
        }
        off += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) return fail("fsync " + tmpl);
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmpl.c_str());
        return errnoText("close " + tmpl, err);
    }
    if (::rename(tmpl.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmpl.c_str());
        return errnoText("rename to " + path, err);
    }
    return {};
}

std::string ensureDirectory(const std::string& path, mode_t mode) {
    if (path.empty()) return "empty folder path";
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        return S_ISDIR(st.st_mode) ? std::string() : path + " exists and is not a folder";
    }
    auto slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        auto err = ensureDirectory(path.substr(0, slash), mode);
        if (!err.empty()) return err;
    }
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return errnoText("mkdir " + path, errno);
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return path + " is not a folder";
    return {};
}

}  // namespace tavro::platform
