// The application's logging facade. Every message goes to the system log;
// messages at or above the "logLevel" preference (read at each message,
// default warnings and up) also go to the file log
// $XDG_STATE_HOME/Tavro Endpoint/tavro.log, which is buffered, written by one
// serial queue and rotated at 10 MiB into three gzip archives.
#pragma once

#include "platform/dispatch.h"
#include "platform/preferences.h"
#include "platform/unified_log.h"

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::model {

class FileLog;

class Logger {
public:
    enum class Category { general, collection, storage, network, ui };
    // File-line level; 0..3 line up with LogLevel.
    enum class Level : int { debug = 0, info = 1, warn = 2, error = 3, fault = 4 };

    static void error(std::string_view message, Category category = Category::general);
    static void error(std::string_view message, std::string_view errorDescription,
                      Category category = Category::general);
    static void error(std::string_view message, const std::exception& error, Category category = Category::general);
    static void warning(std::string_view message, Category category = Category::general);
    static void info(std::string_view message, Category category = Category::general);
    static void debug(std::string_view message, Category category = Category::general);

    // The system-log handle of a category (subsystem = bundle identifier).
    static const platform::UnifiedLog& log(Category category);
    static void initializeLogFile();
    static void flush();
    static int configuredLogLevel();
    // $XDG_STATE_HOME (or ~/.local/state) + "/Tavro Endpoint/tavro.log"; making it creates the folder.
    static const std::string& logFilePath();
    static FileLog& fileLog();
};

std::string_view categoryName(Logger::Category category);
std::optional<Logger::Category> categoryFromName(std::string_view name);
std::string_view levelText(Logger::Level level);  // "DEBUG", "INFO", "WARN", "ERROR", "FAULT"

// The file half of the logger. One per log file; the process-wide one is
// reached through Logger. Test builds make their own with their own paths.
class FileLog {
public:
    using SteadyClock = std::chrono::steady_clock;
    using NowFn = std::function<SteadyClock::time_point()>;

    static constexpr std::uint64_t kRotationBytes = 10 * 1024 * 1024;  // 10,485,760
    static constexpr std::size_t kBufferedLines = 10;
    static constexpr std::chrono::seconds kFlushAge{5};

    FileLog(std::string path, const platform::Preferences& prefs, std::string queueLabel, NowFn now = nullptr,
            std::string gzipPath = "/usr/bin/gzip");
    ~FileLog();  // writes what waits
    FileLog(const FileLog&) = delete;
    FileLog& operator=(const FileLog&) = delete;

    // On the caller's thread: threshold check, formatting, hand-off to the queue.
    void write(std::string_view message, Logger::Level level, Logger::Category category);
    // Creates the file (and its folder) when missing; asynchronous.
    void initialize();
    // Writes waiting lines and closes the file; waits for the queue.
    void flush();
    // Waits until every submitted task has run (tests, benchmarks).
    void drain();
    // "logLevel" preference when 0..3, else 2.
    int configuredLogLevel() const;

    const std::string& path() const { return path_; }
    const std::string& queueLabel() const { return queue_.label(); }

private:
    void append(std::string line, bool urgent);  // on the queue
    void flushBuffer();
    void rotateIfNeeded();
    void compressFile(const std::string& path);
    bool writeAll(int fd, std::string_view text);
    void reportFailure(const std::string& what);
    void closeHandle();

    std::string path_;
    const platform::Preferences& prefs_;
    NowFn now_;
    std::string gzipPath_;
    // Touched only on the queue.
    std::vector<std::string> buffer_;
    SteadyClock::time_point lastFlush_;
    int fd_ = -1;
    bool failing_ = false;  // a failure was reported and no write has succeeded since
    // Last member: destroyed first, so queued tasks finish while the rest still exists.
    platform::SerialQueue queue_;
};
}  // namespace tavro::model
