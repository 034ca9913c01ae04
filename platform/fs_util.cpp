#include "fs_util.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <fcntl.h>
#include <linux/magic.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <unordered_map>

namespace tavro::platform {

namespace {

// How a reading learns it reached the end: a read that gives 0; one that
// gives less than a page (a sysfs file); or one that gives less than it asked
// for (a one-record proc file). A sysfs attribute makes its whole text, at
// most a page, for one read, and a larger binary one gives a page at a time.
// A one-record proc file is made whole for its first read and handed out as
// asked. Any other proc file may give less than asked before its end (a page
// of records at a time), so only 0 ends it.
enum class End { atZero, shortOfAPage, shortOfTheAsk };

// Reads `fd` to its end, at most `maxBytes`: from offset 0 when `fromStart` (a
// kept descriptor), else from where it stands. `expected` is room to take at
// once (the size of an earlier reading). Nothing, with errno set, when a read
// fails.
std::optional<std::string> readToEnd(int fd, size_t maxBytes, bool fromStart, End end = End::atZero,
                                     size_t expected = 0) {
    static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    std::string out;
    if (expected) out.reserve(std::min(expected + expected / 4, maxBytes + 1));  // one allocation, not a growing text
    char buf[8192];
    for (;;) {
        ssize_t n = fromStart ? ::pread(fd, buf, sizeof buf, static_cast<off_t>(out.size()))
                              : ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
        if (out.size() > maxBytes) {
            out.resize(maxBytes);
            break;
        }
        if (end == End::shortOfAPage && static_cast<size_t>(n) < page) break;
        if (end == End::shortOfTheAsk && static_cast<size_t>(n) < sizeof buf) break;
    }
    return out;
}

// The machine-wide kernel files read on every collection. Their descriptors
// stay open: read again from offset 0, a proc or sysfs file gives its current
// contents, without the path walk and descriptor set-up of opening it each
// time. None of them can be removed or renamed while the system runs.
struct KernelFile {
    std::string_view path;
    bool oneRecord;  // made whole in one go (see End::shortOfTheAsk)
};
constexpr KernelFile kKernelFiles[] = {
    {"/proc/stat", true},       {"/proc/meminfo", true},        {"/proc/vmstat", false},
    {"/proc/loadavg", true},    {"/proc/diskstats", false},     {"/proc/uptime", true},
    {"/proc/net/snmp", true},   {"/proc/net/route", false},     {"/proc/net/ipv6_route", false},
    {"/proc/pressure/memory", true}, {"/sys/devices/system/cpu/online", false},
};

const KernelFile* keptKernelFile(std::string_view path) {
    for (const auto& f : kKernelFiles)
        if (path == f.path) return &f;
    return nullptr;
}

class KeptKernelFiles {
public:
    // Never destroyed: a thread may still read while the process exits, and
    // the kernel closes the descriptors then.
    static KeptKernelFiles& instance() {
        static auto* files = new KeptKernelFiles;
        return *files;
    }

    std::optional<std::string> read(const std::string& path, size_t maxBytes) {
        std::lock_guard lock(lock_);
        auto it = files_.find(path);
        if (it == files_.end()) it = files_.emplace(path, KeptFile(path, keptKernelFile(path)->oneRecord)).first;
        return it->second.read(maxBytes);
    }

private:
    std::mutex lock_;
    std::unordered_map<std::string, KeptFile> files_;
};

// The readings of readFileWhileUnchanged, with the stat they were made at.
class UnchangedFiles {
public:
    // Never destroyed, as KeptKernelFiles.
    static UnchangedFiles& instance() {
        static auto* files = new UnchangedFiles;
        return *files;
    }

