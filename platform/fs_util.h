// Small file helpers shared by the readers and the stores.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

namespace tavro::platform {

// Reads a whole (small) file, e.g. under /proc or /sys, at most `maxBytes` of it.
// Only a regular file is read, opened without blocking (openRegularFileForReading):
// nullopt when it cannot be opened or read, or is not a regular file, with
// `problem` (when given) set to a short reason. The machine-wide proc and sysfs
// files read on every collection (/proc/stat, /proc/meminfo, ...) keep their
// descriptor open between readings.
std::optional<std::string> readFile(const std::string& path, size_t maxBytes = 16 * 1024 * 1024,
                                    std::string* problem = nullptr);
// The same, opening the file every time.
std::optional<std::string> readFileOpening(const std::string& path, size_t maxBytes = 16 * 1024 * 1024,
                                           std::string* problem = nullptr);

// Whether stat shows the same file (device, inode) with the same size,
// modification and status-change times: the test every reading kept while its
// file or folder is unchanged makes (each adds when a change is settled).
bool sameFileState(const struct stat& kept, const struct stat& now);

// readFile() of a small ordinary file (e.g. /etc/os-release) read on every
// collection, whose reading is kept while the file is unchanged: one stat
// instead of an open, reads and a close. The one rule: a kept reading stands
// while stat of the path shows the same regular file (device, inode) with the
// same size, modification and status-change times, and that change time was
// at least kSettledSeconds before the reading was made (a file written again
// within one tick of the file system's clock can keep its times). A file
// replaced (renamed over or re-linked), written in place, truncated or removed
// is read afresh at the next call, whoever changed it. Safe from any thread.
// `nowSeconds` (the wall clock by default) is what "settled" is told against.
std::optional<std::string> readFileWhileUnchanged(const std::string& path, size_t maxBytes = 64 * 1024,
                                                  std::optional<std::int64_t> nowSeconds = std::nullopt);
// Readings readFileWhileUnchanged has made of files so far (kept ones excluded).
std::uint64_t unchangedFileReadCount();
inline constexpr int kSettledSeconds = 2;

// A proc or sysfs file whose descriptor stays open between readings: read
// again from offset 0 it gives its current contents, without the path walk
// and descriptor set-up of opening it every time. A file found on another
// file system (a test fixture) is opened for every reading; a reading that
// fails closes the descriptor, and the next one opens the file again. Not
// for files that can be renamed while kept (the descriptor follows the file,
// not the name): the owner closes those when the name may have changed.
class KeptFile {
public:
    // `oneRecord`: a proc file the kernel makes whole for one read (one
    // record), so a read that gives less than it asked for is its end.
    explicit KeptFile(std::string path = {}, bool oneRecord = false) : path_(std::move(path)), oneRecord_(oneRecord) {}
    ~KeptFile() { close(); }
    KeptFile(KeptFile&& other) noexcept;
    KeptFile& operator=(KeptFile&& other) noexcept;
    KeptFile(const KeptFile&) = delete;
    KeptFile& operator=(const KeptFile&) = delete;

