/*
 * Sends each message to the system log and to a text file that is rotated by size. The Logger
 * functions write to the system log first, then hand the text to one shared FileLog. FileLog
 * filters and formats on the calling thread and passes the finished line to queue_, whose tasks
 * work on the buffer, the descriptor and the failure flag. Lines gather in memory and reach the
 * file in batches, so flush() has to run before the process ends or the last batch is lost.
 * Trouble with the file itself is reported to the system log only.
 */
#include "Tavro/model/logger.h"

#include "Tavro/model/formatters.h"
#include "platform/fs_util.h"
#include "platform/subprocess.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavro::model {

namespace {

bool exists(const std::string& path) {
    struct stat st {};
    // lstat looks at the name itself, so a dangling symbolic link counts as existing and is not
    // taken for a free path.
    return ::lstat(path.c_str(), &st) == 0;
}

const platform::UnifiedLog& fileLogDiagnostics() {
    // Goes straight to the system log. Reporting through Logger would feed the message back into
    // the file that is failing.
    static const platform::UnifiedLog log(std::string(Constants::bundleIdentifier), "general");
    return log;
}

// The log is only ever appended to, never through a link, a FIFO or a device.
int openLog(const std::string& path, std::optional<mode_t> create, bool exclusive = false) {
    // Without a mode only an existing file is opened; flushBuffer relies on the resulting ENOENT
    // to decide when to create one.
    return platform::openRegularFileForAppend(path, {create, exclusive, false});
}

// "cannot open <path>: not a regular file" and the like.
std::string openFailure(const char* what, const std::string& path, int err) {
    return std::string(what) + " " + path + ": " +
           (err == EINVAL ? "not a regular file" : err == ELOOP ? "a symbolic link" : std::strerror(err));
}

}  // namespace

std::string_view categoryName(Logger::Category category) {
    switch (category) {
    case Logger::Category::general: return "general";
    case Logger::Category::collection: return "collection";
    case Logger::Category::storage: return "storage";
    case Logger::Category::network: return "network";
    case Logger::Category::ui: return "ui";
    }
    // Reached only by a value outside the enumeration, such as one cast from a number.
    return "general";
}

std::optional<Logger::Category> categoryFromName(std::string_view name) {
    // Searches through categoryName so that each spelling exists once. The match is exact: "ui" is
    // found, "UI" is not. A new category has to be added to this list as well as to the switch.
    for (auto c : {Logger::Category::general, Logger::Category::collection, Logger::Category::storage, Logger::Category::network,
                   Logger::Category::ui})
        if (categoryName(c) == name) return c;
    return std::nullopt;
}

std::string_view levelText(Logger::Level level) {
    switch (level) {
    case Logger::Level::debug: return "DEBUG";
    case Logger::Level::info: return "INFO";
    case Logger::Level::warn: return "WARN";
    case Logger::Level::error: return "ERROR";
    case Logger::Level::fault: return "FAULT";
    }
    return "INFO";
}

// ---------------------------------------------------------------------------
// FileLog

FileLog::FileLog(std::string path, const platform::Preferences& prefs, std::string queueLabel, NowFn now,
                 std::string gzipPath)
    : path_(std::move(path)),
      prefs_(prefs),
      now_(now ? std::move(now) : NowFn([] { return SteadyClock::now(); })),
      gzipPath_(std::move(gzipPath)),
      lastFlush_(now_()),
      queue_(std::move(queueLabel)) {}

// Queued tasks hold a pointer to this object, so the destructor waits for them and writes what is
// buffered before the members go away.
FileLog::~FileLog() { flush(); }

int FileLog::configuredLogLevel() const {
    // A missing value or one outside 0 to 3 counts as 2; both -1 and 4 give 2.
    if (auto v = prefs_.integer("logLevel"); v && *v >= 0 && *v <= 3) return static_cast<int>(*v);
    return 2;
}

void FileLog::write(std::string_view message, Logger::Level level, Logger::Category category) {
    // Tested before any formatting, so a filtered message costs no string work. The threshold
    // applies to the file only; Logger has already sent the message to the system log.
    if (static_cast<int>(level) < configuredLogLevel()) return;
    static const LocalDateFormatter stamp(LocalDateFormatter::Pattern::milliseconds);
    std::string line;
    line.reserve(message.size() + 64);
    line += '[';
    // Stamped on the calling thread, so the line shows when the message was logged and not when
    // its batch was written.
    line += stamp.string(Clock::now());
    line += "] [";
    line += levelText(level);
    line += "] [";
    line += categoryName(category);
    line += "] ";
    // One message, one line: embedded line breaks cannot forge further lines.
    line += platform::escapeControlCharacters(message);
    line += '\n';
    bool urgent = level >= Logger::Level::error;
    // The line owns a copy of the message, so the caller's text may vanish once write returns. The
    // lambda is mutable because it moves the captured line on.
    queue_.async([this, line = std::move(line), urgent]() mutable { append(std::move(line), urgent); });
}