    std::optional<std::string> read(const std::string& path, size_t maxBytes, std::optional<std::int64_t> nowSeconds) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            forget(path);
            return std::nullopt;
        }
        if (!S_ISREG(st.st_mode)) {
            forget(path);
            return readFileOpening(path, maxBytes);  // refused as a plain reading refuses it
        }
        {
            std::lock_guard lock(lock_);
            auto it = kept_.find(path);
            if (it != kept_.end() && sameFileState(it->second.at, st) && it->second.maxBytes == maxBytes)
                return it->second.text;
        }
        timespec now {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        auto text = readFileOpening(path, maxBytes);
        reads_.fetch_add(1, std::memory_order_relaxed);
        const bool settled = st.st_ctim.tv_sec + kSettledSeconds <= nowSeconds.value_or(now.tv_sec);
        if (!text || !settled) {
            forget(path);
            return text;
        }
        std::lock_guard lock(lock_);
        kept_[path] = Kept{st, maxBytes, *text};
        return text;
    }

    std::uint64_t reads() const { return reads_.load(std::memory_order_relaxed); }

private:
    struct Kept {
        struct stat at;
        size_t maxBytes;
        std::string text;
    };
    void forget(const std::string& path) {
        std::lock_guard lock(lock_);
        kept_.erase(path);
    }

    std::mutex lock_;
    std::unordered_map<std::string, Kept> kept_;
    std::atomic<std::uint64_t> reads_{0};
};

}  // namespace

bool sameFileState(const struct stat& kept, const struct stat& now) {
    auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
    return kept.st_dev == now.st_dev && kept.st_ino == now.st_ino && kept.st_size == now.st_size &&
           same(kept.st_mtim, now.st_mtim) && same(kept.st_ctim, now.st_ctim);
}

std::optional<std::string> readFileWhileUnchanged(const std::string& path, size_t maxBytes,
                                                  std::optional<std::int64_t> nowSeconds) {
    return UnchangedFiles::instance().read(path, maxBytes, nowSeconds);
}

std::uint64_t unchangedFileReadCount() { return UnchangedFiles::instance().reads(); }

std::string errnoText(std::string_view what, int err) {
    return std::string(what) + ": " + std::strerror(err);
}

std::string folderOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string withoutDeletedMark(std::string exeLink) {
    constexpr std::string_view deleted = " (deleted)";
    if (exeLink.size() > deleted.size() && exeLink.compare(exeLink.size() - deleted.size(), deleted.size(), deleted) == 0)
        exeLink.resize(exeLink.size() - deleted.size());
    return exeLink;
}

std::string fileNameOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::optional<std::string> readFile(const std::string& path, size_t maxBytes, std::string* problem) {
    if (!keptKernelFile(path)) return readFileOpening(path, maxBytes, problem);
    auto out = KeptKernelFiles::instance().read(path, maxBytes);
    if (!out && problem) *problem = std::strerror(errno);
    return out;
}

std::optional<std::string> readFileOpening(const std::string& path, size_t maxBytes, std::string* problem) {
    int fd = openRegularFileForReading(path, problem);
    if (fd < 0) return std::nullopt;
    auto out = readToEnd(fd, maxBytes, false);
    const int err = errno;
    if (!out && problem) *problem = std::strerror(err);
    ::close(fd);
    errno = err;
    return out;
}