    std::optional<std::string> read(size_t maxBytes = 64 * 1024);
    const std::string& path() const { return path_; }
    bool open() const { return fd_ >= 0; }
    void close();

private:
    std::string path_;
    int fd_ = -1;
    bool kept_ = true;  // false once the file proved not to be a kernel file
    bool sysfs_ = false;  // a sysfs file: a read short of a page is its end
    bool oneRecord_ = false;
    size_t expected_ = 0;  // the size of the last reading: room taken at once for the next
};

// Writes through a temporary file in the same folder, fsyncs it, renames it
// over `path` and fsyncs the folder.
// Returns an error text, or empty on success.
std::string writeFileAtomic(const std::string& path, std::string_view contents, mode_t mode = 0600);
// The same with the contents written by `write` to the temporary file's
// descriptor (an error text from it, or empty), for contents too large to hold.
std::string writeFileAtomic(const std::string& path, const std::function<std::string(int fd)>& write,
                            mode_t mode = 0600);
// fsync of the folder holding `path`, so a rename or an unlink in it lasts
// across a power cut. Empty on success.
std::string syncFolderOf(const std::string& path);
// Writes all of `bytes` to `fd`: 0, or the errno of the failing write (EIO
// for a write that takes nothing).
int writeFully(int fd, std::string_view bytes);
// The same as an error text, or empty.
std::string writeAll(int fd, std::string_view bytes);

// Creates the folder and its missing parents; the folders it creates get `mode`.
// Returns an error text, or empty on success (also when it already exists as a folder).
std::string ensureDirectory(const std::string& path, mode_t mode = 0700);
// The same for a data folder of our own: its last part must be a real folder,
// never a symbolic link (the parents may be links). Error text, or empty.
std::string ensureRealDirectory(const std::string& path, mode_t mode = 0700);
// Why `path` is not a real folder ("... is a symbolic link"), or empty when it is
// one or does not exist yet.
std::string linkedFolderProblem(const std::string& path);

// The folder part of a path: "/a/b" -> "/a", "/a" -> "/", "a" -> ".".
std::string folderOf(const std::string& path);
// The last part of a path: "/a/b.jsonl" -> "b.jsonl"; a path without "/" as it is.
std::string fileNameOf(const std::string& path);
// An executable's link in /proc less the " (deleted)" the kernel adds once
// the file was replaced or removed.
std::string withoutDeletedMark(std::string exeLink);

// The text of errno as "<what>: <strerror>".
std::string errnoText(std::string_view what, int err);

// Folder that holds a system tree such as /proc or /sys; tests point it at fixtures.
class SystemRoot {
public:
    explicit SystemRoot(std::string root = "") : root_(std::move(root)) {}
    // path("/proc/stat") -> "<root>/proc/stat"
    std::string path(std::string_view absolute) const { return root_ + std::string(absolute); }
    const std::string& root() const { return root_; }

private:
    std::string root_;
};

// --- reading files that others may have placed -------------------------------
//
// Files the application reads (its own metrics files, files a user picks) are
// opened without blocking, so a FIFO or a device under a .jsonl name can never
// stall the reader, and are kept only when they are regular files.

// Opens `path` read-only, non-blocking and close-on-exec, following symbolic
// links, and keeps the descriptor only for a regular file. Returns the
// descriptor, or -1 with `problem` (when given) set to a short reason.
int openRegularFileForReading(const std::string& path, std::string* problem = nullptr);

// The writing side, for the files the application appends to: write-only,
// appending, non-blocking, close-on-exec, never a controlling terminal, and
// never through a symbolic link. With `createMode` the file is created when
// missing (`exclusive`: only when missing). Returns the descriptor of a
// regular file, or -1 with errno set (ELOOP for a link, EINVAL when the file
// is not a regular one) and `problem` (when given) set to a short reason.
struct AppendOpen {
    std::optional<mode_t> createMode;  // create when missing, with this mode
    bool exclusive = false;            // fail with EEXIST when it exists
    bool readable = false;             // O_RDWR instead of O_WRONLY
};
int openRegularFileForAppend(const std::string& path, const AppendOpen& how, std::string* problem = nullptr);
// The same for `name` inside the folder held open as `dirFd` (openat rules:
// an absolute name ignores the folder).
int openRegularFileForAppendAt(int dirFd, const std::string& name, const AppendOpen& how,
                               std::string* problem = nullptr);

struct LineReadOptions {
    std::size_t chunkBytes = 256 * 1024;            // one read() at most this much
    std::size_t maxLineBytes = 16 * 1024 * 1024;    // a longer line is skipped whole
    const std::atomic<bool>* cancel = nullptr;      // checked before every chunk
    // After every chunk: bytes read so far and the file's size when opened.
    std::function<void(std::uint64_t bytesRead, std::uint64_t fileBytes)> progress;
};

struct LineReadResult {
    enum class Status { ok, cannotOpen, readFailed, cancelled };
    Status status = Status::ok;
    std::string problem;                 // why it could not be opened or read
    std::uint64_t bytesRead = 0;
    std::uint64_t linesDelivered = 0;
    std::uint64_t longLinesSkipped = 0;  // lines over maxLineBytes

    bool ok() const { return status == Status::ok; }
};

// Hands every line of a regular file to `fn`, in order, without holding more
// than one line and one chunk: lines end at a line feed, a trailing carriage
// return is dropped, empty lines are not delivered and a last line without a
// line feed is. The views point into the reader's buffer and live until `fn`
// returns. On a read error or cancellation the lines delivered so far stand
// and an unfinished last line is dropped.
LineReadResult forEachLine(const std::string& path, const LineReadOptions& options,
                           const std::function<void(std::string_view)>& fn);

}  // namespace tavro::platform