void FileLog::append(std::string line, bool urgent) {
    buffer_.push_back(std::move(line));
    // The age is tested only when a line arrives; there is no timer. In a quiet process a line can
    // stay in memory until the next message or flush().
    if (urgent || buffer_.size() >= kBufferedLines || now_() - lastFlush_ >= kFlushAge) flushBuffer();
}

void FileLog::initialize() {
    queue_.async([this] {
        // An existing log is left untouched. Running on the queue keeps this check in order with
        // the flushes that may create the same file.
        if (exists(path_)) return;
        if (auto err = platform::ensureDirectory(platform::folderOf(path_), 0700); !err.empty()) {
            reportFailure("cannot create the log folder: " + err);
            return;
        }
        int fd = openLog(path_, 0600, true);
        if (fd < 0) reportFailure(openFailure("cannot create", path_, errno));
        else ::close(fd);
    });
}

void FileLog::flush() {
    queue_.sync([this] {
        // The handle is closed as well, so the next batch opens the path afresh.
        flushBuffer();
        closeHandle();
    });
}

void FileLog::drain() {
    // An empty task that returns once the work queued before it is done. Lines may still sit in
    // the buffer afterwards; only flush() forces them out.
    queue_.sync([] {});
}

void FileLog::closeHandle() {
    if (fd_ >= 0) ::close(fd_);
    // The value -1 means closed, which makes a second call harmless and tells flushBuffer to open
    // the file.
    fd_ = -1;
}

void FileLog::reportFailure(const std::string& what) {
    if (failing_) return;  // one line per run of failures, not one per write
    // Cleared by the next successful write, so a later run of failures is reported again.
    failing_ = true;
    fileLogDiagnostics().error("File log " + path_ + ": " + what + "; lines are dropped");
}