KeptFile::KeptFile(KeptFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(other.fd_),
      kept_(other.kept_),
      sysfs_(other.sysfs_),
      oneRecord_(other.oneRecord_),
      expected_(other.expected_) {
    other.fd_ = -1;
    other.kept_ = false;
}

KeptFile& KeptFile::operator=(KeptFile&& other) noexcept {
    if (this != &other) {
        close();
        path_ = std::move(other.path_);
        fd_ = other.fd_;
        kept_ = other.kept_;
        sysfs_ = other.sysfs_;
        oneRecord_ = other.oneRecord_;
        expected_ = other.expected_;
        other.fd_ = -1;
        other.kept_ = false;
    }
    return *this;
}

void KeptFile::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::optional<std::string> KeptFile::read(size_t maxBytes) {
    if (fd_ < 0) {
        if (!kept_) return readFileOpening(path_, maxBytes);  // not a kernel file: opened every time
        do {
            fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        } while (fd_ < 0 && errno == EINTR);
        if (fd_ < 0) return std::nullopt;
        struct statfs fs {};
        if (::fstatfs(fd_, &fs) != 0 || (fs.f_type != PROC_SUPER_MAGIC && fs.f_type != SYSFS_MAGIC)) {
            close();
            kept_ = false;
            return readFileOpening(path_, maxBytes);
        }
        sysfs_ = fs.f_type == SYSFS_MAGIC;
    }
    auto out = readToEnd(fd_, maxBytes, true,
                         sysfs_ ? End::shortOfAPage : oneRecord_ ? End::shortOfTheAsk : End::atZero, expected_);
    if (!out) close();  // gone (a device removed) or failing: opened afresh at the next reading
    else expected_ = out->size();
    return out;
}

int writeFully(int fd, std::string_view bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        off += static_cast<size_t>(n);
    }
    return 0;
}

std::string writeAll(int fd, std::string_view bytes) {
    const int err = writeFully(fd, bytes);
    return err == 0 ? std::string() : errnoText("write", err);
}

std::string writeFileAtomic(const std::string& path, std::string_view contents, mode_t mode) {
    return writeFileAtomic(path, [contents](int fd) { return writeAll(fd, contents); }, mode);
}

std::string writeFileAtomic(const std::string& path, const std::function<std::string(int fd)>& write, mode_t mode) {
    std::string tmpl = path + ".tmp-XXXXXX";
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return errnoText("create " + tmpl, errno);
    auto discard = [&](const std::string& why) {
        ::close(fd);
        ::unlink(tmpl.c_str());
        return why;
    };
    if (::fchmod(fd, mode) != 0) return discard(errnoText("chmod " + tmpl, errno));
    if (std::string error = write(fd); !error.empty()) return discard(error);
    if (::fsync(fd) != 0) return discard(errnoText("fsync " + tmpl, errno));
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
    // The rename lives in the folder: until the folder is on disk, a power
    // cut can bring the old file back.
    return syncFolderOf(path);
}

