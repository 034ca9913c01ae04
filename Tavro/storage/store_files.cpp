/*
 * Wraps the POSIX file calls so that a failure comes back as a negative errno value and not
 * through the global errno. The folder and read-write opens use O_NOFOLLOW, which refuses a
 * symbolic link as the last part of a path. The helpers at the end work through a StoreFiles
 * reference, so they run unchanged over a replaced file system: a caller makes the folder, opens a
 * file, checks how it ends and appends with a rollback.
 */
#include "Tavro/storage/store_files.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace tavro::storage {

namespace {

// -errno of a call that returned r (or r itself).
template <class T>
T result(T r) {
    // Must run directly after the system call, because another call in between could overwrite
    // errno.
    return r < 0 ? static_cast<T>(-errno) : r;
}

}  // namespace

std::shared_ptr<StoreFiles> StoreFiles::standard() {
    static const auto files = std::make_shared<StoreFiles>();
    return files;
}

int StoreFiles::makeDataFolder(const std::string& path, std::string& problem) {
    // Cleared first so that an errno left by an earlier call is not reported; EIO stands in when
    // the failure set none.
    errno = 0;
    problem = platform::ensureRealDirectory(path, 0700);
    if (problem.empty()) return 0;
    int code = errno ? errno : EIO;
    struct stat st {};
    // What stands at the path decides the code: a link gives ELOOP, a file gives ENOTDIR, and a
    // real folder keeps the code of the failed call.
    if (::lstat(path.c_str(), &st) == 0) code = S_ISLNK(st.st_mode) ? ELOOP : S_ISDIR(st.st_mode) ? code : ENOTDIR;
    return -code;
}

int StoreFiles::openFolder(int at, const std::string& name) {
    int fd;
    do {
        fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return result(fd);
}

std::optional<std::vector<std::string>> StoreFiles::list(const std::string& folder) {
    // Never through a symbolic link: the store's folders must be its own.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // On success the stream owns fd and closedir closes it; on failure fd is still ours to close.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return std::nullopt;
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir)) {
        std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        names.emplace_back(n);
    }
    ::closedir(dir);
    return names;
}

int StoreFiles::syncFolderOf(const std::string& path) {
    return platform::syncFolderOf(path).empty() ? 0 : -EIO;
}

int StoreFiles::openAppend(int at, const std::string& name, const platform::AppendOpen& how, std::string* problem) {
    return result(platform::openRegularFileForAppendAt(at, name, how, problem));
}

int StoreFiles::openExisting(const std::string& path) {
    int fd;
    do {
        // O_NONBLOCK keeps the open from waiting on a special file. The type is not checked here,
        // so callers use fstat before they change the file.
        fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return result(fd);
}

int StoreFiles::close(int fd) { return result(::close(fd)); }

int StoreFiles::statAt(int at, const std::string& name, struct stat& st) {
    return result(::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW));
}

int StoreFiles::fstat(int fd, struct stat& st) { return result(::fstat(fd, &st)); }

int StoreFiles::write(int fd, std::string_view bytes) { return -platform::writeFully(fd, bytes); }

ssize_t StoreFiles::pread(int fd, char* buffer, std::size_t size, off_t offset) {
    ssize_t n;
    do {
        n = ::pread(fd, buffer, size, offset);
    } while (n < 0 && errno == EINTR);
    // The count may be smaller than size, so callers compare it with what they asked for.
    return result(n);
}

int StoreFiles::truncate(int fd, off_t size) { return result(::ftruncate(fd, size)); }

int StoreFiles::sync(int fd) { return result(::fsync(fd)); }

int StoreFiles::rename(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -errno;
    // File systems without RENAME_NOREPLACE: link refuses an existing name.
    if (::link(from.c_str(), to.c_str()) != 0) return -errno;
    if (::unlink(from.c_str()) != 0) {
        // Saved before the second unlink, which may change errno. Taking the new name away again
        // leaves the file under its old name alone.
        const int err = errno;
        ::unlink(to.c_str());
        return -err;
    }
    return 0;
}

int StoreFiles::unlink(const std::string& path) { return result(::unlink(path.c_str())); }

// --- helpers ---

void ensureDataFolder(StoreFiles& files, const std::string& folder) {
    std::string problem;
    if (const int r = files.makeDataFolder(folder, problem); r < 0)
        throw std::system_error(-r, std::generic_category(), problem.empty() ? folder : problem);
}

bool endsWithLineFeedOrEmpty(StoreFiles& files, int fd) {
    struct stat st {};
    if (files.fstat(fd, st) != 0 || st.st_size == 0) return true;
    char last = 0;
    if (files.pread(fd, &last, 1, st.st_size - 1) != 1) return true;  // cannot tell; O_WRONLY handles land here
    return last == '\n';
}

int appendWhole(StoreFiles& files, int fd, std::string_view bytes, off_t sizeBefore) {
    // If the size cannot be read it stays -1, and a failed write is then not cut back.
    if (struct stat st {}; sizeBefore < 0 && files.fstat(fd, st) == 0) sizeBefore = st.st_size;
    const int r = files.write(fd, bytes);
    // With 100 bytes before and a write that fails after 20 more, the file is cut back to 100. The
    // write's error is returned whether or not the cut works.
    if (r < 0 && sizeBefore >= 0 && files.truncate(fd, sizeBefore) != 0) {
        // Left as it is: the next handle starts its first line on a new line.
    }
    return r;
}

}  // namespace tavro::storage