bool FileLog::writeAll(int fd, std::string_view text) {
    size_t off = 0;
    while (off < text.size()) {
        // A write may take only part of the text: if 60 of 100 bytes go out, the next round offers
        // the remaining 40. An interrupted call is repeated, and a result of zero ends the loop
        // instead of spinning.
        ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

void FileLog::flushBuffer() {
    if (buffer_.empty()) return;
    std::string text;
    size_t total = 0;
    for (const auto& l : buffer_) total += l.size();
    text.reserve(total);
    for (auto& l : buffer_) text += l;
    // Emptied before the file is tried, so a failing disk can't make the buffer grow; the batch is
    // given up if the write fails. The flush time moves on too, which keeps retries at the normal
    // pace.
    buffer_.clear();
    lastFlush_ = now_();

    if (fd_ < 0) {
        if (!exists(path_)) {
            // A new file holds exactly the buffered text; no rotation check on this path.
            platform::ensureDirectory(platform::folderOf(path_), 0700);
            int fd = openLog(path_, 0600);
            if (fd < 0) {
                reportFailure(openFailure("cannot create", path_, errno));
                return;
            }
            if (!writeAll(fd, text)) reportFailure(platform::errnoText("cannot write " + path_, errno));
            else failing_ = false;
            // Kept even after a failed write; the next batch then goes through the reopening path
            // below.
            fd_ = fd;
            return;
        }
        fd_ = openLog(path_, std::nullopt);
        if (fd_ < 0) {
            reportFailure(openFailure("cannot open", path_, errno));
            rotateIfNeeded();
            return;
        }
    }
    // The size is checked after writing, so a file can pass the limit by the batch that crossed
    // it.
    if (writeAll(fd_, text)) {
        failing_ = false;
        rotateIfNeeded();
        return;
    }
    // Saved because closing and reopening can overwrite errno. It is the error reported if the
    // reopening fails.
    int err = errno;
    // The write failed: the file may be gone or replaced. Reopen (or recreate) and try once more.
    closeHandle();
    int fd = openLog(path_, std::nullopt);
    // Creates the file only when it is really gone; other open errors are left to be reported.
    if (fd < 0 && errno == ENOENT) fd = openLog(path_, 0600);
    if (fd >= 0 && writeAll(fd, text)) {
        failing_ = false;
    } else {
        reportFailure(platform::errnoText("cannot write " + path_, fd >= 0 ? errno : err));
    }
    fd_ = fd;
    rotateIfNeeded();
}

void FileLog::rotateIfNeeded() {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (static_cast<std::uint64_t>(st.st_size) < kRotationBytes) return;
    // An open descriptor would follow the file through the rename and send later lines into the
    // rotated copy. Once closed, the next batch finds no file at the path and starts a new one.
    closeHandle();
    auto archive = [&](int n) { return path_ + "." + std::to_string(n) + ".gz"; };
    ::unlink(archive(3).c_str());
    // Shifts from the oldest down so that no archive overwrites a newer one: .3.gz is removed,
    // .2.gz becomes .3.gz, .1.gz becomes .2.gz. The live log then becomes .1, which gzip turns
    // into the new .1.gz.
    if (exists(archive(2))) ::rename(archive(2).c_str(), archive(3).c_str());
    if (exists(archive(1))) ::rename(archive(1).c_str(), archive(2).c_str());
    const std::string rotated = path_ + ".1";
    ::rename(path_.c_str(), rotated.c_str());
    compressFile(rotated);
}

void FileLog::compressFile(const std::string& path) {
    // gzip replaces the file by path + ".gz"; the path goes as one argument, no shell.
    auto result = platform::runSubprocess(gzipPath_, {path});
    if (!result.started)
        fileLogDiagnostics().warning("Cannot compress rotated log " + path + ": " + result.startError);
}

// ---------------------------------------------------------------------------
// Logger

const platform::UnifiedLog& Logger::log(Category category) {
    static const std::array<platform::UnifiedLog, 5> logs{
        platform::UnifiedLog(std::string(Constants::bundleIdentifier), "general"),
        platform::UnifiedLog(std::string(Constants::bundleIdentifier), "collection"),
        platform::UnifiedLog(std::string(Constants::bundleIdentifier), "storage"),
        platform::UnifiedLog(std::string(Constants::bundleIdentifier), "network"),
        platform::UnifiedLog(std::string(Constants::bundleIdentifier), "ui")};
    // The category's number is the index, so the array must keep the order of the enumeration. A
    // number past the end falls back to the general log.
    auto i = static_cast<size_t>(category);
    return i < logs.size() ? logs[i] : logs[0];
}

const std::string& Logger::logFilePath() {
    static const std::string path = [] {
        std::string base;
        // Only absolute paths count. With XDG_STATE_HOME set to "state" and HOME to "/home/u", the
        // log is /home/u/.local/state/Tavro Endpoint/tavro.log. The result is fixed at first use,
        // so later changes to the environment have no effect.
        if (const char* x = ::getenv("XDG_STATE_HOME"); x && x[0] == '/') base = x;
        else if (const char* h = ::getenv("HOME"); h && h[0] == '/') base = std::string(h) + "/.local/state";
        else base = "/tmp";
        std::string folder = base + "/Tavro Endpoint";
        // A failure is reported once, by the file log's first write.
        (void)platform::ensureDirectory(folder, 0700);
        return folder + "/tavro.log";
    }();
    return path;
}

FileLog& Logger::fileLog() {
    // Never destroyed: messages may come from any thread until the process ends.
    static FileLog* log = new FileLog(logFilePath(), platform::Preferences::standard(),
                                      std::string(Constants::bundleIdentifier) + ".logger.file");
    return *log;
}

void Logger::error(std::string_view message, Category category) {
    std::string text = "❌ " + std::string(message);
    log(category).error(text);
    fileLog().write(text, Level::error, category);
}

void Logger::error(std::string_view message, std::string_view errorDescription, Category category) {
    std::string text = "❌ " + std::string(message) + ": " + std::string(errorDescription);
    log(category).error(text);
    fileLog().write(text, Level::error, category);
}

void Logger::error(std::string_view message, const std::exception& error, Category category) {
    Logger::error(message, std::string_view(error.what()), category);
}

void Logger::warning(std::string_view message, Category category) {
    std::string text = "⚠️ " + std::string(message);
    log(category).warning(text);
    fileLog().write(text, Level::warn, category);
}

void Logger::info(std::string_view message, Category category) {
    // The system log receives this as a notice, while the file labels the line INFO.
    log(category).notice(message);
    fileLog().write(message, Level::info, category);
}

void Logger::debug(std::string_view message, Category category) {
    log(category).debug(message);
    fileLog().write(message, Level::debug, category);
}

// Optional: the first batch creates a missing file too. Calling it early makes the file exist
// before anything is logged.
void Logger::initializeLogFile() { fileLog().initialize(); }

// The shared file log has no destructor run at exit, so this call is what saves the last buffered
// lines.
void Logger::flush() { fileLog().flush(); }

int Logger::configuredLogLevel() { return fileLog().configuredLogLevel(); }

}  // namespace tavro::model