std::string syncFolderOf(const std::string& path) {
    const std::string folder = folderOf(path);
    int dir;
    do {
        dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (dir < 0 && errno == EINTR);
    if (dir < 0) return errnoText("open " + folder + " to sync it", errno);
    const int synced = ::fsync(dir);
    const int err = errno;
    ::close(dir);
    // Some file systems cannot sync a folder (EINVAL); the rename stands.
    if (synced != 0 && err != EINVAL && err != EROFS) return errnoText("fsync " + folder, err);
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

std::string linkedFolderProblem(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {};
    if (S_ISLNK(st.st_mode)) return path + " is a symbolic link, refused as a data folder";
    if (!S_ISDIR(st.st_mode)) return path + " exists and is not a folder";
    return {};
}

std::string ensureRealDirectory(const std::string& path, mode_t mode) {
    if (auto problem = linkedFolderProblem(path); !problem.empty()) return problem;
    if (auto err = ensureDirectory(path, mode); !err.empty()) return err;
    // Made just now, or replaced by a link in between: look again.
    return linkedFolderProblem(path);
}

int openRegularFileForAppend(const std::string& path, const AppendOpen& how, std::string* problem) {
    return openRegularFileForAppendAt(AT_FDCWD, path, how, problem);
}

int openRegularFileForAppendAt(int dirFd, const std::string& path, const AppendOpen& how, std::string* problem) {
    int flags = (how.readable ? O_RDWR : O_WRONLY) | O_APPEND | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW;
    if (how.createMode) flags |= O_CREAT | (how.exclusive ? O_EXCL : 0);
    int fd;
    do {
        fd = how.createMode ? ::openat(dirFd, path.c_str(), flags, *how.createMode) : ::openat(dirFd, path.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    auto fail = [&](int err, std::string why) {
        if (problem) *problem = std::move(why);
        errno = err;
        return -1;
    };
    if (fd < 0) {
        const int err = errno;
        if (err == ELOOP) return fail(err, "a symbolic link");
        // A FIFO without a reader, or a device without its driver.
        if (err == ENXIO) return fail(EINVAL, "not a regular file");
        return fail(err, std::strerror(err));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return fail(err, std::strerror(err));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(EINVAL, "not a regular file");
    }
    return fd;
}

int openRegularFileForReading(const std::string& path, std::string* problem) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (problem) *problem = std::strerror(errno);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        if (problem) *problem = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        if (problem) *problem = "not a regular file";
        ::close(fd);
        errno = EINVAL;  // callers report errno
        return -1;
    }
    return fd;
}

LineReadResult forEachLine(const std::string& path, const LineReadOptions& options,
                           const std::function<void(std::string_view)>& fn) {
    LineReadResult result;
    int fd = openRegularFileForReading(path, &result.problem);
    if (fd < 0) {
        result.status = LineReadResult::Status::cannotOpen;
        return result;
    }
    struct stat st {};
    const std::uint64_t fileBytes = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    const std::size_t chunk = std::max<std::size_t>(options.chunkBytes, 1);
    const std::size_t maxLine = options.maxLineBytes;

    // buf[0, have) holds the start of an unfinished line; a chunk is read behind it.
    std::size_t capacity = chunk;
    std::unique_ptr<char[]> buf(new char[capacity]);
    std::size_t have = 0;
    bool skipping = false;  // inside a line already known to be too long

    auto emit = [&](const char* p, std::size_t n) {
        if (n > maxLine) {
            ++result.longLinesSkipped;
            return;
        }
        if (n > 0 && p[n - 1] == '\r') --n;
        if (n == 0) return;
        ++result.linesDelivered;
        fn(std::string_view(p, n));
    };

    for (;;) {
        if (options.cancel && options.cancel->load(std::memory_order_relaxed)) {
            result.status = LineReadResult::Status::cancelled;
            break;
        }
        if (capacity - have < chunk) {
            const std::size_t grown = std::max(capacity * 2, have + chunk);
            std::unique_ptr<char[]> bigger(new char[grown]);
            std::memcpy(bigger.get(), buf.get(), have);
            buf = std::move(bigger);
            capacity = grown;
        }
        ssize_t n = ::read(fd, buf.get() + have, chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            result.status = LineReadResult::Status::readFailed;
            result.problem = std::strerror(errno);
            break;
        }
        if (n == 0) break;
        result.bytesRead += static_cast<std::uint64_t>(n);
        const char* base = buf.get();
        const std::size_t end = have + static_cast<std::size_t>(n);
        std::size_t start = 0;
        if (skipping) {
            const void* hit = std::memchr(base, '\n', end);
            if (!hit) {
                have = 0;
                if (options.progress) options.progress(result.bytesRead, fileBytes);
                continue;
            }
            skipping = false;
            start = static_cast<std::size_t>(static_cast<const char*>(hit) - base) + 1;
        }
        while (start < end) {
            const void* hit = std::memchr(base + start, '\n', end - start);
            if (!hit) break;
            const std::size_t nl = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
            emit(base + start, nl - start);
            start = nl + 1;
        }
        have = end - start;
        if (have > maxLine) {
            // Too long already: drop what is held and skip to the next line feed.
            ++result.longLinesSkipped;
            skipping = true;
            have = 0;
        } else if (start > 0 && have > 0) {
            std::memmove(buf.get(), base + start, have);
        }
        if (options.progress) options.progress(result.bytesRead, fileBytes);
    }
    ::close(fd);
    if (result.status == LineReadResult::Status::ok && have > 0) emit(buf.get(), have);  // last line, no line feed
    return result;
}

}  // namespace tavro::platform
